import { describe, expect, it } from "vitest";
import { plainText, tickDetail } from "./format";
import {
  approvalFate,
  callResult,
  decisionOutcome,
  describeCallResult,
  settledEventOutcome,
} from "./outcome";
import * as T from "./texts";

const order = { symbol: "BTCUSD", side: "buy", volume: 0.01, sl: 0, tp: 0 };

describe("how a decided trade call ended", () => {
  // Results as the execution tools give them, in the engine's current shape (the terminal's
  // reply under `result`, the gate's under `risk`) and in the flat one.
  it.each([
    [
      "a fill",
      {
        ok: true,
        blocked: false,
        risk: { allowed: true, reasons: [] },
        result: { ok: true, retcode: 10009, price: 64000.5, volume: 0.01 },
      },
      ["success", T.OUTCOME_FILLED, "BUY 0.01 BTCUSD at 64000.5", "done"],
    ],
    [
      "a fill the journal could not keep",
      {
        ok: true,
        blocked: false,
        risk: { allowed: true, reasons: [] },
        result: { ok: true, retcode: 10009, price: 64000.5, volume: 0.01 },
        persisted: false,
      },
      ["warning", T.OUTCOME_FILLED, `BUY 0.01 BTCUSD at 64000.5. ${T.ORDER_NOT_SAVED}`, "done"],
    ],
    [
      "a flat fill",
      { ok: true, price: 1.1, volume: 0.2, symbol: "EURUSD", side: "sell" },
      ["success", T.OUTCOME_FILLED, "SELL 0.2 EURUSD at 1.1", "done"],
    ],
    [
      "the gate's block",
      {
        ok: false,
        blocked: true,
        risk: { allowed: false, reasons: ["Stop loss required", "Max lot exceeded"] },
      },
      ["warning", T.OUTCOME_BLOCKED, "Stop loss required; Max lot exceeded", "error"],
    ],
    [
      "a flat block",
      { ok: false, blocked: true, reasons: ["Kill switch engaged"] },
      ["warning", T.OUTCOME_BLOCKED, "Kill switch engaged", "error"],
    ],
    [
      "the terminal's refusal",
      {
        ok: false,
        blocked: false,
        result: { ok: false, retcode: 10016, comment: "Invalid stops" },
      },
      ["error", T.OUTCOME_REFUSED, "Invalid stops (retcode 10016)", "error"],
    ],
    [
      "a flat refusal",
      { ok: false, error: "Market closed", retcode: 10018 },
      ["error", T.OUTCOME_REFUSED, "Market closed (retcode 10018)", "error"],
    ],
    [
      "a tool failure",
      { ok: false, error: "MT5 not connected" },
      ["error", T.OUTCOME_FAILED, "MT5 not connected", "error"],
    ],
  ])("%s", (_name, result, [tone, title, text, status]) => {
    expect(describeCallResult("place_market_order", order, result)).toEqual({
      tone,
      title,
      text,
      status,
    });
  });

  it("names the position for closes and changes", () => {
    const closed = { ok: true, result: { ok: true, retcode: 10009, price: 1.2 } };
    expect(describeCallResult("close_position_tool", { ticket: 42 }, closed).text).toBe(
      "#42 at 1.2",
    );
    expect(
      describeCallResult("modify_position_sl_tp", { ticket: 7, sl: 1.05, tp: 0 }, { ok: true })
        .text,
    ).toBe("#7 · SL 1.05 · TP 0");
  });
});

describe("what an approval answer tells", () => {
  it("reads the call's result from its own key, or from a failed follow-up's output", () => {
    const result = { ok: true };
    expect(callResult({ ok: true, tool_result: result, output: "{}" })).toBe(result);
    expect(callResult({ ok: true, tool_result: null })).toBeNull();
    expect(callResult({ ok: true, output: JSON.stringify(result), error: "boom" })).toEqual(result);
    // Without the key and without a failure, `output` is the model's reply.
    expect(callResult({ ok: true, output: '{"ok": true}' })).toBeUndefined();
  });

  it("never takes the call's output for the agent's reply", () => {
    const legacy = decisionOutcome(
      { ok: true, status: "approved", output: '{"ok": false, "blocked": true}', error: "boom" },
      true,
      "place_market_order",
      order,
    );
    expect(legacy.reply).toBeUndefined();
    expect(legacy.title).toBe(T.OUTCOME_BLOCKED);
    expect(legacy.followUpError).toBe("boom");
    const current = decisionOutcome(
      { ok: true, status: "approved", output: "Placed.", tool_result: { ok: true } },
      true,
      "place_market_order",
      order,
    );
    expect(current.reply).toBe("Placed.");
  });

  it("a rejection sends nothing, whatever the follow-up did", () => {
    const rejected = decisionOutcome(
      { ok: true, status: "rejected", output: null, tool_result: null, error: "boom" },
      false,
      "place_market_order",
      order,
    );
    expect(rejected).toMatchObject({
      tone: "warning",
      title: T.REJECTED_TOAST,
      notes: [T.REJECTED_MESSAGE, `${T.FOLLOW_UP_FAILED}: boom`],
    });
  });
});

