export const TOAST_LABELS = { success: "OK", info: "INFO", warning: "WARN", error: "ERR" } as const;
export const DISMISS_MARK = "×";
export const DISMISS_LABEL = "Dismiss";
export const DISMISS_ALERT_LABEL = "Dismiss alert";
export const CONFIRM_LABEL = "Confirm";
export const CANCEL_LABEL = "Cancel";
export const OUTSIDE_PROVIDER_TEXT = "useFeedback must be used within FeedbackProvider";
