import { lazy, memo, Suspense, type ComponentType } from "react";

type Renderer = { default: ComponentType<{ text: string }> };

function PlainText({ text }: { text: string }) {
  return <span className="markdown-pending">{text}</span>;
}

// The Markdown parser weighs more than the rest of the front end together, so it comes in
// its own script, fetched once the workspace shows. Should that script fail to load, the
// agent's text stays readable as it was written rather than taking the screen down.
let loading: Promise<Renderer> | undefined;
function loadRenderer(): Promise<Renderer> {
  loading ??= import("./MarkdownRenderer").catch(() => ({ default: PlainText }));
  return loading;
}

const LazyRenderer = lazy(loadRenderer);

/** Starts fetching the Markdown renderer ahead of the first message that needs it. */
export function preloadMarkdown(): void {
  void loadRenderer();
}

/**
 * A chat message: the user's own text as typed, the agent's as Markdown that runs no HTML
 * (as plain text until the renderer has loaded). Memoised, so that typing in the composer
 * does not parse the whole conversation again.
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
    <Suspense fallback={<PlainText text={text} />}>
      <LazyRenderer text={text} />
    </Suspense>
  );
});
