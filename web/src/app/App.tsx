import { useCallback, useLayoutEffect, useRef, useState } from "react";
import { api, getBaseUrl, setAuthToken, setBaseUrl } from "../api/client";
import { isNetworkFailure, userMessage } from "../api/errors";
import { pagePath, readPage } from "../api/pages";
import { useFeedback } from "../feedback/FeedbackProvider";
import {
  DEV_TOKEN,
  ensureSidecar,
  getSidecarInfo,
  restartSidecar,
  restoreSecretsToEngine,
  type SidecarInfo,
} from "../shell/bridge";
import { useLatest } from "../lib/useLatest";
import { readPrefs, writePrefs } from "../shell/prefs";
import { EngineUnreachableScreen } from "./EngineUnreachableScreen";
import {
  appFrameScreen,
  onboardingScreen,
  ScreenLoadFailed,
  SettingsScreen,
  settingsScreen,
  useLoadAhead,
  useScreen,
} from "./screens";
import {
  ACCOUNT_SYNC_FAILED,
  BOOT_TEXT,
  BRAND_MARK,
  CONNECTED,
  CONNECTED_BODY,
  COULD_NOT_REFRESH,
  FILES_UNREADABLE,
  MT5_OFFLINE,
  MT5_OFFLINE_BODY,
  SETUP_COMPLETE,
  SECRETS_UNREADABLE,
  SETUP_COMPLETE_BODY,
  SYNC_FAILED,
  SYNC_RETRY,
  TERMINAL_STATE_UNREADABLE,
  UNREACHABLE_BODY_NO_TRAY,
} from "./texts";
import type { Account, Approval, Health, Position, Settings, View } from "./types";

export const POLL_INTERVAL_MS = 8000;

/**
 * What the health answer says of files the engine found at its start and could not read,
 * as the banner's text, or null when there is none. The engine keeps such a file rather
 * than overwrite it, and the user must learn why the positions or the secrets are missing.
 */
function unreadableFiles(health: Health): string | null {
  const lines: string[] = [];
  if (health.terminal_state_unreadable === true) lines.push(TERMINAL_STATE_UNREADABLE);
  if (health.secrets_unreadable === true) lines.push(SECRETS_UNREADABLE);
  return lines.length === 0 ? null : lines.join(" ");
}

const APPROVALS_PAGE = 100;

/**
 * Every pending approval: the first page's answer, then the pages after it, each approval
 * once. The engine answers a page at a time; a trade beyond the first page must get its card.
 */
async function allApprovals(first: Promise<unknown>): Promise<Approval[]> {
  let page = readPage<Approval>(await first, "approvals");
  const byId = new Map<string, Approval>();
  const keep = (items: Approval[]) => {
    for (const approval of items) {
      if (typeof approval !== "object" || approval === null) continue;
      byId.set(String(approval.id ?? `#${byId.size}`), approval);
    }
  };
  keep(page.items);
  const asked = new Set<number>();
  // A cursor seen before would loop forever; the list then ends where it stands.
  while (page.nextCursor !== null && !asked.has(page.nextCursor)) {
    asked.add(page.nextCursor);
    page = readPage<Approval>(
      await api.get(pagePath("/chat/approvals", APPROVALS_PAGE, page.nextCursor)),
      "approvals",
    );
    keep(page.items);
  }
  return [...byId.values()];
}

function listOf<T>(value: unknown): T[] {
  return Array.isArray(value) ? (value as T[]) : [];
}

// The record is a convenience for the next start; a full or blocked storage must not
// stop the boot.
function rememberBaseUrl(url: string): void {
  try {
    writePrefs({ baseUrl: url });
  } catch {
    // The next start falls back to the shell's answer or the default address.
  }
}

/** The shell's own account of its last failed start, which says more than "unreachable". */
async function shellFailure(): Promise<string | null> {
  try {
    const info = await getSidecarInfo();
    return typeof info?.lastError === "string" && info.lastError !== "" ? info.lastError : null;
  } catch {
    return null;
  }
}

/** Finds the engine through the shell (or the development fallback) and readies it. */
async function discoverEngine(
  onDetail: (detail: string) => void,
  onTray: (shown: boolean) => void,
): Promise<void> {
  const prefs = readPrefs();
  if (typeof prefs.baseUrl === "string") setBaseUrl(prefs.baseUrl);
  let info: SidecarInfo | undefined;
  try {
    info = await getSidecarInfo();
  } catch {
    info = undefined;
  }
  // An answer without an address or token is no better than no shell at all.
  if (typeof info?.baseUrl === "string" && typeof info.authToken === "string") {
    setBaseUrl(info.baseUrl);
    setAuthToken(info.authToken);
    rememberBaseUrl(info.baseUrl);
    if (typeof info.tray === "boolean") onTray(info.tray);
    try {
      await ensureSidecar();
    } catch (error) {
      onDetail(userMessage(error));
    }
  } else {
    setAuthToken(DEV_TOKEN);
    if (typeof prefs.baseUrl !== "string") rememberBaseUrl(getBaseUrl());
  }
  try {
    await restoreSecretsToEngine();
  } catch {
    // The engine keeps its own copy of the secrets; the refresh shows what matters.
  }
  try {
    await api.post("/mt5/connect", {});
  } catch {
    // The health answer tells whether the terminal is connected.
  }
}

