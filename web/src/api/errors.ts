import { isPlainObject } from "./read";
import { GENERIC_FAILURE_TEXT, UNREACHABLE_TEXT } from "./texts";

/** The engine could not be reached at all: no answer came back. */
export class UnreachableError extends Error {
  constructor() {
    super(UNREACHABLE_TEXT);
    this.name = "UnreachableError";
  }
}

/** The engine answered with an error; `detail` is its body's `detail` as sent, if any. */
export class EngineError extends Error {
  constructor(
    message: string,
    readonly detail?: unknown,
  ) {
    super(message);
    this.name = "EngineError";
  }
}

/** The `detail` a failure carries: kept by the client, or read from an error body's text. */
export function errorDetail(error: unknown): unknown {
  if (error instanceof EngineError && error.detail !== undefined) return error.detail;
  const text = error instanceof Error ? error.message : typeof error === "string" ? error : "";
  try {
    const parsed: unknown = JSON.parse(text);
    return isPlainObject(parsed) ? parsed.detail : undefined;
  } catch {
    return undefined;
  }
}

const MAX_MESSAGE_CHARS = 280;
const CUT_MESSAGE_CHARS = 277;
const NETWORK_FAILURE_MARKS = [
  "failed to fetch",
  "networkerror",
  "load failed",
  "network request failed",
  "econnrefused",
  "connection refused",
];

/** One validation-error list as one line: text items as they are, `msg` of objects, JSON otherwise. */
export function joinDetailList(items: unknown[]): string {
  return items
    .map((item) => {
      if (typeof item === "string") return item;
      if (isPlainObject(item) && "msg" in item) return String(item.msg);
      return JSON.stringify(item);
    })
    .join("; ");
}

/**
 * The message an engine error body carries, or undefined when the text is no such body.
 * `alsoError` accepts an `error` field too (shown texts) or not (HTTP answers).
 */
export function errorBodyMessage(text: string, alsoError: boolean): string | undefined {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return undefined;
  }
  if (!isPlainObject(parsed)) return undefined;
  const { detail, message, error } = parsed;
  if (typeof detail === "string") return detail;
  if (Array.isArray(detail)) return joinDetailList(detail);
  if (typeof message === "string") return message;
  if (alsoError && typeof error === "string") return error;
  return undefined;
}

function normaliseText(text: string): string {
  const trimmed = text.trim();
  if (trimmed === "") return GENERIC_FAILURE_TEXT;
  const fromBody = errorBodyMessage(trimmed, true);
  if (fromBody !== undefined) return fromBody;
  // Counted in code points so that a cut never splits a surrogate pair.
  const chars = Array.from(trimmed);
  if (chars.length <= MAX_MESSAGE_CHARS) return trimmed;
  return chars.slice(0, CUT_MESSAGE_CHARS).join("") + "…";
}

/** The one sentence that toasts, banners and screens show for any failure. */
export function userMessage(error: unknown, fallback: string = GENERIC_FAILURE_TEXT): string {
  if (error instanceof Error && error.message !== "") return normaliseText(error.message);
  if (typeof error === "string" && error.trim() !== "") return normaliseText(error);
  return fallback;
}

/** True when the failure means no connection, rather than an answer the engine gave. */
export function isNetworkFailure(error: unknown): boolean {
  if (error instanceof UnreachableError) return true;
  const text = userMessage(error).toLowerCase();
  return NETWORK_FAILURE_MARKS.some((mark) => text.includes(mark));
}
