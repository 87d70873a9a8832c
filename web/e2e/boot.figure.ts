// Figures, not checks: the bundle's gzipped sizes and the time from the page's load event
// to its first screen against a local engine, in Chromium. Run by `make bench`.
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { gzipSync } from "node:zlib";
import { afterAll, beforeAll, it } from "vitest";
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
import { build } from "vite";

const WEB_DIR = resolve(import.meta.dirname, "..");
const ASSETS = join(WEB_DIR, "dist/assets");
const RUNS = 15;

function kib(bytes: number): string {
  return (bytes / 1024).toFixed(1);
}

// The least a React page can do: one script that mounts one screen, built by the same
// bundler and served the same way, so the app's own figures can be read against it.
const MINIMAL_MAIN =
  'import { createElement } from "react";\n' +
  'import { createRoot } from "react-dom/client";\n' +
  'createRoot(document.getElementById("root")).render(' +
  'createElement("main", { "data-screen": "minimal" }, "Ready"));\n';

// The same page after the engine calls the boot makes before its first screen, each awaited
// before the next: the connect, then health, settings, the account and positions when the
// terminal is connected, and the approvals. The engine's address and token come in the query.
const READS_MAIN =
  'import { createElement } from "react";\n' +
  'import { createRoot } from "react-dom/client";\n' +
  "const query = new URLSearchParams(location.search);\n" +
  'const headers = { "Content-Type": "application/json", "X-Selvarin-Token": query.get("token") };\n' +
  'const call = async (path, method = "GET") => {\n' +
  '  const init = method === "POST" ? { method, headers, body: "{}" } : { method, headers };\n' +
  '  return (await fetch(query.get("base") + path, init)).json();\n' +
  "};\n" +
  "(async () => {\n" +
  '  await call("/mt5/connect", "POST").catch(() => undefined);\n' +
  '  const health = await call("/health");\n' +
  '  await call("/settings");\n' +
  "  if (health.mt5_connected) {\n" +
  '    await call("/mt5/account");\n' +
  '    await call("/mt5/positions");\n' +
  "  }\n" +
  '  await call("/chat/approvals");\n' +
  '  createRoot(document.getElementById("root")).render(' +
  'createElement("main", { "data-screen": "minimal-reads" }, "Ready"));\n' +
  "})();\n";

async function buildMinimalPage(main: string): Promise<string> {
  const root = mkdtempSync(join(WEB_DIR, "node_modules", ".minimal-page-"));
  writeFileSync(
    join(root, "index.html"),
    '<!doctype html><html><body><div id="root"></div>' +
      '<script type="module" src="/main.js"></script></body></html>',
  );
  writeFileSync(join(root, "main.js"), main);
  // The test runner sets NODE_ENV to "test", which would give the page React's development
  // build; the app's bundle is built for production, and so is its peer.
  await build({
    root,
    configFile: false,
    logLevel: "silent",
    mode: "production",
    define: { "process.env.NODE_ENV": JSON.stringify("production") },
    build: { outDir: "dist" },
  });
  return root;
}

let minimalRoot: string | undefined;
let readsRoot: string | undefined;
beforeAll(async () => {
  [minimalRoot, readsRoot] = await Promise.all([
    buildMinimalPage(MINIMAL_MAIN),
    buildMinimalPage(READS_MAIN),
  ]);
}, 120_000);
afterAll(() => {
  for (const root of [minimalRoot, readsRoot])
    if (root) rmSync(root, { recursive: true, force: true });
});

const gzipped = (bytes: Buffer) => gzipSync(bytes, { level: 9 }).length;

/** The gzipped size of the script a built start page names, which it loads before anything shows. */
function mainScript(distDir: string): { file: string; gzipped: number } {
  const startPage = readFileSync(join(distDir, "index.html"), "utf8");
  const file = /<script type="module"[^>]* src="\/assets\/([^"]+\.js)"/.exec(startPage)?.[1];
  if (!file) throw new Error(`no module script in ${distDir}/index.html`);
  return { file, gzipped: gzipped(readFileSync(join(distDir, "assets", file))) };
}

it("bundle sizes", () => {
  // The start page's own script is what the window must load before anything shows; the
  // other scripts arrive when a screen first needs them.
  const main = mainScript(join(ASSETS, ".."));
  for (const file of readdirSync(ASSETS).sort()) {
    const bytes = readFileSync(join(ASSETS, file));
    const role = !file.endsWith(".js")
      ? ""
      : file === main.file
        ? " (main script)"
        : " (loaded on demand)";
    console.log(`${file}${role}: ${kib(bytes.length)} KiB, ${kib(gzipped(bytes))} KiB gzipped`);
  }
  const minimal = mainScript(join(minimalRoot!, "dist"));
  console.log(
    `main script ${kib(main.gzipped)} KiB gzipped, minimal React page's ` +
      `${kib(minimal.gzipped)} KiB: ${(main.gzipped / minimal.gzipped).toFixed(3)}x`,
  );
});

const unavailable = missingPrerequisite();

// Marks the moment the splash gives way to a screen, on the page's own clock, and says so
// on the console: waiting for that message costs the page nothing, where polling it from
// the test would run the test driver's own script in the page while it boots.
const FIRST_SCREEN = "first screen drawn";
function watchFirstScreen(message: string) {
  const w = window as unknown as { __firstScreen?: { at: number; screen: string } };
  new MutationObserver((_records, observer) => {
    const screen = document.querySelector("[data-screen], .connection-error, .app-shell");
    if (screen && !document.querySelector(".boot")) {
      w.__firstScreen = {
        at: performance.now(),
        screen: screen.getAttribute("data-screen") ?? screen.className,
      };
      observer.disconnect();
      console.log(message);
    }
  }).observe(document, { childList: true, subtree: true });
}

