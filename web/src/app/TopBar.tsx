import { useLayoutEffect, useRef, type RefObject } from "react";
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

/**
 * Keeps `--toast-top` on the page just below the bar, so that toasts never cover its status
 * pills: the bar may wrap, a banner may push it down, the page may scroll it away.
 */
function useToastsBelow(bar: RefObject<HTMLElement | null>) {
  useLayoutEffect(() => {
    const header = bar.current;
    if (header === null) return;
    const root = document.documentElement;
    const place = () => {
      const bottom = Math.max(0, header.getBoundingClientRect().bottom);
      root.style.setProperty("--toast-top", `${Math.round(bottom) + 8}px`);
    };
    place();
    const watcher = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(place);
    watcher?.observe(header);
    watcher?.observe(document.body);
    window.addEventListener("scroll", place, { passive: true });
    window.addEventListener("resize", place);
    return () => {
      watcher?.disconnect();
      window.removeEventListener("scroll", place);
      window.removeEventListener("resize", place);
      root.style.removeProperty("--toast-top");
    };
  }, [bar]);
}

export function TopBar({ health, settings, view, onView }: TopBarProps) {
  const connected = Boolean(health?.mt5_connected);
  const bar = useRef<HTMLElement>(null);
  useToastsBelow(bar);
  return (
    <header className="topbar" ref={bar}>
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
