// What became of a trade action the user decided, read from the engine's answer to the
// decision: the call's own result says whether the order filled, the risk gate blocked it
// or the terminal refused it; the model's reply is only the agent speaking about it.
import { plainObject } from "../api/read";
import type { AgentStepStatus } from "../shell/records";
import { plainText } from "./format";
import * as T from "./texts";

export type Tone = "success" | "info" | "warning" | "error";

export interface DecisionOutcome {
  tone: Tone;
  /** The toast's title and the step's label. */
  title: string;
  /** The toast's text and the step's detail. */
  text: string;
  /** The step's mark. */
  status: AgentStepStatus;
  /** System lines for the chat, in order. */
  notes: string[];
  /** The agent's own reply after the decision, when it gave one. */
  reply?: string;
  /** Why the agent's follow-up failed, when it did. */
  followUpError?: string;
}

type Json = Record<string, unknown>;

function text(value: unknown): string | undefined {
  if (value === null || value === undefined) return undefined;
  const t = typeof value === "string" ? value.trim() : String(value);
  return t === "" ? undefined : t;
}

function parseObject(value: unknown): Json | undefined {
  if (typeof value !== "string") return plainObject(value);
  try {
    return plainObject(JSON.parse(value));
  } catch {
    return undefined;
  }
}

/**
 * The decided call's result, or null when the answer says the call did not run, or undefined
 * when the answer does not tell. An engine that answers without `tool_result` puts the call's
 * output in `output` only when the follow-up failed (then `error` stands beside it); otherwise
 * `output` is the model's reply and the call's result is not in the answer.
 */
export function callResult(answer: Json): Json | null | undefined {
  if (Object.hasOwn(answer, "tool_result")) {
    const result = answer.tool_result;
    if (result === null || result === undefined) return null;
    return parseObject(result) ?? { ok: false, error: text(result) ?? T.NO_RESULT_TEXT };
  }
  if (text(answer.error) !== undefined) return parseObject(answer.output);
  return undefined;
}

/** The model's reply in the answer, never the call's output standing in for it. */
function replyOf(answer: Json): string | undefined {
  const output = text(answer.output);
  if (output === undefined) return undefined;
  if (!Object.hasOwn(answer, "tool_result") && text(answer.error) !== undefined) return undefined;
  return output;
}

function numberText(value: unknown): string | undefined {
  if (value === null || value === undefined || value === "") return undefined;
  return String(value);
}

// A position's side is its type: 0 a buy, 1 a sell.
const POSITION_SIDES: Record<string, string> = { "0": "buy", "1": "sell" };

function given(value: unknown): boolean {
  return value !== undefined && value !== null;
}

/**
 * Where a result keeps a field: on itself, in the terminal's reply under `result`, in the
 * position the engine matched it to when it settled the order later, or in the request the
 * journal kept.
 */
function field(result: Json, key: string): unknown {
  if (given(result[key])) return result[key];
  const reply = plainObject(result.result)?.[key];
  if (given(reply)) return reply;
  const position = plainObject(result.position);
  if (position !== undefined) {
    if (key === "price" && given(position.price_open)) return position.price_open;
    if (key === "side" && given(position.type)) return POSITION_SIDES[String(position.type)];
    if (given(position[key])) return position[key];
  }
  return plainObject(result.request)?.[key];
}

function reasonsOf(result: Json): string[] {
  const list = Array.isArray(result.reasons)
    ? result.reasons
    : Array.isArray(plainObject(result.risk)?.reasons)
      ? (plainObject(result.risk)!.reasons as unknown[])
      : [];
  return list.map((r) => text(r)).filter((r): r is string => r !== undefined);
}

interface CallOutcome {
  tone: Tone;
  title: string;
  text: string;
  status: AgentStepStatus;
}

// What a call did, by its tool's name or, for a payload the engine settled, by how it was
// settled.
function isClose(tool: string, result: Json): boolean {
  return tool.includes("close_position") || result.settled === "closed";
}

function isModify(tool: string, result: Json): boolean {
  return tool.includes("modify_position") || result.settled === "modified";
}

