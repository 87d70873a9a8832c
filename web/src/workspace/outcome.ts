// What became of a trade action the user decided, read from the engine's answer to the
// decision: the call's own result says whether the order filled, the risk gate blocked it
// or the terminal refused it; the model's reply is only the agent speaking about it.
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

function objectOf(value: unknown): Json | undefined {
  return typeof value === "object" && value !== null && !Array.isArray(value)
    ? (value as Json)
    : undefined;
}

function text(value: unknown): string | undefined {
  if (value === null || value === undefined) return undefined;
  const t = typeof value === "string" ? value.trim() : String(value);
  return t === "" ? undefined : t;
}

function parseObject(value: unknown): Json | undefined {
  if (typeof value !== "string") return objectOf(value);
  try {
    return objectOf(JSON.parse(value));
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

/** Where a result keeps a field: on itself, or in the terminal's reply under `result`. */
function field(result: Json, key: string): unknown {
  if (result[key] !== undefined && result[key] !== null) return result[key];
  return objectOf(result.result)?.[key];
}

function reasonsOf(result: Json): string[] {
  const list = Array.isArray(result.reasons)
    ? result.reasons
    : Array.isArray(objectOf(result.risk)?.reasons)
      ? (objectOf(result.risk)!.reasons as unknown[])
      : [];
  return list.map((r) => text(r)).filter((r): r is string => r !== undefined);
}

interface CallOutcome {
  tone: Tone;
  title: string;
  text: string;
  status: AgentStepStatus;
}

function filledText(tool: string, args: Json, result: Json): { title: string; text: string } {
  const price = numberText(field(result, "price"));
  const at = price === undefined ? "" : ` at ${price}`;
  if (tool.includes("close_position")) {
    const ticket = numberText(args.ticket) ?? T.DASH;
    return { title: T.OUTCOME_CLOSED, text: `#${ticket}${at}` };
  }
  if (tool.includes("modify_position")) {
    const ticket = numberText(args.ticket) ?? T.DASH;
    const sl = numberText(args.sl) ?? T.NONE;
    const tp = numberText(args.tp) ?? T.NONE;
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

/** How one executed trade call ended, from its result object. */
export function describeCallResult(toolName: unknown, args: unknown, result: Json): CallOutcome {
  const tool = String(toolName ?? "").toLowerCase();
  const a = objectOf(args) ?? {};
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

/** The reply as one line for a step's detail: Markdown markers gone, white space collapsed. */
export function replyLine(reply: string): string {
  return plainText(reply).replace(/\s+/g, " ").trim();
}
