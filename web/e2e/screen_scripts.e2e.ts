// The start page's script holds only the boot: each screen comes in a script of its own.
// The scripts of the screens a boot can end on are asked for by the start page itself, the
// others when they are about to be drawn, and one that cannot be fetched says so.
import { readdirSync } from "node:fs";
import { resolve } from "node:path";
import type { Browser } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import * as AT from "../src/app/texts";
import {
  launchBrowser,
  makeEngine,
  missingPrerequisite,
  openApp,
  serveDist,
  type Engine,
  type StaticSite,
} from "./harness";

const ASSETS = resolve(import.meta.dirname, "../dist/assets");
const FIRST_SCREENS = ["OnboardingWizard", "forms", "TopBar", "Workspace"];
const LATER_SCREENS = ["SettingsScreen", "MarkdownRenderer"];

const unavailable = missingPrerequisite();
if (unavailable) console.log(`browser tests skipped: ${unavailable}`);

// Runs in the page: what it had fetched when the first screen entered the document, each
// with the moment it was asked for.
function watchFirstScreen() {
  new MutationObserver((_records, observer) => {
    const screen = document.querySelector("[data-screen]");
    if (!screen) return;
    observer.disconnect();
    (window as unknown as { __firstScreen: unknown }).__firstScreen = {
      screen: screen.getAttribute("data-screen"),
      fetched: performance
        .getEntriesByType("resource")
        .map((entry) => ({ path: new URL(entry.name).pathname, at: entry.startTime })),
    };
  }).observe(document, { childList: true, subtree: true });
}

describe.skipIf(unavailable !== undefined)("the screens' scripts in Chromium", () => {
  let site: StaticSite;
  let browser: Browser;
  let fresh: Engine;
  let onboarded: Engine;

  beforeAll(async () => {
    [site, browser, fresh, onboarded] = await Promise.all([
      serveDist(),
      launchBrowser(),
      makeEngine(),
      makeEngine(),
    ]);
    await Promise.all([fresh.start(), onboarded.start()]);
    const answer = await fetch(`${onboarded.baseUrl}/settings`, {
      method: "PUT",
      headers: { "X-Selvarin-Token": onboarded.token, "Content-Type": "application/json" },
      body: JSON.stringify({ onboarded: true, allowed_symbols: ["EURUSD"] }),
    });
    expect(answer.ok).toBe(true);
  });

  afterAll(async () => {
    await browser?.close();
    await fresh?.dispose();
    await onboarded?.dispose();
    await site?.close();
  });

  it("are built apart from the start page's script", () => {
    const scripts = readdirSync(ASSETS).filter((file) => file.endsWith(".js"));
    for (const screen of [...FIRST_SCREENS, ...LATER_SCREENS])
      expect(
        scripts.some((file) => file.startsWith(`${screen}-`)),
        screen,
      ).toBe(true);
  });

  it.each([
    { engine: "fresh", screen: "onboarding" },
    { engine: "onboarded", screen: "workspace" },
  ])(
    "the boot against a $engine engine has both first screens' scripts from the start page, " +
      "asked before its first call to the engine, and no later screen's",
    async ({ engine, screen }) => {
      const target = engine === "fresh" ? fresh : onboarded;
      const app = await openApp(browser, {
        info: { baseUrl: target.baseUrl, authToken: target.token },
      });
      try {
        await app.context.addInitScript(watchFirstScreen);
        await app.page.goto(site.url);
        await app.page.waitForFunction(() => "__firstScreen" in window);
        const first = await app.page.evaluate(
          () =>
            (
              window as unknown as {
                __firstScreen: { screen: string; fetched: { path: string; at: number }[] };
              }
            ).__firstScreen,
        );
        expect(first.screen).toBe(screen);
        const script = (name: string) =>
          first.fetched.filter((f) => f.path.startsWith(`/assets/${name}-`));
        const connect = first.fetched.find((f) => f.path === "/mt5/connect");
        expect(connect).toBeDefined();
        for (const name of FIRST_SCREENS) {
          // Asked for once: the screen's import takes the script the start page fetched.
          expect(script(name), name).toHaveLength(1);
          expect(script(name)[0].at, name).toBeLessThan(connect!.at);
        }
        for (const name of LATER_SCREENS) expect(script(name), name).toEqual([]);
        expect(app.errors).toEqual([]);
      } finally {
        await app.context.close();
      }
    },
  );

  it("a script that cannot be fetched says so in place, keeps the top bar, and loads on Retry", async () => {
    const app = await openApp(browser, {
      info: { baseUrl: onboarded.baseUrl, authToken: onboarded.token },
    });
    const { page } = app;
    const settingsScript = /\/assets\/SettingsScreen-[^/]+\.js$/;
    try {
      await page.route(settingsScript, (route) => route.abort());
      await page.goto(site.url);
      await page.locator("[data-screen=workspace]").waitFor();
      const nav = (name: string) => page.locator(".topbar .nav button", { hasText: name });
      await nav("Settings").click();
      const failed = page.locator(".screen-load-failed");
      await failed.getByRole("heading", { name: AT.SCREEN_LOAD_FAILED_TITLE }).waitFor();
      expect(await failed.locator(".connection-error-detail").textContent()).toMatch(
        /SettingsScreen-/,
      );
      await nav("Trade").click();
      await page.locator("[data-screen=workspace]").waitFor();
      await nav("Settings").click();
      await failed.waitFor();
      await page.unroute(settingsScript);
      await failed.getByRole("button", { name: AT.SYNC_RETRY }).click();
      await page.locator("[data-screen=settings]").waitFor();
      expect(await page.locator(".screen-load-failed").count()).toBe(0);
      expect(app.errors).toEqual([]);
    } finally {
      await app.context.close();
    }
  });
});
