import { useCallback, useEffect, useState, useSyncExternalStore } from "react";
import type { SettingsScreenProps } from "../settings/SettingsScreen";
import {
  SCREEN_LOAD_FAILED_BODY,
  SCREEN_LOAD_FAILED_TITLE,
  SYNC_RETRY,
  UNREACHABLE_LABEL,
} from "./texts";

// The screens come in scripts of their own, fetched when they are about to be drawn, so
// that the start page's script holds only the boot, the unreachable screen and the
// feedback: what the window shows before it knows which screen it needs.

/** One screen's script: loaded once, shared by everyone who asks. */
export interface ScreenModule<T> {
  /** Starts loading, or gives the load under way; a failed load is tried anew next time. */
  load(): Promise<T>;
  /** The loaded module, or undefined until it has arrived. */
  current(): T | undefined;
  /** Calls back when the module arrives; gives back the call that stops it. */
  subscribe(onArrived: () => void): () => void;
}

export function screenModule<T>(importer: () => Promise<T>): ScreenModule<T> {
  let loading: Promise<T> | undefined;
  let loaded: T | undefined;
  const waiting = new Set<() => void>();
  return {
    load() {
      loading ??= importer().then(
        (module) => {
          loaded = module;
          for (const onArrived of [...waiting]) onArrived();
          return module;
        },
        (error: unknown) => {
          loading = undefined;
          throw error;
        },
      );
      return loading;
    },
    current: () => loaded,
    subscribe(onArrived) {
      waiting.add(onArrived);
      return () => waiting.delete(onArrived);
    },
  };
}

// The form parts the wizard and the settings screen share come in a script of their own,
// asked for beside the screen's so that it is not found only once the screen's has arrived.
export const onboardingScreen = screenModule(async () => {
  const [wizard] = await Promise.all([
    import("../onboarding/OnboardingWizard"),
    import("../lib/forms"),
  ]);
  return wizard;
});
export const appFrameScreen = screenModule(async () => {
  const [topBar, workspace] = await Promise.all([
    import("./TopBar"),
    import("../workspace/Workspace"),
  ]);
  return { TopBar: topBar.TopBar, Workspace: workspace.Workspace };
});
export const settingsScreen = screenModule(async () => {
  const [screen] = await Promise.all([
    import("../settings/SettingsScreen"),
    import("../lib/forms"),
  ]);
  return screen;
});

/**
 * Loads the screen a user is likely to open next once the window has drawn the current one
 * and is idle, so that opening it does not wait for its script.
 */
export function useLoadAhead(module: ScreenModule<unknown>, when: boolean): void {
  useEffect(() => {
    if (!when || module.current() !== undefined) return;
    // Failures are left to the moment the screen is wanted; it tries anew and says so.
    const start = () => void module.load().catch(() => undefined);
    if (typeof window.requestIdleCallback === "function") {
      const handle = window.requestIdleCallback(start, { timeout: 2000 });
      return () => window.cancelIdleCallback(handle);
    }
    const timer = setTimeout(start, 200);
    return () => clearTimeout(timer);
  }, [module, when]);
}

export interface ScreenLoad<T> {
  module: T | undefined;
  /** Why the last load failed, or null. */
  failure: string | null;
  retry(): void;
}

/** The screen's module once it has loaded; loading starts as soon as it is wanted. */
export function useScreen<T>(module: ScreenModule<T>, wanted: boolean): ScreenLoad<T> {
  // Read as a store, not from the load's promise: a script may arrive after the splash was
  // drawn without it and before the effect below runs, which then finds it loaded and has
  // nothing to wait for; the store's own check on subscribing draws the screen then.
  const loaded = useSyncExternalStore(module.subscribe, module.current);
  const [failure, setFailure] = useState<string | null>(null);
  const [attempt, setAttempt] = useState(0);
  useEffect(() => {
    if (!wanted || module.current() !== undefined) return;
    let live = true;
    module
      .load()
      .catch(
        (error: unknown) =>
          live && setFailure(error instanceof Error ? error.message : String(error)),
      );
    return () => {
      live = false;
    };
  }, [module, wanted, attempt]);
  const retry = useCallback(() => {
    setFailure(null);
    setAttempt((n) => n + 1);
  }, []);
  return { module: loaded, failure, retry };
}

/**
 * Said when a screen's script cannot be loaded (a damaged install, a development server
 * that went away). Over the window when nothing else could be drawn; in place of the
 * screen otherwise, so the top bar's way back to the trade view stays in reach.
 */
export function ScreenLoadFailed({
  detail,
  onRetry,
  cover,
}: {
  detail: string;
  onRetry: () => void;
  cover: boolean;
}) {
  return (
    <div className={cover ? "connection-error" : "screen-load-failed"} role="alert">
      <div className="connection-error-panel">
        <span className="connection-error-label">{UNREACHABLE_LABEL}</span>
        <h1>{SCREEN_LOAD_FAILED_TITLE}</h1>
        <p>{SCREEN_LOAD_FAILED_BODY}</p>
        {detail ? <pre className="connection-error-detail">{detail}</pre> : null}
        <button type="button" onClick={onRetry}>
          {SYNC_RETRY}
        </button>
      </div>
    </div>
  );
}

/** The settings screen, drawn from its own script. */
export function SettingsScreen(props: SettingsScreenProps) {
  const { module, failure, retry } = useScreen(settingsScreen, true);
  if (module) return <module.SettingsScreen {...props} />;
  if (failure !== null) return <ScreenLoadFailed detail={failure} onRetry={retry} cover={false} />;
  return null;
}
