import { describe, expect, it } from "vitest";
import {
  cutText,
  describeApproval,
  formatCost,
  formatFeedLine,
  formatStepTime,
  hibernationLine,
  leadingText,
  tickDetail,
} from "./format";
import { backoffDelay, feedUrl, parseFeedFrame } from "./feedSocket";

describe("formatCost", () => {
  it.each([
    [undefined, "$0.00"],
    [0, "$0.00"],
    [-3, "$0.00"],
    ["abc", "$0.00"],
    [0.0042, "$0.0042"],
    [0.01, "$0.01"],
    [0.5, "$0.50"],
    [12.345, "$12.35"],
  ])("%s gives %s", (value, text) => expect(formatCost(value)).toBe(text));
});

describe("describeApproval", () => {
  it("describes a market order, with a zero or missing stop as None", () => {
    expect(
      describeApproval("Place_Market_Order", { symbol: "EURUSD", volume: 0.1, sl: 0 }),
    ).toEqual({
      title: "TRADE 0.1 EURUSD",
      lines: [
        { label: "Action", value: "Market order" },
        { label: "Side", value: "—" },
        { label: "Symbol", value: "EURUSD" },
        { label: "Volume", value: "0.1" },
        { label: "Stop loss", value: "None" },
        { label: "Take profit", value: "None" },
      ],
    });
    const buy = describeApproval("place_order", { side: "buy", sl: 1.08, tp: "1.1" });
    expect(buy.title).toBe("BUY — —");
    expect(buy.lines.slice(4).map((l) => l.value)).toEqual(["1.08", "1.1"]);
  });

  it("describes a close by its ticket", () => {
    expect(describeApproval("close_position_tool", { ticket: 42 })).toEqual({
      title: "Close position #42",
      lines: [
        { label: "Action", value: "Close position" },
        { label: "Ticket", value: "42" },
      ],
    });
    expect(describeApproval("close_position_tool", {}).title).toBe("Close position #—");
  });

  it("lists any other tool's arguments in their order, objects and null as JSON", () => {
    expect(
      describeApproval("modify_position_sl_tp", { ticket: 7, sl: null, extra: { a: [1] } }),
    ).toEqual({
      title: "modify position sl tp",
      lines: [
        { label: "ticket", value: "7" },
        { label: "sl", value: "null" },
        { label: "extra", value: '{"a":[1]}' },
      ],
    });
  });
});

describe("feed and step lines", () => {
  const now = new Date(2026, 0, 5, 14, 3, 9);
  const stamp = now.toLocaleTimeString(undefined, {
    hour: "2-digit",
    minute: "2-digit",
    second: "2-digit",
  });

  it.each([
    ["order", {}, "Order update"],
    ["approval_required", null, "Trade needs your approval"],
    ["session_tick", {}, "Agent tick"],
    ["kill_switch", { engaged: true }, "Kill switch updated"],
    ["agent_activity", { label: "Tool call", detail: "get_account" }, "Tool call · get_account"],
    ["agent_activity", { type: "tool_result" }, "tool_result"],
    ["agent_activity", "junk", "Agent step"],
    ["session_error", { error: "boom" }, "Error: boom"],
    ["session_error", {}, "Error"],
    ["keep_awake", { enabled: true }, "keep_awake"],
    ["constructor", {}, "constructor"],
  ])("%s %j reads %s", (type, payload, text) => {
    expect(formatFeedLine(type, payload, now)).toBe(`[${stamp}] ${text}`);
  });

  it("gives step times on the 24-hour clock and nothing for bad times", () => {
    expect(formatStepTime(new Date(2026, 0, 5, 15, 4, 5).toISOString())).toMatch(/^15.04.05$/);
    expect(formatStepTime(new Date(2026, 0, 5, 0, 7, 9).toISOString())).toMatch(/^00.07.09$/);
    expect(formatStepTime("not a time")).toBe("");
    expect(formatStepTime(undefined)).toBe("");
  });

  it("collapses a tick's white space before cutting it at 180", () => {
    const spaced = "word    ".repeat(25); // 200 characters, 124 once collapsed
    expect(tickDetail(spaced)).toBe("word ".repeat(25));
    const long = "x".repeat(200);
    expect(tickDetail(long)).toBe("x".repeat(180) + "…");
    expect(tickDetail("")).toBeUndefined();
    expect(cutText("abc", 3)).toBe("abc");
  });

  it.each([
    // An emoji is two UTF-16 units: a cut between them would leave half a character.
    ["ab😀cd", 3, "ab😀…"],
    ["😀😀😀", 3, "😀😀😀"],
    ["😀😀😀😀", 2, "😀😀…"],
  ])("cuts %s at %i characters, never inside one", (text, limit, cut) => {
    expect(cutText(text, limit)).toBe(cut);
    expect(cutText(text, limit)).not.toMatch(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])/);
  });

  it("takes the leading characters of a text whole", () => {
    expect(leadingText("a😀b", 2)).toBe("a😀");
    expect(leadingText("abc", 5)).toBe("abc");
  });

  it.each([
    [{ hibernate_remaining_seconds: 30 }, "Hibernating · ~1m left"],
    [
      { hibernate_remaining_seconds: 61, hibernate_reason: "weekend" },
      "Hibernating · ~2m left · weekend",
    ],
    [{ hibernate_remaining_seconds: 0 }, "Hibernating · ~1m left"],
    [{ hibernate_reason: "news" }, "Hibernating · news"],
  ])("hibernation %j reads %s", (session, line) => {
    expect(hibernationLine({ running: true, hibernating: true, ...session })).toBe(line);
  });
});

describe("feed socket address and frames", () => {
  it("turns http into ws only as a prefix and encodes the token", () => {
    expect(feedUrl("https://h:1", "a+b/c")).toBe("wss://h:1/ws?token=a%2Bb%2Fc");
    expect(feedUrl("http://127.0.0.1:8765", "t")).toBe("ws://127.0.0.1:8765/ws?token=t");
  });

  it("backs off 1, 2, 4, 8 s, then 15 s for good", () => {
    expect([0, 1, 2, 3, 4, 5, 9].map(backoffDelay)).toEqual([
      1000, 2000, 4000, 8000, 15000, 15000, 15000,
    ]);
  });

  it.each(["not json", "5", "null", "[]", '{"payload":{}}', '{"type":3}'])(
    "ignores the frame %s",
    (frame) => expect(parseFeedFrame(frame)).toBeUndefined(),
  );
});