function filledText(tool: string, args: Json, result: Json): { title: string; text: string } {
  const price = numberText(field(result, "price"));
  const at = price === undefined ? "" : ` at ${price}`;
  const ticketOf = () => numberText(args.ticket) ?? numberText(field(result, "ticket")) ?? T.DASH;
  if (isClose(tool, result)) {
    return { title: T.OUTCOME_CLOSED, text: `#${ticketOf()}${at}` };
  }
  if (isModify(tool, result)) {
    const ticket = ticketOf();
    const sl = numberText(args.sl) ?? numberText(field(result, "sl")) ?? T.NONE;
    const tp = numberText(args.tp) ?? numberText(field(result, "tp")) ?? T.NONE;
    return { title: T.OUTCOME_MODIFIED, text: `#${ticket} · SL ${sl} · TP ${tp}` };
  }
  const side = (text(field(result, "side")) ?? text(args.side) ?? "").toUpperCase() || T.TRADE;
  const volume = numberText(field(result, "volume")) ?? numberText(args.volume) ?? T.DASH;
  const symbol = text(field(result, "symbol")) ?? text(args.symbol) ?? T.DASH;
  return { title: T.OUTCOME_FILLED, text: `${side} ${volume} ${symbol}${at}` };
}

function sentence(line: string): string {
  return /[.!?…]$/.test(line) ? line : line + ".";
}

// Which order, close or change a call was, when its request names it.
function subjectOf(tool: string, args: Json, result: Json): string | undefined {
  if (isClose(tool, result) || isModify(tool, result)) {
    const ticket = numberText(args.ticket) ?? numberText(field(result, "ticket"));
    return ticket === undefined ? undefined : `#${ticket}`;
  }
  const symbol = text(args.symbol) ?? text(field(result, "symbol"));
  if (symbol === undefined) return undefined;
  const side = (text(args.side) ?? text(field(result, "side")) ?? "").toUpperCase() || T.TRADE;
  const volume = numberText(args.volume) ?? numberText(field(result, "volume")) ?? T.DASH;
  return `${side} ${volume} ${symbol}`;
}

function unknownOutcome(subject: string | undefined, reason: string | undefined): CallOutcome {
  const said = `${sentence(reason ?? T.UNKNOWN_NO_REPORT)} ${T.CHECK_POSITIONS}`;
  return {
    tone: "warning",
    status: "error",
    title: T.OUTCOME_UNKNOWN,
    text: subject === undefined ? said : `${subject} · ${said}`,
  };
}

/** How one executed trade call ended, from its result object. */
export function describeCallResult(toolName: unknown, args: unknown, result: Json): CallOutcome {
  const tool = String(toolName ?? "").toLowerCase();
  const a = plainObject(args) ?? {};
  if (result.ok === true) {
    const filled = filledText(tool, a, result);
    // Carried out, but the journal lacks it: what the record says is not yet the account.
    if (result.persisted === false) {
      return {
        tone: "warning",
        status: "done",
        title: filled.title,
        text: `${sentence(filled.text)} ${T.ORDER_NOT_SAVED}`,
      };
    }
    return { tone: "success", status: "done", ...filled };
  }
  // Sent, or maybe sent, and nothing settles it: never told as a failure, nor as a fill.
  if (result.settled === "unknown") {
    return unknownOutcome(subjectOf(tool, a, result), text(result.error));
  }
  const reasons = reasonsOf(result);
  if (result.blocked === true || reasons.length > 0) {
    return {
      tone: "warning",
      status: "error",
      title: T.OUTCOME_BLOCKED,
      text: reasons.join("; ") || T.BLOCKED_NO_REASON,
    };
  }
  const retcode = numberText(field(result, "retcode"));
  const said = text(result.error) ?? text(field(result, "comment"));
  if (retcode !== undefined && retcode !== "0") {
    return {
      tone: "error",
      status: "error",
      title: T.OUTCOME_REFUSED,
      text: `${said ?? T.NO_RESULT_TEXT} (retcode ${retcode})`,
    };
  }
  return {
    tone: "error",
    status: "error",
    title: T.OUTCOME_FAILED,
    text: said ?? T.NO_RESULT_TEXT,
  };
}

/**
 * What the toast, the step and the chat say about a decision the engine carried out (an
 * answer whose `ok` is not false). `toolName` and `args` are the pending approval's.
 */
