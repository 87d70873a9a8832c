import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { api } from "../api/client";
import type { Settings } from "../app/types";
import { FeedbackProvider } from "../feedback/FeedbackProvider";
import { EngineError } from "../api/errors";
import { fallbackModels } from "./ModelPicker";
import { SettingsScreen } from "./SettingsScreen";
import * as T from "./texts";

const stored: [string, string][] = [];
vi.mock("../shell/bridge", () => ({
  SECRET_OPENAI_KEY: "openai_api_key",
  SECRET_MT5_PASSWORD: "mt5_password",
  storeSecret: async (key: string, value: string) => {
    stored.push([key, value]);
    return true;
  },
}));

type Handler = (body?: unknown) => unknown;
let routes: Record<string, Handler>;
const calls: { route: string; body?: unknown }[] = [];
function answer(route: string, body?: unknown) {
  calls.push({ route, body });
  const handler = routes[route];
  if (!handler) return Promise.reject(new Error("Not Found"));
  try {
    return Promise.resolve(handler(body));
  } catch (error) {
    return Promise.reject(error);
  }
}
const bodyOf = (route: string) => calls.filter((c) => c.route === route).at(-1)?.body;

const SETTINGS: Settings = {
  onboarded: true,
  approval_mode: "confirm",
  allowed_symbols: ["EURUSD", "USDJPY"],
  risk: {
    max_lot: 1,
    max_open_positions: 5,
    max_daily_loss_pct: 3,
    max_risk_per_trade_pct: 1,
    news_blackout_minutes: 30,
    require_stop_loss: true,
    min_risk_reward: 1.5,
    max_spread_points: 20,
  },
  mt5_login: 0,
  mt5_server: "Demo",
  mt5_path: "",
  loop_interval_seconds: 180,
  openai_model: "gpt-4.1",
  active_strategy_id: null,
  allow_live_trading: false,
  live_trading_acknowledged: false,
  symbol_overrides: {},
  custom_strategies: [],
};

const STRATEGIES = [
  { id: "trend", name: "Trend", description: "Follow", rules: " Buy highs ", builtin: true },
  { id: "mine", name: "Mine", description: "Own", rules: "Mine rules", builtin: false },
];

beforeEach(() => {
  stored.length = 0;
  calls.length = 0;
  routes = {
    "GET /settings": () => ({ settings: SETTINGS, has_openai_key: false, has_mt5_password: true }),
    "GET /mt5/symbols": () => {
      throw new Error('{"detail":"MT5 not connected"}');
    },
    "GET /settings/strategies": () => ({
      ok: true,
      active_strategy_id: null,
      strategies: STRATEGIES,
    }),
    "GET /settings/models": () => ({
      models: [
        { id: "gpt-4.1-mini", tools: true },
        { id: "gpt-5", tools: true },
      ],
      source: "fallback",
      default: "gpt-5",
      error: "No OpenAI key configured",
    }),
    "PUT /settings": (body) => ({ ok: true, settings: { ...SETTINGS, ...(body as object) } }),
    "PUT /settings/secrets": () => ({ ok: true }),
    "POST /mt5/connect": () => ({ ok: true, message: "Connected to MetaTrader 5" }),
  };
  vi.spyOn(api, "get").mockImplementation((path) => answer(`GET ${path}`));
  vi.spyOn(api, "post").mockImplementation((path, ...b) => answer(`POST ${path}`, b[0]));
  vi.spyOn(api, "put").mockImplementation((path, ...b) => answer(`PUT ${path}`, b[0]));
  vi.spyOn(api, "delete").mockImplementation((path) => answer(`DELETE ${path}`));
});
afterEach(() => vi.restoreAllMocks());

const settle = () => act(async () => {});
const toasts = () =>
  Array.from(document.querySelectorAll(".toast")).map(
    (t) =>
      `${t.querySelector(".toast-title")?.textContent}|${t.querySelector(".toast-text")?.textContent ?? ""}`,
  );
const click = (name: string | RegExp) => fireEvent.click(screen.getByRole("button", { name }));
const field = (label: string) =>
  screen.getByLabelText(new RegExp("^" + label.replace(/[()%/]/g, "\\$&")));

