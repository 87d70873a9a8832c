import { act, fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FeedbackProvider, ToastSlot, useFeedback, type Feedback } from "./FeedbackProvider";
import { showToastsLabel } from "./texts";

let feedback: Feedback;
function Grab() {
  feedback = useFeedback();
  return <p>app content</p>;
}

function mount() {
  render(
    <FeedbackProvider>
      <Grab />
    </FeedbackProvider>,
  );
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const titles = () => screen.queryAllByText(/^T\d$/).map((el) => el.textContent);

describe("toasts", () => {
  it("keeps the newest five, newest first", () => {
    mount();
    act(() => {
      for (let i = 1; i <= 6; i++) feedback.info(`T${i}`);
    });
    expect(titles()).toEqual(["T6", "T5", "T4", "T3", "T2"]);
  });

  it.each([
    ["success", 4200, "OK", "status"],
    ["info", 4500, "INFO", "status"],
    ["warning", 6500, "WARN", "status"],
    ["error", 8000, "ERR", "alert"],
  ] as const)("a %s toast lives %i ms, labelled %s with role %s", (tone, ms, label, role) => {
    mount();
    act(() => void feedback[tone]("T1"));
    const toast = screen.getByRole(role);
    expect(toast).toHaveClass("toast", `toast-${tone}`);
    expect(toast).toHaveTextContent(label);
    act(() => vi.advanceTimersByTime(ms - 1));
    expect(titles()).toEqual(["T1"]);
    act(() => vi.advanceTimersByTime(1));
    expect(titles()).toEqual([]);
  });

  it("honours durationMs, and 0 or less keeps the toast until dismissed", () => {
    mount();
    act(() => {
      feedback.toast({ tone: "warning", title: "T1", durationMs: 1000 });
      feedback.toast({ tone: "warning", title: "T2", durationMs: 0 });
      feedback.toast({ tone: "warning", title: "T3", durationMs: -1 });
    });
    act(() => vi.advanceTimersByTime(1000));
    expect(titles()).toEqual(["T3", "T2"]);
    act(() => vi.advanceTimersByTime(60_000));
    expect(titles()).toEqual(["T3", "T2"]);
    fireEvent.click(screen.getAllByRole("button", { name: "Dismiss" })[0]);
    expect(titles()).toEqual(["T2"]);
  });

  it("draws no body without one, defaults to info, and makes distinct ids", () => {
    mount();
    let ids: string[] = [];
    act(() => {
      ids = [feedback.toast({ title: "T1" }), feedback.toast({ title: "T2", body: "more" })];
    });
    expect(ids[0]).toMatch(/^t-\d+-[0-9a-z]{1,6}$/);
    expect(ids[0]).not.toBe(ids[1]);
    const [second, first] = screen
      .getAllByRole("status")
      .filter((el) => el.classList.contains("toast"));
    expect(first).toHaveClass("toast-info");
    expect(first.querySelector(".toast-text")).toBeNull();
    expect(second.querySelector(".toast-text")).toHaveTextContent("more");
    act(() => feedback.dismissToast(ids[0]));
    act(() => feedback.dismissToast(ids[0]));
    act(() => vi.advanceTimersByTime(4500));
    expect(titles()).toEqual([]);
  });

  it("shows the newest in its place with the count of the rest, which opens the list of all", () => {
    mount();
    act(() => {
      for (let i = 1; i <= 3; i++) feedback.info(`T${i}`, `body ${i}`);
    });
    const stack = document.querySelector(".toast-band .toast-stack")!;
    expect(stack.querySelector(".toast-list > .toast:first-child")).toHaveTextContent("T3");
    const more = screen.getByRole("button", { name: showToastsLabel(3) });
    expect(more).toHaveTextContent("+2");
    expect(more).toHaveAttribute("aria-expanded", "false");
    fireEvent.click(more);
    expect(stack).toHaveClass("open");
    expect(more).toHaveAttribute("aria-expanded", "true");
    fireEvent.keyDown(window, { key: "Escape" });
    expect(stack).not.toHaveClass("open");
    fireEvent.click(more);
    fireEvent.mouseDown(screen.getByText("app content"));
    expect(stack).not.toHaveClass("open");
    act(() => vi.advanceTimersByTime(4500));
    expect(document.querySelector(".toast-stack")).toBeNull();
    // The band keeps its place without toasts, so nothing under it moves.
    expect(document.querySelector(".toast-band")).toBeInTheDocument();
  });

  it("stands in a slot while one is drawn, in place of the band", () => {
    function Bar({ slot }: { slot: boolean }) {
      feedback = useFeedback();
      return <header>{slot && <ToastSlot />}</header>;
    }
    const view = render(
      <FeedbackProvider>
        <Bar slot />
      </FeedbackProvider>,
    );
    act(() => void feedback.warning("T1"));
    expect(document.querySelector(".toast-band")).toBeNull();
    expect(document.querySelector("header .toast-slot .toast")).toHaveTextContent("T1");
    view.rerender(
      <FeedbackProvider>
        <Bar slot={false} />
      </FeedbackProvider>,
    );
    expect(document.querySelector(".toast-band .toast")).toHaveTextContent("T1");
  });
});

describe("confirm", () => {
  it("answers a replaced request with no and shows only the newest", async () => {
    mount();
    let first!: Promise<boolean>;
    let second!: Promise<boolean>;
    act(() => {
      first = feedback.confirm({ title: "Close all?", body: "b1" });
    });
    act(() => {
      second = feedback.confirm({ title: "Stop?", body: "b2", confirmLabel: "Stop", danger: true });
    });
    await expect(first).resolves.toBe(false);
    expect(screen.getAllByRole("dialog")).toHaveLength(1);
    expect(screen.getByRole("dialog")).toHaveAccessibleName("Stop?");
    const stop = screen.getByRole("button", { name: "Stop" });
    expect(stop).toHaveFocus();
    expect(stop).toHaveClass("danger");
    fireEvent.click(stop);
    await expect(second).resolves.toBe(true);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it.each([
    ["Escape", () => fireEvent.keyDown(window, { key: "Escape" })],
    ["the backdrop", () => fireEvent.click(screen.getByRole("presentation"))],
    ["Cancel", () => fireEvent.click(screen.getByRole("button", { name: "Cancel" }))],
  ])("%s answers no; clicks inside the panel do not", async (_how, answer) => {
    mount();
    let pending!: Promise<boolean>;
    act(() => {
      pending = feedback.confirm({ title: "Sure?", body: "body text" });
    });
    fireEvent.click(screen.getByText("body text"));
    fireEvent.click(screen.getByRole("dialog"));
    expect(screen.getByRole("dialog")).toBeInTheDocument();
    act(answer);
    await expect(pending).resolves.toBe(false);
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

describe("confirm dialog focus", () => {
  it("keeps Tab inside the dialog, shuts the page behind it, and gives focus back after", async () => {
    vi.useRealTimers();
    const user = userEvent.setup();
    function Page() {
      feedback = useFeedback();
      return (
        <>
          <button onClick={() => void feedback.confirm({ title: "Sure?", body: "b" })}>ask</button>
          <button>behind</button>
        </>
      );
    }
    render(
      <FeedbackProvider>
        <Page />
      </FeedbackProvider>,
    );
    await user.click(screen.getByRole("button", { name: "ask" }));
    const confirm = screen.getByRole("button", { name: "Confirm" });
    expect(confirm).toHaveFocus();
    expect(document.querySelector(".feedback-root")).toHaveAttribute("inert");
    const seen: string[] = [];
    for (let i = 0; i < 4; i++) {
      await user.tab();
      seen.push(document.activeElement?.textContent ?? "");
    }
    await user.tab({ shift: true });
    seen.push(document.activeElement?.textContent ?? "");
    expect(seen).toEqual(["Cancel", "Confirm", "Cancel", "Confirm", "Cancel"]);
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.querySelector(".feedback-root")).not.toHaveAttribute("inert");
    expect(screen.getByRole("button", { name: "ask" })).toHaveFocus();
  });
});

describe("alert banner", () => {
  it("shows an action only with its handler, replaces itself, and dismisses", () => {
    mount();
    const onAction = vi.fn();
    act(() => feedback.setAlert({ tone: "warning", title: "First", actionLabel: "Retry" }));
    expect(screen.queryByRole("button", { name: "Retry" })).toBeNull();
    act(() =>
      feedback.setAlert({
        tone: "error",
        title: "Sync failed",
        body: "b",
        actionLabel: "Retry",
        onAction,
      }),
    );
    const banner = document.querySelector(".alert-banner")!;
    expect(banner).toHaveClass("alert-error");
    expect(screen.queryByText("First")).toBeNull();
    expect(banner.parentElement!.firstElementChild).toBe(banner);
    expect(banner.parentElement!.lastElementChild).toHaveTextContent("app content");
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    expect(onAction).toHaveBeenCalledOnce();
    expect(screen.getByText("Sync failed")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Dismiss alert" }));
    expect(document.querySelector(".alert-banner")).toBeNull();
  });

  it("keeps the operations' identity across drawings", () => {
    mount();
    const before = feedback;
    act(() => void feedback.info("T1"));
    expect(feedback.toast).toBe(before.toast);
    expect(feedback.confirm).toBe(before.confirm);
  });
});

it("refuses to work outside the provider", () => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  expect(() => render(<Grab />)).toThrow("useFeedback must be used within FeedbackProvider");
});
