// The words the set-up wizard and the settings screen share: the risk limits' names and the
// credential fields'.

export const MAX_LOT = "Max lot";
export const MAX_POSITIONS = "Max positions";
export const MAX_RISK = "Max risk per trade %";
export const MAX_DAILY_LOSS = "Max daily loss %";
export const MIN_RR = "Min risk/reward";
export const MAX_SPREAD = "Max spread (points)";
export const NO_LIMIT = "No limit";
export const NEWS_BLACKOUT = "News blackout (min)";
export const NEWS_BLACKOUT_HINT =
  "Minutes around high-impact calendar events for a symbol's currencies when new trades are blocked.";

export const OPENAI_KEY = "OpenAI API key";
export const MT5_LOGIN = "MT5 login";
export const MT5_PASSWORD = "MT5 password";
export const MT5_SERVER = "MT5 server";
// The set-up wizard's words around them.
export const OPENAI_KEY_PLACEHOLDER = "sk-...";
export const OPENAI_KEY_HINT = "Required for agent analysis and chat.";
export const MT5_LOGIN_PLACEHOLDER = "12345678";
export const MT5_LOGIN_HINT = "Your MetaTrader 5 account number.";
export const MT5_SERVER_PLACEHOLDER = "Broker-Server";
export const MT5_SERVER_HINT = "Exactly as shown in the MT5 login dialog.";
export const TERMINAL_PATH = "Terminal path (optional)";
export const TERMINAL_PATH_PLACEHOLDER = "C:\\Program Files\\MetaTrader 5\\terminal64.exe";
export const TERMINAL_PATH_HINT = "Only needed if MT5 is not in the default location.";
// The settings screen's, which tell whether a secret is saved.
export const KEY_SAVED_PLACEHOLDER = "Saved — enter a new key to replace";
export const KEY_PLACEHOLDER = "sk-…";
export const SAVED_HINT = "Stored securely and restored on app restart.";
export const KEY_HINT =
  "Required for chat and analysis. Saved to Windows Credential Manager + local engine.";
export const PASSWORD_SAVED_PLACEHOLDER = "Saved — enter a new password to replace";
export const PASSWORD_PLACEHOLDER = "MT5 password";
export const PASSWORD_HINT = "Needed to reconnect MetaTrader after restart.";
export const MT5_PATH = "MT5 path";
