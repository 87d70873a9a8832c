// The risk limits, each once: the engine's default and how the set-up wizard and the
// settings screen show it. The entries stand in the engine's order of the keys, which is
// the order of the `risk` object both screens send; the browser tests hold the defaults
// against a fresh engine's settings.
import type { RiskLimits } from "../api/types";
import * as T from "./texts";

export type RiskKey = keyof RiskLimits;
/** The limits typed into number fields; the stop-loss rule is a toggle of its own. */
export type RiskNumberKey = Exclude<RiskKey, "require_stop_loss">;

interface NumberFieldShape {
  label: string;
  /** The field's step; none for whole numbers, which step by the browser's default of 1. */
  step?: string;
  hint?: string;
  placeholder?: string;
  /** Where the settings screen's grid has it, from 1. */
  settingsRow: number;
  /** The set-up wizard asks for it; otherwise set-up sends the engine's default. */
  inWizard?: true;
  /** An empty field means no limit (null) rather than 0. */
  emptyMeansNone?: true;
  /** Settings without it show the engine's default rather than an empty field. */
  missingShowsDefault?: true;
}

type RiskField = {
  [K in RiskKey]: { key: K; engineDefault: RiskLimits[K] } & (K extends RiskNumberKey
    ? NumberFieldShape
    : object);
}[RiskKey];

export const RISK_FIELDS: readonly RiskField[] = [
  {
    key: "max_lot",
    engineDefault: 1,
    label: T.MAX_LOT,
    step: "0.01",
    settingsRow: 1,
    inWizard: true,
  },
  {
    key: "max_open_positions",
    engineDefault: 5,
    label: T.MAX_POSITIONS,
    settingsRow: 2,
    inWizard: true,
  },
  {
    key: "max_daily_loss_pct",
    engineDefault: 3,
    label: T.MAX_DAILY_LOSS,
    step: "0.1",
    settingsRow: 4,
    inWizard: true,
  },
  {
    key: "max_risk_per_trade_pct",
    engineDefault: 1,
    label: T.MAX_RISK,
    step: "0.1",
    settingsRow: 3,
  },
  {
    key: "news_blackout_minutes",
    engineDefault: 30,
    label: T.NEWS_BLACKOUT,
    hint: T.NEWS_BLACKOUT_HINT,
    settingsRow: 7,
    inWizard: true,
  },
  { key: "require_stop_loss", engineDefault: true },
  {
    key: "min_risk_reward",
    engineDefault: 1.5,
    label: T.MIN_RR,
    step: "0.1",
    settingsRow: 5,
    missingShowsDefault: true,
  },
  {
    key: "max_spread_points",
    engineDefault: null,
    label: T.MAX_SPREAD,
    placeholder: T.NO_LIMIT,
    settingsRow: 6,
    emptyMeansNone: true,
  },
];

export type RiskNumberField = Extract<RiskField, { key: RiskNumberKey }>;

/** The limits typed into number fields, in the engine's order. */
export const RISK_NUMBER_FIELDS: readonly RiskNumberField[] = RISK_FIELDS.filter(
  (field): field is RiskNumberField => field.key !== "require_stop_loss",
);

/** The engine's own limits, which a fresh engine holds. */
export const RISK_DEFAULTS = Object.fromEntries(
  RISK_FIELDS.map((field) => [field.key, field.engineDefault]),
) as unknown as RiskLimits;