interface BootSample {
  fromLoad: number;
  fromStart: number;
  screen: string;
}

async function bootOnce(
  browser: Browser,
  url: string,
  engine: Engine | undefined,
): Promise<BootSample> {
  const app = await openApp(browser, {
    info: engine ? { baseUrl: engine.baseUrl, authToken: engine.token } : null,
  });
  try {
    await app.context.addInitScript(watchFirstScreen, FIRST_SCREEN);
    const drawn = app.page.waitForEvent("console", {
      predicate: (message) => message.text() === FIRST_SCREEN,
      timeout: 60_000,
    });
    await app.page.goto(url, { waitUntil: "load" });
    await drawn;
    return await app.page.evaluate(() => {
      const nav = performance.getEntriesByType("navigation")[0] as PerformanceNavigationTiming;
      const first = (window as unknown as { __firstScreen: BootSample & { at: number } })
        .__firstScreen;
      return {
        fromLoad: first.at - nav.loadEventStart,
        fromStart: first.at,
        screen: first.screen,
      };
    });
  } finally {
    await app.context.close();
  }
}

const median = (values: number[]) => values.sort((a, b) => a - b)[Math.floor(values.length / 2)];

function report(name: string, samples: BootSample[]): number {
  const screens = [...new Set(samples.map((s) => s.screen))].join(", ");
  const fromLoad = median(samples.map((s) => s.fromLoad));
  console.log(
    `${name} (${screens}), median of ${samples.length}: ` +
      `${fromLoad.toFixed(1)} ms after the load event, ` +
      `${median(samples.map((s) => s.fromStart)).toFixed(1)} ms after navigation start`,
  );
  return median(samples.map((s) => s.fromStart));
}

/** Marks an engine as set up over its own route, so its boot ends in the workspace. */
async function markOnboarded(engine: Engine): Promise<void> {
  const answer = await fetch(`${engine.baseUrl}/settings`, {
    method: "PUT",
    headers: { "X-Selvarin-Token": engine.token, "Content-Type": "application/json" },
    body: JSON.stringify({ onboarded: true, allowed_symbols: ["EURUSD"] }),
  });
  if (!answer.ok) throw new Error(`PUT /settings: ${answer.status} ${await answer.text()}`);
}

it.skipIf(unavailable !== undefined)(
  "boot to the first screen",
  async () => {
    let site: StaticSite | undefined;
    let minimalSite: StaticSite | undefined;
    let readsSite: StaticSite | undefined;
    let browser: Browser | undefined;
    const engines: Engine[] = [];
    try {
      let fresh: Engine, onboarded: Engine;
      [site, minimalSite, readsSite, browser, fresh, onboarded] = await Promise.all([
        serveDist(),
        serveDist(join(minimalRoot!, "dist")),
        serveDist(join(readsRoot!, "dist")),
        launchBrowser(),
        makeEngine(),
        makeEngine(),
      ]);
      engines.push(fresh, onboarded);
      await Promise.all([fresh.start(), onboarded.start()]);
      await markOnboarded(onboarded);
      const readsUrl = (engine: Engine) =>
        `${readsSite!.url}/?base=${encodeURIComponent(engine.baseUrl)}` +
        `&token=${encodeURIComponent(engine.token)}`;
      const wizard: BootSample[] = [];
      const workspace: BootSample[] = [];
      const minimal: BootSample[] = [];
      const freshReads: BootSample[] = [];
      const onboardedReads: BootSample[] = [];
      // Interleaved rounds, so every page meets the same machine; the first round of each
      // warms the browser's caches and is not counted.
      for (let run = 0; run < RUNS; run++) {
        const a = await bootOnce(browser, site.url, fresh);
        const m = await bootOnce(browser, minimalSite.url, undefined);
        const rf = await bootOnce(browser, readsUrl(fresh), undefined);
        const w = await bootOnce(browser, site.url, onboarded);
        const ro = await bootOnce(browser, readsUrl(onboarded), undefined);
        if (run > 0) {
          wizard.push(a);
          minimal.push(m);
          freshReads.push(rf);
          workspace.push(w);
          onboardedReads.push(ro);
        }
      }
      const wizardMs = report("boot to first screen, fresh engine", wizard);
      const workspaceMs = report("boot to first screen, onboarded engine", workspace);
      const minimalMs = report("minimal React page to its screen", minimal);
      const freshReadsMs = report("minimal page after the boot's reads, fresh engine", freshReads);
      const onboardedReadsMs = report(
        "minimal page after the boot's reads, onboarded engine",
        onboardedReads,
      );
      console.log(
        `boot against the minimal page: ${(wizardMs / minimalMs).toFixed(2)}x (set-up wizard), ` +
          `${(workspaceMs / minimalMs).toFixed(2)}x (workspace)`,
      );
      console.log(
        `boot against the minimal page making the same reads: ` +
          `${(wizardMs / freshReadsMs).toFixed(2)}x (set-up wizard), ` +
          `${(workspaceMs / onboardedReadsMs).toFixed(2)}x (workspace)`,
      );
    } finally {
      await browser?.close();
      for (const engine of engines) await engine.dispose();
      await site?.close();
      await minimalSite?.close();
      await readsSite?.close();
    }
    // Five pages a round on a machine others share: room to finish, not a budget.
  },
  600_000,
);

beforeAll(() => {
  if (unavailable) console.log(`boot figure skipped: ${unavailable}`);
});
