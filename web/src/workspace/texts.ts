// The trade view's own words: side panel, chat, approvals, agent console, live feed and
// session controls.

// Side panel
export const SECTION_ACCOUNT = "Account";
export const SECTION_MARKETS = "Markets";
export const SECTION_POSITIONS = "Positions";
export const SECTION_SESSION = "Session";
export const METRIC_EQUITY = "Equity";
export const METRIC_BALANCE = "Balance";
export const METRIC_FREE_MARGIN = "Free margin";
export const METRIC_LEVERAGE = "Leverage";
export const NO_ACCOUNT = "Connect MT5 in Settings to see live account metrics.";
export const NO_MARKETS = "No markets selected yet.";
export const NO_POSITIONS = "No open positions";
export const SIDE_BUY = "BUY";
export const SIDE_SELL = "SELL";

// Tabs
export const TABS_LABEL = "Workspace";
export const TAB_CHAT = "Chat";
export const TAB_AGENT = "Agent";
export const SESSION_RUNNING_TIP = "Session running";

// Chat toolbar and list
export const CONVERSATION_LABEL = "Conversation";
export const MAIN_CHAT_TITLE = "Main chat";
export const CHAT_TITLE = "Chat";
export const HISTORY_SUFFIX = " · history";
export const COST_TIP = "Estimated OpenAI API cost for this chat";
export const HISTORY = "History";
export const HIDE_HISTORY = "Hide history";
export const NEW_CHAT = "New chat";
export const CLEAR = "Clear";
export const PREVIOUS_CONVERSATIONS = "Previous conversations";
export const NO_SAVED_CHATS = "No saved chats yet. Send a message to start one.";
export const MSGS_SUFFIX = " msgs";
export const READ_ONLY_SUFFIX = " · read-only";
export const MORE_CHATS = "Show more chats";
export const EARLIER_MESSAGES = "Show earlier messages";
export const MORE_FAILED = "Could not load more";

// Approvals
export const CONFIRM_TRADE = "Confirm trade";
export const APPROVALS_CHAT_LINE = "Review in Agent for the full live trail, or approve here.";
export const OPEN_AGENT = "Open Agent";
export const APPROVALS_AGENT_LINE =
  "Human-in-the-loop: approve to send to MT5, or reject to cancel.";
export const APPROVE = "Approve";
export const REJECT = "Reject";
export const ACTION = "Action";
export const MARKET_ORDER = "Market order";
export const SIDE = "Side";
export const SYMBOL = "Symbol";
export const VOLUME = "Volume";
export const STOP_LOSS = "Stop loss";
export const TAKE_PROFIT = "Take profit";
export const NONE = "None";
export const DASH = "—";
export const TRADE = "TRADE";
export const CLOSE_POSITION_TITLE = "Close position #";
export const CLOSE_POSITION = "Close position";
export const TICKET = "Ticket";

// Messages and composer
export const LOADING_CONVERSATION = "Loading conversation…";
export const EMPTY_HEADING = "What should we do?";
export const EMPTY_TEXT =
  "Ask for analysis, risk checks, or a trade idea. Start a session to watch the Agent tab for live trading steps.";
export const SUGGESTED_PROMPTS = [
  "Analyze my allowed markets and summarize the best setup right now",
  "Review open positions and suggest risk adjustments",
  "Check news blackout risk for my symbols today",
];
export const WORKING_BUBBLE = "Working… see Agent for live steps.";
export const READ_ONLY_LINE = "This chat is history (read-only). Cost so far: ";
export const COMPOSER_PLACEHOLDER = "Ask Selvarin… e.g. Analyze EURUSD H1";
export const SEND = "Send";
export const WORKING = "Working…";
export const DONE_TEXT = "Done.";
export const TOOL_FINISHED = "Tool finished";
export const AGENT_FAILED = "Agent failed";

// Chat feedback
export const HISTORY_FAILED = "Could not load chat history";
export const CHAT_FAILED = "Chat failed";
export const NEW_CHAT_TOAST = "New chat";
export const NEW_CHAT_TOAST_BODY = "Previous chats are in History (read-only).";
export const NEW_CHAT_OFFLINE = "New chat started offline";
export const CLEAR_CONFIRM_TITLE = "Clear this chat?";
export const CLEAR_CONFIRM_BODY =
  "Removes messages in this conversation from local history. Other chats are kept.";
