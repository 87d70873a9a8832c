// What the browser tests run against: the built bundle served from loopback, the real
// engine in a throw-away data directory (its simulated terminal, the fake OpenAI server
// for its model calls), and Debian's Chromium with the desktop shell's bridge faked.
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { createServer as createNetServer } from "node:net";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve } from "node:path";
import { createInterface } from "node:readline";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";

const WEB_DIR = resolve(import.meta.dirname, "..");
const REPO_DIR = resolve(WEB_DIR, "..");
const DIST_DIR = join(WEB_DIR, "dist");

export const ENGINE_BIN =
  process.env.SELVARIN_SIDECAR_BIN ?? join(REPO_DIR, "build/default/engine/selvarin-sidecar");
export const OPENAI_FAKE_BIN =
  process.env.OPENAI_FAKE_BIN ?? join(REPO_DIR, "build/default/tests/fakes/openai/openai_fake");
export const CHROMIUM_BIN = process.env.CHROMIUM_BIN ?? "/usr/bin/chromium";

/** Why the browser tests cannot run on this machine at all, or undefined when they can. */
export function missingPrerequisite(): string | undefined {
  if (!existsSync(join(DIST_DIR, "index.html"))) return `no built bundle in ${DIST_DIR}`;
  if (!existsSync(ENGINE_BIN)) return `no engine at ${ENGINE_BIN}`;
  if (!existsSync(CHROMIUM_BIN)) return `no Chromium at ${CHROMIUM_BIN}`;
  return undefined;
}

export function freePort(): Promise<number> {
  return new Promise((done, fail) => {
    const server = createNetServer();
    server.once("error", fail);
    server.listen(0, "127.0.0.1", () => {
      const address = server.address();
      const port = typeof address === "object" && address ? address.port : 0;
      server.close(() => done(port));
    });
  });
}

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".ico": "image/x-icon",
  ".woff2": "font/woff2",
};

export interface StaticSite {
  url: string;
  close(): Promise<void>;
}

