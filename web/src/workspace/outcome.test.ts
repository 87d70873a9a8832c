import { describe, expect, it } from "vitest";
import { plainText, tickDetail } from "./format";
import { callResult, decisionOutcome, describeCallResult } from "./outcome";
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