async function renderSettings(settings: Settings = SETTINGS) {
  const onSaved = vi.fn();
  render(
    <FeedbackProvider>
      <SettingsScreen settings={settings} onSaved={onSaved} />
    </FeedbackProvider>,
  );
  await settle();
  return onSaved;
}

describe("settings", () => {
  it("opens with the terminal offline: one warning, the allowed symbols still counted", async () => {
    await renderSettings();
    expect(toasts()).toEqual([`${T.SYMBOLS_UNAVAILABLE}|MT5 not connected`]);
    click(T.SETTINGS_SECTIONS[2].label);
    expect(screen.getByText(T.NO_TERMINAL_SYMBOLS)).toBeInTheDocument();
    expect(screen.getByText("2 selected · 0 shown · 0 from MT5")).toBeInTheDocument();
  });

  it("saves every section in one body, with the live acknowledgement and no secrets", async () => {
    const onSaved = await renderSettings();
    click(T.SETTINGS_SECTIONS[3].label);
    // The model was not listed: the engine's default replaces it.
    expect(document.querySelector(".model-picker-value")).toHaveTextContent("gpt-5");
    expect(document.querySelector(".model-picker-foot")).toHaveTextContent(
      `${T.SOURCE_FALLBACK} · No OpenAI key configured`,
    );
    fireEvent.change(field(T.MAX_SPREAD), { target: { value: "" } });
    fireEvent.change(field(T.LOOP_INTERVAL), { target: { value: "60" } });
    click(new RegExp(T.ALLOW_LIVE));
    fireEvent.click(
      within(await screen.findByRole("dialog")).getByRole("button", { name: T.LIVE_CONFIRM }),
    );
    await settle();
    click(new RegExp(T.ALLOW_LIVE)); // off again keeps the acknowledgement
    click(T.SAVE_SETTINGS);
    await settle();
    expect(bodyOf("PUT /settings")).toEqual({
      approval_mode: "confirm",
      allowed_symbols: ["EURUSD", "USDJPY"],
      risk: { ...(SETTINGS.risk as object), max_spread_points: null },
      mt5_login: null,
      mt5_server: "Demo",
      mt5_path: "",
      loop_interval_seconds: 60,
      openai_model: "gpt-5",
      active_strategy_id: null,
      allow_live_trading: false,
      live_trading_acknowledged: true,
    });
    expect(calls.some((c) => c.route === "PUT /settings/secrets")).toBe(false);
    expect(stored).toEqual([]);
    expect(bodyOf("POST /mt5/connect")).toEqual({ server: "Demo", path: "" });
    expect(onSaved).toHaveBeenCalledOnce();
    expect(toasts()[0]).toBe(`${T.SETTINGS_SAVED}|${T.SETTINGS_SAVED_BODY}`);
  });

  it("keeps what was typed when the engine refuses the save", async () => {
    routes["PUT /settings"] = () => {
      throw new Error(
        '{"detail":[{"msg":"max_lot must be positive"},{"msg":"max_daily_loss_pct must be positive"}]}',
      );
    };
    const onSaved = await renderSettings();
    click(T.SETTINGS_SECTIONS[4].label);
    fireEvent.change(field(T.OPENAI_KEY), { target: { value: " sk-new " } });
    click(T.SETTINGS_SECTIONS[3].label);
    fireEvent.change(field(T.MAX_LOT), { target: { value: "" } });
    click(T.SAVE_SETTINGS);
    await settle();
    expect(bodyOf("PUT /settings/secrets")).toEqual({ openai_api_key: "sk-new" });
    expect(stored).toEqual([["openai_api_key", "sk-new"]]);
    expect(toasts()[0]).toBe(
      `${T.SAVE_FAILED}|max_lot must be positive; max_daily_loss_pct must be positive`,
    );
    expect(onSaved).not.toHaveBeenCalled();
    expect(field(T.MAX_LOT)).toHaveValue(null);
    click(T.SETTINGS_SECTIONS[4].label);
    expect(field(T.OPENAI_KEY)).toHaveValue(" sk-new ");
  });

  it("names and marks the fields a refused save names, until a save goes through", async () => {
    routes["PUT /settings"] = () => {
      throw new EngineError("Value error, must be positive; Value error, must be at least 10", [
        { loc: ["body", "risk", "max_lot"], msg: "Value error, must be positive" },
        { loc: ["body", "loop_interval_seconds"], msg: "Value error, must be at least 10" },
      ]);
    };
    await renderSettings();
    click(T.SETTINGS_SECTIONS[3].label);
    click(T.SAVE_SETTINGS);
    await settle();
    expect(toasts()[0]).toBe(
      `${T.SAVE_FAILED}|${T.MAX_LOT}: must be positive; ${T.LOOP_INTERVAL}: must be at least 10`,
    );
    expect(field(T.MAX_LOT)).toHaveAttribute("aria-invalid", "true");
    expect(field(T.LOOP_INTERVAL)).toHaveAttribute("aria-invalid", "true");
    expect(field(T.MAX_POSITIONS)).not.toHaveAttribute("aria-invalid");
    // The reason stands by the field itself, not only in the toast.
    expect(field(T.MAX_LOT)).toHaveAccessibleDescription("must be positive");
    expect(field(T.LOOP_INTERVAL)).toHaveAccessibleDescription("must be at least 10");
    expect(document.querySelectorAll(".field-error")).toHaveLength(2);
    routes["PUT /settings"] = (body) => ({ ok: true, settings: body });
    click(T.SAVE_SETTINGS);
    await settle();
    expect(field(T.MAX_LOT)).not.toHaveAttribute("aria-invalid");
  });

  it("asks before switching to autonomous, only when the shell does not hold it already", async () => {
    await renderSettings();
    click(T.SETTINGS_SECTIONS[1].label);
    click(new RegExp(T.MODE_AUTONOMOUS_TEXT));
    click(T.SAVE_SETTINGS);
    const dialog = await screen.findByRole("dialog");
    expect(within(dialog).getByText(T.AUTONOMOUS_CONFIRM_TITLE)).toBeInTheDocument();
    fireEvent.click(within(dialog).getByRole("button", { name: T.CANCEL }));
    await settle();
    expect(calls.some((c) => c.route === "PUT /settings")).toBe(false);
  });

  it.each([
    [
      "no answer",
      () => {
        throw new Error("Trading engine unreachable. Is Selvarin running?");
      },
      "Trading engine unreachable. Is Selvarin running?",
    ],
    // As the engine answers a wrong password: the terminal's own words, not the step's.
    [
      "a refused login",
      () => ({
        ok: false,
        error: [-6, "Terminal: Authorization failed"],
        message: "MT5 initialize failed",
      }),
      "Terminal: Authorization failed",
    ],
    [
      "a refusal that names only the step",
      () => ({ ok: false, message: "MT5 login failed" }),
      "MT5 login failed",
    ],
    ["a refusal without words", () => ({ ok: false, error: [0, ""] }), T.RECONNECT_FAILED],
  ])("reports a failed reconnect after a good save as saved: %s", async (_name, connect, text) => {
    routes["POST /mt5/connect"] = connect;
    const onSaved = await renderSettings({ ...SETTINGS, approval_mode: "autonomous" });
    click(T.SETTINGS_SECTIONS[1].label);
    click(new RegExp(T.MODE_AUTONOMOUS_TEXT));
    click(T.SAVE_SETTINGS);
    await settle();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(toasts()[0]).toBe(`${T.SAVED_RECONNECT_FAILED}|${text}`);
    expect(onSaved).toHaveBeenCalledOnce();
  });

  it.each([
    [
      "the terminal's reason for a refused login",
      () => ({
        ok: false,
        error: [-6, "Terminal: Authorization failed"],
        message: "MT5 initialize failed",
      }),
      `${T.SYMBOLS_UNAVAILABLE}|Terminal: Authorization failed`,
    ],
    // The engine connected with what was typed but could not store it.
    [
      "a connection the engine could not store",
      () => ({ ok: true, persisted: false }),
      `${T.CONNECT_NOT_SAVED_TITLE}|${T.CONNECT_NOT_SAVED}`,
    ],
  ])("a market refresh's reconnect tells %s", async (_name, connect, toast) => {
    routes["POST /mt5/connect"] = connect;
    routes["GET /mt5/symbols"] = () => ({ ok: true, symbols: [], total: 0 });
    await renderSettings();
    click(T.SETTINGS_SECTIONS[4].label);
    fireEvent.change(field(T.MT5_PASSWORD), { target: { value: "typed-pass" } });
    click(T.SETTINGS_SECTIONS[2].label);
    click(T.REFRESH_MT5);
    await settle();
    expect(toasts()).toContain(toast);
  });

  it("reconnects with only what was typed when markets are refreshed", async () => {
    routes["POST /mt5/connect"] = () => ({ ok: true });
    routes["GET /mt5/symbols"] = () => ({
      ok: true,
      symbols: [
        { name: "XAUUSD", description: "Gold" },
        { name: "EURUSD", description: "Euro" },
      ],
      total: 2,
    });
    await renderSettings({ ...SETTINGS, mt5_server: "" });
    click(T.SETTINGS_SECTIONS[2].label);
    click(T.REFRESH_MT5);
    await settle();
    expect(bodyOf("POST /mt5/connect")).toEqual({});
    expect(toasts()[0]).toBe(`${T.MARKETS_REFRESHED}|2${T.SYMBOLS_LOADED}`);
    // USDJPY is allowed but not listed: counted, without a button.
    expect(screen.getByText("2 selected · 2 shown · 2 from MT5")).toBeInTheDocument();
    const names = Array.from(document.querySelectorAll(".symbol strong")).map((n) => n.textContent);
    expect(names).toEqual(["EURUSD", "XAUUSD"]);
  });

  it("refuses a save without markets", async () => {
    await renderSettings({ ...SETTINGS, allowed_symbols: [] });
    click(T.SAVE_SETTINGS);
    await settle();
    expect(toasts()[0]).toBe(`${T.SELECT_MARKETS}|${T.SELECT_MARKETS_BODY}`);
  });

  it("creates and deletes a custom strategy, the selection following the engine", async () => {
    routes["POST /settings/strategies"] = () => ({
      ok: true,
      strategy: { id: "scalp", name: "Scalp" },
      settings: SETTINGS,
    });
    routes["DELETE /settings/strategies/mine"] = () => ({ ok: true, settings: SETTINGS });
    const onSaved = await renderSettings();
    fireEvent.change(field(T.NAME), { target: { value: " Scalp " } });
    expect(screen.getByRole("button", { name: T.SAVE_CUSTOM })).toBeDisabled();
    fireEvent.change(field(T.RULES), { target: { value: " tight stops " } });
    click(T.SAVE_CUSTOM);
    await settle();
    expect(bodyOf("POST /settings/strategies")).toEqual({
      name: "Scalp",
      description: "Scalp",
      rules: "tight stops",
    });
    expect(toasts()[0]).toBe(`${T.STRATEGY_SAVED}|${T.STRATEGY_SAVED_BODY}`);
    click(/^Trend/);
    expect(screen.getByText("Buy highs")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: T.DELETE_CUSTOM })).toBeNull();
    click(/Mine · custom/);
    click(T.DELETE_CUSTOM);
    await settle();
    expect(calls.some((c) => c.route === "DELETE /settings/strategies/mine")).toBe(true);
    expect(onSaved).toHaveBeenCalledTimes(2);
    expect(screen.getByRole("button", { name: new RegExp(T.DISCRETIONARY) })).toHaveAttribute(
      "aria-pressed",
      "true",
    );
  });

  it("falls back to the known models when the list cannot be loaded, keeping the choice", async () => {
    routes["GET /settings/models"] = () => {
      throw new Error("Trading engine unreachable. Is Selvarin running?");
    };
    await renderSettings();
    click(T.SETTINGS_SECTIONS[3].label);
    expect(document.querySelector(".model-picker-value")).toHaveTextContent("gpt-4.1");
    fireEvent.click(document.querySelector(".model-picker-trigger")!);
    expect(
      screen.getAllByRole("option").map((o) => o.querySelector("strong")?.textContent),
    ).toEqual(fallbackModels.map((m) => m.id));
    expect(screen.getAllByRole("option")[0]).toHaveTextContent(T.TAG_TOOLS_RECOMMENDED);
    fireEvent.click(screen.getAllByRole("option")[5]);
    expect(document.querySelector(".model-picker-value")).toHaveTextContent("gpt-5");
    expect(screen.queryByRole("listbox")).toBeNull();
  });
});
