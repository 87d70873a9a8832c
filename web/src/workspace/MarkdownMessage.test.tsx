import { act, render, waitFor } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { MarkdownMessage, nestsTooDeep } from "./MarkdownMessage";

describe("MarkdownMessage", () => {
  // Its renderer is a script of its own; loaded once here, its first transform does not
  // count against the tests' waiting time.
  beforeAll(async () => {
    await import("./MarkdownRenderer");
  });

  it("renders GitHub tables and keeps raw HTML as text", async () => {
    const { container } = render(
      <MarkdownMessage
        text={"| a | b |\n|---|---|\n| 1 | 2 |\n\n<b>bold</b><img src=x onerror=alert(1)>"}
      />,
    );
    await waitFor(() => expect(container.querySelectorAll("td")).toHaveLength(2));
    expect(container.querySelector("b, img")).toBeNull();
    expect(container).toHaveTextContent("<b>bold</b>");
  });

  it("opens safe links outside with no opener, and drops unsafe targets", async () => {
    const { container } = render(
      <MarkdownMessage
        text={"[ok](https://example.org) [bad](javascript:alert(1)) [data](data:text/html,x)"}
      />,
    );
    await waitFor(() => expect(container.querySelectorAll("a")).toHaveLength(3));
    const links = container.querySelectorAll("a");
    expect(links[0]).toHaveAttribute("href", "https://example.org");
    expect(links[0]).toHaveAttribute("target", "_blank");
    expect(links[0]).toHaveAttribute("rel", "noopener noreferrer");
    expect(links[1]).not.toHaveAttribute("href");
    expect(links[2]).not.toHaveAttribute("href");
  });

  it.each([
    ["ordinary nesting", "> quote\n> > reply\n\n- a\n  - b\n    1. c\n\n---\n| a |", false],
    ["sixty quote levels", ">".repeat(60) + " x", false],
    ["a long rule or a long line of text", "-".repeat(500) + "\n" + "word ".repeat(500), false],
    ["thousands of quote levels", ">".repeat(5000) + " deep", true],
    ["thousands of list levels on one line", "* ".repeat(3000) + "x", true],
    ["numbered lists inside each other", "1. ".repeat(200) + "x", true],
    ["a list nested by indentation", ["- a", " ".repeat(200) + "- deep"].join("\n"), true],
    ["the deep line after ordinary ones", "fine\n".repeat(50) + "> ".repeat(100) + "x", true],
    // Indentation alone opens nothing: only the markers it stands before nest.
    ["a code line indented far", "```\n" + " ".repeat(125) + "return x;\n```", false],
    ["indentation after a marker", "- " + " ".repeat(150) + "text", false],
    ["quotes behind indentation", " ".repeat(100) + "> ".repeat(20) + "x", true],
  ])("judges %s", (_name, text, deep) => {
    expect(nestsTooDeep(text)).toBe(deep);
  });

  it("shows a reply nested too deep to render as written, without an error", () => {
    const text = ">".repeat(5000) + " deep";
    const { container } = render(<MarkdownMessage text={text} />);
    expect(container.querySelector(".markdown-pending")?.textContent).toBe(text);
    expect(container.querySelector("blockquote")).toBeNull();
  });

  it("keeps the user's text unrendered", () => {
    const { container } = render(<MarkdownMessage plain text={"**not bold**\nline"} />);
    expect(container.querySelector("strong")).toBeNull();
    expect(container.textContent).toBe("**not bold**\nline");
  });
});

// The renderer comes in its own script; these load a fresh copy of the message module
// against a renderer module whose arrival the test controls.
describe("MarkdownMessage while its renderer loads", () => {
  afterEach(() => {
    vi.doUnmock("./MarkdownRenderer");
    vi.resetModules();
  });

  async function freshMessage(renderer: () => Promise<unknown>) {
    vi.resetModules();
    vi.doMock("./MarkdownRenderer", renderer);
    return (await import("./MarkdownMessage")).MarkdownMessage;
  }

  const TEXT = "**Plan**\n<i>raw</i> line";

  it("shows the text as written until the renderer has arrived, then as Markdown", async () => {
    let arrive!: () => void;
    const arrived = new Promise<void>((done) => (arrive = done));
    const Message = await freshMessage(async () => {
      await arrived;
      return vi.importActual("./MarkdownRenderer");
    });
    const { container } = render(<Message text={TEXT} />);
    const pending = container.querySelector(".markdown-pending");
    expect(pending?.textContent).toBe(TEXT);
    expect(container.querySelector("strong, i")).toBeNull();
    arrive();
    await waitFor(() => expect(container.querySelector("strong")).toHaveTextContent("Plan"));
    expect(container.querySelector(".markdown-pending, i")).toBeNull();
  });

  it("renders as Markdown at once when the renderer has already arrived", async () => {
    vi.resetModules();
    const module = await import("./MarkdownMessage");
    await module.loadMarkdown();
    const { container } = render(<module.MarkdownMessage text={TEXT} />);
    expect(container.querySelector("strong")).toHaveTextContent("Plan");
    expect(container.querySelector(".markdown-pending")).toBeNull();
  });

  it("keeps the text readable when the renderer cannot be loaded", async () => {
    const Message = await freshMessage(async () => {
      throw new Error("chunk missing");
    });
    const { container } = render(<Message text={TEXT} />);
    // Let the failed load settle and React render what it leaves; an error thrown into the
    // tree would surface here as an unhandled error.
    await act(() => new Promise((done) => setTimeout(done, 0)));
    expect(container.querySelector(".markdown-pending")?.textContent).toBe(TEXT);
    expect(container.querySelector("strong, i")).toBeNull();
  });

  it("keeps the text readable when the renderer fails on it, and tries a new text afresh", async () => {
    const Message = await freshMessage(async () => ({
      default: ({ text }: { text: string }) => {
        if (text.includes("trap")) throw new RangeError("Maximum call stack size exceeded");
        return <strong>{text}</strong>;
      },
    }));
    const quiet = vi.spyOn(console, "error").mockImplementation(() => {});
    try {
      const { container, rerender } = render(<Message text="first" />);
      await waitFor(() => expect(container.querySelector("strong")).toHaveTextContent("first"));
      rerender(<Message text="a trap" />);
      expect(container.querySelector(".markdown-pending")?.textContent).toBe("a trap");
      expect(container.querySelector("strong")).toBeNull();
      rerender(<Message text="fine now" />);
      expect(container.querySelector("strong")).toHaveTextContent("fine now");
    } finally {
      quiet.mockRestore();
    }
  });
});
