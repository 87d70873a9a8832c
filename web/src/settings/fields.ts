// The settings the screen edits, each once: how it is read from the engine's settings into
// the form, and how the form's value goes back into the save. The rows stand in the order
// of the body the save sends; the secrets are not among them (they go by a route of their
// own, and only when new ones are typed).
import type { RiskLimits } from "../api/types";
import {
  fieldNumber,
  loginNumber,
  RISK_FIELDS,
  RISK_NUMBER_FIELDS,
  type RiskNumberKey,
} from "../lib/forms";

/** The risk limits as typed; numbers are made when saving. */
export type RiskText = Record<RiskNumberKey, string> & { require_stop_loss: boolean };

type Stored = Record<string, unknown>;

function text(value: unknown): string {
  return value === null || value === undefined ? "" : String(value);
}

export function riskText(risk: unknown): RiskText {
  const r = (typeof risk === "object" && risk !== null ? risk : {}) as Stored;
  const typed = Object.fromEntries(
    RISK_NUMBER_FIELDS.map((field) => [
      field.key,
      text(r[field.key] ?? (field.missingShowsDefault ? field.engineDefault : undefined)),
    ]),
  ) as Record<RiskNumberKey, string>;
  return { ...typed, require_stop_loss: r.require_stop_loss !== false };
}

/** The limits as the engine takes them: an empty field is 0, an empty spread no limit. */
export function riskLimits(risk: RiskText): RiskLimits {
  return Object.fromEntries(
    RISK_FIELDS.map((field) => {
      if (field.key === "require_stop_loss") return [field.key, risk.require_stop_loss];
      const typed = risk[field.key];
      const none = field.emptyMeansNone === true && typed.trim() === "";
      return [field.key, none ? null : fieldNumber(typed)];
    }),
  ) as unknown as RiskLimits;
}

/** A saved login: none when it reads as 0 or no number. */
export function savedLogin(login: string): number | null {
  const value = loginNumber(login);
  return value === null || value === 0 ? null : value;
}

/** One setting: its value in the form, read from the stored settings, and its value saved. */
function field<V, B>(read: (stored: Stored) => V, save: (value: V, form: Stored) => B) {
  return { read, save };
}

const same = <V>(value: V) => value;

export const SETTINGS_FIELDS = {
  approval_mode: field((s) => text(s.approval_mode), same),
  allowed_symbols: field(
    (s): string[] => (Array.isArray(s.allowed_symbols) ? s.allowed_symbols.map(String) : []),
    same,
  ),
  risk: field((s) => riskText(s.risk), riskLimits),
  mt5_login: field((s) => (Number(s.mt5_login ?? 0) === 0 ? "" : text(s.mt5_login)), savedLogin),
  mt5_server: field((s) => text(s.mt5_server), same),
  mt5_path: field((s) => text(s.mt5_path), same),
  loop_interval_seconds: field((s) => text(s.loop_interval_seconds), fieldNumber),
  openai_model: field((s) => text(s.openai_model), same),
  active_strategy_id: field(
    (s) => (s.active_strategy_id as string | null | undefined) || null,
    same,
  ),
  allow_live_trading: field((s) => Boolean(s.allow_live_trading), same),
  // Allowing live trading is acknowledging it.
  live_trading_acknowledged: field(
    (s) => Boolean(s.live_trading_acknowledged),
    (acknowledged, form) => acknowledged || form.allow_live_trading === true,
  ),
};

type Fields = typeof SETTINGS_FIELDS;
export type SettingKey = keyof Fields;

/** The settings as the form holds them. */
export type SettingsForm = { [K in SettingKey]: ReturnType<Fields[K]["read"]> };

/** The form for the stored settings; fields they lack read as empty. */
export function settingsForm(stored: Stored): SettingsForm {
  return Object.fromEntries(
    Object.entries(SETTINGS_FIELDS).map(([key, f]) => [key, f.read(stored)]),
  ) as SettingsForm;
}

/** The save's body, in the rows' order. */
export function settingsPayload(form: SettingsForm) {
  const entries = Object.entries(SETTINGS_FIELDS) as [SettingKey, Fields[SettingKey]][];
  return Object.fromEntries(
    entries.map(([key, f]) => [
      key,
      (f.save as (v: unknown, form: Stored) => unknown)(form[key], form),
    ]),
  ) as { [K in SettingKey]: ReturnType<Fields[K]["save"]> };
}

/** The terminal connect's body: only what the user has given, the rest the engine's own. */
export function connectBody(
  login: string,
  password: string,
  server: string,
  path: string,
  omitEmptyPlaces: boolean,
): Record<string, unknown> {
  const body: Record<string, unknown> = {};
  const number = savedLogin(login);
  if (number !== null) body.login = number;
  if (password !== "") body.password = password;
  if (!omitEmptyPlaces || server !== "") body.server = server;
  if (!omitEmptyPlaces || path !== "") body.path = path;
  return body;
}
