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

// ---- settings --------------------------------------------------------------------------

/** In "confirm" every trade the agent would make waits for the user's approval. */
export type ApprovalMode = "autonomous" | "confirm";

/** What one symbol changes of the limits. */
export interface SymbolOverride {
  /** Replaces the risk limit's lot for this symbol; null: the limit's own. */
  max_lot: number | null;
  default_timeframe: string;
}

/** A trading strategy the user added; the built-in ones are listed beside them. */
export interface StrategyDefinition {
  id: string;
  name: string;
  description: string;
  rules: string;
  builtin: boolean;
}

/**
 * The settings as GET /settings and every save answer them: each field, in the engine's
 * order of its keys, null where nothing is set. The secrets are never among them.
 */
export interface Settings {
  onboarded: boolean;
  approval_mode: ApprovalMode;
  allowed_symbols: string[];
  symbol_overrides: Record<string, SymbolOverride>;
  risk: RiskLimits;
  /** null: none saved. */
  mt5_login: number | null;
  mt5_server: string;
  /** Empty: the terminal is looked for where it installs. */
  mt5_path: string;
  openai_model: string;
  loop_interval_seconds: number;
  live_trading_acknowledged: boolean;
  allow_live_trading: boolean;
  /** null: discretionary trading. */
  active_strategy_id: string | null;
  custom_strategies: StrategyDefinition[];
}

// ---- the terminal -----------------------------------------------------------------------

/** GET /mt5/account's `account`, as the terminal tells it. */
export interface Account {
  login: number;
  balance: number;
  equity: number;
  margin: number;
  free_margin: number;
  leverage: number;
  currency: string;
  /** 0 demo, 1 contest, 2 real. */
  trade_mode: number;
  name: string;
  server: string;
  company: string;
}

/** One open position of GET /mt5/positions. */
export interface Position {
  ticket: number;
  symbol: string;
  /** 0 a buy; any other value a sell. */
  type: number;
  volume: number;
  price_open: number;
  /** 0 when none. */
  sl: number;
  /** 0 when none. */
  tp: number;
  price_current: number;
  profit: number;
  magic: number;
  comment: string;
}

// ---- approvals --------------------------------------------------------------------------

/** One trade call waiting for the user, as GET /chat/approvals lists it. */
export interface Approval {
  id: string;
  created_at: string;
  tool_name: string;
  /** The call's arguments as the model gave them. */
  arguments: unknown;
  /** "pending" while it waits. */
  status: string;
}

/** The `approval_required` event's payload: the call that waits, before it is listed. */
export type ApprovalAnnouncement = Pick<Approval, "id" | "tool_name" | "arguments">;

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
