// Figures, not checks: the bundle's gzipped sizes and the time from the page's load event
// to its first screen against a local engine, in Chromium. Run by `make bench`.
import { readdirSync, readFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { gzipSync } from "node:zlib";
import { beforeAll, it } from "vitest";
import {
  launchBrowser,
  makeEngine,
  missingPrerequisite,
  openApp,
  serveDist,
  type Engine,
  type StaticSite,
} from "./harness";
import type { Browser } from "playwright-core";

const ASSETS = resolve(import.meta.dirname, "../dist/assets");
const RUNS = 15;

function kib(bytes: number): string {
  return (bytes / 1024).toFixed(1);
}

it("bundle sizes", () => {
  // The start page's own script is what the window must load before anything shows; the
  // other scripts arrive when a screen first needs them.
  const startPage = readFileSync(join(ASSETS, "../index.html"), "utf8");
  for (const file of readdirSync(ASSETS).sort()) {
    const bytes = readFileSync(join(ASSETS, file));
    const role = !file.endsWith(".js")
      ? ""
      : startPage.includes(`/assets/${file}"`)
        ? " (main script)"
        : " (loaded on demand)";
    console.log(
      `${file}${role}: ${kib(bytes.length)} KiB, ` +
        `${kib(gzipSync(bytes, { level: 9 }).length)} KiB gzipped`,
    );
  }
});

const unavailable = missingPrerequisite();

// Marks the moment the splash gives way to a screen, on the page's own clock.
function watchFirstScreen() {
  const w = window as unknown as { __firstScreen?: { at: number; screen: string } };
  new MutationObserver((_records, observer) => {
    const screen = document.querySelector("[data-screen], .connection-error, .app-shell");
    if (screen && !document.querySelector(".boot")) {
      w.__firstScreen = {
        at: performance.now(),
        screen: screen.getAttribute("data-screen") ?? screen.className,
      };
      observer.disconnect();
    }
  }).observe(document, { childList: true, subtree: true });
}

it.skipIf(unavailable !== undefined)("boot to the first screen", async () => {
  let site: StaticSite | undefined;
  let browser: Browser | undefined;
  let engine: Engine | undefined;
  try {
    [site, browser, engine] = await Promise.all([serveDist(), launchBrowser(), makeEngine()]);
    await engine.start();
    const samples: { fromLoad: number; fromStart: number; screen: string }[] = [];
    for (let run = 0; run < RUNS; run++) {
      const app = await openApp(browser, {
        info: { baseUrl: engine.baseUrl, authToken: engine.token },
      });
      await app.context.addInitScript(watchFirstScreen);
      await app.page.goto(site.url, { waitUntil: "load" });
      await app.page.waitForFunction(() => "__firstScreen" in window);
      const sample = await app.page.evaluate(() => {
        const nav = performance.getEntriesByType("navigation")[0] as PerformanceNavigationTiming;
        const first = (window as unknown as { __firstScreen: { at: number; screen: string } })
          .__firstScreen;
        return {
          fromLoad: first.at - nav.loadEventStart,
          fromStart: first.at,
          screen: first.screen,
        };
      });
      if (run > 0) samples.push(sample); // the first run warms the browser's caches
      await app.context.close();
    }
    const median = (values: number[]) =>
      values.sort((a, b) => a - b)[Math.floor(values.length / 2)];
    const screens = [...new Set(samples.map((s) => s.screen))].join(", ");
    console.log(
      `boot to first screen (${screens}), median of ${samples.length}: ` +
        `${median(samples.map((s) => s.fromLoad)).toFixed(1)} ms after the load event, ` +
        `${median(samples.map((s) => s.fromStart)).toFixed(1)} ms after navigation start`,
    );
  } finally {
    await browser?.close();
    await engine?.dispose();
    await site?.close();
  }
});

beforeAll(() => {
  if (unavailable) console.log(`boot figure skipped: ${unavailable}`);
});
