export const BRAND_MARK = "SELVARIn";
export const BOOT_TEXT = "Starting trading engine…";

export const UNREACHABLE_TITLE = "Trading engine unreachable";
export const UNREACHABLE_BODY =
  "Could not reach the local trading engine. Retry to auto-start it. If this keeps failing, quit Selvarin from the tray and open it again.";
export const UNREACHABLE_BODY_NO_TRAY =
  "Could not reach the local trading engine. Retry to auto-start it. If this keeps failing, quit Selvarin and open it again.";
export const UNREACHABLE_LABEL = "System";
export const RETRY_CONNECTION = "Retry connection";
export const RETRYING = "Retrying…";
export const SCREEN_LOAD_FAILED_TITLE = "Screen could not load";
export const SCREEN_LOAD_FAILED_BODY =
  "Part of Selvarin could not be loaded. Retry to load it again. If this keeps failing, quit Selvarin and open it again.";

export const ACCOUNT_SYNC_FAILED = "Account sync failed";
export const MT5_OFFLINE = "MT5 offline";
export const MT5_OFFLINE_BODY = "Reconnect from Settings when the terminal is ready.";
export const SYNC_FAILED = "Sync failed";
export const SYNC_RETRY = "Retry";
export const COULD_NOT_REFRESH = "Could not refresh";
export const CONNECTED = "Connected";
export const CONNECTED_BODY = "Trading engine is responding again.";
export const SETUP_COMPLETE = "Setup complete";
export const SETUP_COMPLETE_BODY = "You can start trading from the workspace.";

export const BRAND_SUB = "Selvarin";
export const BRAND_SUB_CONNECTED = "Selvarin · Connected";
export const BRAND_SUB_OFFLINE = "Selvarin · Offline";
export const NAV_TRADE = "Trade";
export const NAV_SETTINGS = "Settings";
export const PILL_MT5_CONNECTED = "MT5 connected";
export const PILL_MT5_OFFLINE = "MT5 offline";
export const PILL_CONFIRM_MODE = "Confirm mode";
export const PILL_AUTONOMOUS = "Autonomous";
export const PILL_SESSION_ON = "Session on";
export const PILL_KILL_SWITCH = "Kill switch";

// Files under the data directory that the engine found but could not read at its start.
export const FILES_UNREADABLE = "A saved file could not be read";
export const TERMINAL_STATE_UNREADABLE =
  "The simulated terminal's accounts and positions (simulated_terminal.json) could not be read: the file was kept aside as simulated_terminal.json.unreadable-<time> in the data folder and the terminal started empty, so the balance and positions shown are not the ones saved before.";
export const SECRETS_UNREADABLE =
  "The saved OpenAI key and MT5 password (secrets.enc) could not be read: the file is kept, and set aside as secrets.enc.unreadable-<time> when new ones are saved; until you enter them again in Settings → Credentials, chat and the terminal login have none.";
