import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { api } from "../api/client";
import { FeedbackProvider } from "../feedback/FeedbackProvider";
import { loginNumber, shownSymbols } from "../lib/symbols";
import { OnboardingWizard, onboardingPayload } from "./OnboardingWizard";
import * as T from "./texts";

const stored: [string, string][] = [];
vi.mock("../shell/bridge", () => ({
  SECRET_OPENAI_KEY: "openai_api_key",
  SECRET_MT5_PASSWORD: "mt5_password",
  storeSecret: async (key: string, value: string) => {
    stored.push([key, value]);
    return false; // a shell without a credential store must not stop set-up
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

const SYMBOLS = [
  { name: "XAUUSD", description: "Gold" },
  { name: "EURUSD", description: "Euro vs Dollar" },
  { name: "GBPUSD", description: "Pound vs Dollar" },
];

beforeEach(() => {
  stored.length = 0;
  calls.length = 0;
  routes = {
    "PUT /settings/secrets": () => ({ ok: true }),
    "POST /mt5/connect": () => ({ ok: true }),
    "GET /mt5/symbols": () => ({ ok: true, symbols: SYMBOLS, total: 3 }),
    "POST /settings/onboarding": () => ({ ok: true }),
  };
  vi.spyOn(api, "get").mockImplementation((path) => answer(`GET ${path}`));
  vi.spyOn(api, "post").mockImplementation((path, ...b) => answer(`POST ${path}`, b[0]));
  vi.spyOn(api, "put").mockImplementation((path, ...b) => answer(`PUT ${path}`, b[0]));
});
afterEach(() => vi.restoreAllMocks());

const settle = () => act(async () => {});
const toasts = () =>
  Array.from(document.querySelectorAll(".toast")).map(
    (t) =>
      `${t.querySelector(".toast-title")?.textContent}|${t.querySelector(".toast-text")?.textContent ?? ""}`,
  );
const click = (name: string) => fireEvent.click(screen.getByRole("button", { name }));
const type = (label: string, value: string) =>
  fireEvent.change(screen.getByLabelText(new RegExp("^" + label.replace(/[()%]/g, "\\$&"))), {
    target: { value },
  });

function renderWizard(onComplete = vi.fn()) {
  render(
    <FeedbackProvider>
      <OnboardingWizard onComplete={onComplete} />
    </FeedbackProvider>,
  );
  return onComplete;
}

async function toMarkets(login = " 5551234 ") {
  fireEvent.click(screen.getByLabelText(T.RISK_ACK));
  click(T.CONTINUE);
  type(T.OPENAI_KEY, "sk-test ");
  type(T.MT5_LOGIN, login);
  type(T.MT5_PASSWORD, " pw ");
  type(T.MT5_SERVER, "Demo-Server");
  click(T.CONNECT);
  await settle();
}

describe("onboarding", () => {
  it("goes from the checklist to a finished set-up with what was entered", async () => {
    const onComplete = renderWizard();
    click(T.CONTINUE);
    expect(toasts()).toEqual([`${T.ACK_REQUIRED}|${T.ACK_REQUIRED_BODY}`]);
    await toMarkets();
    expect(calls.find((c) => c.route === "POST /mt5/connect")?.body).toEqual({
      login: 5551234,
      password: " pw ",
      server: "Demo-Server",
      path: "",
    });
    expect(toasts()[0]).toBe(`${T.CONNECTED}|3${T.MARKETS_LOADED}`);
    fireEvent.click(screen.getByRole("button", { name: /GBPUSD/ }));
    fireEvent.click(screen.getByRole("button", { name: /EURUSD/ }));
    expect(screen.getByText("2 selected · 3 shown · 3 from MT5")).toBeInTheDocument();
    type(T.SEARCH_MARKETS, "zzz");
    expect(screen.getByText(T.NO_MATCH)).toBeInTheDocument();
    expect(screen.getByText("2 selected · 0 shown · 3 from MT5")).toBeInTheDocument();
    click(T.CONTINUE);
    fireEvent.click(screen.getByRole("button", { name: new RegExp(T.MODE_AUTONOMOUS) }));
    type(T.MAX_LOT, "");
    click(T.FINISH);
    await settle();
    expect(calls.find((c) => c.route === "POST /settings/onboarding")?.body).toEqual({
      openai_api_key: "sk-test ",
      mt5_login: 5551234,
      mt5_password: " pw ",
      mt5_server: "Demo-Server",
      mt5_path: "",
      allowed_symbols: ["GBPUSD", "EURUSD"],
      approval_mode: "autonomous",
      risk: {
        max_lot: 0,
        max_open_positions: 5,
        max_daily_loss_pct: 3,
        max_risk_per_trade_pct: 1,
        news_blackout_minutes: 30,
        require_stop_loss: true,
        min_risk_reward: 1.5,
        max_spread_points: null,
      },
      live_trading_acknowledged: true,
    });
    expect(stored).toEqual([
      ["openai_api_key", "sk-test "],
      ["mt5_password", " pw "],
      ["openai_api_key", "sk-test "],
      ["mt5_password", " pw "],
    ]);
    expect(onComplete).toHaveBeenCalledOnce();
  });

  it.each([
    [
      "a refused connect shows the terminal's own reason",
      {
        ok: false,
        error: [-6, "Terminal: Authorization failed"],
        message: "MT5 initialize failed",
      },
      "Terminal: Authorization failed",
    ],
    [
      "a refused connect without the terminal's reason shows the engine's message",
      { ok: false, message: "MT5 login failed" },
      "MT5 login failed",
    ],
    ["a refusal without a message", { ok: false }, T.CONNECT_FAILED],
  ])("%s", async (_name, connect, text) => {
    routes["POST /mt5/connect"] = () => connect;
    renderWizard();
    await toMarkets();
    expect(toasts()).toEqual([`${T.CONNECTION_FAILED}|${text}`]);
    expect(screen.getByRole("heading", { name: T.STEP_TITLES[1].title })).toBeInTheDocument();
  });

  // The shell's copy is handed back to the engine at each start: a secret the engine
  // refused must not be kept there for it.
  it("keeps no secret in the shell when the engine refuses them, and connects nothing", async () => {
    routes["PUT /settings/secrets"] = () => {
      throw new Error('{"detail":"Secrets could not be saved"}');
    };
    renderWizard();
    await toMarkets();
    expect(toasts()).toEqual([`${T.CONNECTION_FAILED}|Secrets could not be saved`]);
    expect(stored).toEqual([]);
    expect(calls.some((c) => c.route === "POST /mt5/connect")).toBe(false);
  });

  it("refuses a terminal without symbols and a blank key", async () => {
    routes["GET /mt5/symbols"] = () => ({ ok: true, symbols: [], total: 0 });
    renderWizard();
    await toMarkets();
    expect(toasts()).toEqual([`${T.CONNECTION_FAILED}|${T.NO_SYMBOLS}`]);
    type(T.OPENAI_KEY, "   ");
    click(T.CONNECT);
    expect(toasts()[0]).toBe(`${T.KEY_REQUIRED}|${T.KEY_REQUIRED_BODY}`);
  });

  it("shows the engine's validation refusal and stays on the last step", async () => {
    routes["POST /settings/onboarding"] = () => {
      throw new Error('{"detail":[{"msg":"max_lot must be positive"}]}');
    };
    const onComplete = renderWizard();
    await toMarkets("abc");
    fireEvent.click(screen.getByRole("button", { name: /EURUSD/ }));
    click(T.CONTINUE);
    click(T.FINISH);
    await settle();
    expect(calls.find((c) => c.route === "POST /settings/onboarding")?.body).toMatchObject({
      mt5_login: null,
    });
    expect(toasts()[0]).toBe(`${T.SETUP_FAILED}|max_lot must be positive`);
    expect(onComplete).not.toHaveBeenCalled();
    expect(screen.getByRole("button", { name: T.FINISH })).toBeEnabled();
  });
});

describe("pure rules", () => {
  it("orders the selected symbols first, then by name, and filters by name or description", () => {
    expect(shownSymbols(SYMBOLS, "", ["XAUUSD"]).map((s) => s.name)).toEqual([
      "XAUUSD",
      "EURUSD",
      "GBPUSD",
    ]);
    expect(shownSymbols(SYMBOLS, " DOLLAR ", []).map((s) => s.name)).toEqual(["EURUSD", "GBPUSD"]);
  });

  it.each([
    [" 123 ", 123],
    ["", null],
    ["12a", null],
  ])("reads the login %j as %j", (text, value) => expect(loginNumber(text)).toBe(value));

  it("sends no model", () => {
    const body = onboardingPayload({
      openaiKey: "k",
      login: "1",
      password: "",
      server: "s",
      path: "",
      approvalMode: "confirm",
      selected: ["EURUSD"],
      risk: {
        max_lot: "0.5",
        max_open_positions: "",
        max_daily_loss_pct: "2",
        news_blackout_minutes: "0",
      },
    });
    expect(body).not.toHaveProperty("openai_model");
    expect(body.risk).toMatchObject({
      max_lot: 0.5,
      max_open_positions: 0,
      news_blackout_minutes: 0,
    });
  });
});
