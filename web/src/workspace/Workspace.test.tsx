import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { api, setAuthToken, setBaseUrl, streamChat, type ChatStreamEvent } from "../api/client";
import { EngineError, UnreachableError } from "../api/errors";
import type { Account, Approval, Position, Settings } from "../api/types";
import type { Health } from "../app/types";
import { FeedbackProvider } from "../feedback/FeedbackProvider";
import { loadAgentLog } from "../shell/records";
import * as T from "./texts";
import { Workspace, type WorkspaceProps } from "./Workspace";

vi.mock("../api/client", async (original) => ({
  ...(await original<typeof import("../api/client")>()),
  streamChat: vi.fn(),
}));
const keepAwake = vi.fn();
vi.mock("../shell/bridge", () => ({
  setKeepAwake: (enabled: boolean) => keepAwake(enabled),
  storeSecret: async () => true,
}));

// A stand-in for the browser's WebSocket that the test opens, feeds and drops.
class FakeSocket {
  static all: FakeSocket[] = [];
  readyState = 0;
  onopen: (() => void) | null = null;
  onclose: (() => void) | null = null;
  onmessage: ((event: { data: unknown }) => void) | null = null;
  constructor(public url: string) {
    FakeSocket.all.push(this);
  }
  open() {
    this.readyState = 1;
    act(() => this.onopen?.());
  }
  send(type: string, payload?: unknown) {
    act(() => this.onmessage?.({ data: JSON.stringify({ type, payload }) }));
  }
  raw(data: unknown) {
    act(() => this.onmessage?.({ data }));
  }
  drop() {
    this.readyState = 3;
    act(() => this.onclose?.());
  }
  close() {
    this.readyState = 3;
  }
  static last() {
    return FakeSocket.all[FakeSocket.all.length - 1];
  }
}

type Handler = (body?: unknown) => unknown;
let routes: Record<string, Handler>;
const calls: { route: string; body?: unknown }[] = [];

function answer(method: string, path: string, body?: unknown): Promise<unknown> {
  const route = `${method} ${path}`;
  calls.push({ route, body });
  const handler = routes[route];
  if (!handler) return Promise.reject(new Error(`Not Found`));
  try {
    return Promise.resolve(handler(body));
  } catch (error) {
    return Promise.reject(error);
  }
}

const refresh = vi.fn(async () => true);

function baseRoutes(): Record<string, Handler> {
  return {
    "GET /chat/history?session_id=main": () => ({ ok: true, messages: [], writable: true }),
    "GET /chat/sessions": () => ({ ok: true, sessions: [] }),
    "GET /session/history": () => ({ ok: true, sessions: [] }),
    "GET /ready": () => ({ status: "ready" }),
  };
}

function renderWorkspace(over: Partial<WorkspaceProps> = {}) {
  const props: WorkspaceProps = {
    view: "trade",
    settings: {
      onboarded: true,
      allowed_symbols: ["EURUSD"],
      loop_interval_seconds: 180,
    } as Settings,
    health: { ok: true, kill_switch: false, session: { running: false } },
    account: null,
    positions: [],
    approvals: [],
    refresh,
    onSettingsSaved: () => {},
    ...over,
  };
  const view = render(
    <FeedbackProvider>
      <Workspace {...props} />
    </FeedbackProvider>,
  );
  const rerender = (next: Partial<WorkspaceProps>) =>
    view.rerender(
      <FeedbackProvider>
        <Workspace {...props} {...next} />
      </FeedbackProvider>,
    );
  return { ...view, rerender };
}

const settle = () => act(async () => {});
const toastTitles = () =>
  Array.from(document.querySelectorAll(".toast-title")).map((node) => node.textContent);
const stepLabels = () =>
  Array.from(document.querySelectorAll(".agent-step strong")).map((node) => node.textContent);

// The Markdown renderer is its own script; loading it once here keeps its first transform
// out of the tests' waiting time.
beforeAll(async () => {
  await import("./MarkdownRenderer");
});

