import { Component, lazy, memo, Suspense, type ComponentType, type ReactNode } from "react";

type Renderer = { default: ComponentType<{ text: string }> };

function PlainText({ text }: { text: string }) {
  return <span className="markdown-pending">{text}</span>;
}

// The Markdown parser weighs more than the rest of the front end together, so it comes in
// its own script, fetched once the workspace shows. Should that script fail to load, the
// agent's text stays readable as it was written rather than taking the screen down.
let loading: Promise<Renderer> | undefined;
// Once here, the renderer is drawn directly: through `lazy` even a loaded script would
// first show the text as written and wait out Suspense's throttle.
let loaded: Renderer["default"] | undefined;
function loadRenderer(): Promise<Renderer> {
  loading ??= import("./MarkdownRenderer")
    .catch(() => ({ default: PlainText }))
    .then((renderer) => {
      loaded = renderer.default;
      return renderer;
    });
  return loading;
}

/** Fetches the Markdown renderer; settles once it can draw (or has given up). */
export async function loadMarkdown(): Promise<void> {
  await loadRenderer();
}

const LazyRenderer = lazy(loadRenderer);

// Nesting is where a Markdown renderer's cost grows with the depth: thousands of nested
// quotes or list levels take seconds and then overflow the stack. No reply a person would
// read nests that deep, so a line whose run of quote and list markers (with the indentation
// before them) is longer than this is shown as written instead. Indentation after the last
// marker opens nothing, as in an indented line of code.
const MAX_NESTING_PREFIX = 120;

/** Whether some line of `text` opens more nesting than the renderer is given. */
export function nestsTooDeep(text: string): boolean {
  let i = 0;
  const n = text.length;
  while (i < n) {
    const start = i;
    for (;;) {
      const c = text[i];
      if (c === " " || c === "\t") {
        i += 1;
        continue;
      }
      if (c === ">") {
        i += 1;
      } else if (
        (c === "*" || c === "+" || c === "-") &&
        (text[i + 1] === " " || text[i + 1] === "\t")
      ) {
        i += 2;
      } else if (c !== undefined && c >= "0" && c <= "9") {
        let j = i;
        while (j < n && j - i < 9 && text[j] >= "0" && text[j] <= "9") j += 1;
        if ((text[j] === "." || text[j] === ")") && (text[j + 1] === " " || text[j + 1] === "\t"))
          i = j + 2;
        else break;
      } else {
        break;
      }
      // Counted at each marker, so the blanks before it count and those after the last do not.
      if (i - start > MAX_NESTING_PREFIX) return true;
    }
    const end = text.indexOf("\n", i);
    if (end < 0) break;
    i = end + 1;
  }
  return false;
}

// Whatever the renderer trips over in the model's text, the reply stays readable as
// written; a new text gets a fresh try.
class RenderFallback extends Component<
  { text: string; children: ReactNode },
  { failedOn?: string }
> {
  state: { failedOn?: string } = {};
  static getDerivedStateFromError(): { failedOn?: string } {
    return { failedOn: "" };
  }
  componentDidCatch() {
    this.setState({ failedOn: this.props.text });
  }
  render() {
    const { failedOn } = this.state;
    if (failedOn === "" || failedOn === this.props.text)
      return <PlainText text={this.props.text} />;
    return this.props.children;
  }
}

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
  if (nestsTooDeep(text)) return <PlainText text={text} />;
  const Ready = loaded;
  return (
    <RenderFallback text={text}>
      {Ready !== undefined ? (
        <Ready text={text} />
      ) : (
        <Suspense fallback={<PlainText text={text} />}>
          <LazyRenderer text={text} />
        </Suspense>
      )}
    </RenderFallback>
  );
});
