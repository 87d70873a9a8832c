// The words the set-up wizard and the settings screen share: the risk limits' names.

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