beforeEach(() => {
  routes = baseRoutes();
  calls.length = 0;
  FakeSocket.all = [];
  keepAwake.mockClear();
  refresh.mockClear();
  vi.stubGlobal("WebSocket", FakeSocket);
  setBaseUrl("http://127.0.0.1:9000");
  setAuthToken("tok+/1");
  vi.spyOn(api, "get").mockImplementation((path) => answer("GET", path));
  vi.spyOn(api, "post").mockImplementation((path, ...body) => answer("POST", path, body[0]));
  vi.spyOn(api, "put").mockImplementation((path, ...body) => answer("PUT", path, body[0]));
  vi.spyOn(api, "delete").mockImplementation((path) => answer("DELETE", path));
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("chat", () => {
  it("streams a turn: steps go to the Agent log, the reply fills the assistant bubble", async () => {
    vi.mocked(streamChat).mockImplementation(async (request, onEvent) => {
      expect(request).toEqual({ message: "Analyze EURUSD", session_id: "main" });
      onEvent({ type: "status", label: "Thinking" });
      onEvent({ type: "tool_result", tool: "get_account", label: "", detail: "equity 1000" });
      onEvent({ type: "final", output: "" });
      return { type: "final", output: "**EURUSD** looks calm", usage: { cost_usd: 0.0042 } };
    });
    renderWorkspace();
    await settle();
    const box = screen.getByPlaceholderText(T.COMPOSER_PLACEHOLDER);
    fireEvent.change(box, { target: { value: "  Analyze EURUSD  " } });
    fireEvent.keyDown(box, { key: "Enter" });
    await settle();
    const bubbles = document.querySelectorAll(".bubble");
    expect(bubbles[0]).toHaveTextContent("Analyze EURUSD");
    // the reply's Markdown renderer arrives in its own script
    await waitFor(() => expect(bubbles[1].querySelector("strong")).toHaveTextContent("EURUSD"));
    expect(screen.getByTitle(T.COST_TIP)).toHaveTextContent("$0.0042");
    expect(refresh).toHaveBeenCalledWith(true);
    fireEvent.click(screen.getByRole("tab", { name: T.TAB_AGENT }));
    expect(stepLabels()).toEqual(["Thinking", T.TOOL_FINISHED]);
    expect(loadAgentLog().map((s) => [s.label, s.status])).toEqual([
      ["Thinking", "done"], // stored while running, read back as done
      [T.TOOL_FINISHED, "done"],
    ]);
  });

  it("pairs a step that comes both in the stream and over the feed, keeps real repeats, and ends every step with its mark", async () => {
    vi.mocked(streamChat).mockImplementation(async (_request, onEvent) => {
      const reasoning = {
        type: "status",
        kind: "reasoning",
        label: "Reasoning",
        status: "running",
      };
      onEvent(reasoning);
      onEvent(reasoning);
      onEvent({
        type: "tool_call",
        kind: "tool",
        tool: "get_account",
        label: "Reading account",
        status: "running",
      });
      FakeSocket.last().send("agent_activity", reasoning);
      FakeSocket.last().send("agent_activity", {
        type: "tool_call",
        kind: "tool",
        tool: "get_account",
        label: "Reading account",
        status: "running",
      });
      // Another detail is another step.
      FakeSocket.last().send("agent_activity", {
        type: "tool_call",
        kind: "tool",
        tool: "get_account",
        label: "Reading account",
        detail: "again",
        status: "running",
      });
      onEvent({
        type: "tool_result",
        kind: "tool",
        label: "Reading account",
        tool: "get_account",
        status: "done",
      });
      return { type: "final", output: "ok" };
    });
    renderWorkspace();
    await settle();
    FakeSocket.last().open();
    fireEvent.click(screen.getByRole("button", { name: T.SUGGESTED_PROMPTS[1] }));
    await settle();
    fireEvent.click(screen.getByRole("tab", { name: T.TAB_AGENT }));
    const rows = Array.from(document.querySelectorAll(".agent-step")).map(
      (row) =>
        `${row.querySelector("strong")!.textContent}${row.textContent!.includes("again") ? " again" : ""} ${row.className.replace("agent-step ", "")}`,
    );
    expect(rows).toEqual([
      "Reasoning done",
      "Reasoning done",
      "Reading account done",
      "Reading account again done",
      "Reading account done",
    ]);
  });

  it.each([
    [
      "start",
      "session_started",
      { instruction: "Scalp EURUSD" },
      T.STEP_SESSION_STARTED,
      "Scalp EURUSD",
      "running",
    ],
    ["stop", "session_stopped", { reason: "user" }, T.STEP_SESSION_STOPPED, undefined, "done"],
  ])(
    "shows a session's %s once when the feed also reports it as a step",
    async (_n, type, payload, label, detail, status) => {
      renderWorkspace();
      await settle();
      const socket = FakeSocket.last();
      socket.open();
      socket.send(type, payload);
      socket.send("agent_activity", { type: "status", kind: "session", label, detail, status });
      fireEvent.click(screen.getByRole("tab", { name: T.TAB_AGENT }));
      expect(stepLabels()).toEqual([label]);
    },
  );

  it.each([
    ["an empty output leaves Done.", async () => ({ type: "final", output: "" }), T.DONE_TEXT],
    [
      "a failure replaces the empty bubble",
      async () => Promise.reject(new Error('{"detail":"OpenAI API key not configured"}')),
      "OpenAI API key not configured",
    ],
  ])("%s", async (_name, reply, text) => {
    vi.mocked(streamChat).mockImplementation(reply as () => Promise<ChatStreamEvent>);
    renderWorkspace();
    await settle();
    fireEvent.click(screen.getByRole("button", { name: T.SUGGESTED_PROMPTS[0] }));
    await settle();
    const bubbles = document.querySelectorAll(".bubble");
    expect(bubbles).toHaveLength(2);
    expect(bubbles[1]).toHaveTextContent(text);
    // A failure looks like one, not like the agent's reply.
    expect(bubbles[1].classList.contains("error")).toBe(text !== T.DONE_TEXT);
  });

  it("shows a read-only chat's cost and no way to write into it", async () => {
    routes["GET /chat/history?session_id=chat_aaaaaaaaaaaa"] = () => ({
      messages: [{ role: "assistant", text: "old" }, { role: "assistant", text: 42 }, "junk"],
      writable: false,
      usage: { cost_usd: 0.5 },
    });
    localStorage.setItem("selvarin.prefs", JSON.stringify({ chatSessionId: "chat_aaaaaaaaaaaa" }));
    renderWorkspace();
    await settle();
    expect(document.querySelector(".chat-toolbar-title strong")).toHaveTextContent(T.CHAT_TITLE);
    expect(screen.getByTitle(T.COST_TIP)).toHaveTextContent("$0.50 · history");
    expect(document.querySelector(".composer-readonly p")).toHaveTextContent(
      `${T.READ_ONLY_LINE}$0.50.`,
    );
    expect(screen.queryByPlaceholderText(T.COMPOSER_PLACEHOLDER)).toBeNull();
    expect(screen.getByRole("button", { name: T.CLEAR })).toBeDisabled();
  });

  it("starts a new chat offline with a local id when the engine refuses", async () => {
    routes["POST /chat/sessions/new"] = () => {
      throw new Error("Trading engine unreachable. Is Selvarin running?");
    };
    renderWorkspace();
    await settle();
    fireEvent.click(screen.getByRole("button", { name: T.NEW_CHAT }));
    await settle();
    expect(toastTitles()).toContain(T.NEW_CHAT_OFFLINE);
    const id = JSON.parse(localStorage.getItem("selvarin.prefs")!).chatSessionId;
    expect(id).toMatch(/^chat_[0-9a-f]{12}$/);
    expect(calls.some((c) => c.route === `GET /chat/history?session_id=${id}`)).toBe(true);
  });
});

describe("approvals", () => {
  const approval = {
    id: "ap1",
    created_at: "2025-01-02T10:00:00Z",
    tool_name: "place_market_order",
    arguments: { symbol: "EURUSD", side: "buy", volume: 0.1, sl: 1.07 },
    status: "pending",
  };

  it("a refused answer is a failure, never a sent trade, and the chat reloads", async () => {
    routes["POST /chat/approvals"] = () => ({ ok: false, error: "Run state unavailable" });
    routes["GET /chat/approvals/ap1"] = () => ({ ok: true, approval: approval });
    renderWorkspace({ approvals: [approval] });
    await settle();
    expect(
      screen.getByRole("tab", { name: /Agent/ }).querySelector(".tab-badge"),
    ).toHaveTextContent("1");
    expect(screen.getByRole("heading", { name: "BUY 0.1 EURUSD" })).toBeInTheDocument();
    const historyLoads = calls.filter((c) => c.route.startsWith("GET /chat/history")).length;
    fireEvent.click(screen.getByRole("button", { name: T.APPROVE }));
    await settle();
    expect(toastTitles()).toEqual([T.APPROVE_FAILED]);
    expect(screen.getByText("Run state unavailable")).toBeInTheDocument();
    expect(stepLabels()).toEqual([]);
    expect(refresh).toHaveBeenCalledWith(true);
    expect(calls.filter((c) => c.route.startsWith("GET /chat/history")).length).toBe(
      historyLoads + 1,
    );
  });

  // Answers as the engine gives them: with the decided call's result under its own key, and
  // from an engine that puts the call's output in `output` when the follow-up failed.
  const filled = {
    ok: true,
    blocked: false,
    risk: { allowed: true, reasons: [], warnings: [] },
    result: { ok: true, retcode: 10009, comment: "Request executed", volume: 0.1, price: 1.08412 },
  };
  const refusedByTerminal = {
    ok: false,
    blocked: false,
    risk: { allowed: true, reasons: [], warnings: [] },
    result: { ok: false, retcode: 10016, comment: "Invalid stops", price: null },
  };
  it.each([
    {
      name: "a fill, with the agent's reply",
      answer: { ok: true, status: "approved", output: "Bought it.", tool_result: filled },
      tone: "success",
      title: T.OUTCOME_FILLED,
      text: "BUY 0.1 EURUSD at 1.08412",
      mark: "done",
      chat: ["Order filled: BUY 0.1 EURUSD at 1.08412.", "Bought it."],
    },
    {
      name: "a refusal by the risk gate",
      answer: {
        ok: true,
        status: "approved",
        output: "The gate said no.",
        tool_result: { ok: false, blocked: true, reasons: ["Stop loss required"] },
      },
      tone: "warning",
      title: T.OUTCOME_BLOCKED,
      text: "Stop loss required",
      mark: "error",
      chat: ["Blocked by risk gate: Stop loss required.", "The gate said no."],
    },
    {
      name: "a refusal by the terminal whose follow-up failed",
      answer: {
        ok: true,
        status: "approved",
        output: null,
        tool_result: refusedByTerminal,
        error: "OpenAI API error 500: boom",
      },
      tone: "error",
      title: T.OUTCOME_REFUSED,
      text: `Invalid stops (retcode 10016). ${T.FOLLOW_UP_FAILED}: OpenAI API error 500: boom`,
      mark: "error",
      chat: [
        "Refused by MT5: Invalid stops (retcode 10016).",
        `${T.FOLLOW_UP_FAILED}: OpenAI API error 500: boom`,
      ],
    },
    {
      name: "a fill whose follow-up failed, from an engine without tool_result",
      answer: {
        ok: true,
        status: "approved",
        output: JSON.stringify(filled),
        error: "OpenAI API error 500: boom",
      },
      tone: "warning",
      title: T.OUTCOME_FILLED,
      text: `BUY 0.1 EURUSD at 1.08412. ${T.FOLLOW_UP_FAILED}: OpenAI API error 500: boom`,
      mark: "done",
      chat: [
        "Order filled: BUY 0.1 EURUSD at 1.08412.",
        `${T.FOLLOW_UP_FAILED}: OpenAI API error 500: boom`,
      ],
    },
  ])("an approved trade says what happened: $name", async (row) => {
    routes["POST /chat/approvals"] = () => row.answer;
    routes["GET /chat/history?session_id=main"] = () => ({
      messages: [{ role: "user", text: "Buy 0.1 EURUSD" }],
      writable: true,
    });
    renderWorkspace({ approvals: [approval] });
    await settle();
    fireEvent.click(screen.getByRole("button", { name: T.APPROVE }));
    await settle();
    const toast = document.querySelector(".toast")!;
    expect(toast).toHaveClass(`toast-${row.tone}`);
    expect(toast.querySelector(".toast-title")).toHaveTextContent(row.title);
    expect(toast.querySelector(".toast-text")?.textContent).toBe(row.text);
    const step = document.querySelector(".agent-step")!;
    expect(step).toHaveClass(row.mark);
    expect(step.querySelector("strong")).toHaveTextContent(row.title);
    if (row.answer.error) expect(stepLabels()).toContain(T.FOLLOW_UP_FAILED);
    // The reloaded history lacks the outcome: its lines stay in the chat, and the call's raw
    // result never stands as the agent speaking.
    fireEvent.click(screen.getByRole("tab", { name: T.TAB_CHAT }));
    const bubbles = Array.from(document.querySelectorAll(".bubble")).map((b) => b.textContent);
    expect(bubbles).toEqual(["Buy 0.1 EURUSD", ...row.chat]);
    expect(document.querySelector(".bubble.system")).toBeInTheDocument();
    expect(document.body).not.toHaveTextContent(/"ok"|retcode":|sent to MT5/);
  });

  it("an approval whose answer does not tell the order's fate says so, never success", async () => {
    routes["POST /chat/approvals"] = () => ({ ok: true, status: "approved", output: "Done it." });
    renderWorkspace({ approvals: [approval] });
    await settle();
    fireEvent.click(screen.getByRole("button", { name: T.APPROVE }));
    await settle();
    expect(document.querySelector(".toast")).toHaveClass("toast-info");
    expect(document.querySelector(".toast-text")).toHaveTextContent(T.APPROVED_TOAST_BODY);
  });

  it("an outcome the reloaded history already holds stands once", async () => {
    const output = "Bought 0.1 EURUSD at 1.08412.";
    routes["POST /chat/approvals"] = () => ({
      ok: true,
      status: "approved",
      output,
      tool_result: filled,
    });
    routes["GET /chat/history?session_id=main"] = () => ({ messages: [], writable: true });
    renderWorkspace({ approvals: [approval] });
    await settle();
    routes["GET /chat/history?session_id=main"] = () => ({
      messages: [{ role: "assistant", text: output }],
      writable: true,
    });
    fireEvent.click(screen.getByRole("button", { name: T.APPROVE }));
    await settle();
    fireEvent.click(screen.getByRole("tab", { name: T.TAB_CHAT }));
    const bubbles = Array.from(document.querySelectorAll(".bubble")).map((b) => b.textContent);
    expect(bubbles).toEqual(["Order filled: BUY 0.1 EURUSD at 1.08412.", output]);
  });

  it("a rejection is answered, shown in the log and toasted", async () => {
    routes["POST /chat/approvals"] = () => ({ ok: true, status: "rejected", tool_result: null });
    renderWorkspace({ approvals: [approval] });
    await settle();
    fireEvent.click(screen.getByRole("button", { name: T.REJECT }));
    await settle();
    expect(calls.find((c) => c.route === "POST /chat/approvals")?.body).toEqual({
      approval_id: "ap1",
      approve: false,
    });
    expect(toastTitles()).toEqual([T.REJECTED_TOAST]);
    expect(stepLabels()).toEqual([T.STEP_REJECTED]);
    fireEvent.click(screen.getByRole("tab", { name: T.TAB_CHAT }));
    expect(document.querySelector(".bubble.system")).toHaveTextContent(T.REJECTED_MESSAGE);
  });
});

// Rows and journal payloads as the engine keeps them; a payload the engine settled after a
// restart says how, and carries the matching position.
const waitingApproval = {
  id: "ap1",
  created_at: "2025-01-02T10:00:00Z",
  tool_name: "place_market_order",
  arguments: { symbol: "EURUSD", side: "buy", volume: 0.1, sl: 0, tp: 0 },
  status: "pending",
};
const UNKNOWN_ORDER_OUTCOME =
  "Not found among open positions: interrupted before the terminal answered, or closed since";
const settledFill = {
  request: { symbol: "EURUSD", side: "buy", volume: 0.1, sl: 0, tp: 0 },
  ok: true,
  blocked: false,
  risk: { allowed: true, reasons: [] },
  reconciled: true,
  settled: "filled",
  position: { ticket: 5001, symbol: "EURUSD", type: 0, volume: 0.1, price_open: 1.0842 },
};
const settledUnknown = {
  request: settledFill.request,
  ok: false,
  blocked: false,
  risk: settledFill.risk,
  reconciled: true,
  settled: "unknown",
  error: UNKNOWN_ORDER_OUTCOME,
};
const rowOf = (status: string, outcome: unknown = null) => ({
  ok: true,
  approval: { ...waitingApproval, status, outcome },
});
const unreachable = () => {
  throw new UnreachableError();
};
const bubbleTexts = () =>
  Array.from(document.querySelectorAll(".bubble")).map((node) => node.textContent);
const runningSteps = () =>
  Array.from(document.querySelectorAll(".agent-step.running strong")).map((n) => n.textContent);

describe("what became of a trade the page did not hear decided", () => {
  const waitingChat = [
    { role: "user", text: "Buy 0.1 EURUSD" },
    { role: "assistant", text: "Waiting for your approval: place_market_order (symbol=EURUSD)" },
  ];

  // The engine is killed while it carries out the decision: the answer never comes.
  async function decideAndLoseTheAnswer(decision = T.APPROVE) {
    routes["GET /chat/history?session_id=main"] = () => ({ messages: waitingChat, writable: true });
    routes["POST /chat/approvals"] = unreachable;
    routes["GET /chat/approvals/ap1"] = unreachable;
    const view = renderWorkspace({ approvals: [waitingApproval] });
    await settle();
    const socket = FakeSocket.last();
    socket.open();
    socket.send("approval_required", waitingApproval);
    fireEvent.click(screen.getAllByRole("button", { name: decision })[0]);
    await settle();
    return view;
  }

  it("says the outcome is being checked, and tells it once the engine answers again", async () => {
    const view = await decideAndLoseTheAnswer();
    expect(toastTitles()).toEqual([T.OUTCOME_CHECKING]);
    expect(screen.queryByRole("button", { name: T.APPROVE })).not.toBeInTheDocument();
    expect(runningSteps()).toEqual([T.STEP_APPROVAL_REQUIRED, T.OUTCOME_CHECKING]);
    // Still down: nothing is told yet.
    view.rerender({ approvals: [] });
    await settle();
    expect(toastTitles()).toEqual([T.OUTCOME_CHECKING]);
    routes["GET /chat/approvals/ap1"] = () => rowOf("approved", settledFill);
    view.rerender({ approvals: [] });
    await settle();
    expect(toastTitles()).toEqual([T.OUTCOME_FILLED, T.OUTCOME_CHECKING]);
    expect(document.querySelector(".toast-text")).toHaveTextContent("BUY 0.1 EURUSD at 1.0842");
    expect(runningSteps()).toEqual([]);
    expect(stepLabels()).toEqual([T.STEP_APPROVAL_REQUIRED, T.OUTCOME_CHECKING, T.OUTCOME_FILLED]);
    expect(calls.filter((c) => c.route === "POST /chat/approvals")).toHaveLength(1);
    fireEvent.click(screen.getByRole("tab", { name: T.TAB_CHAT }));
    expect(bubbleTexts()).toEqual([
      ...waitingChat.map((m) => m.text),
      T.OUTCOME_CHECKING_TEXT,
      "Order filled: BUY 0.1 EURUSD at 1.0842.",
    ]);
    // The same outcome announced over the feed is not told twice.
    FakeSocket.last().send("approval_resolved", {
      id: "ap1",
      approved: true,
      ok: true,
      status: "approved",
      output: null,
      tool_result: settledFill,
      pending_approvals: [],
      session_id: "main",
      usage: null,
      reconciled: true,
    });
    expect(toastTitles()).toHaveLength(2);
  });

  it.each([
    [
      "unknown, as the engine settled it",
      () => rowOf("unknown", settledUnknown),
      T.OUTCOME_UNKNOWN,
      `BUY 0.1 EURUSD · ${UNKNOWN_ORDER_OUTCOME}. ${T.CHECK_POSITIONS}`,
    ],
    ["not sent", () => rowOf("failed"), T.TRADE_ENDED, T.TRADE_NOT_CARRIED_OUT_TEXT],
    [
      "refused by the terminal",
      () =>
        rowOf("approved", {
          ...settledFill,
          ok: false,
          settled: "refused",
          position: undefined,
          result: { ok: false, retcode: 10019, comment: "No money" },
          error: "No money",
        }),
      T.OUTCOME_REFUSED,
      "No money (retcode 10019)",
    ],
    // An engine that cannot read an approval back: the order may have been sent.
    [
      "unknown, when the engine cannot say",
      () => {
        throw new EngineError("Not Found");
      },
      T.OUTCOME_UNKNOWN,
      `BUY 0.1 EURUSD · ${T.UNKNOWN_NO_REPORT} ${T.CHECK_POSITIONS}`,
    ],
  ])("a lost answer's outcome: %s", async (_name, row, title, text) => {
    const view = await decideAndLoseTheAnswer();
    routes["GET /chat/approvals/ap1"] = row;
    view.rerender({ approvals: [] });
    await settle();
    expect(toastTitles()[0]).toBe(title);
    expect(document.querySelector(".toast-text")).toHaveTextContent(text);
    expect(runningSteps()).toEqual([]);
    expect(toastTitles()).not.toContain(T.APPROVE_FAILED);
  });

  it("a rejection whose answer was lost sent nothing, even when the engine cannot say more", async () => {
    const view = await decideAndLoseTheAnswer(T.REJECT);
    routes["GET /chat/approvals/ap1"] = () => {
      throw new EngineError("Not Found");
    };
    view.rerender({ approvals: [] });
    await settle();
    expect(toastTitles()[0]).toBe(T.REJECTED_TOAST);
    expect(document.querySelector(".toast-text")).toHaveTextContent(T.REJECTED_TOAST_BODY);
  });

  it("a failure the engine answers is read back: a decision that took effect is told as such", async () => {
    routes["POST /chat/approvals"] = () => {
      throw new EngineError("database is locked");
    };
    routes["GET /chat/approvals/ap1"] = () => rowOf("approved", settledFill);
    renderWorkspace({ approvals: [waitingApproval] });
    await settle();
    fireEvent.click(screen.getByRole("button", { name: T.APPROVE }));
    await settle();
    expect(toastTitles()).toEqual([T.OUTCOME_FILLED]);
  });

  it("waits while the call is carried out, and offers the card again if the decision never landed", async () => {
    const view = await decideAndLoseTheAnswer();
    routes["GET /chat/approvals/ap1"] = () => rowOf("executing");
    view.rerender({ approvals: [] });
    await settle();
    expect(toastTitles()).toEqual([T.OUTCOME_CHECKING]);
    expect(runningSteps()).toContain(T.OUTCOME_CHECKING);
    routes["GET /chat/approvals/ap1"] = () => rowOf("pending");
    view.rerender({ approvals: [waitingApproval] });
    await settle();
    expect(toastTitles()[0]).toBe(T.DECISION_NOT_RECEIVED);
    expect(runningSteps()).toEqual([T.STEP_APPROVAL_REQUIRED]);
    expect(screen.getByRole("button", { name: T.APPROVE })).toBeEnabled();
  });

  it.each([
    ["expired", () => rowOf("expired"), T.TRADE_ENDED_TEXT],
    ["failed", () => rowOf("failed"), T.TRADE_NOT_CARRIED_OUT_TEXT],
    ["no longer known", () => ({ ok: false, error: "Approval not found" }), T.TRADE_ENDED_TEXT],
  ])(
    "a card the engine no longer lists, %s, goes with the line that says so",
    async (_name, row, line) => {
      routes["GET /chat/approvals/ap1"] = row;
      const view = renderWorkspace({ approvals: [waitingApproval] });
      await settle();
      expect(screen.getByRole("button", { name: T.APPROVE })).toBeInTheDocument();
      view.rerender({ approvals: [] });
      await settle();
      expect(screen.queryByRole("button", { name: T.APPROVE })).not.toBeInTheDocument();
      expect(toastTitles()).toEqual([T.TRADE_ENDED]);
      expect(bubbleTexts()).toEqual([line]);
      expect(T.TRADE_ENDED_TEXT).toBe(
        "This trade request ended when the engine restarted: nothing was sent. Ask again.",
      );
    },
  );

  it("offers no card for a row that is not pending", async () => {
    renderWorkspace({
      approvals: [
        { ...waitingApproval, status: "expired" },
        { ...waitingApproval, id: "ap2", status: "executing" },
        { ...waitingApproval, id: "ap3", status: "approved" },
      ],
    });
    await settle();
    expect(screen.queryByRole("button", { name: T.APPROVE })).not.toBeInTheDocument();
    expect(screen.getByRole("tab", { name: /Agent/ }).querySelector(".tab-badge")).toBeNull();
  });

  it("tells an order the engine settled later: a toast, a step, and a line where its chat is open", async () => {
    renderWorkspace();
    await settle();
    const socket = FakeSocket.last();
    socket.open();
    const resolved = (id: string, status: string, toolResult: unknown, chat: string) => ({
      id,
      approved: true,
      ok: true,
      status,
      output: null,
      tool_result: toolResult,
      pending_approvals: [],
      session_id: chat,
      usage: null,
      reconciled: true,
    });
    socket.send("approval_resolved", resolved("ap7", "approved", settledFill, "main"));
    socket.send("approval_resolved", resolved("ap8", "unknown", settledUnknown, "other-chat"));
    socket.send("order", {
      ...settledUnknown,
      request: { ...settledFill.request, symbol: "GBPUSD" },
    });
    // An order's own event, not settled later, was told by whoever placed it.
    socket.send("order", { ...settledFill, reconciled: undefined, settled: undefined });
    expect(toastTitles()).toEqual([T.OUTCOME_UNKNOWN, T.OUTCOME_UNKNOWN, T.OUTCOME_FILLED]);
    fireEvent.click(screen.getByRole("tab", { name: /Agent/ }));
    expect(stepLabels()).toEqual([T.OUTCOME_FILLED, T.OUTCOME_UNKNOWN, T.OUTCOME_UNKNOWN]);
    const unknown = `${UNKNOWN_ORDER_OUTCOME}. ${T.CHECK_POSITIONS}`;
    expect(
      Array.from(document.querySelectorAll(".toast-text")).map((node) => node.textContent),
    ).toEqual([
      `BUY 0.1 GBPUSD · ${unknown}`,
      `BUY 0.1 EURUSD · ${unknown}`,
      "BUY 0.1 EURUSD at 1.0842",
    ]);
    fireEvent.click(screen.getByRole("tab", { name: T.TAB_CHAT }));
    expect(bubbleTexts()).toEqual(["Order filled: BUY 0.1 EURUSD at 1.0842."]);
  });

  it("takes away the toast that announced an approval once it is decided", async () => {
    routes["POST /chat/approvals"] = () => ({ ok: true, status: "rejected", tool_result: null });
    const second = { ...waitingApproval, id: "ap2" };
    renderWorkspace({ approvals: [waitingApproval, second] });
    await settle();
    const socket = FakeSocket.last();
    socket.open();
    socket.send("approval_required", waitingApproval);
    socket.send("approval_required", second);
    expect(toastTitles()).toEqual([T.APPROVAL_NEEDED, T.APPROVAL_NEEDED]);
    fireEvent.click(screen.getAllByRole("button", { name: T.REJECT })[0]);
    await settle();
    expect(toastTitles()).toEqual([T.REJECTED_TOAST, T.APPROVAL_NEEDED]);
    // Decided in another window: its announcement goes too, and the decision is told.
    socket.send("approval_resolved", {
      id: "ap2",
      approved: false,
      ok: true,
      status: "rejected",
      output: null,
      tool_result: null,
      pending_approvals: [],
      session_id: "main",
      usage: null,
    });
    expect(toastTitles()).toEqual([T.REJECTED_TOAST, T.REJECTED_TOAST]);
    expect(screen.queryByRole("button", { name: T.REJECT })).not.toBeInTheDocument();
  });
});

describe("live feed", () => {
  it("opens the feed with the encoded token and handles its messages", async () => {
    renderWorkspace();
    await settle();
    const socket = FakeSocket.last();
    expect(socket.url).toBe("ws://127.0.0.1:9000/ws?token=tok%2B%2F1");
    socket.open();
    socket.send("ping");
    socket.send("connected");
    socket.send("desk_status", { specialists: ["strategist"], consulted_strategist: true });
    socket.raw("{broken");
    socket.raw(JSON.stringify({ type: "mystery_event", payload: null }));
    expect(document.querySelectorAll(".events li")).toHaveLength(1);
    socket.send("keep_awake", { enabled: true });
    expect(keepAwake).toHaveBeenCalledWith(true);
    expect(screen.getByRole("tab", { name: T.TAB_CHAT })).toHaveAttribute("aria-selected", "true");
    socket.send("session_tick", { output: "checked   EURUSD\n\nflat" });
    expect(screen.getByRole("tab", { name: /Agent/ })).toHaveAttribute("aria-selected", "true");
    expect(screen.getByText("1 specialist this turn")).toBeInTheDocument();
    expect(screen.getByText(T.CHIP_STRATEGIST)).toHaveClass("on");
    expect(screen.getByText("checked EURUSD flat")).toBeInTheDocument();
    socket.send("approval_required", { approval_id: "x" });
    expect(toastTitles()).toContain(T.APPROVAL_NEEDED);
    expect(refresh).toHaveBeenCalledWith(true);
    const lines = Array.from(document.querySelectorAll(".events li")).map((l) => l.textContent);
    expect(lines.map((l) => l!.replace(/^\[[^\]]+\] /, ""))).toEqual([
      "Trade needs your approval",
      "Agent tick",
      "keep_awake",
      "mystery_event",
    ]);
  });

  it("releases keep-awake when a session ends by itself", async () => {
    renderWorkspace();
    await settle();
    const socket = FakeSocket.last();
    socket.open();
    socket.send("keep_awake", { enabled: true });
    socket.send("session_stopped", { reason: "kill switch engaged" });
    expect(keepAwake.mock.calls).toEqual([[true], [false]]);
    expect(stepLabels()).toEqual([]); // the Chat tab stays in front
    fireEvent.click(screen.getByRole("tab", { name: T.TAB_AGENT }));
    expect(stepLabels()).toEqual([T.STEP_SESSION_STOPPED]);
  });

  it("keeps the newest 250 steps, in memory and stored", async () => {
    const stored = Array.from({ length: 250 }, (_, n) => ({
      id: `s-${n}`,
      type: "status",
      label: `stored ${n}`,
      status: "done",
    }));
    localStorage.setItem("selvarin.agentLog", JSON.stringify(stored));
    renderWorkspace();
    await settle();
    FakeSocket.last().open();
    FakeSocket.last().send("agent_activity", { label: "newest", status: "running" });
    const log = loadAgentLog();
    expect(log).toHaveLength(250);
    expect(log[0].label).toBe("stored 1");
    expect(log[249].label).toBe("newest");
    fireEvent.click(screen.getByRole("tab", { name: /Agent/ }));
    expect(document.querySelectorAll(".agent-step")).toHaveLength(250);
    expect(new Set(log.map((s) => s.id)).size).toBe(250);
  });

  it("warns once per interruption, retries with back-off, and tells when it is back", async () => {
    vi.useFakeTimers();
    renderWorkspace();
    await act(async () => {});
    // Never opened: silent retries after 1 s and 2 s.
    FakeSocket.last().drop();
    await act(async () => vi.advanceTimersByTime(999));
    expect(FakeSocket.all).toHaveLength(1);
    await act(async () => vi.advanceTimersByTime(1));
    expect(FakeSocket.all).toHaveLength(2);
    FakeSocket.last().drop();
    await act(async () => vi.advanceTimersByTime(2000));
    expect(FakeSocket.all).toHaveLength(3);
    expect(toastTitles()).toEqual([]);
    FakeSocket.last().open();
    expect(toastTitles()).toEqual([]);
    // Open, then dropped twice before it comes back: one warning, then one restored.
    FakeSocket.last().drop();
    await act(async () => vi.advanceTimersByTime(1000));
    FakeSocket.last().drop();
    await act(async () => vi.advanceTimersByTime(2000));
    expect(toastTitles()).toEqual([T.FEED_INTERRUPTED]);
    FakeSocket.last().open();
    expect(toastTitles()).toEqual([T.FEED_RESTORED, T.FEED_INTERRUPTED]);
  });

  it("tries no socket, whose address holds the token, until the engine answers", async () => {
    vi.useFakeTimers();
    routes["GET /ready"] = () => {
      throw new Error("Trading engine unreachable. Is Selvarin running?");
    };
    renderWorkspace();
    await act(async () => {});
    // The first goes out at once: the view opens only after the engine has answered.
    expect(FakeSocket.all).toHaveLength(1);
    expect(calls.filter((c) => c.route === "GET /ready")).toHaveLength(0);
    FakeSocket.last().drop();
    await act(() => vi.advanceTimersByTimeAsync(1000 + 2000 + 4000));
    expect(calls.filter((c) => c.route === "GET /ready")).toHaveLength(3);
    expect(FakeSocket.all).toHaveLength(1);
    routes["GET /ready"] = () => ({ status: "ready" });
    await act(() => vi.advanceTimersByTimeAsync(8000));
    expect(FakeSocket.all).toHaveLength(2);
    expect(toastTitles()).toEqual([]);
  });

  it("closes for good on unmount without warning", async () => {
    vi.useFakeTimers();
    const view = renderWorkspace();
    await act(async () => {});
    FakeSocket.last().open();
    const onclose = FakeSocket.last().onclose;
    view.unmount();
    expect(FakeSocket.last().onclose).toBeNull();
    onclose?.();
    act(() => vi.advanceTimersByTime(60_000));
    expect(FakeSocket.all).toHaveLength(1);
  });
});

describe("session controls", () => {
  const runningHealth: Health = {
    kill_switch: false,
    session: { running: true, hibernating: true, hibernate_remaining_seconds: 61 },
  };

  it("starting empties the log first, then records the start and reloads the sessions", async () => {
    localStorage.setItem(
      "selvarin.agentLog",
      JSON.stringify([{ id: "1-0", label: "old", status: "done", type: "status" }]),
    );
    routes["POST /session/start"] = () => ({ ok: false, error: "Session already running" });
    renderWorkspace();
    await settle();
    const instruction = "a".repeat(200);
    fireEvent.change(screen.getByPlaceholderText(T.INSTRUCTION_PLACEHOLDER), {
      target: { value: instruction },
    });
    fireEvent.click(screen.getByRole("button", { name: T.RUN_UNTIL_STOPPED }));
    await settle();
    expect(calls.find((c) => c.route === "POST /session/start")?.body).toEqual({ instruction });
    expect(toastTitles()).toEqual([T.SESSION_STARTED]);
    const log = loadAgentLog();
    expect(log.map((s) => s.label)).toEqual([T.STEP_STARTING]);
    expect(log[0].detail).toBe("a".repeat(160) + "…");
    expect(log[0].body).toBe(instruction);
    expect(calls.filter((c) => c.route === "GET /session/history")).toHaveLength(2);
  });

  it("offers no start while the kill switch is engaged, and says why", async () => {
    const { rerender } = renderWorkspace({ health: { kill_switch: true, session: null } });
    await settle();
    const run = screen.getByRole("button", { name: T.RUN_UNTIL_STOPPED });
    expect(run).toBeDisabled();
    // The reason is text on the screen, and the button's description.
    expect(screen.getByText(T.START_BLOCKED_BY_KILL)).toBeVisible();
    expect(run).toHaveAccessibleDescription(T.START_BLOCKED_BY_KILL);
    fireEvent.click(run);
    await settle();
    expect(calls.some((c) => c.route === "POST /session/start")).toBe(false);
    expect(toastTitles()).toEqual([]);
    rerender({ health: { kill_switch: false, session: null } });
    expect(screen.getByRole("button", { name: T.RUN_UNTIL_STOPPED })).toBeEnabled();
    expect(screen.queryByText(T.START_BLOCKED_BY_KILL)).toBeNull();
  });

  it("asks before the kill switch and sends nothing when cancelled", async () => {
    routes["POST /session/kill-switch"] = () => ({ ok: true, kill_switch: true });
    renderWorkspace();
    await settle();
    fireEvent.click(screen.getByRole("button", { name: T.KILL_SWITCH }));
    const dialog = await screen.findByRole("dialog");
    expect(within(dialog).getByText(T.KILL_CONFIRM_TITLE)).toBeInTheDocument();
    fireEvent.click(within(dialog).getByRole("button", { name: T.CANCEL }));
    await settle();
    expect(calls.some((c) => c.route === "POST /session/kill-switch")).toBe(false);
    fireEvent.click(screen.getByRole("button", { name: T.KILL_SWITCH }));
    fireEvent.click(
      within(await screen.findByRole("dialog")).getByRole("button", { name: T.KILL_CONFIRM }),
    );
    await settle();
    expect(calls.some((c) => c.route === "POST /session/kill-switch")).toBe(true);
    expect(toastTitles()).toEqual([T.KILL_ACTIVE]);
  });

  it("a note nudges a running session, or becomes the standing instruction when idle", async () => {
    routes["POST /session/nudge"] = () => ({ ok: true });
    routes["PUT /session/instruction"] = () => ({ ok: true });
    const view = renderWorkspace({ health: runningHealth });
    await settle();
    expect(screen.getByText("Hibernating · ~2m left")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: T.WAKE_NOW })).toBeInTheDocument();
    fireEvent.click(screen.getByRole("tab", { name: /Agent/ }));
    expect(screen.getByTitle(T.SESSION_RUNNING_TIP)).toBeInTheDocument();
    const box = screen.getByPlaceholderText(T.NOTE_PLACEHOLDER_RUNNING);
    fireEvent.change(box, { target: { value: " watch gold " } });
    fireEvent.click(screen.getByRole("button", { name: T.NUDGE }));
    await settle();
    expect(calls.find((c) => c.route === "POST /session/nudge")?.body).toEqual({
      message: "watch gold",
    });
    view.rerender({ health: { kill_switch: false, session: { running: false } } });
    const idleBox = screen.getByPlaceholderText(T.NOTE_PLACEHOLDER_IDLE);
    fireEvent.change(idleBox, { target: { value: "only EURUSD" } });
    fireEvent.keyDown(idleBox, { key: "Enter" });
    await settle();
    expect(calls.find((c) => c.route === "PUT /session/instruction")?.body).toEqual({
      instruction: "only EURUSD",
    });
    expect(screen.getByPlaceholderText(T.INSTRUCTION_PLACEHOLDER)).toHaveValue("only EURUSD");
    expect(stepLabels()).toEqual([T.STEP_INSTRUCTION_UPDATED]);
  });

  // Each answer as the engine gives it when its write failed: held now, gone after a restart.
  it.each([
    {
      name: "the kill switch",
      route: "POST /session/kill-switch",
      answer: { ok: true, kill_switch: true, persisted: false },
      health: { kill_switch: false, session: { running: false } },
      act: async () => {
        fireEvent.click(screen.getByRole("button", { name: T.KILL_SWITCH }));
        fireEvent.click(
          within(await screen.findByRole("dialog")).getByRole("button", { name: T.KILL_CONFIRM }),
        );
      },
      toast: `${T.KILL_ACTIVE}|${T.KILL_NOT_SAVED}`,
    },
    {
      name: "a stop",
      route: "POST /session/stop",
      answer: { ok: true, session_id: "s1", reason: "user", persisted: false },
      health: runningHealth,
      act: async () => fireEvent.click(screen.getByRole("button", { name: T.STOP_SESSION })),
      toast: `${T.SESSION_STOPPED}|${T.STOP_NOT_SAVED}`,
    },
    {
      name: "a wake",
      route: "POST /session/wake",
      answer: { ok: true, status: {}, cleared: true, persisted: false },
      health: runningHealth,
      act: async () => fireEvent.click(screen.getByRole("button", { name: T.WAKE_NOW })),
      toast: `${T.SESSION_AWAKE}|${T.WAKE_NOT_SAVED}`,
    },
    {
      name: "a nudge",
      route: "POST /session/nudge",
      answer: { ok: true, status: {}, persisted: false },
      health: runningHealth,
      act: async () => {
        fireEvent.click(screen.getByRole("tab", { name: /Agent/ }));
        fireEvent.change(screen.getByPlaceholderText(T.NOTE_PLACEHOLDER_RUNNING), {
          target: { value: "wake up" },
        });
        fireEvent.click(screen.getByRole("button", { name: T.NUDGE }));
      },
      toast: `${T.NOTE_QUEUED}|${T.NUDGE_NOT_SAVED}`,
    },
  ])("says what will not survive a restart when $name could not be saved", async (row) => {
    routes[row.route] = () => row.answer;
    renderWorkspace({ health: row.health });
    await settle();
    await row.act();
    await settle();
    const shown = Array.from(document.querySelectorAll(".toast")).map(
      (t) =>
        `${t.querySelector(".toast-title")?.textContent}|${t.querySelector(".toast-text")?.textContent}`,
    );
    expect(shown).toEqual([row.toast]);
    expect(document.querySelector(".toast")).toHaveClass("toast-warning");
  });

  it("a stored tick reads as the live one did: plain words on one line", async () => {
    const output = "**Holding** EURUSD:\n\n- range `1.08`\u2013`1.09`, no   trade";
    // As GET /session/history/{id} sends a tick's record: no `kind`.
    routes["GET /session/history"] = () => ({
      sessions: [
        { id: "s1", status: "stopped", instruction: "", started_at: "2026-01-05T09:00:00+00:00" },
      ],
    });
    routes["GET /session/history/s1"] = () => ({
      activity: [
        {
          id: "db-3",
          at: "2026-01-05T09:03:00+00:00",
          type: "status",
          label: T.STEP_TICK_COMPLETE,
          detail: output.slice(0, 180),
          body: output,
          status: "done",
          tool: null,
        },
      ],
    });
    renderWorkspace();
    await settle();
    FakeSocket.last().open();
    FakeSocket.last().send("session_tick", { output });
    const detail = () => document.querySelector(".agent-step-detail")?.textContent;
    const live = detail();
    expect(live).toBe("Holding EURUSD: range 1.08\u20131.09, no trade");
    fireEvent.click(screen.getByRole("button", { name: T.HISTORY }));
    fireEvent.click(screen.getByText(/· stopped$/));
    await settle();
    expect(screen.getByText(T.ARCHIVED_BANNER)).toBeInTheDocument();
    expect(detail()).toBe(live);
  });

  it("an archived session is read-only and takes no live steps", async () => {
    routes["GET /session/history"] = () => ({
      sessions: [
        {
          id: "s1",
          status: "stopped",
          instruction: "x".repeat(80),
          started_at: "2026-01-05T09:00:00+00:00",
        },
      ],
    });
    routes["GET /session/history/s1"] = () => ({
      activity: [
        { label: "Stored step", detail: "d" },
        { id: "db-9", type: "tool_call" },
      ],
    });
    renderWorkspace();
    await settle();
    fireEvent.click(screen.getByRole("tab", { name: /Agent/ }));
    fireEvent.click(screen.getByRole("button", { name: T.HISTORY }));
    expect(screen.getByText("x".repeat(60))).toBeInTheDocument();
    fireEvent.click(screen.getByText(/· stopped$/));
    await settle();
    expect(screen.getByText(T.ARCHIVED_BANNER)).toBeInTheDocument();
    expect(stepLabels()).toEqual(["Stored step", T.ACTIVITY]);
    FakeSocket.last().open();
    FakeSocket.last().send("agent_activity", { label: "Live step" });
    expect(stepLabels()).toEqual(["Stored step", T.ACTIVITY]);
    expect(screen.queryByPlaceholderText(T.NOTE_PLACEHOLDER_IDLE)).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: T.BACK_TO_LIVE }));
    expect(screen.getByText(T.IDLE_HEADING)).toBeInTheDocument();
    expect(loadAgentLog()).toEqual([]);
  });
});

