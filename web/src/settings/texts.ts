// The settings screen's and the model picker's own words.

export const NAV_LABEL = "Settings sections";
export const NAV_TITLE = "Settings";
export const SETTINGS_SECTIONS = [
  { id: "strategy", label: "Strategy" },
  { id: "approval", label: "Approval" },
  { id: "markets", label: "Markets" },
  { id: "risk", label: "Risk" },
  { id: "credentials", label: "Credentials" },
] as const;
export const SAVE_SETTINGS = "Save settings";
export const SAVING = "Saving…";

export const STRATEGY_HEADING = "Trading strategy";
export const STRATEGY_LEDE =
  "Pick a playbook the agent must follow, or stay discretionary. You can also add custom rules.";
export const LOADING_STRATEGIES = "Loading strategies…";
export const NO_STRATEGIES =
  "No strategies returned from the engine. Check the sidecar is running.";
export const DISCRETIONARY = "Discretionary";
export const DISCRETIONARY_TEXT =
  "No fixed playbook — the agent decides from analysis and risk limits.";
export const CUSTOM_SUFFIX = " · custom";
export const ACTIVE_RULES = "Active rules";
export const ADD_CUSTOM = "Add custom strategy";
export const NAME = "Name";
export const NAME_PLACEHOLDER = "My playbook";
export const DESCRIPTION = "Description";
export const DESCRIPTION_PLACEHOLDER = "Short summary of how it works";
export const RULES = "Rules the agent must follow";
export const RULES_PLACEHOLDER = "Entry, exit, filters, risk notes…";
export const SAVE_CUSTOM = "Save custom strategy";
export const DELETE_CUSTOM = "Delete selected custom";

export const APPROVAL_HEADING = "Approval mode";
export const APPROVAL_LEDE = "Choose whether every order needs your confirmation.";
export const MODE_CONFIRM = "Confirm each trade";
export const MODE_CONFIRM_TEXT = "You approve before anything hits MT5.";
export const MODE_AUTONOMOUS = "Autonomous";
export const MODE_AUTONOMOUS_TEXT = "Agent trades within your risk limits.";

export const MARKETS_HEADING = "Markets";
export const MARKETS_LEDE = "Select which MT5 symbols the agent may trade.";
export const SEARCH_MARKETS = "Search markets";
export const SEARCH_PLACEHOLDER = "Filter by name or description";
export const REFRESH_MT5 = "Refresh from MT5";
export const REFRESHING = "Refreshing…";
export const LOADING_MARKETS = "Loading markets from MT5…";
export const NO_TERMINAL_SYMBOLS =
  "Connect to MT5 to load available markets, then click Refresh from MT5.";

export const RISK_HEADING = "Risk";
export const RISK_LEDE = "Hard limits applied before every order.";
// The risk limits' names, shared with the set-up wizard.
export {
  MAX_LOT,
  MAX_POSITIONS,
  MAX_RISK,
  MAX_DAILY_LOSS,
  MIN_RR,
  MAX_SPREAD,
  NO_LIMIT,
  NEWS_BLACKOUT,
  NEWS_BLACKOUT_HINT,
} from "../lib/texts";
export const LOOP_INTERVAL = "Loop interval (sec)";
export const LOOP_INTERVAL_HINT =
  "How often a running trading session wakes the agent. Not a chart timeframe: M15 and H1 are candle sizes used inside the analysis tools.";
export const MODEL = "Model";
export const MODEL_HINT =
  "Fetched from OpenAI once your API key is saved; only tool-capable chat models (function calling) are listed.";
export const REQUIRE_SL = "Require stop loss";
export const REQUIRE_SL_TEXT =
  "Block every order that has no stop loss. Recommended for risk control.";
export const ALLOW_LIVE = "Allow live accounts";
export const ALLOW_LIVE_TEXT = "Permit trading on real-money MT5 accounts. Leave off for demo.";
export const ON = "On";
export const OFF = "Off";
export const LIVE_CONFIRM_TITLE = "Allow live (real-money) MT5 accounts?";
export const LIVE_CONFIRM_BODY =
  "Keep this off for demo/contest accounts. Enabling lets the risk gate accept real-money accounts.";
export const LIVE_CONFIRM = "Allow live trading";
export const CANCEL = "Cancel";

export const CREDENTIALS_HEADING = "Credentials";
export const CREDENTIALS_LEDE = "OpenAI and MetaTrader 5 connection details.";
// The credential fields, shared with the set-up wizard.
export {
  OPENAI_KEY,
  KEY_SAVED_PLACEHOLDER,
  KEY_PLACEHOLDER,
  SAVED_HINT,
  KEY_HINT,
  MT5_LOGIN,
  MT5_PASSWORD,
  PASSWORD_SAVED_PLACEHOLDER,
  PASSWORD_PLACEHOLDER,
  PASSWORD_HINT,
  MT5_SERVER,
  MT5_PATH,
} from "../lib/texts";

export const STRATEGIES_UNAVAILABLE = "Strategies unavailable";
export const RECONNECT_FAILED = "MT5 reconnect failed";
export const MARKETS_REFRESHED = "Markets refreshed";
export const SYMBOLS_LOADED = " symbols loaded from MT5.";
export const SYMBOLS_UNAVAILABLE = "Symbols unavailable";
export const STRATEGY_SAVED = "Strategy saved";
export const STRATEGY_SAVED_BODY = "Custom playbook is available to select.";
export const STRATEGY_SAVE_FAILED = "Could not save strategy";
export const STRATEGY_REMOVED = "Strategy removed";
export const STRATEGY_REMOVED_BODY = "Back to discretionary unless you pick another.";
export const STRATEGY_DELETE_FAILED = "Could not delete strategy";
export const SELECT_MARKETS = "Select markets";
export const SELECT_MARKETS_BODY = "Keep at least one allowed symbol.";
export const AUTONOMOUS_CONFIRM_TITLE = "Switch to autonomous mode?";
export const AUTONOMOUS_CONFIRM_BODY =
  "The agent can place trades within your risk limits without asking each time.";
export const AUTONOMOUS_CONFIRM = "Enable";
export const SAVED_RECONNECT_FAILED = "Settings saved, MT5 reconnect failed";
export const SETTINGS_SAVED = "Settings saved";
export const SETTINGS_SAVED_BODY = "Credentials stay saved across restarts.";
export const SAVE_FAILED = "Could not save settings";

// Model picker
export const SELECT_MODEL = "Select model";
export const RECOMMENDED = "recommended";
export const CHEVRON = "▾";
export const REFRESH = "Refresh";
export const REFRESH_BUSY = "…";
export const LOADING_MODELS = "Loading models…";
export const NO_MODELS = "No models available";
export const TAG_TOOLS = "tools";
export const TAG_TOOLS_RECOMMENDED = "tools · recommended";
export const SOURCE_OPENAI = "Live from OpenAI /v1/models";
export const SOURCE_FALLBACK = "Known tool-capable fallback";

// A reconnect of "Refresh from MT5" that the engine made with what was typed but could not
// store: the engine holds neither, and the next start uses the login from before.
export const CONNECT_NOT_SAVED_TITLE = "Connection not saved";
export const CONNECT_NOT_SAVED =
  "The terminal is connected, but the login and password you typed could not be stored: save the settings to keep them, or the next start uses the earlier ones.";
