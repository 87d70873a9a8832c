import {
  createContext,
  useCallback,
  useContext,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type ReactNode,
  type RefObject,
} from "react";
import { randomBase36 } from "../lib/random";
import {
  CANCEL_LABEL,
  CONFIRM_LABEL,
  DISMISS_ALERT_LABEL,
  DISMISS_LABEL,
  DISMISS_MARK,
  OUTSIDE_PROVIDER_TEXT,
  TOAST_LABELS,
} from "./texts";

export type Tone = "success" | "info" | "warning" | "error";

export interface ToastInput {
  tone?: Tone;
  title: string;
  body?: string;
  durationMs?: number;
  [field: string]: unknown;
}

export interface Toast extends ToastInput {
  id: string;
  tone: Tone;
}

export interface ConfirmRequest {
  title: string;
  body: string;
  confirmLabel?: string;
  cancelLabel?: string;
  danger?: boolean;
}

export interface Alert {
  tone: Tone;
  title: string;
  body?: string;
  actionLabel?: string;
  onAction?: () => void;
}

export interface Feedback {
  toast(input: ToastInput): string;
  success(title: string, body?: string): string;
  info(title: string, body?: string): string;
  warning(title: string, body?: string): string;
  error(title: string, body?: string): string;
  dismissToast(id: string): void;
  confirm(request: ConfirmRequest): Promise<boolean>;
  setAlert(alert: Alert): void;
  clearAlert(): void;
}

const TOAST_LIMIT = 5;
const TOAST_LIFETIME_MS: Record<Tone, number> = {
  success: 4200,
  info: 4500,
  warning: 6500,
  error: 8000,
};

interface OpenRequest extends ConfirmRequest {
  seq: number;
  answer: (confirmed: boolean) => void;
}

const FeedbackContext = createContext<Feedback | null>(null);

export function useFeedback(): Feedback {
  const feedback = useContext(FeedbackContext);
  if (feedback === null) throw new Error(OUTSIDE_PROVIDER_TEXT);
  return feedback;
}

export function FeedbackProvider({ children }: { children: ReactNode }) {
  const [toasts, setToasts] = useState<Toast[]>([]);
  const [alert, setAlertState] = useState<Alert | null>(null);
  const [request, setRequest] = useState<OpenRequest | null>(null);
  const timers = useRef(new Map<string, ReturnType<typeof setTimeout>>());
  const openRequest = useRef<OpenRequest | null>(null);
  const sequence = useRef(0);

  useEffect(() => {
    const pending = timers.current;
    return () => {
      pending.forEach((timer) => clearTimeout(timer));
      pending.clear();
    };
  }, []);

  const dismissToast = useCallback((id: string) => {
    const timer = timers.current.get(id);
    if (timer !== undefined) {
      clearTimeout(timer);
      timers.current.delete(id);
    }
    setToasts((list) => list.filter((t) => t.id !== id));
  }, []);

  const toast = useCallback(
    (input: ToastInput) => {
      const id = `t-${Date.now()}-${randomBase36(6)}`;
      const tone = input.tone ?? "info";
      const shown: Toast = { ...input, id, tone };
      setToasts((list) => [shown, ...list].slice(0, TOAST_LIMIT));
      const lifetime = input.durationMs ?? TOAST_LIFETIME_MS[tone];
      if (lifetime > 0) {
        timers.current.set(
          id,
          setTimeout(() => dismissToast(id), lifetime),
        );
      }
      return id;
    },
    [dismissToast],
  );

  const settle = useCallback((confirmed: boolean) => {
    const open = openRequest.current;
    if (open === null) return;
    openRequest.current = null;
    setRequest(null);
    open.answer(confirmed);
  }, []);

  const confirm = useCallback((input: ConfirmRequest) => {
    // A newer question replaces the open one, which counts as declined.
    openRequest.current?.answer(false);
    return new Promise<boolean>((resolve) => {
      sequence.current += 1;
      const open: OpenRequest = { ...input, seq: sequence.current, answer: resolve };
      openRequest.current = open;
      setRequest(open);
    });
  }, []);

  const setAlert = useCallback((next: Alert) => setAlertState(next), []);
  const clearAlert = useCallback(() => setAlertState(null), []);

  const feedback = useMemo<Feedback>(
    () => ({
      toast,
      success: (title, body) => toast({ tone: "success", title, body }),
      info: (title, body) => toast({ tone: "info", title, body }),
      warning: (title, body) => toast({ tone: "warning", title, body }),
      error: (title, body) => toast({ tone: "error", title, body }),
      dismissToast,
      confirm,
      setAlert,
      clearAlert,
    }),
    [toast, dismissToast, confirm, setAlert, clearAlert],
  );

  return (
    <FeedbackContext.Provider value={feedback}>
      {/* While the dialog asks, the page behind it can be neither pressed nor reached by Tab. */}
      <div className="feedback-root" inert={request !== null}>
        {alert && <AlertBanner alert={alert} onDismiss={clearAlert} />}
        {children}
      </div>
      {toasts.length > 0 && <ToastStack toasts={toasts} onDismiss={dismissToast} />}
      {request && <ConfirmDialog key={request.seq} request={request} onAnswer={settle} />}
    </FeedbackContext.Provider>
  );
}