export function decisionOutcome(
  answer: Json,
  approve: boolean,
  toolName: unknown,
  args: unknown,
): DecisionOutcome {
  const followUpError = text(answer.error);
  const reply = replyOf(answer);
  const withFollowUp = (base: DecisionOutcome): DecisionOutcome => {
    if (followUpError === undefined) return base;
    return {
      ...base,
      tone: base.tone === "error" ? "error" : "warning",
      text: `${sentence(base.text)} ${T.FOLLOW_UP_FAILED}: ${followUpError}`,
      notes: [...base.notes, `${T.FOLLOW_UP_FAILED}: ${followUpError}`],
      followUpError,
    };
  };
  if (!approve) {
    return withFollowUp({
      tone: "success",
      title: T.REJECTED_TOAST,
      text: T.REJECTED_TOAST_BODY,
      status: "done",
      notes: [T.REJECTED_MESSAGE],
      reply,
    });
  }
  const result = callResult(answer);
  if (result === undefined || result === null) {
    // Approved, but the answer does not say how the call ended: say so, never "sent".
    return withFollowUp({
      tone: "info",
      title: T.APPROVED_TOAST,
      text: T.APPROVED_TOAST_BODY,
      status: "done",
      notes: [T.APPROVED_MESSAGE],
      reply,
    });
  }
  const call = describeCallResult(toolName, args, result);
  return withFollowUp({
    ...call,
    notes: [`${call.title}: ${sentence(call.text)}`],
    reply,
  });
}

function told(call: CallOutcome): DecisionOutcome {
  return { ...call, notes: [`${call.title}: ${sentence(call.text)}`] };
}

function ended(text: string): DecisionOutcome {
  return { tone: "warning", title: T.TRADE_ENDED, text, status: "done", notes: [text] };
}

/** A request the restart ended before it was decided. */
const ENDED = ended(T.TRADE_ENDED_TEXT);
/** A request whose call could not run while the engine stayed up. */
const NOT_CARRIED_OUT = ended(T.TRADE_NOT_CARRIED_OUT_TEXT);

/** What became of an approval, as far as the engine's row tells it. */
export type ApprovalFate =
  /** The engine has no decision for it: it still waits for one. */
  | { state: "pending" }
  /** Its call is being carried out: ask again later. */
  | { state: "executing" }
  | { state: "settled"; outcome: DecisionOutcome };

/**
 * The fate of an approval from its row as the engine answers it (`status`, and `outcome`:
 * the journal payload of the order, close or change its call made, or null).
 */
export function approvalFate(row: unknown): ApprovalFate {
  const r = plainObject(row) ?? {};
  const outcome = plainObject(r.outcome);
  switch (r.status) {
    case "pending":
      return { state: "pending" };
    case "executing":
      return { state: "executing" };
    case "rejected":
      return {
        state: "settled",
        outcome: {
          tone: "success",
          title: T.REJECTED_TOAST,
          text: T.REJECTED_TOAST_BODY,
          status: "done",
          notes: [T.REJECTED_MESSAGE],
        },
      };
    // Its call did not run and never will.
    case "expired":
      return { state: "settled", outcome: ENDED };
    case "failed":
      return { state: "settled", outcome: NOT_CARRIED_OUT };
    case "approved":
      if (outcome === undefined) {
        return {
          state: "settled",
          outcome: {
            tone: "info",
            title: T.APPROVED_TOAST,
            text: T.APPROVED_TOAST_BODY,
            status: "done",
            notes: [T.APPROVED_MESSAGE],
          },
        };
      }
      return {
        state: "settled",
        outcome: told(describeCallResult(r.tool_name, r.arguments, outcome)),
      };
    default:
      // "unknown", or a status this page does not know: the order may have been sent.
      if (outcome !== undefined && outcome.settled === "unknown") {
        return {
          state: "settled",
          outcome: told(describeCallResult(r.tool_name, r.arguments, outcome)),
        };
      }
      return {
        state: "settled",
        outcome: told(
          unknownOutcome(
            subjectOf(
              String(r.tool_name ?? "").toLowerCase(),
              plainObject(r.arguments) ?? {},
              outcome ?? {},
            ),
            text(outcome?.error),
          ),
        ),
      };
  }
}

// The tool behind a settled intent without an approval, by the family of its event.
const EVENT_TOOLS: Record<string, string> = {
  order: "place_market_order",
  close: "close_position",
  modify: "modify_position",
};

/**
 * How the feed's announcement of an order the engine settled later reads (an approval's
 * `approval_resolved`, or the `order`, `close` or `modify` of one made without an approval),
 * or null for an event that announces no such outcome.
 */
export function settledEventOutcome(type: string, payload: unknown): DecisionOutcome | null {
  const p = plainObject(payload);
  if (p === undefined || p.reconciled !== true) return null;
  if (type === "approval_resolved") {
    const fate = approvalFate({ status: p.status, outcome: p.tool_result });
    return fate.state === "settled" ? fate.outcome : null;
  }
  const tool = EVENT_TOOLS[type];
  return tool === undefined ? null : told(describeCallResult(tool, {}, p));
}

/** The reply as one line for a step's detail: Markdown markers gone, white space collapsed. */
export function replyLine(reply: string): string {
  return plainText(reply).replace(/\s+/g, " ").trim();
}