export const CANCEL = "Cancel";
export const CHAT_CLEARED = "Chat cleared";
export const CLEAR_FAILED = "Could not clear chat";
export const APPROVED_MESSAGE = "Trade approved.";
export const REJECTED_MESSAGE = "Trade rejected — nothing was sent.";
export const STEP_APPROVED = "Trade approved";
export const STEP_REJECTED = "Trade rejected";
export const APPROVED_TOAST = "Trade approved";
export const APPROVED_TOAST_BODY =
  "The engine did not report the order's outcome: check Positions and the Agent tab.";
export const REJECTED_TOAST = "Trade rejected";
export const REJECTED_TOAST_BODY = "Nothing was sent.";
export const APPROVE_FAILED = "Approve failed";
export const OUTCOME_FILLED = "Order filled";
export const OUTCOME_CLOSED = "Position closed";
export const OUTCOME_MODIFIED = "Position updated";
export const OUTCOME_BLOCKED = "Blocked by risk gate";
export const OUTCOME_REFUSED = "Refused by MT5";
export const OUTCOME_FAILED = "Trade not carried out";
export const BLOCKED_NO_REASON = "The risk gate gave no reason";
export const NO_RESULT_TEXT = "No result reported";
export const FOLLOW_UP_FAILED = "Agent follow-up failed";
export const REJECT_FAILED = "Reject failed";
export const OUTCOME_UNKNOWN = "Outcome unknown";
export const UNKNOWN_NO_REPORT = "The engine cannot tell whether the order reached MT5.";
export const CHECK_POSITIONS =
  "Look in Positions, and in MetaTrader 5's history, to see whether it traded.";
export const TRADE_ENDED = "Trade request ended";
export const TRADE_ENDED_TEXT =
  "This trade request ended when the engine restarted: nothing was sent. Ask again.";
export const TRADE_NOT_CARRIED_OUT_TEXT =
  "This trade request could not be carried out: nothing was sent. Ask again.";
export const OUTCOME_CHECKING = "Checking the outcome";
export const OUTCOME_CHECKING_TEXT =
  "The answer to your decision was lost, so what became of the trade is read from the engine once it answers again.";
export const DECISION_NOT_RECEIVED = "Decision not received";
export const DECISION_NOT_RECEIVED_TEXT =
  "The engine never received your decision: the trade is still waiting for it.";

// Agent console
export const AGENT_CONSOLE = "Agent console";
export const TITLE_ARCHIVED = "Session history (read-only)";
export const TITLE_HIBERNATING = "Hibernating";
export const TITLE_LIVE = "Live trading session";
export const TITLE_WAITING = "Waiting for approval";
export const TITLE_IDLE = "Activity & human-in-the-loop";
export const BACK_TO_LIVE = "Back to live";
export const CLEAR_LOG = "Clear log";
export const TRADING_SESSIONS = "Trading sessions";
export const SESSIONS_NOTE = "Stopped sessions are read-only. Start a new session to trade again.";
export const LIVE_CONSOLE = "Live console";
export const META_RUNNING = "running";
export const META_IDLE = "idle";
export const ARCHIVED_BANNER =
  "This trading session is archived. You cannot continue it — start a new session.";
export const LOADING_SESSION = "Loading session…";
export const IDLE_HEADING = "Agent is idle";
export const IDLE_TEXT =
  "Start a trading session or ask in Chat. Live tool calls, ticks, and notes appear here.";
export const NO_ACTIVITY_HEADING = "No activity saved";
export const NO_ACTIVITY_TEXT = "This session has no stored activity steps.";
export const EXPAND = "Expand";
export const COLLAPSE = "Collapse";
export const AGENT_STEP = "Agent step";
export const ACTIVITY = "Activity";

// Desk panel
export const FLOOR_LABEL = "Autonomous floor";
export const AWAITING_SPECIALISTS = "Awaiting specialists";
export const SPECIALIST = "specialist";
export const SPECIALISTS = "specialists";
export const THIS_TURN = " this turn";
export const CHIP_STRATEGIST = "Strategist";
export const CHIP_TECHNICAL = "Technical";
export const CHIP_RESEARCH = "Research";
export const FLOOR_DEFAULT_NOTE =
  "Floor chief should call run_strategist, then technical and research specialists before trading or hibernating.";

