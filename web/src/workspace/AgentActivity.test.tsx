import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { DeskPanel, StepBody } from "./AgentActivity";
import { MarkdownMessage } from "./MarkdownMessage";
import * as T from "./texts";

describe("StepBody", () => {
  it.each([
    ["both empty", " ", "", null, false],
    ["body equal to detail", "same", " same ", "same", false],
    ["short body, no break", "a longer detail", "short", "a longer detail", false],
    ["body only: always longer than no detail", "", "just body", "just body", true],
    ["longer body", "summary", "summary and more", "summary", true],
    ["detail-less body with a break", "", "line one\nline two", "line one line two", true],
    ["stored values that are not text", 7, 7, "7", false],
  ])("%s", (_name, detail, body, line, expandable) => {
    const { container } = render(<StepBody detail={detail} body={body} />);
    const shown = container.querySelector(".agent-step-detail");
    if (line === null) expect(container).toBeEmptyDOMElement();
    else expect(shown?.textContent?.replace(/\s+/g, " ")).toBe(line);
    expect(screen.queryByRole("button", { name: T.EXPAND }) !== null).toBe(expandable);
  });

  it("previews 180 characters of a long body and expands to all of it", () => {
    const body = "y".repeat(200);
    const { container } = render(<StepBody body={body} />);
    expect(container.querySelector(".agent-step-detail")).toHaveTextContent("y".repeat(180) + "…");
    fireEvent.click(screen.getByRole("button", { name: T.EXPAND }));
    expect(container.querySelector(".agent-step-detail")).toBeNull();
    expect(container.querySelector("pre")).toHaveTextContent(body);
    expect(screen.getByRole("button", { name: T.COLLAPSE })).toBeInTheDocument();
  });
});

describe("DeskPanel", () => {
  it.each([
    [[], "Awaiting specialists"],
    [["a"], "1 specialist this turn"],
    [["a", "b"], "2 specialists this turn"],
  ])("counts %j as %s", (specialists, head) => {
    render(<DeskPanel desk={{ specialists, notes: ["first", "last"] }} />);
    expect(screen.getByText(head)).toBeInTheDocument();
    expect(screen.getByText("last")).toBeInTheDocument();
  });

  it("shows nothing without a snapshot and the default line without notes", () => {
    const { container, rerender } = render(<DeskPanel desk={null} />);
    expect(container).toBeEmptyDOMElement();
    rerender(<DeskPanel desk={{}} />);
    expect(screen.getByText(T.FLOOR_DEFAULT_NOTE)).toBeInTheDocument();
  });
});

describe("MarkdownMessage", () => {
  it("renders GitHub tables and keeps raw HTML as text", () => {
    const { container } = render(
      <MarkdownMessage
        text={"| a | b |\n|---|---|\n| 1 | 2 |\n\n<b>bold</b><img src=x onerror=alert(1)>"}
      />,
    );
    expect(container.querySelectorAll("td")).toHaveLength(2);
    expect(container.querySelector("b, img")).toBeNull();
    expect(container).toHaveTextContent("<b>bold</b>");
  });

  it("opens safe links outside with no opener, and drops unsafe targets", () => {
    const { container } = render(
      <MarkdownMessage
        text={"[ok](https://example.org) [bad](javascript:alert(1)) [data](data:text/html,x)"}
      />,
    );
    const links = container.querySelectorAll("a");
    expect(links[0]).toHaveAttribute("href", "https://example.org");
    expect(links[0]).toHaveAttribute("target", "_blank");
    expect(links[0]).toHaveAttribute("rel", "noopener noreferrer");
    expect(links[1]).not.toHaveAttribute("href");
    expect(links[2]).not.toHaveAttribute("href");
  });

  it("keeps the user's text unrendered", () => {
    const { container } = render(<MarkdownMessage plain text={"**not bold**\nline"} />);
    expect(container.querySelector("strong")).toBeNull();
    expect(container.textContent).toBe("**not bold**\nline");
  });
});
