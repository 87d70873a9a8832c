import { ToastSlot } from "../feedback/FeedbackProvider";
import type { Health, Settings, View } from "./types";
import {
  BRAND_MARK,
  BRAND_SUB,
  BRAND_SUB_CONNECTED,
  BRAND_SUB_OFFLINE,
  NAV_SETTINGS,
  NAV_TRADE,
  PILL_AUTONOMOUS,
  PILL_CONFIRM_MODE,
  PILL_KILL_SWITCH,
  PILL_MT5_CONNECTED,
  PILL_MT5_OFFLINE,
  PILL_SESSION_ON,
} from "./texts";

export interface TopBarProps {
  health: Health | null;
  settings: Settings | null;
  view: View;
  onView: (view: View) => void;
}

function brandSub(health: Health | null): string {
  if (health === null) return BRAND_SUB;
  return health.mt5_connected ? BRAND_SUB_CONNECTED : BRAND_SUB_OFFLINE;
}

export function TopBar({ health, settings, view, onView }: TopBarProps) {
  const connected = Boolean(health?.mt5_connected);
  return (
    <header className="topbar">
      <div className="brand">
        <div className="brand-row">
          <img className="brand-logo" src="/selvarin-mark.svg" alt="" width={28} height={28} />
          <h1 className="brand-mark">{BRAND_MARK}</h1>
        </div>
        <span className="brand-sub">{brandSub(health)}</span>
      </div>
      <nav className="nav">
        <button
          type="button"
          className={view === "trade" ? "active" : undefined}
          onClick={() => onView("trade")}
        >
          {NAV_TRADE}
        </button>
        <button
          type="button"
          className={view === "settings" ? "active" : undefined}
          onClick={() => onView("settings")}
        >
          {NAV_SETTINGS}
        </button>
      </nav>
      <ToastSlot />
      <div className="status-pills">
        <span className={connected ? "pill ok" : "pill bad"}>
          {connected ? PILL_MT5_CONNECTED : PILL_MT5_OFFLINE}
        </span>
        <span className="pill">
          {settings?.approval_mode === "confirm" ? PILL_CONFIRM_MODE : PILL_AUTONOMOUS}
        </span>
        {health?.session?.running ? <span className="pill ok">{PILL_SESSION_ON}</span> : null}
        {health?.kill_switch ? <span className="pill bad">{PILL_KILL_SWITCH}</span> : null}
      </div>
    </header>
  );
}
