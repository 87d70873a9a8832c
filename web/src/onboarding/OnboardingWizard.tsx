import { useState } from "react";
import { api } from "../api/client";
import type { RiskLimits } from "../api/types";
import { userMessage } from "../api/errors";
import { useFeedback } from "../feedback/FeedbackProvider";
import {
  connectMt5,
  CREDENTIAL_FIELDS,
  CredentialInput,
  ModeCard,
  NumberField,
  SymbolGrid,
  countLine,
  fieldNumber,
  loginNumber,
  RISK_DEFAULTS,
  RISK_NUMBER_FIELDS,
  shownSymbols,
  toggleSymbol,
  type RiskNumberField,
  listMt5Symbols,
  type Credentials,
  type RiskNumberKey,
  type TerminalSymbol,
} from "../lib/forms";
import { saveSecrets } from "../shell/secrets";
import * as T from "./texts";

export interface OnboardingWizardProps {
  onComplete: () => void | Promise<void>;
  /** Covered by another screen: out of reach until it goes. */
  inert?: boolean;
}

// The limits the wizard asks for; set-up sends the engine's defaults for the others.
const WIZARD_FIELDS = RISK_NUMBER_FIELDS.filter((field) => field.inWizard === true);

/** The limits the wizard edits, as typed. */
export type RiskFields = Partial<Record<RiskNumberKey, string>>;

export interface WizardEntries extends Credentials {
  approvalMode: string;
  selected: string[];
  risk: RiskFields;
}

export function riskLimits(fields: RiskFields): RiskLimits {
  const limits = { ...RISK_DEFAULTS };
  for (const field of WIZARD_FIELDS) limits[field.key] = fieldNumber(fields[field.key] ?? "");
  return limits;
}

/** What finishing set-up sends; no model, so the engine takes its default. */
export function onboardingPayload(entries: WizardEntries) {
  return {
    openai_api_key: entries.openaiKey,
    mt5_login: loginNumber(entries.login),
    mt5_password: entries.password,
    mt5_server: entries.server,
    mt5_path: entries.path,
    allowed_symbols: entries.selected,
    approval_mode: entries.approvalMode,
    risk: riskLimits(entries.risk),
    live_trading_acknowledged: true,
  };
}

