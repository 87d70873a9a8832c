import { act, fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FeedbackProvider, useFeedback, type Feedback } from "./FeedbackProvider";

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

  it("keeps room for the stack on the page while toasts show, and gives it back after the last", () => {
    mount();
    const room = () => document.documentElement.style.getPropertyValue("--toast-room");
    // jsdom lays nothing out, so the stack is given a height; the room adds the gaps around it.
    const height = vi
      .spyOn(HTMLElement.prototype, "getBoundingClientRect")
      .mockReturnValue({ height: 83.2 } as DOMRect);
    try {
      expect(room()).toBe("");
      act(() => {
        feedback.info("T1");
        feedback.toast({ title: "T2", durationMs: 0 });
      });
      expect(room()).toBe("100px");
      act(() => vi.advanceTimersByTime(4500));
      expect(titles()).toEqual(["T2"]);
      expect(room()).not.toBe("");
      fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
      expect(room()).toBe("");
    } finally {
      height.mockRestore();
    }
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
    expect(banner.nextElementSibling).toHaveTextContent("app content");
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
