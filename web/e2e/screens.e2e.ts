// The screens against the real engine with its simulated terminal and the fake OpenAI
// server: set-up, a chat turn, an approval, sessions, the kill switch, the feed, settings,
// and the layout at the four widths the window can have.
import { mkdirSync } from "node:fs";
import { join, resolve } from "node:path";
import AxeBuilder from "@axe-core/playwright";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import * as AT from "../src/app/texts";
import * as OT from "../src/onboarding/texts";
import * as ST from "../src/settings/texts";
import * as T from "../src/workspace/texts";
import {
  launchBrowser,
  makeEngine,
  missingPrerequisite,
  missingRoutes,
  openApp,
  serveDist,
  startFakeOpenAI,
  type AppPage,
  type Engine,
  type FakeOpenAI,
  type StaticSite,
} from "./harness";

const BOOT = ["GET /health", "GET /settings", "GET /chat/approvals"];
const ONBOARDING = ["PUT /settings/secrets", "GET /mt5/symbols", "POST /settings/onboarding"];
const CHAT = [
  "GET /chat/history",
  "GET /chat/sessions",
  "POST /chat/approvals",
  "POST /chat/stream",
];
const SESSIONS = ["GET /session/history", "POST /session/stop", "POST /session/kill-switch/reset"];
const SETTINGS = ["PUT /settings", "GET /settings/models", "GET /settings/strategies"];

export const SCREENSHOT_DIR =
  process.env.SELVARIN_SCREENSHOT_DIR ?? resolve(import.meta.dirname, "../../build/screenshots");

const unavailable = missingPrerequisite();
if (unavailable) console.log(`browser tests skipped: ${unavailable}`);

async function engineCall(engine: Engine, method: string, path: string, body?: unknown) {
  const answer = await fetch(engine.baseUrl + path, {
    method,
    headers: { "X-Selvarin-Token": engine.token, "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (!answer.ok) throw new Error(`${method} ${path}: ${answer.status} ${await answer.text()}`);
  return answer.json() as Promise<Record<string, unknown>>;
}

const DEMO_LOGIN = { mt5_login: 5551234, mt5_password: "demo-pass", mt5_server: "Selvarin-Demo" };

/** Onboards an engine over its own routes, as the wizard would. */
async function onboardByRoute(engine: Engine, over: Record<string, unknown> = {}) {
  await engineCall(engine, "POST", "/settings/onboarding", {
    openai_api_key: "sk-e2e-key",
    ...DEMO_LOGIN,
    allowed_symbols: ["EURUSD"],
    approval_mode: "confirm",
    live_trading_acknowledged: true,
    ...over,
  });
}

async function pushTurns(openai: FakeOpenAI | undefined, turns: unknown[]) {
  if (!openai) throw new Error("the fake OpenAI server has not been built");
  const control = openai.baseUrl.replace(/\/v1$/, "");
  // One fake serves every test: what an earlier test left queued must not answer this one.
  await fetch(`${control}/_fake/reset`, { method: "POST" });
  await fetch(`${control}/_fake/turns`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ turns }),
  });
}

/** A model's call to buy BTCUSD without stops, which confirm mode holds for approval. */
const buyCall = (callId: string, volume: number) => ({
  function_call: {
    name: "place_market_order",
    call_id: callId,
    arguments: JSON.stringify({ symbol: "BTCUSD", side: "buy", volume, sl: 0, tp: 0 }),
  },
});

// Shown, whether it stands in the toasts' place or behind a newer one in their list.
const toast = (page: Page, title: string) =>
  page.locator(".toast-title", { hasText: title }).first().waitFor({ state: "attached" });