export function OnboardingWizard({ onComplete, inert }: OnboardingWizardProps) {
  const feedback = useFeedback();
  const [step, setStep] = useState(0);
  const [credentials, setCredentials] = useState<Credentials>({
    openaiKey: "",
    login: "",
    password: "",
    server: "",
    path: "",
  });
  const { openaiKey, login, password, server, path } = credentials;
  const [approvalMode, setApprovalMode] = useState("confirm");
  const [selected, setSelected] = useState<string[]>([]);
  const [symbols, setSymbols] = useState<TerminalSymbol[]>([]);
  const [search, setSearch] = useState("");
  const [risk, setRisk] = useState<RiskFields>(() =>
    Object.fromEntries(WIZARD_FIELDS.map((field) => [field.key, String(field.engineDefault)])),
  );
  const [busy, setBusy] = useState(false);
  const [acknowledged, setAcknowledged] = useState(false);

  const saveOnboardingSecrets = () => saveSecrets(openaiKey, password);

  const connectTerminal = async () => {
    if (openaiKey.trim() === "") {
      feedback.error(T.KEY_REQUIRED, T.KEY_REQUIRED_BODY);
      return;
    }
    if (login.trim() === "" || password === "" || server.trim() === "") {
      feedback.error(T.CREDENTIALS_REQUIRED, T.CREDENTIALS_REQUIRED_BODY);
      return;
    }
    setBusy(true);
    try {
      await saveOnboardingSecrets();
      // Its `persisted` is not read: finishing the set-up stores the login and password.
      await connectMt5({ login: loginNumber(login), password, server, path }, T.CONNECT_FAILED);
      const { symbols: list, total } = await listMt5Symbols();
      if (list.length === 0) throw new Error(T.NO_SYMBOLS);
      setSymbols(list);
      setSelected([]);
      setSearch("");
      feedback.success(T.CONNECTED, `${String(total ?? list.length)}${T.MARKETS_LOADED}`);
      setStep(2);
    } catch (error) {
      feedback.error(T.CONNECTION_FAILED, userMessage(error));
    } finally {
      setBusy(false);
    }
  };

  const finishOnboarding = async () => {
    setBusy(true);
    try {
      await saveOnboardingSecrets();
      const answer = await api.post<Record<string, unknown>>(
        "/settings/onboarding",
        onboardingPayload({
          ...credentials,
          approvalMode,
          selected,
          risk,
        }),
      );
      if (answer?.ok !== true) throw new Error(T.ONBOARDING_FAILED);
      await onComplete();
    } catch (error) {
      feedback.error(T.SETUP_FAILED, userMessage(error));
    } finally {
      setBusy(false);
    }
  };

  const shown = shownSymbols(symbols, search, selected);
  const { title, subtitle } = T.STEP_TITLES[step];
  const riskField = (field: RiskNumberField) => (
    <NumberField
      key={field.key}
      label={field.label}
      step={field.step}
      hint={field.hint}
      value={risk[field.key] ?? ""}
      onChange={(text) => setRisk({ ...risk, [field.key]: text })}
    />
  );

  return (
    <main className="onboard" data-screen="onboarding" inert={inert}>
      <div className="onboard-panel">
        <h1 className="brand-mark">{T.BRAND_MARK}</h1>
        <p className="lede">{T.TAGLINE}</p>
        <ol className="steps" aria-label={T.PROGRESS_LABEL}>
          {T.ONBOARDING_STEPS.map((name, index) => (
            <li
              key={name}
              className={index === step ? "active" : index < step ? "done" : undefined}
              aria-current={index === step ? "step" : undefined}
            >
              {name}
            </li>
          ))}
        </ol>
        <h2>{title}</h2>
        <p className="muted">{subtitle}</p>

        {step === 0 && (
          <>
            <ul className="checklist">
              {T.CHECKLIST.map((item) => (
                <li key={item}>{item}</li>
              ))}
            </ul>
            <label className="check">
              <input
                type="checkbox"
                checked={acknowledged}
                onChange={(event) => setAcknowledged(event.target.checked)}
              />
              <span>{T.RISK_ACK}</span>
            </label>
            <div className="banner tip">
              <strong>{T.PRO_TIP}</strong>
              {T.PRO_TIP_TEXT}
            </div>
            <div className="row">
              <button
                type="button"
                disabled={busy}
                onClick={() => {
                  if (!acknowledged) feedback.warning(T.ACK_REQUIRED, T.ACK_REQUIRED_BODY);
                  else setStep(1);
                }}
              >
                {T.CONTINUE}
              </button>
            </div>
          </>
        )}

        {step === 1 && (
          <>
            {CREDENTIAL_FIELDS.map((field) => (
              <CredentialInput
                key={field.key}
                field={field}
                look={field.wizard}
                value={credentials[field.key]}
                onChange={(text) => setCredentials((typed) => ({ ...typed, [field.key]: text }))}
              />
            ))}
            <div className="row">
              <button type="button" className="ghost" onClick={() => setStep(0)}>
                {T.BACK}
              </button>
              <button
                type="button"
                disabled={
                  busy || openaiKey === "" || login === "" || password === "" || server === ""
                }
                onClick={() => void connectTerminal()}
              >
                {busy ? T.CONNECTING : T.CONNECT}
              </button>
            </div>
          </>
        )}

        {step === 2 && (
          <>
            <p className="lede">{T.MARKETS_LEDE}</p>
            <label>
              {T.SEARCH_MARKETS}
              <input
                placeholder={T.SEARCH_PLACEHOLDER}
                value={search}
                onChange={(event) => setSearch(event.target.value)}
              />
            </label>
            <p className="hint">{countLine(selected.length, shown.length, symbols.length)}</p>
            <SymbolGrid
              symbols={shown}
              selected={selected}
              onToggle={(name) => setSelected((list) => toggleSymbol(list, name))}
            />
            {shown.length === 0 && <p className="muted">{T.NO_MATCH}</p>}
            <div className="row">
              <button type="button" className="ghost" onClick={() => setStep(1)}>
                {T.BACK}
              </button>
              <button type="button" disabled={selected.length === 0} onClick={() => setStep(3)}>
                {T.CONTINUE}
              </button>
            </div>
          </>
        )}

        {step === 3 && (
          <>
            <p className="lede">{T.RISK_LEDE}</p>
            <div className="mode-cards">
              {(
                [
                  ["confirm", T.MODE_CONFIRM, T.MODE_CONFIRM_TEXT],
                  ["autonomous", T.MODE_AUTONOMOUS, T.MODE_AUTONOMOUS_TEXT],
                ] as const
              ).map(([mode, name, text]) => (
                <ModeCard
                  key={mode}
                  selected={approvalMode === mode}
                  name={name}
                  description={text}
                  onSelect={() => setApprovalMode(mode)}
                />
              ))}
            </div>
            <div className="risk-grid">{WIZARD_FIELDS.map(riskField)}</div>
            <div className="row">
              <button type="button" className="ghost" onClick={() => setStep(2)}>
                {T.BACK}
              </button>
              <button type="button" disabled={busy} onClick={() => void finishOnboarding()}>
                {busy ? T.SAVING : T.FINISH}
              </button>
            </div>
          </>
        )}
      </div>
    </main>
  );
}