describe("side panel", () => {
  const account = {
    equity: 10012.5,
    balance: 10000,
    free_margin: 9800,
    leverage: 100,
    currency: "USD",
  } as Account;
  const positions = [
    { ticket: 7, symbol: "BTCUSD", type: 0, volume: 0.01, profit: 12.5 },
  ] as Position[];

  it.each([
    ["connected", true, 0],
    ["offline", false, 2],
  ])("marks the figures as old only while the terminal is %s", async (_name, connected, marks) => {
    renderWorkspace({
      health: { ok: true, mt5_connected: connected, kill_switch: false, session: null },
      account,
      positions,
    });
    await settle();
    // Still shown: the last figures read are worth more than none, once marked as such.
    expect(document.querySelector(".metrics")).toHaveTextContent("10012.50 USD");
    expect(document.querySelector(".pos-list")).toHaveTextContent("BTCUSD");
    expect(screen.queryAllByText(T.FIGURES_OLD)).toHaveLength(marks);
    expect(document.querySelectorAll(".stale")).toHaveLength(marks);
  });
});

describe("long lists", () => {
  it("a long chat shows its latest page and fetches earlier messages on demand", async () => {
    routes["GET /chat/history?session_id=main"] = () => ({
      messages: [{ role: "assistant", text: "latest" }],
      writable: true,
      total: 3,
      next_cursor: 41,
    });
    routes["GET /chat/history?session_id=main&limit=200&cursor=41"] = () => ({
      messages: [
        { role: "user", text: "first" },
        { role: "assistant", text: "second" },
      ],
      writable: true,
      total: 3,
      next_cursor: null,
    });
    renderWorkspace();
    await settle();
    fireEvent.click(screen.getByRole("button", { name: T.EARLIER_MESSAGES }));
    await settle();
    const bubbles = Array.from(document.querySelectorAll(".bubble")).map((b) => b.textContent);
    expect(bubbles).toEqual(["first", "second", "latest"]);
    expect(screen.queryByRole("button", { name: T.EARLIER_MESSAGES })).toBeNull();
  });

  it("an approval's decision keeps the earlier pages the user had loaded", async () => {
    // The engine's paging: the latest `limit` messages before `cursor`, the cursor being the
    // id of the first message of the page.
    const stored = ["m0", "m1", "m2", "m3", "m4"].map((text, i) => ({ id: 10 * (i + 1), text }));
    const page = (limit: number, cursor?: number) => {
      const before = stored.filter((m) => cursor === undefined || m.id < cursor);
      const items = before.slice(-limit);
      return {
        messages: items.map((m) => ({ role: "assistant", text: m.text })),
        writable: true,
        total: stored.length,
        next_cursor: items.length < before.length ? items[0].id : null,
      };
    };
    routes["GET /chat/history?session_id=main"] = () => page(2);
    routes["GET /chat/history?session_id=main&limit=200&cursor=40"] = () => page(200, 40);
    // After the decision: the messages shown before, then what came since.
    routes["GET /chat/history?session_id=main&limit=5"] = () => page(5);
    routes["GET /chat/history?session_id=main&limit=1&cursor=20"] = () => page(1, 20);
    routes["POST /chat/approvals"] = () => {
      stored.push({ id: 60, text: "r5" });
      return { ok: true, status: "approved", output: "r5", tool_result: null };
    };
    renderWorkspace({
      approvals: [
        {
          id: "ap1",
          tool_name: "place_market_order",
          arguments: {},
          status: "pending",
        } as Approval,
      ],
    });
    await settle();
    fireEvent.click(screen.getByRole("button", { name: T.EARLIER_MESSAGES }));
    await settle();
    const bubbles = () =>
      Array.from(document.querySelectorAll(".bubble")).map((b) => b.textContent);
    expect(bubbles()).toEqual(["m0", "m1", "m2", "m3", "m4"]);
    fireEvent.click(screen.getByRole("button", { name: T.APPROVE }));
    await settle();
    fireEvent.click(screen.getByRole("tab", { name: T.TAB_CHAT }));
    expect(bubbles()).toEqual(["m0", "m1", "m2", "m3", "m4", T.APPROVED_MESSAGE, "r5"]);
    expect(screen.queryByRole("button", { name: T.EARLIER_MESSAGES })).toBeNull();
  });

  it("a long chat list fetches its next page after the entries shown", async () => {
    const chat = (id: string) => ({ session_id: id, title: id, cost_usd: 0, message_count: 1 });
    routes["GET /chat/sessions"] = () => ({
      ok: true,
      sessions: [chat("c2"), chat("c1")],
      total: 3,
      next_cursor: 7,
    });
    routes["GET /chat/sessions?limit=100&cursor=7"] = () => ({
      ok: true,
      sessions: [chat("c1"), chat("c0")],
      total: 3,
      next_cursor: null,
    });
    renderWorkspace();
    await settle();
    fireEvent.click(screen.getByRole("button", { name: T.HISTORY }));
    fireEvent.click(screen.getByRole("button", { name: T.MORE_CHATS }));
    await settle();
    const titles = Array.from(document.querySelectorAll(".chat-history-title")).map(
      (node) => node.textContent,
    );
    // A chat that moved between the pages is listed once.
    expect(titles).toEqual(["c2", "c1", "c0"]);
    expect(screen.queryByRole("button", { name: T.MORE_CHATS })).toBeNull();
  });
});