// Journal payloads as the engine keeps them: the intent's head, then the outcome; a settled
// one says how it was settled and carries the matching position or the terminal's answer.
const UNKNOWN_ORDER_OUTCOME =
  "Not found among open positions: interrupted before the terminal answered, or closed since";
const request = { symbol: "EURUSD", side: "buy", volume: 0.1, sl: 0, tp: 0 };
const risk = { allowed: true, reasons: [] };
const journalled = {
  filled: {
    request,
    ok: true,
    blocked: false,
    risk,
    result: { ok: true, retcode: 10009, comment: "done", volume: 0.1, price: 1.0841 },
  },
  settledFilled: {
    request,
    ok: true,
    blocked: false,
    risk,
    reconciled: true,
    settled: "filled",
    position: {
      ticket: 5001,
      symbol: "EURUSD",
      type: 0,
      volume: 0.1,
      price_open: 1.0842,
      sl: 0,
      tp: 0,
      price_current: 1.0844,
      profit: -2,
      magic: 0,
      comment: "#k1 Selvarin",
    },
  },
  settledRefused: {
    request,
    ok: false,
    blocked: false,
    risk,
    reconciled: true,
    settled: "refused",
    result: { ok: false, retcode: 10016, comment: "Invalid stops" },
    error: "Invalid stops",
  },
  settledUnknown: {
    request,
    ok: false,
    blocked: false,
    risk,
    reconciled: true,
    settled: "unknown",
    error: UNKNOWN_ORDER_OUTCOME,
  },
  settledClosed: {
    request: { ticket: 42 },
    ok: true,
    blocked: false,
    risk,
    reconciled: true,
    settled: "closed",
    result: { ok: true, retcode: 10009, price: 1.2 },
  },
};
const unknownText = `BUY 0.1 EURUSD · ${UNKNOWN_ORDER_OUTCOME}. ${T.CHECK_POSITIONS}`;

describe("what became of an approval, read back from the engine", () => {
  const row = (status: string, outcome: unknown = null) => ({
    id: "a1",
    created_at: "2025-01-02T10:00:00Z",
    tool_name: "place_market_order",
    arguments: request,
    status,
    outcome,
  });

  it.each([
    [
      "approved and filled",
      row("approved", journalled.filled),
      "success",
      T.OUTCOME_FILLED,
      "BUY 0.1 EURUSD at 1.0841",
      "done",
    ],
    [
      "approved, settled by its position",
      row("approved", journalled.settledFilled),
      "success",
      T.OUTCOME_FILLED,
      "BUY 0.1 EURUSD at 1.0842",
      "done",
    ],
    [
      "approved, refused by the terminal",
      row("approved", journalled.settledRefused),
      "error",
      T.OUTCOME_REFUSED,
      "Invalid stops (retcode 10016)",
      "error",
    ],
    [
      "unknown, settled as such",
      row("unknown", journalled.settledUnknown),
      "warning",
      T.OUTCOME_UNKNOWN,
      unknownText,
      "error",
    ],
    [
      "unknown without a payload",
      row("unknown"),
      "warning",
      T.OUTCOME_UNKNOWN,
      `BUY 0.1 EURUSD · ${T.UNKNOWN_NO_REPORT} ${T.CHECK_POSITIONS}`,
      "error",
    ],
    [
      "approved without a payload",
      row("approved"),
      "info",
      T.APPROVED_TOAST,
      T.APPROVED_TOAST_BODY,
      "done",
    ],
    ["rejected", row("rejected"), "success", T.REJECTED_TOAST, T.REJECTED_TOAST_BODY, "done"],
    [
      "expired across a restart",
      row("expired"),
      "warning",
      T.TRADE_ENDED,
      T.TRADE_ENDED_TEXT,
      "done",
    ],
    [
      "failed before anything was sent",
      row("failed", { request, ok: false, error: "boom" }),
      "warning",
      T.TRADE_ENDED,
      T.TRADE_NOT_CARRIED_OUT_TEXT,
      "done",
    ],
    [
      "a status of another kind",
      row("lost"),
      "warning",
      T.OUTCOME_UNKNOWN,
      `BUY 0.1 EURUSD · ${T.UNKNOWN_NO_REPORT} ${T.CHECK_POSITIONS}`,
      "error",
    ],
  ])("%s", (_name, approval, tone, title, text, status) => {
    const fate = approvalFate(approval);
    expect(fate.state).toBe("settled");
    if (fate.state !== "settled") return;
    expect(fate.outcome).toMatchObject({ tone, title, text, status });
    // The chat's line says the same, as one sentence or more.
    expect(fate.outcome.notes).toHaveLength(1);
    expect(fate.outcome.notes[0]).toMatch(/[.!?…]$/);
  });

  it("says the exact line for a request the restart ended", () => {
    expect(T.TRADE_ENDED_TEXT).toBe(
      "This trade request ended when the engine restarted: nothing was sent. Ask again.",
    );
    const fate = approvalFate(row("expired"));
    expect(fate.state === "settled" && fate.outcome.notes).toEqual([T.TRADE_ENDED_TEXT]);
  });

  it("waits while the decision has not landed or is still being carried out", () => {
    expect(approvalFate(row("pending")).state).toBe("pending");
    expect(approvalFate(row("executing")).state).toBe("executing");
  });

  it("tells a close the engine settled by its ticket", () => {
    const fate = approvalFate({
      ...row("approved", journalled.settledClosed),
      tool_name: undefined,
    });
    expect(fate.state === "settled" && fate.outcome).toMatchObject({
      title: T.OUTCOME_CLOSED,
      text: "#42 at 1.2",
    });
  });
});

