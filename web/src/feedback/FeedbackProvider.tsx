import {
  createContext,
  useCallback,
  useContext,
  useEffect,
  useId,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type ReactNode,
} from "react";
import { createPortal } from "react-dom";
import { randomBase36 } from "../lib/random";
import {
  CANCEL_LABEL,
  CONFIRM_LABEL,
  DISMISS_ALERT_LABEL,
  DISMISS_LABEL,
  DISMISS_MARK,
  HIDE_TOASTS_LABEL,
  OUTSIDE_PROVIDER_TEXT,
  SHOW_TOAST_LABEL,
  SHOW_TOASTS_MARK,
  showToastsLabel,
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

// Where the toasts stand: the element a `ToastSlot` gave, or none (the provider's own band).
const ToastHostContext = createContext<((host: HTMLElement | null) => void) | null>(null);

export function useFeedback(): Feedback {
  const feedback = useContext(FeedbackContext);
  if (feedback === null) throw new Error(OUTSIDE_PROVIDER_TEXT);
  return feedback;
}

export function FeedbackProvider({ children }: { children: ReactNode }) {
  const [toasts, setToasts] = useState<Toast[]>([]);
  const [alert, setAlertState] = useState<Alert | null>(null);
  const [request, setRequest] = useState<OpenRequest | null>(null);
  const [host, setHost] = useState<HTMLElement | null>(null);
  // The toasts are drawn into this one element, which is moved into the slot or the band:
  // a toast that changes place keeps its node, so it neither slides in nor is announced again.
  const [place] = useState(() => {
    const element = document.createElement("div");
    element.className = "toast-place";
    return element;
  });
  const band = useRef<HTMLDivElement>(null);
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

  useLayoutEffect(() => {
    const target = host ?? band.current;
    if (target !== null && place.parentNode !== target) target.appendChild(place);
  }, [host, place]);

  return (
    <FeedbackContext.Provider value={feedback}>
      <ToastHostContext.Provider value={setHost}>
        {/* While the dialog asks, the page behind it can be neither pressed nor reached by Tab. */}
        <div className="feedback-root" inert={request !== null}>
          {alert && <AlertBanner alert={alert} onDismiss={clearAlert} />}
          {/* A screen without a place of its own for the toasts gets this band above it, of
              one height whether or not a toast shows, so that none moves what is below. */}
          {host === null && <div className="toast-band" ref={band} />}
          {children}
        </div>
        {toasts.length > 0 &&
          createPortal(<ToastStack toasts={toasts} onDismiss={dismissToast} />, place)}
        {request && <ConfirmDialog key={request.seq} request={request} onAnswer={settle} />}
      </ToastHostContext.Provider>
    </FeedbackContext.Provider>
  );
}

/**
 * The place of fixed size where the toasts stand while this is drawn (the top bar's middle),
 * in place of the band above the screen. Nothing around it moves when a toast comes or goes.
 */
export function ToastSlot() {
  const setHost = useContext(ToastHostContext);
  const slot = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    if (setHost === null) return;
    setHost(slot.current);
    return () => setHost(null);
  }, [setHost]);
  return <div className="toast-slot" ref={slot} />;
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

function ToastStack({ toasts, onDismiss }: { toasts: Toast[]; onDismiss: (id: string) => void }) {
  const [open, setOpen] = useState(false);
  const stack = useRef<HTMLDivElement>(null);
  const listId = useId();
  const rest = toasts.length - 1;

  // The full list lies over the screen only while the user holds it open.
  useEffect(() => {
    if (!open) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") setOpen(false);
    };
    const onPress = (event: MouseEvent) => {
      if (!stack.current?.contains(event.target as Node)) setOpen(false);
    };
    window.addEventListener("keydown", onKey);
    document.addEventListener("mousedown", onPress);
    return () => {
      window.removeEventListener("keydown", onKey);
      document.removeEventListener("mousedown", onPress);
    };
  }, [open]);

  // The newest stands in the place, one line each for its title and text; the others and the
  // whole texts are in the list that the count opens.
  return (
    <div
      className={open ? "toast-stack open" : "toast-stack"}
      ref={stack}
      aria-live="polite"
      aria-relevant="additions"
    >
      <div className="toast-list" id={listId}>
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
      <button
        type="button"
        className="toast-more ghost"
        aria-expanded={open}
        aria-controls={listId}
        aria-label={
          open ? HIDE_TOASTS_LABEL : rest > 0 ? showToastsLabel(toasts.length) : SHOW_TOAST_LABEL
        }
        onClick={() => setOpen((shown) => !shown)}
      >
        {rest > 0 ? `+${rest}` : SHOW_TOASTS_MARK}
      </button>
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