/** Serves web/dist (or another built folder) on a loopback port, "/" as the start page. */
export async function serveDist(root: string = DIST_DIR): Promise<StaticSite> {
  const server: Server = createServer((req, res) => {
    const path = new URL(req.url ?? "/", "http://x").pathname;
    const file = normalize(join(root, path === "/" ? "index.html" : path));
    if (!file.startsWith(root) || !existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream" });
    res.end(readFileSync(file));
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  const address = server.address();
  const port = typeof address === "object" && address ? address.port : 0;
  return {
    url: `http://127.0.0.1:${port}`,
    close: () => new Promise((done) => server.close(() => done())),
  };
}

async function stopChild(child: ChildProcess): Promise<void> {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise<void>((done) => child.once("exit", () => done()));
  child.kill("SIGTERM");
  const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
  await exited;
  clearTimeout(timer);
}

export interface FakeOpenAI {
  baseUrl: string;
  stop(): Promise<void>;
}

/** The fake OpenAI server, when it has been built; the boot itself never calls it. */
export async function startFakeOpenAI(): Promise<FakeOpenAI | undefined> {
  if (!existsSync(OPENAI_FAKE_BIN)) return undefined;
  const child = spawn(OPENAI_FAKE_BIN, [], { stdio: ["ignore", "pipe", "ignore"] });
  const lines = createInterface({ input: child.stdout! });
  const port = await new Promise<number>((done, fail) => {
    child.once("error", fail);
    child.once("exit", (code) => fail(new Error(`openai fake exited with ${code}`)));
    lines.once("line", (line) => done(Number(line.trim())));
  });
  child.stdout!.resume();
  return { baseUrl: `http://127.0.0.1:${port}/v1`, stop: () => stopChild(child) };
}

export interface Engine {
  baseUrl: string;
  token: string;
  port: number;
  running(): boolean;
  start(): Promise<void>;
  stop(): Promise<void>;
  /** Kills the engine at once (SIGKILL), with no chance to finish what it was doing. */
  crash(): Promise<void>;
  /** Deletes the data directory; the engine must be stopped. */
  dispose(): Promise<void>;
}

/**
 * A calendar the engine reads as freshly fetched, so that it never asks the public feed
 * (nothing may leave loopback) and its news verdict is readable: an unreadable calendar
 * makes the risk gate refuse every order as a news blackout. The one event is far off
 * and of low impact, so it blocks nothing.
 */
function seedCalendar(dataDir: string) {
  const now = new Date();
  const later = new Date(now.getTime() + 3 * 86_400_000);
  const iso = (at: Date) => at.toISOString().replace("Z", "+00:00");
  const events = [
    {
      title: "Quiet day",
      country: "JPY",
      impact: "low",
      forecast: "",
      previous: "",
      time: iso(later),
    },
  ];
  writeFileSync(
    join(dataDir, "calendar_cache.json"),
    JSON.stringify({ fetched_at: iso(now), source: "forexfactory", events }),
  );
}

/**
 * The real engine on a fixed free port with its own data directory. `start` waits until
 * it answers GET /ready; it can be stopped and started again on the same port.
 */
export async function makeEngine(options: { openaiBaseUrl?: string } = {}): Promise<Engine> {
  const port = await freePort();
  const token = `e2e-${process.pid}-${port}`;
  const dataDir = mkdtempSync(join(tmpdir(), "selvarin-e2e-"));
  seedCalendar(dataDir);
  const baseUrl = `http://127.0.0.1:${port}`;
  let child: ChildProcess | undefined;
  let output = "";

  const engine: Engine = {
    baseUrl,
    token,
    port,
    running: () => child !== undefined && child.exitCode === null && child.signalCode === null,
    async start() {
      output = "";
      child = spawn(ENGINE_BIN, [], {
        stdio: ["ignore", "pipe", "pipe"],
        env: {
          ...process.env,
          SELVARIN_HOST: "127.0.0.1",
          SELVARIN_PORT: String(port),
          SELVARIN_AUTH_TOKEN: token,
          SELVARIN_REQUIRE_AUTH: "true",
          SELVARIN_DATA_DIR: dataDir,
          SELVARIN_LOG_LEVEL: "WARNING",
          // Nothing listens there: a test engine never asks the public calendar feed.
          SELVARIN_CALENDAR_FEED_ORIGIN: "http://127.0.0.1:9",
          ...(options.openaiBaseUrl ? { OPENAI_BASE_URL: options.openaiBaseUrl } : {}),
        },
      });
      // Drained, or a chatty engine blocks on a full pipe; the tail helps a failure report.
      const keep = (chunk: Buffer) => (output = (output + chunk.toString()).slice(-4000));
      child.stdout!.on("data", keep);
      child.stderr!.on("data", keep);
      const deadline = Date.now() + 20_000;
      while (Date.now() < deadline) {
        if (!engine.running()) throw new Error(`engine exited early:\n${output}`);
        try {
          const answer = await fetch(`${baseUrl}/ready`);
          if (answer.ok) return;
        } catch {
          // Not listening yet.
        }
        await new Promise((done) => setTimeout(done, 50));
      }
      throw new Error(`engine not ready within 20 s:\n${output}`);
    },
    async stop() {
      if (child) await stopChild(child);
    },
    async crash() {
      const killed = child;
      if (killed === undefined || !engine.running()) return;
      const exited = new Promise<void>((done) => killed.once("exit", () => done()));
      killed.kill("SIGKILL");
      await exited;
    },
    async dispose() {
      await engine.stop();
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
  return engine;
}

/** The routes among `routes` ("GET /health") that this engine does not serve yet. */
export async function missingRoutes(engine: Engine, routes: string[]): Promise<string[]> {
  const missing: string[] = [];
  for (const entry of routes) {
    const [method, path] = entry.split(" ");
    const answer = await fetch(engine.baseUrl + path, {
      method,
      headers: { "X-Selvarin-Token": engine.token, "Content-Type": "application/json" },
      body: method === "GET" ? undefined : "{}",
    });
    await answer.text();
    if (answer.status === 404 || answer.status === 405) missing.push(entry);
  }
  return missing;
}

export function launchBrowser(): Promise<Browser> {
  return chromium.launch({
    executablePath: CHROMIUM_BIN,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-dev-shm-usage",
      "--no-first-run",
      "--disable-extensions",
      // Nothing may leave loopback, even a request that no route catches.
      "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE localhost",
    ],
  });
}

export interface ShellFake {
  /** What `get_sidecar_info` answers; null makes every command fail as without a shell. */
  info: { baseUrl: string; authToken: string } | null;
  secrets?: Record<string, string>;
}

export interface ShellCall {
  cmd: string;
  args: Record<string, unknown>;
}

// Runs in the page before its own scripts: the shell's message handler, answering as the
// shell does and recording every call. `restart_sidecar` asks the test to start the engine.
function installShellFake(config: ShellFake) {
  const calls: ShellCall[] = [];
  (window as unknown as { __shellCalls: ShellCall[] }).__shellCalls = calls;
  if (config.info === null) return;
  const info = {
    ...config.info,
    environment: "production",
    lastError: null,
    managed: true,
    ready: true,
  };
  const restart = () =>
    (window as unknown as { __restartSidecar?: () => Promise<void> }).__restartSidecar?.();
  const handler = {
    async postMessage(message: { cmd: string; args: Record<string, unknown> }) {
      calls.push({ cmd: message.cmd, args: message.args });
      switch (message.cmd) {
        case "get_sidecar_info":
        case "ensure_sidecar":
          return { ok: true, value: info };
        case "restart_sidecar":
          await restart();
          return { ok: true, value: info };
        case "read_secret":
          return { ok: true, value: config.secrets?.[message.args.key as string] ?? null };
        case "store_secret":
        case "set_keep_awake":
          return { ok: true, value: null };
        default:
          return { ok: false, error: `Command ${message.cmd} not found` };
      }
    },
  };
  (window as unknown as { webkit: unknown }).webkit = { messageHandlers: { selvarin: handler } };
}

export interface AppPage {
  context: BrowserContext;
  page: Page;
  /** Uncaught errors and console errors of the page, failed loads of resources aside. */
  errors: string[];
  /** Every address the page asked for beyond loopback; the app needs none. */
  offsite: string[];
  /** Every console message of the page with the address it names, if any. */
  console: string[];
  shellCalls(): Promise<ShellCall[]>;
}

const LOOPBACK = new Set(["127.0.0.1", "localhost", "[::1]"]);

export async function openApp(
  browser: Browser,
  shell: ShellFake,
  options: {
    onRestart?: () => Promise<void>;
    beforeLoad?: (page: Page) => Promise<void>;
  } = {},
): Promise<AppPage> {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const offsite: string[] = [];
  context.on("request", (request) => {
    const url = new URL(request.url());
    if ((url.protocol === "http:" || url.protocol === "https:") && !LOOPBACK.has(url.hostname))
      offsite.push(request.url());
  });
  await context.addInitScript(installShellFake, shell);
  if (options.onRestart) await context.exposeFunction("__restartSidecar", options.onRestart);
  const page = await context.newPage();
  const errors: string[] = [];
  const consoleLines: string[] = [];
  page.on("pageerror", (error) => errors.push(error.message));
  page.on("console", (message) => {
    consoleLines.push(`${message.text()} ${message.location().url}`);
    // A refused connection is reported by the browser itself.
    if (message.type() === "error" && !message.text().startsWith("Failed to load resource"))
      errors.push(message.text());
  });
  if (options.beforeLoad) await options.beforeLoad(page);
  return {
    context,
    page,
    errors,
    offsite,
    console: consoleLines,
    shellCalls: () =>
      page.evaluate(() => (window as unknown as { __shellCalls: ShellCall[] }).__shellCalls),
  };
}