describe.skipIf(unavailable !== undefined)("the screens in Chromium against the engine", () => {
  let site: StaticSite;
  let browser: Browser;
  let openai: FakeOpenAI | undefined;
  let missingAll: string[] = [];
  const engines: Engine[] = [];

  async function freshEngine(): Promise<Engine> {
    const engine = await makeEngine({ openaiBaseUrl: openai?.baseUrl });
    engines.push(engine);
    await engine.start();
    return engine;
  }

  beforeAll(async () => {
    mkdirSync(SCREENSHOT_DIR, { recursive: true });
    [site, browser, openai] = await Promise.all([serveDist(), launchBrowser(), startFakeOpenAI()]);
    const probe = await freshEngine();
    missingAll = await missingRoutes(probe, [
      ...BOOT,
      ...ONBOARDING,
      ...CHAT,
      ...SESSIONS,
      ...SETTINGS,
    ]);
    if (missingAll.length > 0) console.log(`engine does not serve yet: ${missingAll.join(", ")}`);
  });

  afterAll(async () => {
    await browser?.close();
    for (const engine of engines) await engine.dispose();
    await openai?.stop();
    await site?.close();
  });

  function needs(routes: string[], skip: (note?: string) => void) {
    const missing = routes.filter((r) => missingAll.includes(r));
    if (missing.length > 0) {
      const note = `needs ${missing.join(", ")}`;
      console.log(`skipped: ${note}`);
      skip(note);
    }
  }

  async function open(engine: Engine, width = 1280, height = 800): Promise<AppPage> {
    const app = await openApp(browser, {
      info: { baseUrl: engine.baseUrl, authToken: engine.token },
    });
    await app.page.setViewportSize({ width, height });
    await app.page.goto(site.url);
    return app;
  }

  it("takes a new user through set-up with the simulated terminal into the workspace", async ({
    skip,
  }) => {
    needs([...BOOT, ...ONBOARDING], skip);
    const engine = await freshEngine();
    const app = await open(engine);
    const { page } = app;
    try {
      await page.locator("[data-screen=onboarding]").waitFor();
      const before = (await page.locator(".onboard-panel").boundingBox())!;
      await page.getByRole("button", { name: OT.CONTINUE }).click();
      await toast(page, OT.ACK_REQUIRED);
      // The toast has its band above the wizard, which stays where it stood.
      const stack = (await page.locator(".toast-stack").boundingBox())!;
      const wizard = (await page.locator(".onboard-panel").boundingBox())!;
      expect(wizard).toEqual(before);
      expect(wizard.y).toBeGreaterThanOrEqual(stack.y + stack.height);
      await page.getByLabel(OT.RISK_ACK).check();
      await page.getByRole("button", { name: OT.CONTINUE }).click();
      await page.getByLabel(new RegExp(`^${OT.OPENAI_KEY}`)).fill("sk-e2e-key");
      await page.getByLabel(new RegExp(`^${OT.MT5_LOGIN}`)).fill(String(DEMO_LOGIN.mt5_login));
      await page.getByLabel(new RegExp(`^${OT.MT5_PASSWORD}`)).fill(DEMO_LOGIN.mt5_password);
      await page.getByLabel(new RegExp(`^${OT.MT5_SERVER}`)).fill(DEMO_LOGIN.mt5_server);
      await page.getByRole("button", { name: OT.CONNECT }).click();
      await page.getByRole("heading", { name: OT.STEP_TITLES[2].title }).waitFor();
      await page.getByLabel(new RegExp(`^${OT.SEARCH_MARKETS}`)).fill("eurusd");
      await page.locator("button.symbol", { hasText: "EURUSD" }).first().click();
      await page.getByRole("button", { name: OT.CONTINUE }).click();
      await page.getByRole("button", { name: OT.FINISH }).click();
      await page.locator("[data-screen=workspace]").waitFor();
      await toast(page, "Setup complete");
      expect(await page.locator(".tags .tag").allTextContents()).toEqual(["EURUSD"]);
      const calls = (await app.shellCalls()).filter((c) => c.cmd === "store_secret");
      expect(calls.map((c) => c.args.key)).toContain("openai_api_key");
      const stored = await page.evaluate(() => JSON.stringify(localStorage));
      expect(stored).not.toContain("sk-e2e-key");
      expect(stored).not.toContain(DEMO_LOGIN.mt5_password);
      expect(app.errors).toEqual([]);
    } finally {
      await app.context.close();
    }
  });

  it("shows a chat turn's steps in Agent and its reply in Chat", async ({ skip }) => {
    needs([...BOOT, ...CHAT, "POST /settings/onboarding"], skip);
    const engine = await freshEngine();
    await onboardByRoute(engine);
    await pushTurns(openai, [{ items: [{ message: "EURUSD is **range-bound** today." }] }]);
    const app = await open(engine);
    const { page } = app;
    try {
      await page.locator("[data-screen=workspace]").waitFor();
      await page.getByPlaceholder(T.COMPOSER_PLACEHOLDER).fill("Analyze EURUSD H1");
      await page.keyboard.press("Enter");
      await page.locator(".bubble.assistant strong", { hasText: "range-bound" }).waitFor();
      await page.getByRole("tab", { name: T.TAB_AGENT }).click();
      expect(await page.locator(".agent-step").count()).toBeGreaterThan(0);
      expect(app.errors).toEqual([]);
    } finally {
      await app.context.close();
    }
  });

  it("holds a confirm-mode trade for approval: approved it reaches the positions, rejected nothing is sent", async ({
    skip,
  }) => {
    needs([...BOOT, ...CHAT, "POST /settings/onboarding", "GET /mt5/positions"], skip);
    const engine = await freshEngine();
    // Crypto trades at the weekend too, when the simulated terminal closes forex.
    await onboardByRoute(engine, {
      allowed_symbols: ["BTCUSD"],
      risk: { require_stop_loss: false, max_lot: 1, news_blackout_minutes: 0 },
    });
    // The risk gate refuses every order while the calendar cannot be read.
    expect(await engineCall(engine, "GET", "/analysis/news/blackout/BTCUSD")).toMatchObject({
      safe_to_trade: true,
    });
    const order = (callId: string) => ({
      items: [
        {
          function_call: {
            name: "place_market_order",
            call_id: callId,
            arguments: JSON.stringify({
              symbol: "BTCUSD",
              side: "buy",
              volume: 0.01,
              sl: 0,
              tp: 0,
              comment: "Selvarin",
            }),
          },
        },
      ],
    });
    await pushTurns(openai, [
      order("call_buy_1"),
      { items: [{ message: "Order placed." }] },
      order("call_buy_2"),
      { items: [{ message: "Nothing sent." }] },
    ]);
    const app = await open(engine);
    const { page } = app;
    try {
      await page.locator("[data-screen=workspace]").waitFor();
      for (const [answer, reply] of [
        [T.APPROVE, "Order placed."],
        [T.REJECT, "Nothing sent."],
      ]) {
        await page.getByRole("tab", { name: T.TAB_CHAT }).click();
        await page.getByPlaceholder(T.COMPOSER_PLACEHOLDER).fill("Buy 0.01 BTCUSD");
        await page.getByRole("button", { name: T.SEND }).click();
        const card = page.locator(".approval").first();
        await card.waitFor();
        expect(await card.locator("h3").textContent()).toBe("BUY 0.01 BTCUSD");
        const decided = page.waitForResponse(
          (r) => r.url().endsWith("/chat/approvals") && r.request().method() === "POST",
        );
        await card.getByRole("button", { name: answer }).click();
        const said = (await (await decided).json()) as Record<string, unknown>;
        // The toast tells the call's outcome when the engine reports it (`tool_result`), and
        // never a success it does not know of.
        const [tone, title, text] =
          answer === T.REJECT
            ? ["success", T.REJECTED_TOAST, T.REJECTED_TOAST_BODY]
            : Object.hasOwn(said, "tool_result")
              ? ["success", T.OUTCOME_FILLED, /^BUY 0\.01 BTCUSD at \d/]
              : ["info", T.APPROVED_TOAST, T.APPROVED_TOAST_BODY];
        const shown = page.locator(`.toast.toast-${tone}`, { hasText: title }).first();
        await shown.waitFor();
        expect(await shown.locator(".toast-text").textContent()).toMatch(text);
        await page.locator(".approval").waitFor({ state: "detached" });
        // The model's reply stands in the chat as the agent's, after the outcome's line.
        await page.getByRole("tab", { name: T.TAB_CHAT }).click();
        await page.locator(".bubble.assistant", { hasText: reply }).last().waitFor();
        expect(await page.locator(".bubble.system").last().textContent()).not.toMatch(
          /sent to MT5/,
        );
      }
      // The approved call went through the risk gate to the terminal; the rejected one
      // never ran, so the journal holds one order.
      const journal = await engineCall(engine, "GET", "/journal");
      const orders = (journal.entries as { kind: string; payload: unknown }[]).filter(
        (entry) => entry.kind === "order",
      );
      expect(orders.map((entry) => entry.payload)).toEqual([
        expect.objectContaining({ ok: true, blocked: false }),
      ]);
      await expect
        .poll(() => page.locator(".pos-list li").allTextContents(), { timeout: 15_000 })
        .toEqual([expect.stringMatching(/BTCUSD BUY 0\.01/)]);
      await page.screenshot({ path: join(SCREENSHOT_DIR, "approved-position.png") });
      expect(app.errors).toEqual([]);
    } finally {
      await app.context.close();
    }
  });

  // Why each pending approval's Approve and Reject cannot be seen whole and pressed where it
  // stands; empty when all can. Only the main column as a whole may scroll to bring a button
  // into view: a button that a scroller inside it clips, or that the composer, a toast or
  // anything else covers, counts as out of reach.
  function unreachableApprovalButtons(page: Page): Promise<string[]> {
    return page.evaluate(() => {
      const problems: string[] = [];
      const buttons = Array.from(document.querySelectorAll<HTMLButtonElement>(".approval button"));
      if (buttons.length === 0) problems.push("no approval buttons");
      for (const button of buttons) {
        const name = `${button.textContent} of card ${Array.from(
          document.querySelectorAll(".approval"),
        ).indexOf(button.closest(".approval")!)}`;
        let box = button.getBoundingClientRect();
        const column = button.closest<HTMLElement>(".main");
        if (column) {
          const area = column.getBoundingClientRect();
          const bottom = Math.min(innerHeight, area.top + column.clientHeight);
          if (box.bottom > bottom) column.scrollBy(0, box.bottom - bottom + 4);
          if (box.top < area.top) column.scrollBy(0, box.top - area.top - 4);
        }
        box = button.getBoundingClientRect();
        if (box.height === 0 || box.width === 0) problems.push(`${name}: not laid out`);
        if (box.top < 0 || box.left < 0 || box.bottom > innerHeight || box.right > innerWidth)
          problems.push(`${name}: outside the window after scrolling the page`);
        for (let el = button.parentElement; el && el !== document.body; el = el.parentElement) {
          const style = getComputedStyle(el);
          if (style.overflowX === "visible" && style.overflowY === "visible") continue;
          const outer = el.getBoundingClientRect();
          const top = outer.top + el.clientTop;
          const left = outer.left + el.clientLeft;
          const shown =
            Math.min(box.bottom, top + el.clientHeight) - Math.max(box.top, top) >=
              box.height - 0.5 &&
            Math.min(box.right, left + el.clientWidth) - Math.max(box.left, left) >=
              box.width - 0.5;
          if (!shown) problems.push(`${name}: clipped by .${el.className.split(" ").join(".")}`);
        }
        const inset = 2;
        const points = [
          [box.left + inset, box.top + inset],
          [box.right - inset, box.top + inset],
          [box.left + inset, box.bottom - inset],
          [box.right - inset, box.bottom - inset],
          [(box.left + box.right) / 2, (box.top + box.bottom) / 2],
        ];
        for (const [x, y] of points) {
          const hit = document.elementFromPoint(x, y);
          if (!hit || !button.contains(hit)) {
            const by = hit ? `${hit.tagName.toLowerCase()}.${hit.className}` : "nothing";
            problems.push(`${name}: point ${Math.round(x)},${Math.round(y)} hits ${by}`);
            break;
          }
        }
      }
      return problems;
    });
  }

  // A BUY held for approval in confirm mode; the model's follow-up to the decision waits a
  // minute, so the decision's answer is still on its way when the engine is killed.
  async function confirmModeBuy(): Promise<{ engine: Engine; app: AppPage }> {
    const engine = await freshEngine();
    await onboardByRoute(engine, {
      allowed_symbols: ["BTCUSD"],
      risk: { require_stop_loss: false, max_lot: 1, news_blackout_minutes: 0 },
    });
    await pushTurns(openai, [
      { items: [buyCall("call_buy_1", 0.01)] },
      { delay_ms: 60_000, items: [{ message: "Order placed." }] },
    ]);
    const app = await open(engine);
    const { page } = app;
    // Every toast title the page ever shows, however short-lived.
    await page.addInitScript(() => {
      const seen: string[] = [];
      (window as unknown as { toastTitles: string[] }).toastTitles = seen;
      new MutationObserver(() => {
        document.querySelectorAll<HTMLElement>(".toast-title").forEach((node) => {
          if (node.dataset.seen) return;
          node.dataset.seen = "1";
          seen.push(node.textContent ?? "");
        });
      }).observe(document, { childList: true, subtree: true });
    });
    await page.reload();
    await page.locator("[data-screen=workspace]").waitFor();
    await page.getByPlaceholder(T.COMPOSER_PLACEHOLDER).fill("Buy 0.01 BTCUSD");
    await page.getByRole("button", { name: T.SEND }).click();
    await page.locator(".approval").first().waitFor();
    return { engine, app };
  }

  const positionsOf = async (engine: Engine) =>
    (await engineCall(engine, "GET", "/mt5/positions")).positions as unknown[];

  // Approve, then kill the engine once the position exists: the decision's answer is lost.
  async function approveAndCrash(engine: Engine, page: Page) {
    await page.locator(".approval").first().getByRole("button", { name: T.APPROVE }).click();
    await expect.poll(async () => (await positionsOf(engine)).length, { timeout: 15_000 }).toBe(1);
    await engine.crash();
    await toast(page, T.OUTCOME_CHECKING);
  }

  const shownToasts = (page: Page) =>
    page.evaluate(() => (window as unknown as { toastTitles: string[] }).toastTitles);
  const chatBubbles = async (page: Page) => {
    await page.getByRole("tab", { name: T.TAB_CHAT }).click();
    return page.locator(".bubble").allTextContents();
  };

  it("a decision whose answer the killed engine never gave is checked, then told after the restart", async ({
    skip,
  }) => {
    needs([...BOOT, ...CHAT, "POST /settings/onboarding", "GET /mt5/positions"], skip);
    const { engine, app } = await confirmModeBuy();
    const { page } = app;
    try {
      await approveAndCrash(engine, page);
      await page.getByRole("tab", { name: /Agent/ }).click();
      await page.locator(".agent-step.running", { hasText: T.OUTCOME_CHECKING }).waitFor();
      expect(await page.locator(".approval").count()).toBe(0);
      await page.screenshot({ path: join(SCREENSHOT_DIR, "crash-checking.png") });
      expect(await chatBubbles(page)).toContain(T.OUTCOME_CHECKING_TEXT);

      await engine.start();
      // Told as the engine can tell it: filled, or unknown with where to look.
      const told = page.locator(".toast-title", {
        hasText: new RegExp(`^(${T.OUTCOME_FILLED}|${T.OUTCOME_UNKNOWN})$`),
      });
      await told.first().waitFor({ state: "attached", timeout: 20_000 });
      await page.getByRole("tab", { name: /Agent/ }).click();
      expect(await page.locator(".agent-step.running").count()).toBe(0);
      await page.screenshot({ path: join(SCREENSHOT_DIR, "crash-told-agent.png") });
      const bubbles = await chatBubbles(page);
      expect(bubbles.at(-1)).toMatch(new RegExp(`^(${T.OUTCOME_FILLED}|${T.OUTCOME_UNKNOWN}): `));
      await page.screenshot({ path: join(SCREENSHOT_DIR, "crash-told-chat.png") });
      expect(await shownToasts(page)).not.toContain(T.APPROVE_FAILED);
      // The order ran once, and the restarted terminal still holds it.
      const journal = await engineCall(engine, "GET", "/journal");
      const orders = (journal.entries as { kind: string }[]).filter((e) => e.kind === "order");
      expect(orders).toHaveLength(1);
      await expect
        .poll(() => page.locator(".pos-list li").allTextContents(), { timeout: 15_000 })
        .toEqual([expect.stringMatching(/BTCUSD BUY 0\.01/)]);
      expect(app.errors).toEqual([]);
    } finally {
      await app.context.close();
    }
  });

  it("shows the orders the engine announces as settled later: a toast, a step, and a line in the open chat", async ({
    skip,
  }) => {
    needs([...BOOT, ...CHAT, "POST /settings/onboarding"], skip);
    const engine = await freshEngine();
    await onboardByRoute(engine);
    const app = await openApp(browser, {
      info: { baseUrl: engine.baseUrl, authToken: engine.token },
    });
    const { page } = app;
    await page.setViewportSize({ width: 1280, height: 800 });
    // The engine's feed, with the announcements of two orders it settled at a reconnect, as
    // an engine killed between an order and its journal makes them.
    let announce: ((message: unknown) => void) | undefined;
    await page.routeWebSocket(/\/ws\?token=/, (ws) => {
      ws.connectToServer();
      announce = (message) => ws.send(JSON.stringify(message));
    });
    const request = { symbol: "EURUSD", side: "buy", volume: 0.1, sl: 0, tp: 0 };
    const risk = { allowed: true, reasons: [] };
    try {
      await page.goto(site.url);
      await page.locator("[data-screen=workspace]").waitFor();
      await expect.poll(() => announce !== undefined).toBe(true);
      announce!({
        type: "approval_resolved",
        payload: {
          id: "settled-1",
          approved: true,
          ok: true,
          status: "approved",
          output: null,
          tool_result: {
            request,
            ok: true,
            blocked: false,
            risk,
            reconciled: true,
            settled: "filled",
            position: { ticket: 9, symbol: "EURUSD", type: 0, volume: 0.1, price_open: 1.0842 },
          },
          pending_approvals: [],
          session_id: "main",
          usage: null,
          reconciled: true,
        },
      });
      announce!({
        type: "order",
        payload: {
          request: { ...request, symbol: "GBPUSD" },
          ok: false,
          blocked: false,
          risk,
          reconciled: true,
          settled: "unknown",
          error:
            "Not found among open positions: interrupted before the terminal answered, or closed since",
        },
      });
      await toast(page, T.OUTCOME_UNKNOWN);
      await toast(page, T.OUTCOME_FILLED);
      expect(await page.locator(".toast-text").first().textContent()).toContain(T.CHECK_POSITIONS);
      expect(await chatBubbles(page)).toEqual(["Order filled: BUY 0.1 EURUSD at 1.0842."]);
      await page.getByRole("tab", { name: /Agent/ }).click();
      expect(await page.locator(".agent-step strong").allTextContents()).toEqual([
        T.OUTCOME_FILLED,
        T.OUTCOME_UNKNOWN,
      ]);
      await page.screenshot({ path: join(SCREENSHOT_DIR, "settled-later.png") });
      expect(app.errors).toEqual([]);
    } finally {
      await app.context.close();
    }
  });

  describe("after a crash, as the engine settles it", () => {
    it("an order filled before the engine was killed is told as filled", async ({ skip }) => {
      needs([...BOOT, ...CHAT, "POST /settings/onboarding", "GET /mt5/positions"], skip);
      const { engine, app } = await confirmModeBuy();
      const { page } = app;
      try {
        await approveAndCrash(engine, page);
        await engine.start();
        const filled = page.locator(".toast", { hasText: T.OUTCOME_FILLED }).first();
        await filled.waitFor({ state: "attached", timeout: 20_000 });
        expect(await filled.locator(".toast-text").textContent()).toMatch(
          /^BUY 0\.01 BTCUSD at \d/,
        );
        expect((await chatBubbles(page)).at(-1)).toMatch(/^Order filled: BUY 0\.01 BTCUSD at \d/);
        await page.getByRole("tab", { name: /Agent/ }).click();
        await page.locator(".agent-step.done", { hasText: T.STEP_APPROVAL_REQUIRED }).waitFor();
        expect(await page.locator(".agent-step.running").count()).toBe(0);
        expect(await shownToasts(page)).not.toContain(T.OUTCOME_UNKNOWN);
      } finally {
        await app.context.close();
      }
    });

    it("a trade left pending across a restart loses its card, with the line that says so", async ({
      skip,
    }) => {
      needs([...BOOT, ...CHAT, "POST /settings/onboarding"], skip);
      const { engine, app } = await confirmModeBuy();
      const { page } = app;
      try {
        await engine.crash();
        await engine.start();
        await page.locator(".approval").waitFor({ state: "detached", timeout: 20_000 });
        await toast(page, T.TRADE_ENDED);
        expect((await chatBubbles(page)).at(-1)).toBe(T.TRADE_ENDED_TEXT);
        expect(await positionsOf(engine)).toEqual([]);
        await page.screenshot({ path: join(SCREENSHOT_DIR, "crash-pending-ended.png") });
      } finally {
        await app.context.close();
      }
    });
  });

  it("keeps every pending approval's buttons whole and pressable at every window size, in both tabs", async ({
    skip,
  }) => {
    needs([...BOOT, ...CHAT, "POST /settings/onboarding"], skip);
    const engine = await freshEngine();
    await onboardByRoute(engine, { allowed_symbols: ["BTCUSD"] });
    await pushTurns(openai, [
      { items: [buyCall("call_geo_1", 0.01), buyCall("call_geo_2", 0.02)] },
    ]);
    const app = await open(engine);
    const { page } = app;
    try {
      await page.locator("[data-screen=workspace]").waitFor();
      await page.getByPlaceholder(T.COMPOSER_PLACEHOLDER).fill("Buy BTCUSD twice");
      await page.getByRole("button", { name: T.SEND }).click();
      await page.locator(".approval").first().waitFor();
      await expect.poll(() => page.locator(".approval").count()).toBeGreaterThan(0);
      const sizes = [
        [1920, 1080],
        [1280, 800],
        [1100, 800],
        [960, 800],
        [960, 640],
        [720, 800],
        [720, 640],
        [1280, 640],
      ];
      const problems: string[] = [];
      for (const [width, height] of sizes) {
        await page.setViewportSize({ width, height });
        for (const tab of [T.TAB_AGENT, T.TAB_CHAT, T.TAB_AGENT]) {
          await page.getByRole("tab", { name: tab }).click();
          await page.evaluate(() => document.querySelector(".main")?.scrollTo(0, 0));
          for (const problem of await unreachableApprovalButtons(page))
            problems.push(`${width}x${height} ${tab}: ${problem}`);
          if (height === 800 && [1280, 1100, 960, 720].includes(width))
            await page.screenshot({
              path: join(SCREENSHOT_DIR, `approval-${tab.toLowerCase()}-${width}.png`),
            });
        }
      }
      expect(problems).toEqual([]);
      expect(app.errors).toEqual([]);
    } finally {
      await app.context.close();
    }
  });

  // What keeps the kill switch out of sight or reach, or lays a toast over a figure or a
  // control, in the window as it stands; empty when nothing does. The kill switch must stay
  // in view wherever the side panel and the main column are scrolled to.
  function killSwitchAndToastProblems(page: Page): Promise<string[]> {
    return page.evaluate((killLabel) => {
      const problems: string[] = [];
      const page = document.scrollingElement!;
      if (page.scrollHeight > innerHeight + 1 || page.scrollWidth > innerWidth + 1)
        problems.push(`the page scrolls: ${page.scrollWidth}x${page.scrollHeight}`);
      // The part of an element that the window and its scrollers let be seen.
      const seen = (el: Element) => {
        const r = el.getBoundingClientRect();
        let [top, left, bottom, right] = [r.top, r.left, r.bottom, r.right];
        for (let up = el.parentElement; up && up !== document.body; up = up.parentElement) {
          const style = getComputedStyle(up);
          if (style.overflowX === "visible" && style.overflowY === "visible") continue;
          const o = up.getBoundingClientRect();
          top = Math.max(top, o.top + up.clientTop);
          left = Math.max(left, o.left + up.clientLeft);
          bottom = Math.min(bottom, o.top + up.clientTop + up.clientHeight);
          right = Math.min(right, o.left + up.clientLeft + up.clientWidth);
        }
        return {
          top: Math.max(top, 0),
          left: Math.max(left, 0),
          bottom: Math.min(bottom, innerHeight),
          right: Math.min(right, innerWidth),
        };
      };
      const kill = Array.from(document.querySelectorAll<HTMLElement>(".side button")).find(
        (b) => b.textContent === killLabel,
      );
      const side = document.querySelector<HTMLElement>(".side");
      const main = document.querySelector<HTMLElement>(".main");
      if (!kill || !side || !main) return ["no kill switch, side panel or main column"];
      for (const [sideAt, mainAt] of [
        ["top", "top"],
        ["end", "end"],
        ["top", "end"],
        ["end", "top"],
      ]) {
        side.scrollTop = sideAt === "top" ? 0 : side.scrollHeight;
        main.scrollTop = mainAt === "top" ? 0 : main.scrollHeight;
        const where = `side panel at its ${sideAt}, main column at its ${mainAt}`;
        const box = kill.getBoundingClientRect();
        const part = seen(kill);
        if (
          box.width === 0 ||
          part.bottom - part.top < box.height - 0.5 ||
          part.right - part.left < box.width - 0.5
        )
          problems.push(`kill switch not whole in view (${where})`);
        const hit = document.elementFromPoint(
          (box.left + box.right) / 2,
          (box.top + box.bottom) / 2,
        );
        if (!hit || !kill.contains(hit))
          problems.push(`kill switch under ${hit ? hit.className : "nothing"} (${where})`);
      }
      side.scrollTop = 0;
      main.scrollTop = 0;
      const toasts = Array.from(document.querySelectorAll(".toast")).map((t) =>
        t.getBoundingClientRect(),
      );
      if (toasts.length === 0) problems.push("no toast showing");
      const place = document.querySelector(".toast-slot")?.getBoundingClientRect();
      if (!place) problems.push("no place for the toasts");
      else if (
        toasts.some(
          (t) =>
            t.width > 0 &&
            (t.top < place.top - 0.5 ||
              t.bottom > place.bottom + 0.5 ||
              t.left < place.left - 0.5 ||
              t.right > place.right + 0.5),
        )
      )
        problems.push("a toast outside its place");
      const shown = Array.from(
        document.querySelectorAll(
          ".feedback-root :is(button, input, textarea, select, [role=tab], .pill, .metrics dd, .tag, .pos-list li, .approval, .chat-cost, .events li)",
        ),
      );
      for (const el of shown) {
        if (el.closest(".toast-stack")) continue;
        const part = seen(el);
        if (part.bottom <= part.top || part.right <= part.left) continue;
        const under = toasts.some(
          (t) =>
            Math.min(part.bottom, t.bottom) > Math.max(part.top, t.top) &&
            Math.min(part.right, t.right) > Math.max(part.left, t.left),
        );
        if (under)
          problems.push(
            `a toast covers ${el.tagName.toLowerCase()}.${el.className} "${(el.textContent ?? "").trim().slice(0, 24)}"`,
          );
      }
      return problems;
    }, T.KILL_SWITCH);
  }

  it("keeps the kill switch in view and every toast clear of figures and controls at every window size", async ({
    skip,
  }) => {
    needs([...BOOT, ...CHAT, "POST /settings/onboarding"], skip);
    const engine = await freshEngine();
    await onboardByRoute(engine, { allowed_symbols: ["BTCUSD"] });
    await pushTurns(openai, [
      { items: [buyCall("call_box_1", 0.01), buyCall("call_box_2", 0.02)] },
    ]);
    const start = Date.now();
    const app = await openApp(
      browser,
      { info: { baseUrl: engine.baseUrl, authToken: engine.token } },
      {
        // The page's clock stands still, so its toasts stay until the test has measured them.
        beforeLoad: async (page) => {
          await page.clock.install({ time: start });
          await page.clock.pauseAt(start + 1000);
        },
      },
    );
    const { page } = app;
    try {
      await page.goto(site.url);
      await page.locator("[data-screen=workspace]").waitFor();
      await page.getByPlaceholder(T.COMPOSER_PLACEHOLDER).fill("Buy BTCUSD twice");
      await page.getByRole("button", { name: T.SEND }).click();
      await page.locator(".approval").nth(1).waitFor();
      await page.getByRole("tab", { name: T.TAB_AGENT }).click();
      await page.getByPlaceholder(T.NOTE_PLACEHOLDER_IDLE).fill("Trade only the London open");
      await page.getByRole("button", { name: T.UPDATE }).click();
      await toast(page, T.INSTRUCTION_SAVED);
      const sizes = [
        [1280, 800],
        [1100, 800],
        [960, 640],
        [720, 800],
        [720, 640],
      ];
      const problems: string[] = [];
      for (const [width, height] of sizes) {
        await page.setViewportSize({ width, height });
        for (const tab of [T.TAB_CHAT, T.TAB_AGENT]) {
          await page.getByRole("tab", { name: tab }).click();
          for (const problem of await killSwitchAndToastProblems(page))
            problems.push(`${width}x${height} ${tab}: ${problem}`);
          if (width !== 1100 && !(width === 720 && height === 640))
            await page.screenshot({
              path: join(SCREENSHOT_DIR, `toasts-${tab.toLowerCase()}-${width}x${height}.png`),
            });
        }
      }
      expect(problems).toEqual([]);
      expect(app.errors).toEqual([]);
    } finally {
      await app.context.close();
    }
  });

  // The box of every control and figure of the window, and of the areas that scroll inside
  // it, by a name that tells it; what lies inside those areas moves with their content and
  // is left out, as are the toasts themselves.
  function controlBoxes(page: Page): Promise<Record<string, string>> {
    return page.evaluate(() => {
      const boxes: Record<string, string> = {};
      const areas = ".chat, .agent-console, .events, .side, .main, .topbar, .composer";
      const controls =
        "button, input, textarea, select, [role=tab], .pill, .metrics dd, .tag, .pos-list li, .approval, .chat-cost";
      const inside = ".chat, .agent-console, .events ul, .toast-stack, .toast-slot";
      const scope = document.querySelector(".feedback-root")!;
      const seen = new Map<string, number>();
      for (const el of Array.from(scope.querySelectorAll(`${areas}, ${controls}`))) {
        if (!el.matches(areas) && el.parentElement?.closest(inside)) continue;
        const text = (el.getAttribute("aria-label") ?? el.textContent ?? "").trim().slice(0, 20);
        const base = `${el.tagName.toLowerCase()}.${el.className} "${text}"`;
        const n = (seen.get(base) ?? 0) + 1;
        seen.set(base, n);
        const r = el.getBoundingClientRect();
        const round = (v: number) => Math.round(v * 2) / 2;
        boxes[`${base} #${n}`] =
          `${round(r.left)},${round(r.top)} ${round(r.width)}x${round(r.height)}`;
      }
      return boxes;
    });
  }

  function moved(before: Record<string, string>, after: Record<string, string>): string[] {
    return Object.keys(before)
      .filter((key) => before[key] !== after[key])
      .map((key) => `${key}: ${before[key]} -> ${after[key] ?? "gone"}`);
  }

  it("lets five toasts come and go without moving a control, Approve, Reject and the kill switch in view", async ({
    skip,
  }) => {
    needs([...BOOT, ...CHAT, "POST /settings/onboarding"], skip);
    const engine = await freshEngine();
    await onboardByRoute(engine, { allowed_symbols: ["BTCUSD"] });
    await pushTurns(openai, [
      { items: [buyCall("call_still_1", 0.01), buyCall("call_still_2", 0.02)] },
    ]);
    const start = Date.now();
    const app = await openApp(
      browser,
      { info: { baseUrl: engine.baseUrl, authToken: engine.token } },
      {
        // The page's clock stands still, so that toasts stay until the test lets them go.
        beforeLoad: async (page) => {
          await page.clock.install({ time: start });
          await page.clock.pauseAt(start + 1000);
        },
      },
    );
    const { page } = app;
    let dropFeed: (() => Promise<void>) | undefined;
    await page.routeWebSocket(/\/ws\?token=/, (ws) => {
      ws.connectToServer();
      dropFeed = () => ws.close();
    });
    // The feed dropped and back gives two toasts, and changes nothing else on the screen.
    const interruptAndRestore = async () => {
      const restored = page.locator(".toast-title", { hasText: T.FEED_RESTORED });
      const before = await restored.count();
      await dropFeed!();
      await toast(page, T.FEED_INTERRUPTED);
      await page.clock.runFor(1100);
      await expect.poll(() => restored.count()).toBeGreaterThan(before);
    };
    const dismissAll = async () => {
      const dismiss = page.locator(".toast-dismiss");
      while ((await dismiss.count()) > 0) await dismiss.first().click();
    };
    try {
      await page.goto(site.url);
      await page.locator("[data-screen=workspace]").waitFor();
      await page.getByPlaceholder(T.COMPOSER_PLACEHOLDER).fill("Buy BTCUSD twice");
      await page.getByRole("button", { name: T.SEND }).click();
      await page.locator(".approval").nth(1).waitFor();
      const problems: string[] = [];
      for (const [width, height] of [
        [1280, 800],
        [960, 640],
        [720, 800],
      ]) {
        await page.setViewportSize({ width, height });
        for (const tab of [T.TAB_CHAT, T.TAB_AGENT]) {
          const where = `${width}x${height} ${tab}`;
          await page.getByRole("tab", { name: tab }).click();
          await dismissAll();
          const quiet = await controlBoxes(page);
          for (let i = 0; i < 3; i++) await interruptAndRestore();
          for (const problem of moved(quiet, await controlBoxes(page)))
            problems.push(`${where}, toasts came: ${problem}`);
          // The first pending trade's buttons stand in the window as it opens, unscrolled.
          const first = await page.evaluate(() =>
            Array.from(document.querySelectorAll(".approval:first-of-type button")).map((b) => {
              const r = b.getBoundingClientRect();
              return r.top >= 0 && r.bottom <= innerHeight && r.left >= 0 && r.right <= innerWidth;
            }),
          );
          if (first.length !== 2 || first.includes(false))
            problems.push(`${where}: the first trade's Approve and Reject not both in view`);
          for (const problem of await unreachableApprovalButtons(page))
            problems.push(`${where}: ${problem}`);
          for (const problem of await killSwitchAndToastProblems(page))
            problems.push(`${where}: ${problem}`);
          await page.screenshot({
            path: join(SCREENSHOT_DIR, `toasts-still-${tab.toLowerCase()}-${width}x${height}.png`),
          });
          if (tab === T.TAB_CHAT) {
            // The list of all the toasts lies over the screen only while it is held open.
            await page.locator(".toast-more").click();
            await page.locator(".toast-stack.open .toast").nth(4).waitFor();
            await page.screenshot({
              path: join(SCREENSHOT_DIR, `toasts-open-${width}x${height}.png`),
            });
            await page.keyboard.press("Escape");
            await page.locator(".toast-stack.open").waitFor({ state: "detached" });
          }
          await page.evaluate(() => document.querySelector(".main")?.scrollTo(0, 0));
          await dismissAll();
          for (const problem of moved(quiet, await controlBoxes(page)))
            problems.push(`${where}, toasts gone: ${problem}`);
        }
      }
      expect(problems).toEqual([]);
      expect(app.errors).toEqual([]);
    } finally {
      await app.context.close();
    }
  });

  it("runs a session: started, hibernated by the agent, nudged, woken and stopped, then read back archived; keep-awake reaches the shell", async ({
    skip,
  }) => {
    needs(
      [
        ...BOOT,
        ...SESSIONS,
        "POST /session/start",
        "POST /session/nudge",
        "POST /settings/onboarding",
      ],
      skip,
    );
    const engine = await freshEngine();
    await onboardByRoute(engine);
    const call = (name: string, args: Record<string, unknown>) => ({
      function_call: { name, call_id: `call_${name}`, arguments: JSON.stringify(args) },
    });
    // The first tick consults the three sides of the desk (hibernating needs them),
    // the strategist answering in a run of its own, then hibernates the session.
    await pushTurns(openai, [
      {
        items: [
          call("check_news_blackout", { symbol: "EURUSD" }),
          call("analyze_symbol_technical", { symbol: "EURUSD", timeframe: "H1" }),
          call("run_strategist", { input: "Gameplan for EURUSD" }),
        ],
      },
      { items: [{ message: "Stand aside until the London open." }] },
      {
        items: [
          call("hibernate_trading_session", { minutes: 60, reason: "Waiting for London open" }),
        ],
      },
      { items: [{ message: "Tick one: hibernating until the London open." }] },
      { items: [{ message: "Tick two: awake, still quiet." }] },
    ]);
    const app = await open(engine);
    const { page } = app;
    try {
      await page.locator("[data-screen=workspace]").waitFor();
      await page.getByRole("button", { name: T.RUN_UNTIL_STOPPED }).click();
      await toast(page, T.SESSION_STARTED);
      await page.getByRole("button", { name: T.STOP_SESSION }).waitFor();
      expect(await page.getByRole("tab", { name: T.TAB_AGENT }).getAttribute("aria-selected")).toBe(
        "true",
      );
      await page.getByTitle(T.SESSION_RUNNING_TIP).waitFor();
      // The hibernation reaches the page with the next refresh (at most one poll).
      await page.getByRole("button", { name: T.WAKE_NOW }).waitFor({ timeout: 20_000 });
      expect(await page.locator(".session-hibernating").textContent()).toMatch(
        /^Hibernating · ~60m left · Waiting for London open$/,
      );
      await page
        .locator(".chat-toolbar-title strong", { hasText: new RegExp(`^${T.TITLE_HIBERNATING}$`) })
        .waitFor();
      await page.screenshot({ path: join(SCREENSHOT_DIR, "session-hibernating.png") });
      await page.getByPlaceholder(T.NOTE_PLACEHOLDER_RUNNING).fill("Watch the London open");
      await page.getByRole("button", { name: T.NUDGE }).click();
      await toast(page, T.NOTE_QUEUED);
      await page.getByRole("button", { name: T.WAKE_NOW }).click();
      await toast(page, T.SESSION_AWAKE);
      await page.getByRole("button", { name: T.WAKE_NOW }).waitFor({ state: "detached" });
      await page.locator(".agent-step strong", { hasText: T.STEP_WOKE }).first().waitFor();
      expect(await engineCall(engine, "GET", "/session")).toMatchObject({
        worker: { running: true, hibernating: false },
      });
      await page.getByRole("button", { name: T.STOP_SESSION }).click();
      await toast(page, T.SESSION_STOPPED);
      await page.getByRole("button", { name: T.RUN_UNTIL_STOPPED }).waitFor();
      await expect
        .poll(async () =>
          (await app.shellCalls())
            .filter((c) => c.cmd === "set_keep_awake")
            .map((c) => c.args.enabled)
            .join(","),
        )
        // Released by the stop's own keep_awake message and by session_stopped alike.
        .toMatch(/^true(,false)+$/);
      await page.getByRole("button", { name: T.HISTORY }).click();
      await page.locator(".chat-history button", { hasText: "· stopped" }).first().click();
      await page.getByText(T.ARCHIVED_BANNER).waitFor();
      // The stored activity of the run, the agent's hibernation among it.
      const archived = await page.locator(".agent-step strong").allTextContents();
      expect(archived).toEqual(
        expect.arrayContaining([
          T.STEP_SESSION_STARTED,
          "Hibernating 60m",
          "Session tick complete",
        ]),
      );
      await page.screenshot({ path: join(SCREENSHOT_DIR, "session-archived.png") });
      await page.getByRole("button", { name: T.BACK_TO_LIVE }).click();
      expect(app.errors).toEqual([]);
    } finally {
      await app.context.close();
    }
  });

  it("pulls the kill switch behind its dialog, feeds the event, and survives a dropped feed", async ({
    skip,
  }) => {
    needs([...BOOT, ...SESSIONS, "POST /session/kill-switch", "POST /settings/onboarding"], skip);
    const engine = await freshEngine();
    await onboardByRoute(engine);
    const app = await openApp(browser, {
      info: { baseUrl: engine.baseUrl, authToken: engine.token },
    });
    const { page } = app;
    let feedSockets = 0;
    let dropFeed: (() => Promise<void>) | undefined;
    await page.routeWebSocket(/\/ws\?token=/, (ws) => {
      feedSockets += 1;
      ws.connectToServer();
      dropFeed = () => ws.close();
    });
    try {
      await page.goto(site.url);
      await page.locator("[data-screen=workspace]").waitFor();
      await expect.poll(() => feedSockets).toBe(1);
      await page.getByRole("button", { name: T.KILL_SWITCH }).click();
      await page.getByRole("dialog").getByRole("button", { name: T.CANCEL }).click();
      await page.getByRole("button", { name: T.KILL_SWITCH }).click();
      await page.getByRole("dialog").getByRole("button", { name: T.KILL_CONFIRM }).click();
      await toast(page, T.KILL_ACTIVE);
      const pill = page.locator(".topbar .pill.bad", { hasText: "Kill switch" });
      await pill.waitFor();
      // The toasts stand in the top bar's place for them, its pills in view, at the widest
      // and narrowest.
      for (const width of [1280, 720]) {
        await page.setViewportSize({ width, height: 800 });
        await expect.poll(() => page.locator(".topbar .toast-slot .toast-stack").count()).toBe(1);
        const box = (await pill.boundingBox())!;
        const hit = await page.evaluate(
          ([x, y]) => document.elementFromPoint(x, y)?.closest(".pill")?.textContent,
          [box.x + box.width / 2, box.y + box.height / 2],
        );
        expect(hit).toBe("Kill switch");
      }
      await page.setViewportSize({ width: 1280, height: 800 });
      const killLines = page.locator(".events li", { hasText: "Kill switch updated" });
      await killLines.first().waitFor();
      await dropFeed!();
      await toast(page, T.FEED_INTERRUPTED);
      await toast(page, T.FEED_RESTORED);
      expect(feedSockets).toBe(2);
      // The reset's event arrives over the new socket and stands above the first one.
      await page.getByRole("button", { name: T.RESET_KILL }).click();
      await toast(page, T.KILL_RESET);
      await page.getByRole("button", { name: T.KILL_SWITCH }).waitFor();
      await expect.poll(() => killLines.count()).toBe(2);
      expect(await page.locator(".events li").first().textContent()).toMatch(
        /^\[[^\]]+\] Kill switch updated$/,
      );
      await page.screenshot({ path: join(SCREENSHOT_DIR, "feed-restored.png") });
      expect(app.errors).toEqual([]);
    } finally {
      await app.context.close();
    }
  });

  it("keeps the chat draft and the instruction through a dropped engine, and never logs the feed's token", async ({
    skip,
  }) => {
    needs([...BOOT, "POST /settings/onboarding"], skip);
    const engine = await freshEngine();
    await onboardByRoute(engine);
    const app = await openApp(
      browser,
      { info: { baseUrl: engine.baseUrl, authToken: engine.token } },
      { onRestart: () => engine.start() },
    );
    const { page } = app;
    try {
      await page.goto(site.url);
      await page.locator("[data-screen=workspace]").waitFor();
      const draft = page.getByPlaceholder(T.COMPOSER_PLACEHOLDER);
      const instruction = page.getByPlaceholder(T.INSTRUCTION_PLACEHOLDER);
      await draft.fill("Half a thought about EURUSD");
      await instruction.fill("Trade only the London open");
      await engine.stop();
      await page.getByRole("heading", { name: AT.UNREACHABLE_TITLE }).waitFor({ timeout: 20_000 });
      // Long enough for the feed to try again twice while the engine is gone.
      await page.waitForTimeout(3500);
      await page.getByRole("button", { name: AT.RETRY_CONNECTION }).click();
      await toast(page, AT.CONNECTED);
      expect(await draft.inputValue()).toBe("Half a thought about EURUSD");
      expect(await instruction.inputValue()).toBe("Trade only the London open");
      await toast(page, T.FEED_RESTORED);
      expect(app.console.filter((line) => line.includes(engine.token))).toEqual([]);
    } finally {
      await app.context.close();
      if (!engine.running()) await engine.start();
    }
  });

  it("saves settings, shows a refusal, creates and deletes a strategy, and lists fallback models without a key", async ({
    skip,
  }) => {
    needs([...BOOT, ...SETTINGS, "POST /settings/strategies"], skip);
    // Onboarded without set-up, so the engine holds no OpenAI key.
    const engine = await freshEngine();
    await engineCall(engine, "PUT", "/settings", { onboarded: true, allowed_symbols: ["EURUSD"] });
    const app = await open(engine);
    const { page } = app;
    try {
      await page.locator("[data-screen=workspace]").waitFor();
      await page.locator(".topbar .nav button", { hasText: "Settings" }).click();
      await page.locator("[data-screen=settings]").waitFor();
      await page.locator(".strategy-card").nth(1).waitFor();
      await page.getByLabel(new RegExp(`^${ST.NAME}`)).fill("E2E Scalp");
      await page.getByLabel(new RegExp(`^${ST.RULES}`)).fill("Only trade the London open.");
      await page.getByRole("button", { name: ST.SAVE_CUSTOM }).click();
      await toast(page, ST.STRATEGY_SAVED);
      await page.locator(".strategy-card", { hasText: "E2E Scalp · custom" }).click();
      await page.getByRole("button", { name: ST.DELETE_CUSTOM }).click();
      await toast(page, ST.STRATEGY_REMOVED);
      await page.locator(".strategy-card", { hasText: "E2E Scalp" }).waitFor({ state: "detached" });

      await page.getByRole("button", { name: ST.SETTINGS_SECTIONS[3].label, exact: true }).click();
      await expect
        .poll(() => page.locator(".model-picker-foot").textContent())
        .toMatch(new RegExp(`^${ST.SOURCE_FALLBACK}`));
      const maxLot = page.getByLabel(new RegExp(`^${ST.MAX_LOT.replace("%", "\\%")}`));
      await maxLot.fill("");
      await page.getByRole("button", { name: ST.SAVE_SETTINGS }).click();
      await toast(page, ST.SAVE_FAILED);
      // The refusal names the field in the form's words and marks it.
      expect(await page.locator(".toast-text").first().textContent()).toContain(
        `${ST.MAX_LOT}: must be positive`,
      );
      expect(await maxLot.getAttribute("aria-invalid")).toBe("true");
      expect(await maxLot.inputValue()).toBe("");
      // The refused field and its reason stand clear of the toast that tells of them.
      for (const [width, height] of [
        [1280, 800],
        [960, 640],
        [720, 800],
      ]) {
        await page.setViewportSize({ width, height });
        await maxLot.scrollIntoViewIfNeeded();
        const field = (await maxLot.boundingBox())!;
        const over = await page.evaluate(
          ([x, y]) => document.elementFromPoint(x, y)?.closest(".toast") !== null,
          [field.x + field.width / 2, field.y + field.height / 2],
        );
        expect(over, `${width}x${height}`).toBe(false);
        await page.screenshot({
          path: join(SCREENSHOT_DIR, `settings-refused-${width}x${height}.png`),
        });
      }
      await page.setViewportSize({ width: 1280, height: 800 });
      await maxLot.fill("0.5");
      await page.getByRole("button", { name: ST.SAVE_SETTINGS }).click();
      await page
        .locator(".toast-title", { hasText: /^Settings saved/ })
        .first()
        .waitFor();
      const saved = await engineCall(engine, "GET", "/settings");
      expect((saved.settings as { risk: { max_lot: number } }).risk.max_lot).toBe(0.5);
      expect(app.errors).toEqual([]);
    } finally {
      await app.context.close();
    }
  });

  // What axe-core finds serious or critical on the screen as it stands, one line each.
  async function accessibilityFindings(page: Page, screen: string): Promise<string[]> {
    const { violations } = await new AxeBuilder({ page })
      .withTags(["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "best-practice"])
      .analyze();
    return violations
      .filter((v) => v.impact === "serious" || v.impact === "critical")
      .flatMap((v) => v.nodes.map((n) => `${screen}: ${v.id} at ${n.target.join(" ")}`));
  }

  it("has nothing serious or critical for axe-core on the wizard, both tabs and settings", async ({
    skip,
  }) => {
    needs([...BOOT, "POST /settings/onboarding"], skip);
    const engine = await freshEngine();
    const app = await open(engine);
    const { page } = app;
    try {
      const findings: string[] = [];
      await page.locator("[data-screen=onboarding]").waitFor();
      findings.push(...(await accessibilityFindings(page, "wizard")));
      await onboardByRoute(engine);
      await page.reload();
      await page.locator("[data-screen=workspace]").waitFor();
      findings.push(...(await accessibilityFindings(page, "chat")));
      await page.getByRole("tab", { name: T.TAB_AGENT }).click();
      findings.push(...(await accessibilityFindings(page, "agent")));
      await page.locator(".topbar .nav button", { hasText: "Settings" }).click();
      await page.locator("[data-screen=settings]").waitFor();
      for (const section of ST.SETTINGS_SECTIONS) {
        await page.getByRole("button", { name: section.label, exact: true }).click();
        findings.push(...(await accessibilityFindings(page, `settings ${section.label}`)));
      }
      expect(findings).toEqual([]);
    } finally {
      await app.context.close();
    }
    // Nine screens, each analysed whole: more than the default limit on a busy machine.
  }, 240_000);

  it("lays the workspace out at 1280, 1100, 960 and 720 pixels with square corners", async ({
    skip,
  }) => {
    needs([...BOOT, "POST /settings/onboarding"], skip);
    const engine = await freshEngine();
    await onboardByRoute(engine);
    for (const width of [1280, 1100, 960, 720]) {
      const app = await open(engine, width, 800);
      const { page } = app;
      try {
        await page.locator("[data-screen=workspace]").waitFor();
        const look = await page.evaluate(() => {
          const style = (selector: string) => getComputedStyle(document.querySelector(selector)!);
          const radii = Array.from(
            document.querySelectorAll("button, input, textarea, .bubble, .tag, .pill"),
          )
            .map((el) => getComputedStyle(el).borderRadius)
            .filter((r) => r !== "0px");
          return {
            background: getComputedStyle(document.body).backgroundColor,
            bg: getComputedStyle(document.documentElement).getPropertyValue("--bg").trim(),
            radii,
            logoRadius: style(".brand-logo").borderRadius,
            columns: style(".dashboard").gridTemplateColumns.split(" ").length,
            feed: style(".events").display,
          };
        });
        expect(look.background).toBe("rgb(11, 14, 20)");
        expect(look.bg).toBe("#0b0e14");
        expect(look.radii).toEqual([]);
        expect(look.logoRadius).not.toBe("0px");
        expect(look).toMatchObject(
          width > 1100
            ? { columns: 3, feed: "block" }
            : width > 720
              ? { columns: 2, feed: "none" }
              : { columns: 1, feed: "none" },
        );
        await page.screenshot({ path: join(SCREENSHOT_DIR, `workspace-${width}.png`) });
      } finally {
        await app.context.close();
      }
    }
  });
});
