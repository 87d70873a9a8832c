// Figures, not checks: how soon a streamed chat step stands on the screen after the engine
// wrote it, and what a new step costs once the agent log and the feed are full. The page
// talks to a small scripted engine here, so the figure measures the page and nothing else.
import { createServer, type Server } from "node:http";
import type { Browser, Page } from "playwright-core";
import { it } from "vitest";
import { launchBrowser, missingPrerequisite, openApp, serveDist, type StaticSite } from "./harness";

const FRAMES = 40;
const FRAME_GAP_MS = 60;
const NEW_STEPS = 40;

const SETTINGS = {
  onboarded: true,
  approval_mode: "confirm",
  allowed_symbols: ["EURUSD"],
  loop_interval_seconds: 180,
};

const ANSWERS: Record<string, unknown> = {
  "/health": { ok: true, mt5_connected: false, kill_switch: false, session: null, desk: {} },
  "/settings": { settings: SETTINGS, has_openai_key: true, has_mt5_password: true },
  "/chat/approvals": { ok: true, approvals: [] },
  "/chat/sessions": { ok: true, sessions: [] },
  "/chat/history": { ok: true, messages: [], writable: true, usage: null },
  "/session/history": { ok: true, sessions: [] },
  "/mt5/connect": { ok: false },
};

