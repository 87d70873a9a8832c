import type { Browser, Request } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { UNREACHABLE_TEXT } from "../src/api/texts";
import * as T from "../src/app/texts";
import { RISK_DEFAULTS } from "../src/lib/risk";
import {
  launchBrowser,
  makeEngine,
  missingPrerequisite,
  missingRoutes,
  openApp,
  serveDist,
  startFakeOpenAI,
  type Engine,
  type FakeOpenAI,
  type StaticSite,
} from "./harness";

// The boot reads these; until the engine serves them, the tests that need them say so and skip.
const BOOT_ROUTES = ["GET /health", "GET /settings", "GET /chat/approvals"];

const CLOCK_START = Date.UTC(2026, 0, 5, 9, 0, 0);

const unavailable = missingPrerequisite();
if (unavailable) console.log(`browser tests skipped: ${unavailable}`);

describe.skipIf(unavailable !== undefined)("the front end in Chromium against the engine", () => {
  let site: StaticSite;
  let browser: Browser;
  let openai: FakeOpenAI | undefined;
  let engine: Engine;
  let missing: string[] = [];

  beforeAll(async () => {
    [site, browser, openai] = await Promise.all([serveDist(), launchBrowser(), startFakeOpenAI()]);
    engine = await makeEngine({ openaiBaseUrl: openai?.baseUrl });
    await engine.start();
    missing = await missingRoutes(engine, BOOT_ROUTES);
    if (missing.length > 0) console.log(`engine does not serve yet: ${missing.join(", ")}`);
  });

  afterAll(async () => {
    await browser?.close();
    await engine?.dispose();
    await openai?.stop();
    await site?.close();
  });

  function skipWithoutRoutes(skip: (note?: string) => void) {
    if (missing.length > 0) {
      const note = `needs ${missing.join(", ")}`;
      console.log(`skipped: ${note}`);
      skip(note);
    }
  }

  // The wizard opens with the front end's defaults and sends them for the limits it does not
  // ask for: they must be the engine's own.
  it("holds a fresh engine's risk limits as its defaults, key for key in the engine's order", async ({
    skip,
  }) => {
    skipWithoutRoutes(skip);
    const answer = await fetch(`${engine.baseUrl}/settings`, {
      headers: { "X-Selvarin-Token": engine.token },
    });
    expect(answer.ok).toBe(true);
    const { settings } = (await answer.json()) as { settings: { risk: Record<string, unknown> } };
    expect(Object.entries(RISK_DEFAULTS)).toEqual(Object.entries(settings.risk));
  });

  it("boots through the shell to the set-up wizard of a fresh engine", async ({ skip }) => {
    skipWithoutRoutes(skip);
    const app = await openApp(browser, {
      info: { baseUrl: engine.baseUrl, authToken: engine.token },
    });
    try {
      await app.page.goto(site.url);
      await app.page.locator("[data-screen=onboarding]").waitFor();
      const calls = await app.shellCalls();
      expect(calls.map((c) => c.cmd)).toEqual([
        "get_sidecar_info",
        "ensure_sidecar",
        "read_secret",
        "read_secret",
      ]);
      expect(calls.slice(2).map((c) => c.args.key)).toEqual(["openai_api_key", "mt5_password"]);
      const prefs = await app.page.evaluate(() => localStorage.getItem("selvarin.prefs"));
      expect(JSON.parse(prefs!)).toEqual({ baseUrl: engine.baseUrl });
      expect(app.errors).toEqual([]);
    } finally {
      await app.context.close();
    }
  });

  it("carries its own fonts and asks nothing beyond loopback", async () => {
    const app = await openApp(browser, {
      info: { baseUrl: engine.baseUrl, authToken: engine.token },
    });
    try {
      await app.page.goto(site.url);
      await app.page.locator(".boot").waitFor({ state: "detached" });
      const faces = await app.page.evaluate(async () => {
        const all: FontFace[] = [];
        document.fonts.forEach((face) => all.push(face));
        await Promise.all(all.map((face) => face.load().catch(() => face)));
        return all.map((face) => ({
          family: face.family.replace(/"/g, ""),
          weight: face.weight,
          display: face.display,
          status: face.status,
        }));
      });
      const families = new Map<string, Set<string>>();
      for (const face of faces) {
        families.set(face.family, (families.get(face.family) ?? new Set()).add(face.weight));
      }
      expect(
        Object.fromEntries([...families].map(([name, weights]) => [name, [...weights]])),
      ).toEqual({
        "Hanken Grotesk": ["400", "500", "600", "700"],
        "JetBrains Mono": ["400", "500", "700"],
      });
      expect(faces.filter((face) => face.display !== "swap" || face.status !== "loaded")).toEqual(
        [],
      );
      expect(app.offsite).toEqual([]);
    } finally {
      await app.context.close();
    }
  });

  // The engine stopped, with a shell whose restart starts it again.
  async function openWithEngineDown() {
    await engine.stop();
    const app = await openApp(
      browser,
      { info: { baseUrl: engine.baseUrl, authToken: engine.token } },
      { onRestart: () => engine.start() },
    );
    await app.page.goto(site.url);
    await app.page.getByRole("heading", { name: T.UNREACHABLE_TITLE }).waitFor();
    return app;
  }

  it("shows the unreachable screen with the client's detail when the engine is down", async () => {
    const app = await openWithEngineDown();
    try {
      expect(await app.page.locator(".connection-error-detail").textContent()).toBe(
        UNREACHABLE_TEXT,
      );
      expect(await app.page.getByRole("button", { name: T.RETRY_CONNECTION }).isEnabled()).toBe(
        true,
      );
    } finally {
      await app.context.close();
      await engine.start();
    }
  });

  it("leaves the unreachable screen once Retry connection has restarted the engine", async ({
    skip,
  }) => {
    skipWithoutRoutes(skip);
    const app = await openWithEngineDown();
    try {
      await app.page.getByRole("button", { name: T.RETRY_CONNECTION }).click();
      await app.page.locator("[data-screen=onboarding]").waitFor();
      expect(engine.running()).toBe(true);
      expect((await app.shellCalls()).map((c) => c.cmd)).toContain("restart_sidecar");
      await app.page.locator(".toast-title", { hasText: T.CONNECTED }).waitFor();
    } finally {
      await app.context.close();
      if (!engine.running()) await engine.start();
    }
  });

  it("polls the engine every 8 seconds of the page's clock, with the shell's token", async () => {
    const health = `${engine.baseUrl}/health`;
    const app = await openApp(
      browser,
      { info: { baseUrl: engine.baseUrl, authToken: engine.token } },
      {
        beforeLoad: async (page) => {
          // Paused, so that only the test moves the page's timers.
          await page.clock.install({ time: CLOCK_START });
          await page.clock.pauseAt(CLOCK_START + 1000);
          // Counted in the page as they are asked: a poll that came early is in the count
          // by the time the clock's move has returned, whatever the network reports later.
          await page.addInitScript((url: string) => {
            const counted = window as unknown as { __healthAsked: number };
            counted.__healthAsked = 0;
            const fetchOf = window.fetch.bind(window);
            window.fetch = (input, init) => {
              if (String(input) === url) counted.__healthAsked += 1;
              return fetchOf(input, init);
            };
          }, health);
        },
      },
    );
    const polls: Request[] = [];
    app.page.on("request", (request) => {
      if (request.method() === "GET" && request.url() === health) polls.push(request);
    });
    const asked = () =>
      app.page.evaluate(() => (window as unknown as { __healthAsked: number }).__healthAsked);
    try {
      await app.page.goto(site.url);
      // The fresh engine's wizard comes in its own script, after the boot's refresh.
      await app.page.locator("[data-screen=onboarding]").waitFor();
      expect(await asked()).toBe(1);
      for (const expected of [2, 3]) {
        await app.page.clock.runFor(7_900);
        expect(await asked()).toBe(expected - 1);
        const sent = app.page.waitForRequest((r) => r.method() === "GET" && r.url() === health);
        await app.page.clock.runFor(100);
        expect(await asked()).toBe(expected);
        await sent;
      }
      expect(polls).toHaveLength(3);
      const token = await polls[2].headerValue("x-selvarin-token");
      expect(token).toBe(engine.token);
      expect(app.errors).toEqual([]);
    } finally {
      await app.context.close();
    }
  });
});
