// The engine's answers as the front end reads them. The screens read every field with a
// check of its own (an older or a newer engine may answer otherwise), so these say what
// the engine sends, not what a screen may take for granted.

// ---- the application shell's ----------------------------------------------------------
// The parts that the shell reads; the screens take the rest of each object as it comes.

export interface Health {
  mt5_connected?: boolean;
  kill_switch?: boolean;
  session?: { running?: boolean; [field: string]: unknown } | null;
  desk?: unknown;
  /** The simulated terminal's state file was unreadable at start-up and set aside. */
  terminal_state_unreadable?: boolean;
  /** The secrets file was unreadable at start-up; sent only while it is so. */
  secrets_unreadable?: boolean;
  [field: string]: unknown;
}

export interface Settings {
  onboarded?: boolean;
  approval_mode?: string;
  [field: string]: unknown;
}

export type Account = Record<string, unknown>;
export type Position = Record<string, unknown>;
export type Approval = Record<string, unknown>;

/** The risk limits of the settings, in the engine's order of its keys. */
export interface RiskLimits {
  max_lot: number;
  max_open_positions: number;
  max_daily_loss_pct: number;
  max_risk_per_trade_pct: number;
  news_blackout_minutes: number;
  require_stop_loss: boolean;
  min_risk_reward: number;
  /** null: no limit. */
  max_spread_points: number | null;
}

// ---- trading sessions -----------------------------------------------------------------

/** One trading session as GET /session/history lists it. */
export interface SessionRow {
  id: string;
  status: string;
  instruction: string;
  started_at: string;
  stopped_at: string | null;
  meta: Record<string, unknown>;
}

/** GET /session/history: the latest sessions, newest first. */
export interface SessionHistoryAnswer {
  ok: boolean;
  sessions: SessionRow[];
  /** The running session's id; absent when the engine has no database. */
  active_id?: string | null;
}

/** One stored activity of a session: its type and label always, the rest as recorded. */
export interface SessionActivityRecord {
  id: string;
  at: string;
  type: string;
  label: string;
  detail: string | null;
  body: string | null;
  status: string;
  tool: string | null;
}

/** GET /session/history/{id}: one stored session with its newest activity, oldest first. */
export interface ArchivedSessionAnswer {
  ok: boolean;
  session: SessionRow;
  activity: SessionActivityRecord[];
  writable: boolean;
  /** The session is the one running now. */
  live: boolean;
  can_resume: boolean;
}

// ---- chats ----------------------------------------------------------------------------

/** What a chat has cost so far, as its history and a finished turn give it. */
export interface ChatUsage {
  session_id: string;
  writable: boolean;
  cost_usd: number;
  input_tokens: number;
  output_tokens: number;
  total_tokens: number;
  requests: number;
  model: string;
  updated_at: string;
}

/** One chat as GET /chat/sessions lists it. */
export interface ChatSummary {
  session_id: string;
  created_at: string;
  updated_at: string;
  message_count: number;
  title: string;
  preview: string;
  cost_usd: number;
  input_tokens: number;
  output_tokens: number;
  total_tokens: number;
  writable: boolean;
}

/** One stored message of a chat. */
export interface ChatHistoryMessage {
  role: string;
  text: string;
}

/** GET /chat/history: a chat's latest messages, or the page asked for. */
export interface ChatHistoryAnswer {
  ok: boolean;
  session_id: string;
  messages: ChatHistoryMessage[];
  /** False once the chat is archived: it can be read, not continued. */
  writable: boolean;
  usage: ChatUsage | null;
  /** With `next_cursor`, when a page was asked for or more messages stand before. */
  total?: number;
  next_cursor?: number | null;
}

/** POST /chat/sessions/new. */
export interface NewChatAnswer {
  ok: boolean;
  session_id: string;
}

/**
 * POST /chat/approvals: the decided call's result and the agent's reply to it, or `ok`
 * false with why nothing was decided.
 */
/** One approval as the engine keeps it, decided or not (`GET /chat/approvals/{id}`). */
export type ApprovalRecordAnswer = {
  ok: boolean;
  approval?: {
    id: string;
    created_at: string;
    tool_name: string;
    arguments: unknown;
    /** "pending", "executing", "approved", "rejected", "failed", "expired" or "unknown". */
    status: string;
    /** The journal payload of the order, close or change its call made; null without one. */
    outcome: unknown;
  };
  error?: string;
};

export type ApprovalDecisionAnswer = {
  ok: boolean;
  status?: "approved" | "rejected";
  /** The agent's reply, or the call's own output when the follow-up failed. */
  output?: unknown;
  /** The decided call's result; null when it did not run. */
  tool_result?: unknown;
  pending_approvals?: unknown[];
  session_id?: string;
  usage?: ChatUsage | null;
  error?: string;
  detail?: unknown;
};
