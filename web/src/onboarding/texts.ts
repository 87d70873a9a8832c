// The set-up wizard's own words.

export const BRAND_MARK = "SELVARIn";
export const TAGLINE = "Institutional-grade AI for your MT5 terminal.";
export const PROGRESS_LABEL = "Onboarding progress";
export const ONBOARDING_STEPS = ["Prerequisites", "Credentials", "Markets", "Risk"];
export const STEP_TITLES = [
  {
    title: "Before we begin",
    subtitle: "A quick checklist so Selvarin can talk to MetaTrader 5 safely.",
  },
  {
    title: "Connect your intelligence",
    subtitle: "Link OpenAI and your MT5 terminal. Prefer a demo account first.",
  },
  { title: "Choose your markets", subtitle: "Only selected symbols can be analyzed for orders." },
  {
    title: "Set approval & risk",
    subtitle: "You stay in control — confirm every trade, or run autonomously within limits.",
  },
];

export const CHECKLIST = [
  "Windows with MetaTrader 5 installed",
  "Algo trading enabled in MT5 → Tools → Options → Expert Advisors",
  "Your OpenAI API key and MT5 login details ready",
];
export const RISK_ACK = "I understand trading involves risk and this is not financial advice";
export const PRO_TIP = "Pro tip:";
export const PRO_TIP_TEXT = " Test on a demo account before connecting live capital.";
export const CONTINUE = "Continue";
export const BACK = "Back";
export const ACK_REQUIRED = "Acknowledgement required";
export const ACK_REQUIRED_BODY = "Confirm the risk notice to continue.";

// The credential fields, shared with the settings screen.
export {
  OPENAI_KEY,
  OPENAI_KEY_PLACEHOLDER,
  OPENAI_KEY_HINT,
  MT5_LOGIN,
  MT5_LOGIN_PLACEHOLDER,
  MT5_LOGIN_HINT,
  MT5_PASSWORD,
  MT5_SERVER,
  MT5_SERVER_PLACEHOLDER,
  MT5_SERVER_HINT,
  TERMINAL_PATH,
  TERMINAL_PATH_PLACEHOLDER,
  TERMINAL_PATH_HINT,
} from "../lib/texts";
export const CONNECT = "Connect & continue";
export const CONNECTING = "Connecting…";

export const MARKETS_LEDE =
  "Select from markets available in your MT5 terminal. You can change this later in Settings.";
export const SEARCH_MARKETS = "Search markets";
export const SEARCH_PLACEHOLDER = "Filter by name or description";
export const NO_MATCH = "No markets match this search.";

export const RISK_LEDE = "You can change approval mode and risk limits anytime from Settings.";
export const MODE_CONFIRM = "Confirm each trade";
export const MODE_CONFIRM_TEXT = "Safest start — you approve before MT5 gets the order.";
export const MODE_AUTONOMOUS = "Autonomous";
export const MODE_AUTONOMOUS_TEXT =
  "Agent places trades within your risk limits while the session runs.";
// The risk limits' names, shared with the settings screen.
export {
  MAX_LOT,
  MAX_POSITIONS,
  MAX_DAILY_LOSS,
  NEWS_BLACKOUT,
  NEWS_BLACKOUT_HINT,
} from "../lib/texts";
export const FINISH = "Finish setup";
export const SAVING = "Saving…";

export const KEY_REQUIRED = "OpenAI key required";
export const KEY_REQUIRED_BODY = "Paste your API key to continue.";
export const CREDENTIALS_REQUIRED = "MT5 credentials required";
export const CREDENTIALS_REQUIRED_BODY = "Enter login, password, and server.";
export const CONNECT_FAILED = "Connect failed";
export const NO_SYMBOLS = "No symbols returned from MT5. Check the terminal Market Watch.";
export const CONNECTED = "Connected";
export const MARKETS_LOADED = " markets loaded from MT5.";
export const CONNECTION_FAILED = "Connection failed";
export const ONBOARDING_FAILED = "Onboarding failed";
export const SETUP_FAILED = "Setup failed";
