// What the settings screen and the set-up wizard draw and send, held byte for byte: the
// markup of every section and step, and every request and stored secret in the order they
// go out, with each body as the JSON text it is sent as (key order included). The screens
// are built from field tables; a change to a table that shows up here is a change the user
// sees or the engine receives.
import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { EngineError } from "../api/errors";
import type { Settings } from "../api/types";
import { FeedbackProvider } from "../feedback/FeedbackProvider";
import { RISK_DEFAULTS } from "../lib/risk";
import { OnboardingWizard } from "../onboarding/OnboardingWizard";
import * as W from "../onboarding/texts";
import { SettingsScreen } from "../settings/SettingsScreen";
import * as S from "../settings/texts";
import { answerFromRoutes, type Handler } from "./routes";

const log: string[] = [];
vi.mock("../shell/bridge", () => ({
  SECRET_OPENAI_KEY: "openai_api_key",
  SECRET_MT5_PASSWORD: "mt5_password",
  storeSecret: async (key: string, value: string) => {
    log.push(`store ${key} ${JSON.stringify(value)}`);
    return true;
  },
}));

let routes: Record<string, Handler>;

const SYMBOLS = [
  { name: "XAUUSD", description: "Gold" },
  { name: "EURUSD", description: "Euro vs Dollar" },
  { name: "GBPUSD", description: "Pound vs Dollar" },
];

const RISK = { ...RISK_DEFAULTS, max_spread_points: 20 };

const SETTINGS: Settings = {
  onboarded: true,
  approval_mode: "confirm",
  allowed_symbols: ["EURUSD"],
  symbol_overrides: {},
  risk: RISK,
  mt5_login: 5551234,
  mt5_server: "Demo",
  mt5_path: "/opt/mt5",
  openai_model: "gpt-4.1",
  loop_interval_seconds: 180,
  live_trading_acknowledged: false,
  allow_live_trading: false,
  active_strategy_id: "trend",
  custom_strategies: [],
};

beforeEach(() => {
  log.length = 0;
  routes = {
    "GET /settings": () => ({ settings: SETTINGS, has_openai_key: true, has_mt5_password: false }),
    "GET /mt5/symbols": () => ({ ok: true, symbols: SYMBOLS, total: 3 }),
    "GET /settings/strategies": () => ({
      ok: true,
      active_strategy_id: "trend",
      strategies: [
        { id: "trend", name: "Trend", description: "Follow", rules: " Buy highs ", builtin: true },
        { id: "mine", name: "Mine", description: "Own", rules: "Mine rules", builtin: false },
      ],
    }),
    "GET /settings/models": () => ({
      models: [
        { id: "gpt-4.1", tools: true },
        { id: "gpt-5", tools: true },
      ],
      source: "openai",
      default: "gpt-5",
    }),
    "PUT /settings": (body) => ({ ok: true, settings: { ...SETTINGS, ...(body as object) } }),
    "PUT /settings/secrets": () => ({ ok: true }),
    "POST /mt5/connect": () => ({ ok: true, persisted: true }),
    "POST /settings/onboarding": () => ({ ok: true }),
  };
  answerFromRoutes(
    () => routes,
    (route, body) => log.push(body === undefined ? route : `${route} ${JSON.stringify(body)}`),
  );
});
afterEach(() => vi.restoreAllMocks());

const settle = () => act(async () => {});
const click = (name: string | RegExp) => fireEvent.click(screen.getByRole("button", { name }));
const type = (label: string, value: string) =>
  fireEvent.change(screen.getByLabelText(new RegExp("^" + label.replace(/[()%/]/g, "\\$&"))), {
    target: { value },
  });
const html = () => document.body.innerHTML;

async function renderSettings(settings: Settings | null) {
  render(
    <FeedbackProvider>
      <SettingsScreen settings={settings} onSaved={() => {}} />
    </FeedbackProvider>,
  );
  await settle();
}

/** Every section's markup, in the order of the screen's navigation. */
function sections(): Record<string, string> {
  return Object.fromEntries(
    S.SETTINGS_SECTIONS.map((section) => {
      click(section.label);
      return [section.id, html()];
    }),
  );
}

