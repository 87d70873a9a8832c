// The parts of the engine's answers that the application shell reads; the screens take
// the rest of each object as it comes.

export interface Health {
  mt5_connected?: boolean;
  kill_switch?: boolean;
  session?: { running?: boolean; [field: string]: unknown } | null;
  desk?: unknown;
  [field: string]: unknown;
}

export interface Settings {
  onboarded?: boolean;
  approval_mode?: string;
  [field: string]: unknown;
}

export type Account = Record<string, unknown>;
export type Position = Record<string, unknown>;
export type Approval = Record<string, unknown>;

export type View = "trade" | "settings";
