import * as T from "./texts";

/** The first `count` characters of the text, counted in code points so that none is split. */
export function leadingText(text: string, count: number): string {
  if (text.length <= count) return text;
  return Array.from(text).slice(0, count).join("");
}

/** The text cut to `limit` characters, with "…" only when something was cut. */
export function cutText(text: string, limit: number): string {
  const head = leadingText(text, limit);
  return head.length < text.length ? head + "…" : text;
}

/** A chat's or a model turn's cost in dollars: four decimals below one cent, else two. */
export function formatCost(value: unknown): string {
  const amount = Number(value ?? 0);
  if (!(amount > 0)) return "$0.00";
  if (amount < 0.01) return "$" + amount.toFixed(4);
  return "$" + amount.toFixed(2);
}

export interface ApprovalLine {
  label: string;
  value: string;
}

function textOf(value: unknown): string {
  if (value === null || value === undefined) return "";
  return typeof value === "string" ? value : String(value);
}

function stopText(value: unknown): string {
  if (value === null || value === undefined) return T.NONE;
  return Number(value) !== 0 ? textOf(value) : T.NONE;
}

function argumentText(value: unknown): string {
  if (value === null || typeof value === "object") return JSON.stringify(value);
  return String(value);
}

/** What a pending trade action would do, as a card title and labelled lines. */
export function describeApproval(
  toolName: unknown,
  args: unknown,
): { title: string; lines: ApprovalLine[] } {
  const tool = textOf(toolName);
  const name = tool.toLowerCase();
  const a = (typeof args === "object" && args !== null ? args : {}) as Record<string, unknown>;
  if (name.includes("place_market") || name.includes("place_order")) {
    const side = textOf(a.side).toUpperCase();
    const symbol = textOf(a.symbol) || T.DASH;
    const volume = a.volume === null || a.volume === undefined ? T.DASH : textOf(a.volume);
    return {
      title: `${side || T.TRADE} ${volume} ${symbol}`,
      lines: [
        { label: T.ACTION, value: T.MARKET_ORDER },
        { label: T.SIDE, value: side || T.DASH },
        { label: T.SYMBOL, value: symbol },
        { label: T.VOLUME, value: volume },
        { label: T.STOP_LOSS, value: stopText(a.sl) },
        { label: T.TAKE_PROFIT, value: stopText(a.tp) },
      ],
    };
  }
  if (name.includes("close_position")) {
    const ticket =
      a.ticket === null || a.ticket === undefined || a.ticket === "" ? T.DASH : textOf(a.ticket);
    return {
      title: T.CLOSE_POSITION_TITLE + ticket,
      lines: [
        { label: T.ACTION, value: T.CLOSE_POSITION },
        { label: T.TICKET, value: ticket },
      ],
    };
  }
  return {
    title: tool.replace(/_/g, " "),
    lines: Object.entries(a).map(([label, value]) => ({ label, value: argumentText(value) })),
  };
}

function twoDigitTime(date: Date, clock24 = false): string {
  return date.toLocaleTimeString(undefined, {
    hour: "2-digit",
    minute: "2-digit",
    second: "2-digit",
    // "h23", not hour12 false, which some locales render as 24:00:00 at midnight.
    ...(clock24 ? { hourCycle: "h23" as const } : {}),
  });
}

/** A step's local time on the 24-hour clock; empty for a missing or unreadable time. */
export function formatStepTime(time: unknown): string {
  if (typeof time !== "string" || time === "") return "";
  const date = new Date(time);
  if (Number.isNaN(date.getTime())) return "";
  return twoDigitTime(date, true);
}

function payloadText(value: unknown): string | undefined {
  if (value === null || value === undefined || value === "") return undefined;
  return typeof value === "string" ? value : String(value);
}

/** One line of the live feed: the local time in the locale's hour cycle and what happened. */
export function formatFeedLine(type: string, payload: unknown, now: Date = new Date()): string {
  const p = (typeof payload === "object" && payload !== null ? payload : {}) as Record<
    string,
    unknown
  >;
  let text: string;
  if (Object.hasOwn(T.FEED_TEXTS, type)) {
    text = T.FEED_TEXTS[type];
  } else if (type === "agent_activity") {
    text = payloadText(p.label) ?? payloadText(p.type) ?? T.AGENT_STEP;
    const detail = payloadText(p.detail);
    if (detail !== undefined) text += " · " + detail;
  } else if (type === "session_error") {
    const error = payloadText(p.error);
    text = error === undefined ? T.FEED_ERROR : `${T.FEED_ERROR}: ${error}`;
  } else {
    text = type;
  }
  return `[${twoDigitTime(now)}] ${text}`;
}

/**
 * Markdown as the words a reader sees, for one-line summaries: emphasis, code and strike
 * markers, heading, quote and list marks, and link targets go; the texts stay. Each pattern
 * is a single pass without nesting and spans at most 400 characters, so model text of any
 * length takes time in proportion to it.
 */
export function plainText(markdown: string): string {
  return markdown
    .replace(
      /^[ \t]{0,3}(?:#{1,6}[ \t]+|>[ \t]?|[-*+][ \t]+(?:\[[ xX]\][ \t]+)?|\d{1,9}[.)][ \t]+)/gm,
      "",
    )
    .replace(/!?\[([^\]\n]{0,400})\]\([^)\n]{0,400}\)/g, "$1")
    .replace(/(\*\*|__|~~)(?=\S)([^\n]{0,400}?\S)\1/g, "$2")
    .replace(/(^|[^\w*])[*_](?=\S)([^*_\n]{0,400}?\S)[*_](?![\w*])/g, "$1$2")
    .replace(/`{1,3}([^`\n]{0,400})`{1,3}/g, "$1");
}

/** A tick's output as one line: Markdown markers gone, white space collapsed, cut at 180. */
export function tickDetail(output: unknown): string | undefined {
  const text = payloadText(output);
  if (text === undefined) return undefined;
  return cutText(plainText(text).replace(/\s+/g, " "), 180);
}

export interface SessionStatus {
  running?: boolean;
  hibernating?: boolean;
  hibernate_remaining_seconds?: number | null;
  hibernate_reason?: string | null;
  [field: string]: unknown;
}

/** The side panel's line for a hibernating session. */
export function hibernationLine(session: SessionStatus): string {
  let line = T.HIBERNATING;
  const remaining = session.hibernate_remaining_seconds;
  if (remaining !== null && remaining !== undefined) {
    line += ` · ~${Math.max(1, Math.ceil(Number(remaining) / 60))}m left`;
  }
  if (session.hibernate_reason) line += ` · ${session.hibernate_reason}`;
  return line;
}