/** Answers the boot's reads and streams one chat turn, stamping each frame with its send time. */
async function scriptedEngine(): Promise<{ url: string; server: Server }> {
  const server = createServer(async (req, res) => {
    const cors = {
      "Access-Control-Allow-Origin": "*",
      "Access-Control-Allow-Headers": "Content-Type, X-Selvarin-Token",
      "Access-Control-Allow-Methods": "GET, POST, PUT, DELETE",
    };
    if (req.method === "OPTIONS") return void res.writeHead(204, cors).end();
    for await (const _chunk of req) {
      // drained
    }
    const path = new URL(req.url ?? "/", "http://x").pathname;
    if (path === "/chat/stream") {
      res.writeHead(200, { ...cors, "Content-Type": "text/event-stream" });
      await new Promise((done) => setTimeout(done, 500)); // time to bring the Agent tab up
      for (let n = 0; n < FRAMES; n++) {
        const event = { type: "tool_call", label: `step-${n}`, detail: `sent ${Date.now()}` };
        res.write(`data: ${JSON.stringify(event)}\n\n`);
        await new Promise((done) => setTimeout(done, FRAME_GAP_MS));
      }
      res.end(`data: ${JSON.stringify({ type: "final", output: "done" })}\n\n`);
      return;
    }
    res.writeHead(path in ANSWERS ? 200 : 404, { ...cors, "Content-Type": "application/json" });
    res.end(JSON.stringify(ANSWERS[path] ?? { detail: "Not Found" }));
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  const address = server.address();
  const port = typeof address === "object" && address ? address.port : 0;
  return { url: `http://127.0.0.1:${port}`, server };
}

// Runs in the page: the moment each agent step row enters the document, by its label.
function watchSteps() {
  const seen: Record<string, number> = {};
  (window as unknown as { __steps: Record<string, number> }).__steps = seen;
  new MutationObserver((records) => {
    const at = performance.timeOrigin + performance.now();
    for (const record of records)
      for (const node of Array.from(record.addedNodes))
        if (node instanceof HTMLElement)
          for (const row of node.matches(".agent-step")
            ? [node]
            : Array.from(node.querySelectorAll(".agent-step"))) {
            const label = row.querySelector("strong")?.textContent ?? "";
            seen[label] ??= at;
          }
  }).observe(document, { childList: true, subtree: true });
}

function stats(values: number[]): string {
  const sorted = [...values].sort((a, b) => a - b);
  const q = (p: number) => sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
  return `median ${q(0.5).toFixed(1)} ms, p95 ${q(0.95).toFixed(1)} ms, max ${sorted[sorted.length - 1].toFixed(1)} ms (n=${values.length})`;
}

async function openWorkspace(
  browser: Browser,
  site: StaticSite,
  engineUrl: string,
  before?: (page: Page) => Promise<void>,
) {
  const app = await openApp(browser, { info: { baseUrl: engineUrl, authToken: "figure" } });
  await app.context.addInitScript(watchSteps);
  if (before) await before(app.page);
  await app.page.goto(site.url);
  await app.page.locator("[data-screen=workspace]").waitFor();
  return app;
}

const unavailable = missingPrerequisite();

it.skipIf(unavailable !== undefined)(
  "streamed chat steps: engine write to row on screen",
  async () => {
    const [site, browser, engine] = await Promise.all([
      serveDist(),
      launchBrowser(),
      scriptedEngine(),
    ]);
    try {
      const app = await openWorkspace(browser, site, engine.url, (page) =>
        page.routeWebSocket(/\/ws\?/, () => {}),
      );
      const { page } = app;
      await page.getByPlaceholder(/Ask Selvarin/).fill("measure");
      await page.keyboard.press("Enter");
      await page.getByRole("tab", { name: /Agent/ }).click();
      await page.locator(".agent-step strong", { hasText: `step-${FRAMES - 1}` }).waitFor();
      const delays = await page.evaluate(() => {
        const seen = (window as unknown as { __steps: Record<string, number> }).__steps;
        return Array.from(document.querySelectorAll(".agent-step")).flatMap((row) => {
          const label = row.querySelector("strong")?.textContent ?? "";
          const sent = Number(row.querySelector(".agent-step-detail")?.textContent?.slice(5));
          return label.startsWith("step-") && seen[label] ? [seen[label] - sent] : [];
        });
      });
      console.log(`chat stream frame to visible step: ${stats(delays)}`);
      await app.context.close();
    } finally {
      await browser.close();
      engine.server.close();
      await site.close();
    }
  },
);

it.skipIf(unavailable !== undefined)(
  "a new step with 250 steps in the log and 50 feed lines",
  async () => {
    const [site, browser, engine] = await Promise.all([
      serveDist(),
      launchBrowser(),
      scriptedEngine(),
    ]);
    try {
      const log = Array.from({ length: 250 }, (_, n) => ({
        id: `${n}-${n}`,
        type: "tool_result",
        label: `stored ${n}`,
        detail: `detail of step ${n}`,
        body: `body of step ${n}\n`.repeat(4),
        status: "done",
        at: new Date().toISOString(),
      }));
      let send: ((text: string) => void) | undefined;
      const app = await openWorkspace(browser, site, engine.url, async (page) => {
        await page.addInitScript(
          (stored) => localStorage.setItem("selvarin.agentLog", stored),
          JSON.stringify(log),
        );
        await page.routeWebSocket(/\/ws\?/, (ws) => {
          send = (text) => ws.send(text);
        });
        // Stamps each feed message as it reaches the page, before the app's own handler
        // (registered later on the same socket) runs.
        await page.addInitScript(() => {
          const arrived: Record<string, number> = {};
          (window as unknown as { __arrived: Record<string, number> }).__arrived = arrived;
          window.WebSocket = new Proxy(window.WebSocket, {
            construct(target, args: [string]) {
              const socket = new target(...args);
              socket.addEventListener("message", (event: MessageEvent) => {
                const label = JSON.parse(event.data).payload?.label;
                if (label) arrived[label] = performance.timeOrigin + performance.now();
              });
              return socket;
            },
          });
        });
      });
      const { page } = app;
      await page.getByRole("tab", { name: /Agent/ }).click();
      await page.waitForFunction(() => document.querySelectorAll(".agent-step").length === 250);
      for (let n = 0; n < 50; n++) send!(JSON.stringify({ type: "order", payload: { n } }));
      await page.waitForFunction(() => document.querySelectorAll(".events li").length === 50);
      const costs: number[] = [];
      for (let n = 0; n < NEW_STEPS; n++) {
        const label = `live-${n}`;
        send!(
          JSON.stringify({
            type: "agent_activity",
            payload: { label, detail: "new", status: "done" },
          }),
        );
        await page.locator(".agent-step strong", { hasText: label }).waitFor();
        costs.push(
          await page.evaluate((l) => {
            const w = window as unknown as {
              __steps: Record<string, number>;
              __arrived: Record<string, number>;
            };
            return w.__steps[l] - w.__arrived[l];
          }, label),
        );
      }
      console.log(
        `new step at 250 steps / 50 feed lines, message to row in the document: ${stats(costs)}`,
      );
      await app.context.close();
    } finally {
      await browser.close();
      engine.server.close();
      await site.close();
    }
  },
);