describe("the settings screen as drawn and sent", () => {
  it.each([
    ["saved settings", SETTINGS],
    [
      "an older engine's settings, without a login, a spread limit or a risk-reward limit",
      {
        ...SETTINGS,
        mt5_login: 0,
        active_strategy_id: null,
        risk: { ...RISK, min_risk_reward: undefined, max_spread_points: null },
      } as unknown as Settings,
    ],
    ["no settings", null],
  ])("draws every section for %s", async (_name, settings) => {
    await renderSettings(settings);
    expect(sections()).toMatchSnapshot();
  });

  it("sends every field edited, the new secrets before the save, then the connect", async () => {
    await renderSettings(SETTINGS);
    click(/Mine/);
    click(S.SETTINGS_SECTIONS[1].label);
    click(new RegExp(S.MODE_AUTONOMOUS));
    click(S.SETTINGS_SECTIONS[2].label);
    click(/GBPUSD/);
    click(S.SETTINGS_SECTIONS[3].label);
    type(S.MAX_LOT, "0.5");
    type(S.MAX_SPREAD, "");
    type(S.MIN_RR, "");
    type(S.LOOP_INTERVAL, "60");
    click(new RegExp(S.REQUIRE_SL));
    click(new RegExp(S.ALLOW_LIVE));
    click(S.LIVE_CONFIRM);
    await settle();
    click(S.SETTINGS_SECTIONS[4].label);
    type(S.OPENAI_KEY, " sk-new ");
    type(S.MT5_LOGIN, "0");
    type(S.MT5_PASSWORD, " pw2 ");
    type(S.MT5_SERVER, "Live-Server");
    type(S.MT5_PATH, "");
    click(S.SAVE_SETTINGS);
    await settle();
    click(S.AUTONOMOUS_CONFIRM);
    await settle();
    expect({ sent: log, drawn: html() }).toMatchSnapshot();
  });

  it("reconnects with what is typed, and marks the fields a refused save names", async () => {
    routes["PUT /settings"] = () => {
      throw new EngineError("Value error, must be positive; Value error, must be at least 10", [
        { loc: ["body", "risk", "max_lot"], msg: "Value error, must be positive" },
        { loc: ["body", "loop_interval_seconds"], msg: "Value error, must be at least 10" },
      ]);
    };
    routes["POST /mt5/connect"] = () => ({ ok: true, persisted: false });
    await renderSettings(SETTINGS);
    click(S.SETTINGS_SECTIONS[4].label);
    type(S.MT5_LOGIN, " 777 ");
    type(S.MT5_PASSWORD, "pw");
    type(S.MT5_SERVER, "");
    click(S.SETTINGS_SECTIONS[2].label);
    click(S.REFRESH_MT5);
    await settle();
    click(S.SETTINGS_SECTIONS[3].label);
    type(S.MAX_LOT, "-1");
    click(S.SAVE_SETTINGS);
    await settle();
    expect({ sent: log, drawn: html() }).toMatchSnapshot();
  });
});

describe("the set-up wizard as drawn and sent", () => {
  it("draws every step and sends the secrets, the connect and the set-up", async () => {
    render(
      <FeedbackProvider>
        <OnboardingWizard onComplete={() => {}} />
      </FeedbackProvider>,
    );
    const drawn: string[] = [html()];
    fireEvent.click(screen.getByLabelText(W.RISK_ACK));
    click(W.CONTINUE);
    drawn.push(html());
    type(W.OPENAI_KEY, "sk-test ");
    type(W.MT5_LOGIN, " 5551234 ");
    type(W.MT5_PASSWORD, " pw ");
    type(W.MT5_SERVER, "Demo-Server");
    type(W.TERMINAL_PATH, "C:\\MT5");
    drawn.push(html());
    click(W.CONNECT);
    await settle();
    drawn.push(html());
    click(/GBPUSD/);
    click(/EURUSD/);
    click(W.CONTINUE);
    click(new RegExp(W.MODE_AUTONOMOUS));
    type(W.MAX_LOT, "");
    type(W.NEWS_BLACKOUT, "45");
    drawn.push(html());
    click(W.FINISH);
    await settle();
    expect({ sent: log, drawn }).toMatchSnapshot();
  });
});