function AlertBanner({ alert, onDismiss }: { alert: Alert; onDismiss: () => void }) {
  return (
    <div className={`alert-banner alert-${alert.tone}`} role="status">
      <div className="alert-copy">
        <strong>{alert.title}</strong>
        {alert.body && <span>{alert.body}</span>}
      </div>
      <div className="alert-actions">
        {alert.actionLabel && alert.onAction && (
          <button type="button" className="ghost" onClick={alert.onAction}>
            {alert.actionLabel}
          </button>
        )}
        <button
          type="button"
          className="ghost"
          aria-label={DISMISS_ALERT_LABEL}
          onClick={onDismiss}
        >
          {DISMISS_LABEL}
        </button>
      </div>
    </div>
  );
}

/** The room the stack takes under the top bar, with a gap above and below it. */
const TOAST_GAPS_PX = 16;

/**
 * Keeps `--toast-room` on the page at the stack's height while toasts show, so that the
 * content under the top bar moves down and makes room for them instead of lying under them.
 */
function useRoomForToasts(stack: RefObject<HTMLElement | null>) {
  useLayoutEffect(() => {
    const element = stack.current;
    if (element === null) return;
    const root = document.documentElement;
    const measure = () =>
      root.style.setProperty(
        "--toast-room",
        `${Math.ceil(element.getBoundingClientRect().height) + TOAST_GAPS_PX}px`,
      );
    measure();
    const watcher = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(measure);
    watcher?.observe(element);
    return () => {
      watcher?.disconnect();
      root.style.removeProperty("--toast-room");
    };
  }, [stack]);
}

function ToastStack({ toasts, onDismiss }: { toasts: Toast[]; onDismiss: (id: string) => void }) {
  const stack = useRef<HTMLDivElement>(null);
  useRoomForToasts(stack);
  return (
    <div className="toast-stack" ref={stack} aria-live="polite" aria-relevant="additions">
      {toasts.map((t) => (
        <div
          key={t.id}
          className={`toast toast-${t.tone}`}
          role={t.tone === "error" ? "alert" : "status"}
        >
          <span className="toast-accent" aria-hidden="true" />
          <div className="toast-body">
            <span className="toast-label">{TOAST_LABELS[t.tone]}</span>
            <strong className="toast-title">{t.title}</strong>
            {t.body && <p className="toast-text">{t.body}</p>}
          </div>
          <button
            type="button"
            className="toast-dismiss"
            aria-label={DISMISS_LABEL}
            onClick={() => onDismiss(t.id)}
          >
            {DISMISS_MARK}
          </button>
        </div>
      ))}
    </div>
  );
}

function ConfirmDialog({
  request,
  onAnswer,
}: {
  request: OpenRequest;
  onAnswer: (confirmed: boolean) => void;
}) {
  const confirmButton = useRef<HTMLButtonElement>(null);
  const panel = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    confirmButton.current?.focus();
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") onAnswer(false);
      if (event.key !== "Tab" || panel.current === null) return;
      // Tab and Shift+Tab go round the dialog's own buttons, never out to the toasts.
      const stops = Array.from(
        panel.current.querySelectorAll<HTMLElement>("button:not(:disabled)"),
      );
      if (stops.length === 0) return;
      const at = stops.indexOf(document.activeElement as HTMLElement);
      const next = event.shiftKey
        ? stops[at <= 0 ? stops.length - 1 : at - 1]
        : stops[at < 0 || at === stops.length - 1 ? 0 : at + 1];
      event.preventDefault();
      next.focus();
    };
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("keydown", onKey);
      // Back to where the user was, once the page behind is live again.
      if (before?.isConnected) before.focus();
    };
  }, [onAnswer]);

  return (
    <div
      className="modal-scrim"
      role="presentation"
      onClick={(event) => {
        if (event.target === event.currentTarget) onAnswer(false);
      }}
    >
      <div
        className="modal-panel"
        ref={panel}
        role="dialog"
        aria-modal="true"
        aria-labelledby="confirm-title"
      >
        <h2 id="confirm-title">{request.title}</h2>
        <p>{request.body}</p>
        <div className="modal-actions">
          <button type="button" className="ghost" onClick={() => onAnswer(false)}>
            {request.cancelLabel ?? CANCEL_LABEL}
          </button>
          <button
            type="button"
            ref={confirmButton}
            className={request.danger ? "danger" : undefined}
            onClick={() => onAnswer(true)}
          >
            {request.confirmLabel ?? CONFIRM_LABEL}
          </button>
        </div>
      </div>
    </div>
  );
}
