import { useCallback, useEffect, useRef, useState } from "react";
import { api } from "../api/client";
import { userMessage } from "../api/errors";
import { objectOf } from "../api/read";
import type { RiskLimits } from "../api/types";
import type { Settings } from "../api/types";
import { useFeedback } from "../feedback/FeedbackProvider";
import {
  connectRefusal,
  ModeCard,
  NumberField,
  SymbolGrid,
  countLine,
  fieldNumber,
  loginNumber,
  RISK_FIELDS,
  RISK_NUMBER_FIELDS,
  shownSymbols,
  toggleSymbol,
  type RiskNumberField,
  type RiskNumberKey,
  type TerminalSymbol,
} from "../lib/forms";
import { useLatest } from "../lib/useLatest";
import { saveSecrets } from "../shell/secrets";
import { fallbackModels, ModelPicker, type ModelEntry } from "./ModelPicker";
import * as T from "./texts";
import { describeRefusal } from "./refusal";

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

/** The risk limits as typed; numbers are made when saving. */
export type RiskText = Record<RiskNumberKey, string> & { require_stop_loss: boolean };

function text(value: unknown): string {
  return value === null || value === undefined ? "" : String(value);
}

export function riskText(risk: unknown): RiskText {
  const r = (typeof risk === "object" && risk !== null ? risk : {}) as Record<string, unknown>;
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
function savedLogin(login: string): number | null {
  const value = loginNumber(login);
  return value === null || value === 0 ? null : value;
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

export interface SettingsForm {
  approvalMode: string;
  allowedSymbols: string[];
  risk: RiskText;
  activeStrategyId: string | null;
  login: string;
  server: string;
  path: string;
  loopInterval: string;
  model: string;
  allowLive: boolean;
  liveAcknowledged: boolean;
}

export function settingsPayload(form: SettingsForm) {
  return {
    approval_mode: form.approvalMode,
    allowed_symbols: form.allowedSymbols,
    risk: riskLimits(form.risk),
    mt5_login: savedLogin(form.login),
    mt5_server: form.server,
    mt5_path: form.path,
    loop_interval_seconds: fieldNumber(form.loopInterval),
    openai_model: form.model,
    active_strategy_id: form.activeStrategyId,
    allow_live_trading: form.allowLive,
    live_trading_acknowledged: form.liveAcknowledged || form.allowLive,
  };
}

function symbolList(value: unknown): TerminalSymbol[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter((s): s is TerminalSymbol => typeof s === "object" && s !== null && "name" in s)
    .map((s) => ({ ...s, name: String(s.name), description: String(s.description ?? "") }));
}

export function SettingsScreen({ settings, onSaved }: SettingsScreenProps) {
  const feedback = useFeedback();
  const feedbackRef = useLatest(feedback);
  const initial = objectOf(settings);

  const [section, setSection] = useState<SectionId>("strategy");
  const [approvalMode, setApprovalMode] = useState(() => text(initial.approval_mode));
  const [allowedSymbols, setAllowedSymbols] = useState<string[]>(() =>
    Array.isArray(initial.allowed_symbols) ? initial.allowed_symbols.map(String) : [],
  );
  const [risk, setRisk] = useState<RiskText>(() => riskText(initial.risk));
  // The fields the engine refused at the last save, marked until the next one.
  const [refused, setRefused] = useState<Record<string, string>>({});
  const [activeStrategyId, setActiveStrategyId] = useState<string | null>(
    () => (initial.active_strategy_id as string | null | undefined) || null,
  );
  const [login, setLogin] = useState(() =>
    Number(initial.mt5_login ?? 0) === 0 ? "" : text(initial.mt5_login),
  );
  const [server, setServer] = useState(() => text(initial.mt5_server));
  const [path, setPath] = useState(() => text(initial.mt5_path));
  const [loopInterval, setLoopInterval] = useState(() => text(initial.loop_interval_seconds));
  const [model, setModel] = useState(() => text(initial.openai_model));
  const [allowLive, setAllowLive] = useState(() => Boolean(initial.allow_live_trading));
  const [liveAcknowledged, setLiveAcknowledged] = useState(() =>
    Boolean(initial.live_trading_acknowledged),
  );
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
  const credentials = useLatest({ login, newPassword, server, path });

  const loadModels = useCallback(async () => {
    setModelsLoading(true);
    try {
      const answer = objectOf(await api.get("/settings/models"));
      const list = Array.isArray(answer.models) ? (answer.models as ModelEntry[]) : [];
      setModels(list);
      setModelSource(typeof answer.source === "string" ? answer.source : "fallback");
      setModelError(typeof answer.error === "string" && answer.error !== "" ? answer.error : null);
      if (list.length > 0) {
        setModel((current) => {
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
  }, []);

  const loadStrategies = useCallback(async () => {
    setStrategiesLoading(true);
    try {
      const answer = objectOf(await api.get("/settings/strategies"));
      setStrategies(Array.isArray(answer.strategies) ? (answer.strategies as Strategy[]) : []);
      setActiveStrategyId((answer.active_strategy_id as string | null | undefined) || null);
    } catch (error) {
      setStrategies([]);
      feedbackRef.current.warning(T.STRATEGIES_UNAVAILABLE, userMessage(error));
    } finally {
      setStrategiesLoading(false);
    }
  }, [feedbackRef]);

  const loadSymbols = useCallback(
    async (reconnect: boolean) => {
      setSymbolsLoading(true);
      try {
        if (reconnect) {
          const c = credentials.current;
          const answer = objectOf(
            await api.post(
              "/mt5/connect",
              connectBody(c.login, c.newPassword, c.server, c.path, true),
            ),
          );
          if (answer.ok !== true) throw new Error(connectRefusal(answer, T.RECONNECT_FAILED));
          // Only this connect would have kept what was typed; the save's own writes keep it
          // otherwise.
          if (answer.persisted === false) {
            feedbackRef.current.warning(T.CONNECT_NOT_SAVED_TITLE, T.CONNECT_NOT_SAVED);
          }
        }
        const answer = objectOf(await api.get("/mt5/symbols"));
        const list = symbolList(answer.symbols);
        setTerminalSymbols(list);
        if (reconnect) {
          feedbackRef.current.success(
            T.MARKETS_REFRESHED,
            `${text(answer.total ?? list.length)}${T.SYMBOLS_LOADED}`,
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
      if (typeof strategy.id === "string") setActiveStrategyId(strategy.id);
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
      setActiveStrategyId(null);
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
      setAllowLive(false);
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
    setAllowLive(true);
    setLiveAcknowledged(true);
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
        const answer = objectOf(
          await api.put(
            "/settings",
            settingsPayload({
              approvalMode,
              allowedSymbols,
              risk,
              activeStrategyId,
              login,
              server,
              path,
              loopInterval,
              model,
              allowLive,
              liveAcknowledged,
            }),
          ),
        );
        saved = answer.settings as Settings;
      } catch (error) {
        const refusal = describeRefusal(error, FIELD_LABELS);
        setRefused(refusal?.messages ?? {});
        fb.error(T.SAVE_FAILED, refusal?.text ?? userMessage(error));
        return;
      }
      try {
        // A refused connection answers 200 with `ok` false: as much a failure as no answer.
        const connected = objectOf(
          await api.post("/mt5/connect", connectBody(login, password, server, path, false)),
        );
        // Its `persisted` is not read: the login and password it would store were stored
        // by the save above.
        if (connected.ok !== true) throw new Error(connectRefusal(connected, T.RECONNECT_FAILED));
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
  const riskField = (field: RiskNumberField) => (
    <NumberField
      key={field.key}
      label={field.label}
      step={field.step ?? "1"}
      placeholder={field.placeholder}
      hint={field.hint}
      error={refused[`risk.${field.key}`]}
      value={risk[field.key]}
      onChange={(text) => setRisk({ ...risk, [field.key]: text })}
    />
  );
  const modeCard = (mode: string, name: string, description: string) => (
    <ModeCard
      key={mode}
      selected={approvalMode === mode}
      name={name}
      description={description}
      onSelect={() => setApprovalMode(mode)}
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
                  onClick={() => setActiveStrategyId(null)}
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
                    onClick={() => setActiveStrategyId(s.id)}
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
                onToggle={(name) => setAllowedSymbols((list) => toggleSymbol(list, name))}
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
                  value={loopInterval}
                  onChange={setLoopInterval}
                />
                <div>
                  <span>{T.MODEL}</span>
                  <ModelPicker
                    value={model}
                    onChange={setModel}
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
                  onClick={() => setRisk({ ...risk, require_stop_loss: !risk.require_stop_loss })}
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
              <label>
                {T.OPENAI_KEY}
                <input
                  type="password"
                  autoComplete="off"
                  placeholder={keySaved ? T.KEY_SAVED_PLACEHOLDER : T.KEY_PLACEHOLDER}
                  value={newKey}
                  onChange={(e) => setNewKey(e.target.value)}
                />
                <span className="hint">{keySaved ? T.SAVED_HINT : T.KEY_HINT}</span>
              </label>
              <label>
                {T.MT5_LOGIN}
                <input value={login} onChange={(e) => setLogin(e.target.value)} />
              </label>
              <label>
                {T.MT5_PASSWORD}
                <input
                  type="password"
                  autoComplete="off"
                  placeholder={
                    passwordSaved ? T.PASSWORD_SAVED_PLACEHOLDER : T.PASSWORD_PLACEHOLDER
                  }
                  value={newPassword}
                  onChange={(e) => setNewPassword(e.target.value)}
                />
                <span className="hint">{passwordSaved ? T.SAVED_HINT : T.PASSWORD_HINT}</span>
              </label>
              <label>
                {T.MT5_SERVER}
                <input value={server} onChange={(e) => setServer(e.target.value)} />
              </label>
              <label>
                {T.MT5_PATH}
                <input value={path} onChange={(e) => setPath(e.target.value)} />
              </label>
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
