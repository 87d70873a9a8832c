export const TOAST_LABELS = { success: "OK", info: "INFO", warning: "WARN", error: "ERR" } as const;
export const DISMISS_MARK = "×";
export const DISMISS_LABEL = "Dismiss";
export const DISMISS_ALERT_LABEL = "Dismiss alert";
export const CONFIRM_LABEL = "Confirm";
export const CANCEL_LABEL = "Cancel";
export const OUTSIDE_PROVIDER_TEXT = "useFeedback must be used within FeedbackProvider";
// The toasts' place shows the newest; this opens the list of all, with their whole texts.
export const SHOW_TOASTS_MARK = "▾";
export const SHOW_TOAST_LABEL = "Show the whole message";
export const HIDE_TOASTS_LABEL = "Hide the messages";
export function showToastsLabel(count: number): string {
  return `Show all ${count} messages`;
}