// Live feed
export const LIVE_FEED = "Live feed";
export const FEED_EMPTY = "Events from the agent and trading session will appear here.";
export const FEED_INTERRUPTED = "Live feed interrupted";
export const FEED_INTERRUPTED_BODY = "Realtime events may be delayed until reconnect.";
export const FEED_RESTORED = "Live feed restored";
export const FEED_RESTORED_BODY = "Realtime events are flowing again.";
export const FEED_TEXTS: Record<string, string> = {
  order: "Order update",
  approval_required: "Trade needs your approval",
  approval_resolved: "Approval resolved",
  session_started: "Session started",
  session_stopped: "Session stopped",
  session_tick: "Agent tick",
  kill_switch: "Kill switch updated",
};
export const FEED_ERROR = "Error";
export const SESSION_ERROR = "Session error";
export const TICK_FAILED = "Agent tick failed";
export const APPROVAL_NEEDED = "Approval needed";
export const APPROVAL_NEEDED_BODY = "Review the pending trade before it is sent to MT5.";
export const STEP_APPROVAL_REQUIRED = "Trade approval required";
export const STEP_SESSION_STARTED = "Trading session started";
export const STEP_TICK_COMPLETE = "Session tick complete";
export const STEP_SESSION_STOPPED = "Trading session stopped";

// Session controls
export const DEFAULT_INSTRUCTION =
  "Monitor allowed markets, manage risk, and trade high-confidence setups.";
export const STANDING_INSTRUCTION = "Standing instruction";
export const INSTRUCTION_PLACEHOLDER = "What should the agent do while you step away?";
export const INSTRUCTION_HINT = "Used on every automatic tick while the session runs.";
export const STOP_SESSION = "Stop session";
export const RUN_UNTIL_STOPPED = "Run until stopped";
export const START_BLOCKED_BY_KILL = "Kill switch engaged: reset it to start a session";
export const WAKE_NOW = "Wake now";
export const RESET_KILL = "Reset kill";
export const KILL_SWITCH = "Kill switch";
export const HIBERNATING = "Hibernating";
export const IDLE_LINE =
  "Idle — start a session to trade continuously while this app stays open. Interval is set in Settings → Risk (not related to M15/H1 charts).";
export function runningLine(interval: unknown): string {
  return `Running every ${String(interval)}s · keeps machine awake`;
}
export const NOTE_PLACEHOLDER_RUNNING = "Tell the agent something for the next tick…";
export const NOTE_PLACEHOLDER_IDLE = "Update standing instruction, then start a session…";
export const SENDING = "Sending…";
export const NUDGE = "Nudge";
export const UPDATE = "Update";
export const STEP_STARTING = "Starting trading session";
export const STEP_WOKE = "Woke session from hibernate";
export const STEP_INSTRUCTION_UPDATED = "Standing instruction updated";
export const SESSION_STARTED = "Session started";
export const SESSION_STARTED_BODY = "Switched to Agent — watch live steps and approve trades here.";
export const START_FAILED = "Could not start session";
export const SESSION_STOPPED = "Session stopped";
export const STOP_FAILED = "Could not stop session";
export const SESSION_AWAKE = "Session awake";
export const SESSION_AWAKE_BODY = "Normal loop interval resumes.";
export const WAKE_FAILED = "Could not wake session";
export const KILL_CONFIRM_TITLE = "Activate kill switch?";
export const KILL_CONFIRM_BODY = "Stops the trading session and blocks new orders until you reset.";
export const KILL_CONFIRM = "Confirm";
export const KILL_ACTIVE = "Kill switch active";
export const KILL_ACTIVE_BODY = "New orders are blocked until you reset.";
export const KILL_FAILED = "Kill switch failed";
export const KILL_RESET = "Kill switch reset";
export const KILL_RESET_BODY = "Trading can resume within your risk limits.";
export const RESET_FAILED = "Reset failed";
export const NOTE_QUEUED = "Note queued";
export const NOTE_QUEUED_BODY = "The agent will follow this on the next tick.";
export const INSTRUCTION_SAVED = "Instruction saved";
export const INSTRUCTION_SAVED_BODY = "Start a session to run with this guidance.";
export const NOTE_FAILED = "Could not send note";
export const SESSION_HISTORY_FAILED = "Could not load session history";

// Figures the side panel shows from before the terminal went offline.
export const FIGURES_OLD = "Read before MT5 went offline: not live.";

// Writes the engine made in memory but could not store: what a restart will undo.
export const KILL_NOT_SAVED =
  "The kill switch is on, but could not be saved: it will be off after a restart.";
export const STOP_NOT_SAVED =
  "The session stopped, but the stop could not be saved: the session starts again after a restart.";
export const WAKE_NOT_SAVED =
  "The session is awake, but this could not be saved: after a restart it hibernates again until its set time.";
export const NUDGE_NOT_SAVED =
  "The note is queued, but the session's hibernation could not be saved: if it was hibernating, it hibernates again after a restart until its set time.";
export const ORDER_NOT_SAVED =
  "It could not be written to the journal: the engine settles it from the terminal's positions at its next start.";
