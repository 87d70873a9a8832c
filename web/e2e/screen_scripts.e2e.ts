// The start page's script holds only the boot: each screen comes in a script of its own,
// fetched when it is about to be drawn, and one that cannot be fetched says so.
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
const LATER_SCREENS = [
  "OnboardingWizard",
  "TopBar",
  "Workspace",
  "SettingsScreen",
  "MarkdownRenderer",
];

const unavailable = missingPrerequisite();
if (unavailable) console.log(`browser tests skipped: ${unavailable}`);

// Runs in the page: the scripts it had fetched when the first screen entered the document.
function watchFirstScreen() {
  new MutationObserver((_records, observer) => {
    const screen = document.querySelector("[data-screen]");
    if (!screen) return;
    observer.disconnect();
    (window as unknown as { __firstScreen: unknown }).__firstScreen = {
      screen: screen.getAttribute("data-screen"),
      scripts: performance
        .getEntriesByType("resource")
        .map((entry) => new URL(entry.name).pathname)
        .filter((path) => path.endsWith(".js")),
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
    for (const screen of LATER_SCREENS)
      expect(
        scripts.some((file) => file.startsWith(`${screen}-`)),
        screen,
      ).toBe(true);
  });

  it.each([
    { engine: "fresh", screen: "onboarding", drawn: ["OnboardingWizard"] },
    { engine: "onboarded", screen: "workspace", drawn: ["TopBar", "Workspace"] },
  ])(
    "the boot against a $engine engine has fetched only what the $screen screen draws",
    async ({ engine, screen, drawn }) => {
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
            (window as unknown as { __firstScreen: { screen: string; scripts: string[] } })
              .__firstScreen,
        );
        expect(first.screen).toBe(screen);
        const named = (name: string) =>
          first.scripts.some((path) => path.startsWith(`/assets/${name}-`));
        for (const name of drawn) expect(named(name), name).toBe(true);
        for (const name of LATER_SCREENS.filter((n) => !drawn.includes(n)))
          expect(named(name), name).toBe(false);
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
