import { memo, type AnchorHTMLAttributes } from "react";
import Markdown, { type Components } from "react-markdown";
import remarkGfm from "remark-gfm";

const PLUGINS = [remarkGfm];

// The model's links leave the app in a new window that learns nothing of it; a target the
// URL filter refused (javascript: and the like) arrives empty and leaves plain text.
function Link({ href, children }: AnchorHTMLAttributes<HTMLAnchorElement>) {
  if (!href) return <a>{children}</a>;
  return (
    <a href={href} target="_blank" rel="noopener noreferrer">
      {children}
    </a>
  );
}

const COMPONENTS: Components = {
  a: ({ node: _node, ...props }) => <Link {...props} />,
};

/**
 * A chat message: the user's own text as typed, the agent's as Markdown that runs no HTML.
 * Memoised, so that typing in the composer does not parse the whole conversation again.
 */
export const MarkdownMessage = memo(function MarkdownMessage({
  text,
  plain,
}: {
  text: string;
  plain?: boolean;
}) {
  if (plain) return <>{text}</>;
  return (
    <Markdown remarkPlugins={PLUGINS} components={COMPONENTS}>
      {text}
    </Markdown>
  );
});
