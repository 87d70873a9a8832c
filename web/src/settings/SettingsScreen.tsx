import { useCallback, useEffect, useRef, useState } from "react";
import { api } from "../api/client";
import { userMessage } from "../api/errors";
import { objectOf } from "../api/read";
import type { Settings } from "../api/types";
import { useFeedback } from "../feedback/FeedbackProvider";
import {
  connectMt5,
  CREDENTIAL_FIELDS,
  CredentialInput,
  ModeCard,
  NumberField,
  RISK_NUMBER_FIELDS,
  SymbolGrid,
  countLine,
  settingsLook,
  shownSymbols,
  listMt5Symbols,
  toggleSymbol,
  type CredentialKey,
  type RiskNumberField,
  type TerminalSymbol,
} from "../lib/forms";
import { useLatest } from "../lib/useLatest";
import { saveSecrets } from "../shell/secrets";
import { fallbackModels, ModelPicker, type ModelEntry } from "./ModelPicker";
import * as T from "./texts";
import { describeRefusal } from "./refusal";
import {
  connectBody,
  settingsForm,
  settingsPayload,
  type SettingKey,
  type SettingsForm,
} from "./fields";

// The settings body's fields as the form names them, for a refusal that names a field.
const FIELD_LABELS: Record<string, string> = {
  ...Object.fromEntries(RISK_NUMBER_FIELDS.map((field) => [`risk.${field.key}`, field.label])),
  loop_interval_seconds: T.LOOP_INTERVAL,
};

// The risk grid's number fields in the order the screen lays them out.
const SETTINGS_RISK_FIELDS = [...RISK_NUMBER_FIELDS].sort((a, b) => a.settingsRow - b.settingsRow);

export interface SettingsScreenProps {
  settings: Settings | null;
  onSaved: (settings: Settings) => void;
}

type SectionId = (typeof T.SETTINGS_SECTIONS)[number]["id"];

export interface Strategy {
  id: string;
  name?: string;
  description?: string;
  rules?: string;
  builtin?: boolean;
}

function text(value: unknown): string {
  return value === null || value === undefined ? "" : String(value);
}