/** The boot's steps before its first refresh, begun before `App` is first drawn. */
interface EarlyBoot {
  /** Hands what the steps have told so far to `App` and the rest as it comes; their end. */
  take(onDetail: (detail: string) => void, onTray: (shown: boolean) => void): Promise<void>;
}
let earlyBoot: EarlyBoot | undefined;

/**
 * Begins the boot's steps as the page's script starts, so that the engine's answers are on
 * their way while the first render and the splash's layout hold the page: begun from the
 * effect that follows them, the connect's answer waits behind them. The next `App` to be
 * shown takes them over, in place of running them itself.
 */
export function beginBoot(): void {
  const told: { detail?: string; tray?: boolean } = {};
  let tellDetail = (detail: string): void => {
    told.detail = detail;
  };
  let tellTray = (shown: boolean): void => {
    told.tray = shown;
  };
  const done = discoverEngine(
    (detail) => tellDetail(detail),
    (shown) => tellTray(shown),
  );
  // Read by whoever takes the boot; until then a failure must not count as unread.
  done.catch(() => undefined);
  earlyBoot = {
    take(onDetail, onTray) {
      if (told.detail !== undefined) onDetail(told.detail);
      if (told.tray !== undefined) onTray(told.tray);
      tellDetail = onDetail;
      tellTray = onTray;
      return done;
    },
  };
}