describe("an outcome the engine settled later and announced", () => {
  const resolved = (status: string, toolResult: unknown) => ({
    id: "a1",
    approved: true,
    ok: true,
    status,
    output: null,
    tool_result: toolResult,
    pending_approvals: [],
    session_id: "chat-7",
    usage: null,
    reconciled: true,
  });

  it.each([
    [
      "approval_resolved",
      resolved("approved", journalled.settledFilled),
      T.OUTCOME_FILLED,
      "BUY 0.1 EURUSD at 1.0842",
    ],
    [
      "approval_resolved",
      resolved("unknown", journalled.settledUnknown),
      T.OUTCOME_UNKNOWN,
      unknownText,
    ],
    [
      "approval_resolved",
      resolved("failed", {
        ...journalled.settledUnknown,
        settled: undefined,
        error: "interrupted",
      }),
      T.TRADE_ENDED,
      T.TRADE_NOT_CARRIED_OUT_TEXT,
    ],
    ["order", journalled.settledFilled, T.OUTCOME_FILLED, "BUY 0.1 EURUSD at 1.0842"],
    [
      "order",
      {
        ...journalled.settledFilled,
        request: undefined,
        position: { ...journalled.settledFilled.position, type: 1 },
      },
      T.OUTCOME_FILLED,
      "SELL 0.1 EURUSD at 1.0842",
    ],
    ["order", journalled.settledUnknown, T.OUTCOME_UNKNOWN, unknownText],
    ["order", journalled.settledRefused, T.OUTCOME_REFUSED, "Invalid stops (retcode 10016)"],
    ["close", journalled.settledClosed, T.OUTCOME_CLOSED, "#42 at 1.2"],
    [
      "modify",
      {
        request: { ticket: 7, sl: 1.05, tp: 1.2 },
        ok: true,
        reconciled: true,
        settled: "modified",
      },
      T.OUTCOME_MODIFIED,
      "#7 · SL 1.05 · TP 1.2",
    ],
  ])("%s: %s", (type, payload, title, text) => {
    expect(settledEventOutcome(type, payload)).toMatchObject({ title, text });
  });

  it("leaves alone what is no settled outcome", () => {
    // The answer to a decision made on this page comes over the feed too; the page told it.
    expect(
      settledEventOutcome("approval_resolved", {
        ...resolved("approved", journalled.filled),
        reconciled: undefined,
      }),
    ).toBeNull();
    expect(settledEventOutcome("order", journalled.filled)).toBeNull();
    expect(settledEventOutcome("order", null)).toBeNull();
  });
});

describe("Markdown as plain words in one-line summaries", () => {
  it.each([
    ["**holding** EURUSD", "holding EURUSD"],
    ["# Plan\n- buy `EURUSD` _now_\n> quoted", "Plan\nbuy EURUSD now\nquoted"],
    ["see [the calendar](https://x.test/a_b) ~~not~~ this", "see the calendar not this"],
    ["run_strategist and 2 * 3 * 4", "run_strategist and 2 * 3 * 4"],
  ])("%j", (markdown, plain) => {
    expect(plainText(markdown)).toBe(plain);
  });

  it("keeps a tick's detail to the words, collapsed and cut", () => {
    expect(tickDetail("**Holding**  flat\n\n1. wait")).toBe("Holding flat wait");
    expect(tickDetail("*".repeat(100_000))).toHaveLength(181);
  });
});