export function SettingsScreen({ settings, onSaved }: SettingsScreenProps) {
  const feedback = useFeedback();
  const feedbackRef = useLatest(feedback);
  const initial = objectOf(settings);

  const [section, setSection] = useState<SectionId>("strategy");
  const [form, setForm] = useState<SettingsForm>(() => settingsForm(initial));
  // One setting changed, to a value or by a function of its value; the same function at
  // every render, so the loaders can use it.
  const edit = useCallback(
    <K extends SettingKey>(
      key: K,
      value: SettingsForm[K] | ((now: SettingsForm[K]) => SettingsForm[K]),
    ) =>
      setForm((now) => ({
        ...now,
        [key]:
          typeof value === "function"
            ? (value as (now: SettingsForm[K]) => SettingsForm[K])(now[key])
            : value,
      })),
    [],
  );
  const {
    approval_mode: approvalMode,
    allowed_symbols: allowedSymbols,
    risk,
    active_strategy_id: activeStrategyId,
    allow_live_trading: allowLive,
  } = form;

  // The fields the engine refused at the last save, marked until the next one.
  const [refused, setRefused] = useState<Record<string, string>>({});
  // The secrets typed anew, and whether the engine holds one already.
  const [newKey, setNewKey] = useState("");
  const [newPassword, setNewPassword] = useState("");
  const [keySaved, setKeySaved] = useState(false);
  const [passwordSaved, setPasswordSaved] = useState(false);
  const [terminalSymbols, setTerminalSymbols] = useState<TerminalSymbol[]>([]);
  const [search, setSearch] = useState("");
  const [strategies, setStrategies] = useState<Strategy[]>([]);
  const [strategiesLoading, setStrategiesLoading] = useState(true);
  const [symbolsLoading, setSymbolsLoading] = useState(true);
  const [models, setModels] = useState<ModelEntry[]>([]);
  const [modelsLoading, setModelsLoading] = useState(false);
  const [modelSource, setModelSource] = useState("fallback");
  const [modelError, setModelError] = useState<string | null>(null);
  const [customName, setCustomName] = useState("");
  const [customDescription, setCustomDescription] = useState("");
  const [customRules, setCustomRules] = useState("");
  const [saving, setSaving] = useState(false);

  // The connect of a market refresh reads the fields as they stand when it is pressed.
  const credentials = useLatest({
    login: form.mt5_login,
    newPassword,
    server: form.mt5_server,
    path: form.mt5_path,
  });

  const loadModels = useCallback(async () => {
    setModelsLoading(true);
    try {
      const answer = objectOf(await api.get("/settings/models"));
      const list = Array.isArray(answer.models) ? (answer.models as ModelEntry[]) : [];
      setModels(list);
      setModelSource(typeof answer.source === "string" ? answer.source : "fallback");
      setModelError(typeof answer.error === "string" && answer.error !== "" ? answer.error : null);
      if (list.length > 0) {
        edit("openai_model", (current) => {
          if (list.some((m) => m.id === current)) return current;
          return (list.find((m) => m.id === answer.default) ?? list[0]).id;
        });
      }
    } catch (error) {
      setModelError(userMessage(error));
      setModelSource("fallback");
      setModels(fallbackModels);
    } finally {
      setModelsLoading(false);
    }
  }, [edit]);

  const loadStrategies = useCallback(async () => {
    setStrategiesLoading(true);
    try {
      const answer = objectOf(await api.get("/settings/strategies"));
      setStrategies(Array.isArray(answer.strategies) ? (answer.strategies as Strategy[]) : []);
      edit("active_strategy_id", (answer.active_strategy_id as string | null | undefined) || null);
    } catch (error) {
      setStrategies([]);
      feedbackRef.current.warning(T.STRATEGIES_UNAVAILABLE, userMessage(error));
    } finally {
      setStrategiesLoading(false);
    }
  }, [edit, feedbackRef]);

  const loadSymbols = useCallback(
    async (reconnect: boolean) => {
      setSymbolsLoading(true);
      try {
        if (reconnect) {
          const c = credentials.current;
          const answer = await connectMt5(
            connectBody(c.login, c.newPassword, c.server, c.path, true),
            T.RECONNECT_FAILED,
          );
          // Only this connect would have kept what was typed; the save's own writes keep it
          // otherwise.
          if (answer.persisted === false) {
            feedbackRef.current.warning(T.CONNECT_NOT_SAVED_TITLE, T.CONNECT_NOT_SAVED);
          }
        }
        const { symbols: list, total } = await listMt5Symbols();
        setTerminalSymbols(list);
        if (reconnect) {
          feedbackRef.current.success(
            T.MARKETS_REFRESHED,
            `${text(total ?? list.length)}${T.SYMBOLS_LOADED}`,
          );
        }
      } catch (error) {
        setTerminalSymbols([]);
        feedbackRef.current.warning(T.SYMBOLS_UNAVAILABLE, userMessage(error));
      } finally {
        setSymbolsLoading(false);
      }
    },
    [credentials, feedbackRef],
  );

  const started = useRef(false);
  useEffect(() => {
    if (started.current) return;
    started.current = true;
    void loadSymbols(false);
    void loadStrategies();
    void loadModels();
    void (async () => {
      try {
        const answer = objectOf(await api.get("/settings"));
        setKeySaved(answer.has_openai_key === true);
        setPasswordSaved(answer.has_mt5_password === true);
      } catch {
        // The placeholders then ask for values, which is harmless.
      }
    })();
  }, [loadSymbols, loadStrategies, loadModels]);

  const chosenStrategy = strategies.find((s) => s.id === activeStrategyId);

  const createCustomStrategy = async () => {
    setSaving(true);
    try {
      const name = customName.trim();
      const answer = objectOf(
        await api.post("/settings/strategies", {
          name,
          description: customDescription.trim() || name,
          rules: customRules.trim(),
        }),
      );
      const strategy = objectOf(answer.strategy);
      if (typeof strategy.id === "string") edit("active_strategy_id", strategy.id);
      setCustomName("");
      setCustomDescription("");
      setCustomRules("");
      void loadStrategies();
      onSaved(answer.settings as Settings);
      feedbackRef.current.success(T.STRATEGY_SAVED, T.STRATEGY_SAVED_BODY);
    } catch (error) {
      feedbackRef.current.error(T.STRATEGY_SAVE_FAILED, userMessage(error));
    } finally {
      setSaving(false);
    }
  };

  const deleteCustomStrategy = async () => {
    if (activeStrategyId === null) return;
    setSaving(true);
    try {
      const answer = objectOf(
        await api.delete(`/settings/strategies/${encodeURIComponent(activeStrategyId)}`),
      );
      edit("active_strategy_id", null);
      void loadStrategies();
      onSaved(answer.settings as Settings);
      feedbackRef.current.success(T.STRATEGY_REMOVED, T.STRATEGY_REMOVED_BODY);
    } catch (error) {
      feedbackRef.current.error(T.STRATEGY_DELETE_FAILED, userMessage(error));
    } finally {
      setSaving(false);
    }
  };

  const toggleLive = async () => {
    if (allowLive) {
      edit("allow_live_trading", false);
      return;
    }
    const confirmed = await feedbackRef.current.confirm({
      title: T.LIVE_CONFIRM_TITLE,
      body: T.LIVE_CONFIRM_BODY,
      confirmLabel: T.LIVE_CONFIRM,
      cancelLabel: T.CANCEL,
      danger: true,
    });
    if (!confirmed) return;
    edit("allow_live_trading", true);
    edit("live_trading_acknowledged", true);
  };

  const saveSettings = async () => {
    const fb = feedbackRef.current;
    if (allowedSymbols.length === 0) {
      fb.error(T.SELECT_MARKETS, T.SELECT_MARKETS_BODY);
      return;
    }
    if (approvalMode === "autonomous" && settings?.approval_mode !== "autonomous") {
      const confirmed = await fb.confirm({
        title: T.AUTONOMOUS_CONFIRM_TITLE,
        body: T.AUTONOMOUS_CONFIRM_BODY,
        confirmLabel: T.AUTONOMOUS_CONFIRM,
        cancelLabel: T.CANCEL,
        danger: true,
      });
      if (!confirmed) return;
    }
    setSaving(true);
    setRefused({});
    const key = newKey.trim();
    const password = newPassword;
    try {
      let saved: Settings;
      try {
        await saveSecrets(key, password);
        if (key !== "") {
          setKeySaved(true);
          void loadModels();
        }
        if (password !== "") setPasswordSaved(true);
        const answer = objectOf(await api.put("/settings", settingsPayload(form)));
        saved = answer.settings as Settings;
      } catch (error) {
        const refusal = describeRefusal(error, FIELD_LABELS);
        setRefused(refusal?.messages ?? {});
        fb.error(T.SAVE_FAILED, refusal?.text ?? userMessage(error));
        return;
      }
      try {
        // Its `persisted` is not read: the login and password it would store were stored
        // by the save above.
        await connectMt5(
          connectBody(form.mt5_login, password, form.mt5_server, form.mt5_path, false),
          T.RECONNECT_FAILED,
        );
      } catch (error) {
        fb.warning(T.SAVED_RECONNECT_FAILED, userMessage(error));
        onSaved(saved);
        setNewKey("");
        setNewPassword("");
        return;
      }
      try {
        onSaved(saved);
      } catch (error) {
        fb.error(T.SAVE_FAILED, userMessage(error));
        return;
      }
      fb.success(T.SETTINGS_SAVED, T.SETTINGS_SAVED_BODY);
      setNewKey("");
      setNewPassword("");
    } finally {
      setSaving(false);
    }
  };

  const shown = shownSymbols(terminalSymbols, search, allowedSymbols);
  // The credentials section: the secrets typed anew beside the settings they are saved with.
  const typed: Record<CredentialKey, string> = {
    openaiKey: newKey,
    login: form.mt5_login,
    password: newPassword,
    server: form.mt5_server,
    path: form.mt5_path,
  };
  const retype: Record<CredentialKey, (text: string) => void> = {
    openaiKey: setNewKey,
    login: (text) => edit("mt5_login", text),
    password: setNewPassword,
    server: (text) => edit("mt5_server", text),
    path: (text) => edit("mt5_path", text),
  };
  const savedOf: Record<CredentialKey, boolean> = {
    openaiKey: keySaved,
    login: false,
    password: passwordSaved,
    server: false,
    path: false,
  };
  const riskField = (field: RiskNumberField) => (
    <NumberField
      key={field.key}
      label={field.label}
      step={field.step ?? "1"}
      placeholder={field.placeholder}
      hint={field.hint}
      error={refused[`risk.${field.key}`]}
      value={risk[field.key]}
      onChange={(text) => edit("risk", { ...risk, [field.key]: text })}
    />
  );
  const modeCard = (mode: string, name: string, description: string) => (
    <ModeCard
      key={mode}
      selected={approvalMode === mode}
      name={name}
      description={description}
      onSelect={() => edit("approval_mode", mode)}
    />
  );

  return (
    <main className="settings-shell" data-screen="settings">
      <nav className="settings-nav" aria-label={T.NAV_LABEL}>
        <h1 className="settings-nav-title">{T.NAV_TITLE}</h1>
        {T.SETTINGS_SECTIONS.map((s) => (
          <button
            type="button"
            key={s.id}
            className={section === s.id ? "settings-nav-item active" : "settings-nav-item"}
            aria-current={section === s.id ? "page" : undefined}
            onClick={() => setSection(s.id)}
          >
            {s.label}
          </button>
        ))}
      </nav>
      <div className="settings-main">
        <div className="settings-pane">
          {section === "strategy" && (
            <>
              <h2>{T.STRATEGY_HEADING}</h2>
              <p className="lede">{T.STRATEGY_LEDE}</p>
              {strategiesLoading ? (
                <p className="muted">{T.LOADING_STRATEGIES}</p>
              ) : strategies.length === 0 ? (
                <p className="muted">{T.NO_STRATEGIES}</p>
              ) : null}
              <div className="strategy-list">
                <button
                  type="button"
                  className={activeStrategyId === null ? "strategy-card on" : "strategy-card"}
                  aria-pressed={activeStrategyId === null}
                  onClick={() => edit("active_strategy_id", null)}
                >
                  <strong>{T.DISCRETIONARY}</strong>
                  <span>{T.DISCRETIONARY_TEXT}</span>
                </button>
                {strategies.map((s) => (
                  <button
                    type="button"
                    key={s.id}
                    className={activeStrategyId === s.id ? "strategy-card on" : "strategy-card"}
                    aria-pressed={activeStrategyId === s.id}
                    onClick={() => edit("active_strategy_id", s.id)}
                  >
                    <strong>
                      {s.name}
                      {s.builtin === false ? T.CUSTOM_SUFFIX : ""}
                    </strong>
                    <span>{s.description}</span>
                  </button>
                ))}
              </div>
              {chosenStrategy && (
                <>
                  <h3 className="section-label">{T.ACTIVE_RULES}</h3>
                  <pre className="strategy-rules">{text(chosenStrategy.rules).trim()}</pre>
                </>
              )}
              <h3 className="section-label">{T.ADD_CUSTOM}</h3>
              <label>
                {T.NAME}
                <input
                  placeholder={T.NAME_PLACEHOLDER}
                  value={customName}
                  onChange={(e) => setCustomName(e.target.value)}
                />
              </label>
              <label>
                {T.DESCRIPTION}
                <input
                  placeholder={T.DESCRIPTION_PLACEHOLDER}
                  value={customDescription}
                  onChange={(e) => setCustomDescription(e.target.value)}
                />
              </label>
              <label>
                {T.RULES}
                <textarea
                  rows={5}
                  placeholder={T.RULES_PLACEHOLDER}
                  value={customRules}
                  onChange={(e) => setCustomRules(e.target.value)}
                />
              </label>
              <div className="row">
                <button
                  type="button"
                  className="ghost"
                  disabled={saving || customName.trim() === "" || customRules.trim() === ""}
                  onClick={() => void createCustomStrategy()}
                >
                  {T.SAVE_CUSTOM}
                </button>
                {chosenStrategy && chosenStrategy.builtin === false && (
                  <button
                    type="button"
                    className="danger"
                    disabled={saving}
                    onClick={() => void deleteCustomStrategy()}
                  >
                    {T.DELETE_CUSTOM}
                  </button>
                )}
              </div>
            </>
          )}

          {section === "approval" && (
            <>
              <h2>{T.APPROVAL_HEADING}</h2>
              <p className="lede">{T.APPROVAL_LEDE}</p>
              <div className="mode-cards">
                {modeCard("confirm", T.MODE_CONFIRM, T.MODE_CONFIRM_TEXT)}
                {modeCard("autonomous", T.MODE_AUTONOMOUS, T.MODE_AUTONOMOUS_TEXT)}
              </div>
            </>
          )}

          {section === "markets" && (
            <>
              <h2>{T.MARKETS_HEADING}</h2>
              <p className="lede">{T.MARKETS_LEDE}</p>
              <div className="markets-toolbar">
                <label className="markets-search">
                  {T.SEARCH_MARKETS}
                  <input
                    placeholder={T.SEARCH_PLACEHOLDER}
                    value={search}
                    onChange={(e) => setSearch(e.target.value)}
                  />
                </label>
                <button
                  type="button"
                  className="markets-refresh ghost"
                  disabled={symbolsLoading || saving}
                  onClick={() => void loadSymbols(true)}
                >
                  {symbolsLoading ? T.REFRESHING : T.REFRESH_MT5}
                </button>
              </div>
              <p className="hint">
                {symbolsLoading
                  ? T.LOADING_MARKETS
                  : countLine(allowedSymbols.length, shown.length, terminalSymbols.length)}
              </p>
              <SymbolGrid
                symbols={shown}
                selected={allowedSymbols}
                onToggle={(name) => edit("allowed_symbols", (list) => toggleSymbol(list, name))}
              />
              {!symbolsLoading && terminalSymbols.length === 0 && (
                <p className="muted">{T.NO_TERMINAL_SYMBOLS}</p>
              )}
            </>
          )}

          {section === "risk" && (
            <>
              <h2>{T.RISK_HEADING}</h2>
              <p className="lede">{T.RISK_LEDE}</p>
              <div className="risk-grid">
                {SETTINGS_RISK_FIELDS.map(riskField)}
                <NumberField
                  label={T.LOOP_INTERVAL}
                  step="1"
                  hint={T.LOOP_INTERVAL_HINT}
                  error={refused.loop_interval_seconds}
                  value={form.loop_interval_seconds}
                  onChange={(text) => edit("loop_interval_seconds", text)}
                />
                <div>
                  <span>{T.MODEL}</span>
                  <ModelPicker
                    value={form.openai_model}
                    onChange={(id) => edit("openai_model", id)}
                    models={models}
                    loading={modelsLoading}
                    source={modelSource}
                    error={modelError}
                    onRefresh={() => void loadModels()}
                  />
                  <span className="hint">{T.MODEL_HINT}</span>
                </div>
              </div>
              <div className="toggle-cards">
                <button
                  type="button"
                  className={risk.require_stop_loss ? "toggle-card on" : "toggle-card"}
                  aria-pressed={risk.require_stop_loss}
                  onClick={() =>
                    edit("risk", { ...risk, require_stop_loss: !risk.require_stop_loss })
                  }
                >
                  <span className="toggle-card-top">
                    <strong>{T.REQUIRE_SL}</strong>
                    <span className="toggle-state">{risk.require_stop_loss ? T.ON : T.OFF}</span>
                  </span>
                  <span>{T.REQUIRE_SL_TEXT}</span>
                </button>
                <button
                  type="button"
                  className={allowLive ? "toggle-card danger-on" : "toggle-card"}
                  aria-pressed={allowLive}
                  onClick={() => void toggleLive()}
                >
                  <span className="toggle-card-top">
                    <strong>{T.ALLOW_LIVE}</strong>
                    <span className="toggle-state">{allowLive ? T.ON : T.OFF}</span>
                  </span>
                  <span>{T.ALLOW_LIVE_TEXT}</span>
                </button>
              </div>
            </>
          )}

          {section === "credentials" && (
            <>
              <h2>{T.CREDENTIALS_HEADING}</h2>
              <p className="lede">{T.CREDENTIALS_LEDE}</p>
              {CREDENTIAL_FIELDS.map((field) => (
                <CredentialInput
                  key={field.key}
                  field={field}
                  look={settingsLook(field, savedOf[field.key])}
                  value={typed[field.key]}
                  onChange={(text) => retype[field.key](text)}
                />
              ))}
            </>
          )}
        </div>
        <div className="settings-footer">
          <button type="button" disabled={saving} onClick={() => void saveSettings()}>
            {saving ? T.SAVING : T.SAVE_SETTINGS}
          </button>
        </div>
      </div>
    </main>
  );
}
