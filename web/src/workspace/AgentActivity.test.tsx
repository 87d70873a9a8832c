import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { DeskPanel, StepBody } from "./AgentActivity";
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