export function App() {
  const feedback = useFeedback();
  const [booted, setBooted] = useState(false);
  const [unreachable, setUnreachable] = useState(false);
  const [health, setHealth] = useState<Health | null>(null);
  const [settings, setSettings] = useState<Settings | null>(null);
  const [account, setAccount] = useState<Account | null>(null);
  const [positions, setPositions] = useState<Position[]>([]);
  const [approvals, setApprovals] = useState<Approval[]>([]);
  const [detail, setDetail] = useState<string | null>(null);
  const [view, setView] = useState<View>("trade");
  const [retrying, setRetrying] = useState(false);
  const [trayShown, setTrayShown] = useState(true);
  const everSynced = useRef(false);
  const offlineWarned = useRef(false);
  // The unreadable-files notice as last put up, so that a poll neither clears it nor brings
  // back one the user dismissed; null while none (or the sync failure) stands.
  const filesNotice = useRef<string | null>(null);
  const bootStarted = useRef(false);

  const feedbackRef = useLatest(feedback);
  const refreshRef = useRef<(silent?: boolean) => Promise<boolean>>(async () => false);

  const refresh = useCallback(
    async (silent = false): Promise<boolean> => {
      const fb = feedbackRef.current;
      // What does not depend on an earlier answer is asked at once; the answers are
      // still taken in the order the screen has always read them.
      const healthAsked = api.get<Health>("/health");
      const settingsAsked = api.get<{ settings?: Settings }>("/settings");
      const approvalsAsked = api.get<unknown>("/chat/approvals");
      // A failure of one is read where it is awaited; the others must not be left
      // rejected and unread when an earlier one ends the refresh.
      for (const asked of [settingsAsked, approvalsAsked]) asked.catch(() => undefined);
      try {
        const h = await healthAsked;
        setHealth(h);
        // The terminal's records depend on the health answer alone: asked as soon as it is in.
        const accountAsked = h.mt5_connected
          ? api.get<{ account?: Account }>("/mt5/account")
          : null;
        const positionsAsked = h.mt5_connected
          ? api.get<{ positions?: unknown }>("/mt5/positions")
          : null;
        for (const asked of [accountAsked, positionsAsked]) asked?.catch(() => undefined);
        const s = await settingsAsked;
        const nextSettings = s.settings ?? null;
        setSettings(nextSettings);
        // The screen these settings lead to is fetched while the rest of the answers come.
        void (nextSettings?.onboarded === true ? appFrameScreen : onboardingScreen)
          .load()
          .catch(() => undefined);
        if (accountAsked && positionsAsked) {
          offlineWarned.current = false;
          try {
            const a = await accountAsked;
            setAccount(a.account ?? null);
            const p = await positionsAsked;
            setPositions(listOf<Position>(p.positions));
          } catch (error) {
            setAccount(null);
            setPositions([]);
            if (!silent) fb.warning(ACCOUNT_SYNC_FAILED, userMessage(error));
          }
        } else if (nextSettings?.onboarded === true && !offlineWarned.current) {
          // Once per offline spell, silent or not; a connected answer starts a new spell.
          offlineWarned.current = true;
          fb.warning(MT5_OFFLINE, MT5_OFFLINE_BODY);
        }
        setApprovals(await allApprovals(approvalsAsked));
        setUnreachable(false);
        setDetail(null);
        const notice = unreadableFiles(h);
        if (notice === null) fb.clearAlert();
        else if (filesNotice.current !== notice)
          fb.setAlert({ tone: "warning", title: FILES_UNREADABLE, body: notice });
        filesNotice.current = notice;
        everSynced.current = true;
        return true;
      } catch (error) {
        const message = userMessage(error);
        setDetail(message);
        if (!everSynced.current || isNetworkFailure(error)) {
          setUnreachable(true);
          const failure = await shellFailure();
          if (failure) setDetail(failure);
        } else {
          filesNotice.current = null;
          fb.setAlert({
            tone: "error",
            title: SYNC_FAILED,
            body: message,
            actionLabel: SYNC_RETRY,
            onAction: () => void refreshRef.current(false),
          });
          if (!silent) fb.error(COULD_NOT_REFRESH, message);
        }
        return false;
      } finally {
        setBooted(true);
        setRetrying(false);
      }
    },
    [feedbackRef],
  );
  refreshRef.current = refresh;

  // Before the splash is first painted, not after: the boot's calls go out while the
  // browser lays the splash out and fetches its fonts and images.
  useLayoutEffect(() => {
    // The poll starts with the boot, not after it: a boot that waits for the engine to
    // start is overtaken by polls that may already find it.
    const timer = setInterval(() => void refreshRef.current(true), POLL_INTERVAL_MS);
    // Strict mode runs effects twice; the shell must not be asked to start the engine twice.
    if (!bootStarted.current) {
      bootStarted.current = true;
      // Begun by the page's script (see beginBoot), unless App is shown without it.
      const early = earlyBoot;
      earlyBoot = undefined;
      void (early ? early.take(setDetail, setTrayShown) : discoverEngine(setDetail, setTrayShown))
        .catch((error: unknown) => setDetail(userMessage(error)))
        .then(() => refreshRef.current(false));
    }
    return () => clearInterval(timer);
  }, []);

  const retryConnection = useCallback(async () => {
    setRetrying(true);
    try {
      await restartSidecar();
    } catch {
      // Without a shell there is nothing to restart; the refresh decides.
    }
    const ok = await refreshRef.current(false);
    if (ok) feedbackRef.current.success(CONNECTED, CONNECTED_BODY);
    else setRetrying(false);
  }, [feedbackRef]);

  const onboardingComplete = useCallback(() => {
    feedbackRef.current.success(SETUP_COMPLETE, SETUP_COMPLETE_BODY);
    void refreshRef.current(false);
  }, [feedbackRef]);

  const settingsSaved = useCallback((saved: Settings) => {
    setSettings(saved);
    void refreshRef.current(true);
  }, []);

  const onboarded = settings?.onboarded === true;
  const wizard = useScreen(onboardingScreen, everSynced.current && !onboarded);
  const appFrame = useScreen(appFrameScreen, everSynced.current && onboarded);
  // What the user opens next from the screen on show, once that screen has been drawn: a
  // script may be in while the boot still waits for an answer, and the splash stays then.
  const drawn = booted && everSynced.current;
  useLoadAhead(appFrameScreen, drawn && !onboarded && wizard.module !== undefined);
  useLoadAhead(settingsScreen, drawn && onboarded && appFrame.module !== undefined);

  const splash = (
    <div className="boot">
      <img className="boot-logo" src="/selvarin-mark.svg" alt="" width={56} height={56} />
      <span className="boot-mark">{BRAND_MARK}</span>
      <p>{BOOT_TEXT}</p>
    </div>
  );
  if (!booted) return splash;
  // Once a screen has been shown, the unreachable screen covers it rather than replacing it,
  // so that what the user was typing is still there when the engine is back. The two keep
  // their places in the tree, or React would build the covered screen anew.
  const covered = unreachable;
  let frame = null;
  if (everSynced.current) {
    const screen = onboarded ? appFrame : wizard;
    if (appFrame.module && onboarded) {
      const { TopBar, Workspace } = appFrame.module;
      frame = (
        <div className="app-shell" inert={covered}>
          <TopBar health={health} settings={settings} view={view} onView={setView} />
          <Workspace
            view={view}
            settings={settings}
            health={health}
            account={account}
            positions={positions}
            approvals={approvals}
            refresh={refresh}
            onSettingsSaved={settingsSaved}
            settingsScreen={SettingsScreen}
          />
        </div>
      );
    } else if (wizard.module && !onboarded) {
      const { OnboardingWizard } = wizard.module;
      frame = <OnboardingWizard onComplete={onboardingComplete} inert={covered} />;
    } else if (screen.failure !== null) {
      frame = <ScreenLoadFailed detail={screen.failure} onRetry={screen.retry} cover />;
    } else if (!covered) {
      // The splash stays until the screen's script has arrived.
      frame = splash;
    }
  }
  return (
    <>
      {frame}
      {unreachable ? (
        <EngineUnreachableScreen
          body={trayShown ? undefined : UNREACHABLE_BODY_NO_TRAY}
          detail={detail}
          onRetry={() => void retryConnection()}
          busy={retrying}
        />
      ) : null}
    </>
  );
}
