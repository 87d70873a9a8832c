import { act, fireEvent, render, screen } from "@testing-library/react";
import { StrictMode } from "react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { api, getAuthToken, getBaseUrl, setAuthToken, setBaseUrl } from "../api/client";
import { UnreachableError } from "../api/errors";
import { UNREACHABLE_TEXT } from "../api/texts";
import { FeedbackProvider } from "../feedback/FeedbackProvider";
import { readPrefs } from "../shell/records";
import { App, beginBoot, POLL_INTERVAL_MS } from "./App";
import { appFrameScreen, onboardingScreen, settingsScreen, type ScreenModule } from "./screens";
import * as T from "./texts";

// The screens that come later stand in as buttons that call what App hands them. Their
// scripts arrive late, as from a busy disk: the page must not be read before they are in.
// They arrive by the real clock, taken before any test fakes it.
const { arrivesLate } = vi.hoisted(() => {
  const realTimeout = globalThis.setTimeout;
  return { arrivesLate: () => new Promise<void>((resolve) => realTimeout(resolve, 100)) };
});
vi.mock("../onboarding/OnboardingWizard", async () => {
  await arrivesLate();
  return {
    OnboardingWizard: ({ onComplete }: { onComplete: () => void }) => (
      <button data-screen="onboarding" onClick={onComplete}>
        finish set-up
      </button>
    ),
  };
});
vi.mock("../workspace/Workspace", async () => {
  await arrivesLate();
  return {
    Workspace: (props: {
      view: string;
      approvals: { id: string }[];
      onSettingsSaved: (s: object) => void;
    }) => (
      <section data-screen={props.view === "settings" ? "settings" : "workspace"}>
        <output aria-label="approvals">{props.approvals.map((a) => a.id).join(",")}</output>
        <textarea aria-label="draft" />
        <button
          onClick={() => props.onSettingsSaved({ onboarded: true, approval_mode: "autonomous" })}
        >
          save settings
        </button>
      </section>
    ),
  };
});

// A scripted engine behind `api`: each route answers from a handler the test can swap.
type Handler = () => unknown;
let routes: Record<string, Handler>;
const calls: string[] = [];

function route(method: string, path: string): Promise<unknown> {
  calls.push(`${method} ${path}`);
  const handler = routes[`${method} ${path}`];
  if (!handler) return Promise.reject(new Error(`Not Found: ${method} ${path}`));
  try {
    return Promise.resolve(handler());
  } catch (error) {
    return Promise.reject(error);
  }
}

function engine(over: { health?: object; settings?: object } = {}): Record<string, Handler> {
  return {
    "GET /health": () => ({
      ok: true,
      mt5_connected: true,
      kill_switch: false,
      session: null,
      ...over.health,
    }),
    "GET /settings": () => ({
      settings: { onboarded: true, approval_mode: "confirm", ...over.settings },
    }),
    "GET /mt5/account": () => ({ account: { balance: 1000 } }),
    "GET /mt5/positions": () => ({ positions: [] }),
    "GET /chat/approvals": () => ({ approvals: [] }),
    "POST /mt5/connect": () => ({ ok: true }),
    "PUT /settings/secrets": () => ({ ok: true }),
  };
}

const down = () => {
  throw new UnreachableError();
};

type ShellHandler = (args: Record<string, unknown>) => unknown;
let shell: Record<string, ShellHandler> | null;
const shellCalls: string[] = [];

function installShell() {
  window.webkit = {
    messageHandlers: {
      selvarin: {
        postMessage: async (message: unknown) => {
          const { cmd, args } = message as { cmd: string; args: Record<string, unknown> };
          shellCalls.push(cmd);
          const handler = shell?.[cmd];
          if (!handler) return { ok: false, error: `Command ${cmd} not found` };
          try {
            return { ok: true, value: await handler(args) };
          } catch (error) {
            return { ok: false, error: String(error) };
          }
        },
      },
    },
  };
}

function defaultShell(): Record<string, ShellHandler> {
  return {
    get_sidecar_info: () => ({ baseUrl: "http://127.0.0.1:9123", authToken: "tok-1", ready: true }),
    ensure_sidecar: () => ({ ready: true }),
    restart_sidecar: () => ({ ready: true }),
    read_secret: () => null,
  };
}

// A screen's script arrives in real time, which the fake clock does not move: every load
// the page starts is kept, so that settling waits for the script as well.
const screenLoads: Promise<unknown>[] = [];
function keepScreenLoads() {
  const modules: ScreenModule<unknown>[] = [onboardingScreen, appFrameScreen, settingsScreen];
  for (const module of modules) {
    const load = module.load;
    vi.spyOn(module, "load").mockImplementation(() => {
      const loading = load();
      screenLoads.push(loading);
      return loading;
    });
  }
}

beforeEach(() => {
  vi.useFakeTimers();
  screenLoads.length = 0;
  keepScreenLoads();
  routes = engine();
  calls.length = 0;
  shellCalls.length = 0;
  shell = defaultShell();
  installShell();
  setBaseUrl("http://127.0.0.1:8765");
  setAuthToken("");
  vi.spyOn(api, "get").mockImplementation((path) => route("GET", path));
  vi.spyOn(api, "post").mockImplementation((path) => route("POST", path));
  vi.spyOn(api, "put").mockImplementation((path) => route("PUT", path));
});
beforeAll(async () => {
  // Loaded once here: a first import takes real time, which fake timers cannot advance.
  await import("../shell/core");
});
afterEach(() => {
  observer.disconnect();
  vi.useRealTimers();
  vi.restoreAllMocks();
  delete window.webkit;
});

async function settle() {
  do {
    await act(async () => void (await Promise.allSettled(screenLoads.splice(0))));
    for (let i = 0; i < 20; i++) await act(() => vi.advanceTimersByTimeAsync(0));
  } while (screenLoads.length > 0);
}

async function tick(ms = POLL_INTERVAL_MS) {
  await act(() => vi.advanceTimersByTimeAsync(ms));
  await settle();
}

async function boot() {
  shownToasts = [];
  seenToasts = new WeakSet();
  observer.observe(document.body, { childList: true, subtree: true });
  render(
    <StrictMode>
      <FeedbackProvider>
        <App />
      </FeedbackProvider>
    </StrictMode>,
  );
  await settle();
}

// Every toast ever shown, in order: toasts expire while the poll's clock runs. A toast that
// moves to the top bar's place with its screen is the same toast.
let shownToasts: string[] = [];
let seenToasts = new WeakSet<Element>();
const toastTitles = () => shownToasts;
const observer = new MutationObserver((records) => {
  for (const record of records)
    for (const node of record.addedNodes)
      if (node instanceof HTMLElement)
        for (const toast of node.matches(".toast") ? [node] : node.querySelectorAll(".toast")) {
          if (seenToasts.has(toast)) continue;
          seenToasts.add(toast);
          shownToasts.push(toast.querySelector(".toast-title")!.textContent!);
        }
});
const refreshes = () => calls.filter((c) => c === "GET /health").length;

describe("boot", () => {
  it("discovers the engine through the shell once, even in strict mode", async () => {
    shell!.read_secret = ({ key }) => (key === "mt5_password" ? "pw" : null);
    let release: () => void = () => {};
    routes["GET /chat/approvals"] = () =>
      new Promise((resolve) => (release = () => resolve({ approvals: [] })));
    await boot();
    expect(screen.getByText(T.BOOT_TEXT)).toBeInTheDocument();
    expect(shellCalls).toEqual([
      "get_sidecar_info",
      "ensure_sidecar",
      "read_secret",
      "read_secret",
    ]);
    expect(calls).toEqual([
      "PUT /settings/secrets",
      "POST /mt5/connect",
      "GET /health",
      "GET /settings",
      "GET /chat/approvals",
      "GET /mt5/account",
      "GET /mt5/positions",
    ]);
    expect(api.post).toHaveBeenCalledWith("/mt5/connect", {});
    expect(getBaseUrl()).toBe("http://127.0.0.1:9123");
    expect(getAuthToken()).toBe("tok-1");
    expect(readPrefs().baseUrl).toBe("http://127.0.0.1:9123");
    release();
    await settle();
    expect(screen.getByText(T.BRAND_SUB_CONNECTED)).toBeInTheDocument();
    expect(document.querySelector("[data-screen=workspace]")).not.toBeNull();
  });

  it.each([
    // The terminal's records depend on the health answer, so they wait for it...
    { held: "GET /health", meanwhile: [] },
    // ...and for nothing else.
    { held: "GET /settings", meanwhile: ["GET /mt5/account", "GET /mt5/positions"] },
  ])(
    "asks each read once what it depends on is in, while $held waits",
    async ({ held, meanwhile }) => {
      let answer: (value: unknown) => void = () => {};
      const answered = routes[held];
      routes[held] = () => new Promise((resolve) => (answer = resolve));
      await boot();
      const reads = calls.slice(calls.indexOf("POST /mt5/connect") + 1);
      expect(reads).toEqual(["GET /health", "GET /settings", "GET /chat/approvals", ...meanwhile]);
      expect(screen.getByText(T.BOOT_TEXT)).toBeInTheDocument();
      answer(answered());
      await settle();
      expect(calls.slice(calls.indexOf("POST /mt5/connect") + 1)).toEqual([
        "GET /health",
        "GET /settings",
        "GET /chat/approvals",
        "GET /mt5/account",
        "GET /mt5/positions",
      ]);
      expect(document.querySelector("[data-screen=workspace]")).not.toBeNull();
    },
  );

  it("fetches the screen the user opens next only once the first screen is drawn", async () => {
    // As on a first start: the application frame's script has not been fetched.
    vi.spyOn(appFrameScreen, "current").mockReturnValue(undefined);
    routes["GET /settings"] = () => ({ settings: { onboarded: false } });
    let release: () => void = () => {};
    routes["GET /chat/approvals"] = () =>
      new Promise((resolve) => (release = () => resolve({ approvals: [] })));
    await boot();
    await tick(POLL_INTERVAL_MS / 2);
    // The wizard's script is in while the boot still waits for an answer.
    expect(onboardingScreen.current()).toBeDefined();
    expect(screen.getByText(T.BOOT_TEXT)).toBeInTheDocument();
    expect(appFrameScreen.load).not.toHaveBeenCalled();
    release();
    await settle();
    expect(document.querySelector("[data-screen=onboarding]")).not.toBeNull();
    await tick(POLL_INTERVAL_MS / 2);
    expect(appFrameScreen.load).toHaveBeenCalled();
  });

  it.each([
    { told: "before", heldShell: false },
    { told: "after", heldShell: true },
  ])(
    "takes over the steps the page's script began, asking nothing twice, with what they told $told App took them",
    async ({ heldShell }) => {
      const info = { baseUrl: "http://127.0.0.1:9123", authToken: "tok-1", tray: false };
      let answerShell: () => void = () => {};
      let held = heldShell;
      shell!.get_sidecar_info = () => {
        if (!held) return info;
        held = false;
        return new Promise((resolve) => (answerShell = () => resolve(info)));
      };
      routes["GET /health"] = down;
      beginBoot();
      await act(() => vi.advanceTimersByTimeAsync(0));
      expect(calls).toEqual(heldShell ? [] : ["POST /mt5/connect"]);
      await boot();
      answerShell();
      await settle();
      expect(shellCalls).toEqual([
        "get_sidecar_info",
        "ensure_sidecar",
        "read_secret",
        "read_secret",
        // The unreachable screen asks for the shell's own account of the failure.
        "get_sidecar_info",
      ]);
      expect(calls).toEqual([
        "POST /mt5/connect",
        "GET /health",
        "GET /settings",
        "GET /chat/approvals",
      ]);
      expect(screen.getByText(T.UNREACHABLE_BODY_NO_TRAY)).toBeInTheDocument();
    },
  );

  it("without the shell uses the development token and remembers the default address", async () => {
    shell = null;
    delete window.webkit;
    routes["GET /settings"] = () => ({ settings: { onboarded: false } });
    await boot();
    expect(getAuthToken()).toBe("dev-token");
    expect(readPrefs()).toEqual({ baseUrl: "http://127.0.0.1:8765" });
    expect(document.querySelector("[data-screen=onboarding]")).not.toBeNull();
  });

  it("takes the stored address first and survives a storage that refuses writes", async () => {
    shell = null;
    localStorage.setItem("selvarin.prefs", JSON.stringify({ baseUrl: "http://127.0.0.1:7000/" }));
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("quota", "QuotaExceededError");
    });
    await boot();
    expect(getBaseUrl()).toBe("http://127.0.0.1:7000");
    expect(document.querySelector(".app-shell")).not.toBeNull();
  });

  it("shows the ensure_sidecar failure until a refresh sets the detail anew", async () => {
    shell!.ensure_sidecar = () => {
      throw "Sidecar did not become ready within 60s";
    };
    routes["GET /health"] = down;
    await boot();
    expect(screen.getByText(UNREACHABLE_TEXT)).toHaveClass("connection-error-detail");
  });
});

describe("poll", () => {
  it("starts with the boot and overlaps a boot that still waits", async () => {
    let ready: () => void = () => {};
    shell!.ensure_sidecar = () => new Promise<void>((resolve) => (ready = resolve));
    await boot();
    expect(refreshes()).toBe(0);
    await tick();
    expect(refreshes()).toBe(1);
    expect(screen.queryByText(T.BOOT_TEXT)).toBeNull();
    ready();
    await settle();
    expect(refreshes()).toBe(2);
    await tick();
    await tick();
    expect(refreshes()).toBe(4);
  });

  it("fires every interval even while the previous refresh hangs", async () => {
    await boot();
    routes["GET /health"] = () => new Promise(() => {});
    await tick();
    await tick();
    await tick();
    expect(refreshes()).toBe(4);
  });

  it("warns of an offline terminal once per spell, silent or not", async () => {
    routes = engine({ health: { mt5_connected: false } });
    await boot();
    await tick();
    await tick();
    expect(toastTitles()).toEqual([T.MT5_OFFLINE]);
    routes = engine();
    await tick();
    routes = engine({ health: { mt5_connected: false } });
    await tick();
    await tick();
    expect(toastTitles()).toEqual([T.MT5_OFFLINE, T.MT5_OFFLINE]);
  });

  it("gives no offline warning before onboarding", async () => {
    routes = engine({ health: { mt5_connected: false }, settings: { onboarded: false } });
    await boot();
    await tick();
    expect(toastTitles()).toEqual([]);
  });

  it("drops the account when positions fail, warns only when not silent, and still succeeds", async () => {
    routes["GET /mt5/positions"] = () => {
      throw new Error("MT5 not connected");
    };
    await boot();
    expect(toastTitles()).toEqual([T.ACCOUNT_SYNC_FAILED]);
    expect(screen.getByText("MT5 not connected")).toHaveClass("toast-text");
    await tick();
    expect(toastTitles()).toEqual([T.ACCOUNT_SYNC_FAILED]);
    expect(document.querySelector(".app-shell")).not.toBeNull();
  });
});

describe("pending approvals", () => {
  it("reads every page of them, each approval once", async () => {
    routes["GET /chat/approvals"] = () => ({
      ok: true,
      approvals: [{ id: "a1" }, { id: "a2" }],
      total: 4,
      next_cursor: 2,
    });
    routes["GET /chat/approvals?limit=100&cursor=2"] = () => ({
      ok: true,
      approvals: [{ id: "a2" }, { id: "a3" }],
      total: 4,
      next_cursor: 4,
    });
    routes["GET /chat/approvals?limit=100&cursor=4"] = () => ({
      ok: true,
      approvals: [{ id: "a4" }],
      total: 4,
      next_cursor: null,
    });
    await boot();
    expect(screen.getByLabelText("approvals")).toHaveTextContent("a1,a2,a3,a4");
  });
});

describe("failures", () => {
  it("after a sync, an engine error shows the banner; a poll adds no toast, its Retry does", async () => {
    await boot();
    routes["GET /settings"] = () => {
      throw new Error("Database unavailable");
    };
    await tick();
    const banner = document.querySelector(".alert-banner")!;
    expect(banner).toHaveTextContent(T.SYNC_FAILED);
    expect(banner).toHaveTextContent("Database unavailable");
    expect(toastTitles()).toEqual([]);
    expect(document.querySelector(".app-shell")).not.toBeNull();
    fireEvent.click(screen.getByRole("button", { name: T.SYNC_RETRY }));
    await settle();
    expect(toastTitles()).toEqual([T.COULD_NOT_REFRESH]);
    routes = engine();
    await tick();
    expect(document.querySelector(".alert-banner")).toBeNull();
  });

  it.each([
    ["a network failure after a sync", true],
    ["any failure before the first sync", false],
  ])("%s shows the unreachable screen without toast or banner", async (_name, syncFirst) => {
    if (!syncFirst) routes["GET /chat/approvals"] = () => Promise.reject(new Error("Boom"));
    await boot();
    if (syncFirst) {
      routes["GET /health"] = down;
      await tick();
    }
    expect(screen.getByRole("heading", { name: T.UNREACHABLE_TITLE })).toBeInTheDocument();
    expect(screen.getByText(syncFirst ? UNREACHABLE_TEXT : "Boom")).toHaveClass(
      "connection-error-detail",
    );
    expect(toastTitles()).toEqual([]);
    expect(document.querySelector(".alert-banner")).toBeNull();
  });

  it("keeps the workspace and what was typed in it under the unreachable screen", async () => {
    await boot();
    const draft = screen.getByLabelText("draft") as HTMLTextAreaElement;
    fireEvent.change(draft, { target: { value: "Buy EURUSD if it holds" } });
    routes["GET /health"] = down;
    await tick();
    expect(screen.getByRole("heading", { name: T.UNREACHABLE_TITLE })).toBeInTheDocument();
    // Behind the screen, out of reach of the pointer, the keyboard and assistive technology.
    expect(document.querySelector(".app-shell")).toHaveAttribute("inert");
    routes = engine();
    fireEvent.click(screen.getByRole("button", { name: T.RETRY_CONNECTION }));
    await settle();
    expect(toastTitles()).toEqual([T.CONNECTED]);
    expect(screen.queryByRole("heading", { name: T.UNREACHABLE_TITLE })).toBeNull();
    expect(screen.getByLabelText("draft")).toBe(draft);
    expect(draft.value).toBe("Buy EURUSD if it holds");
    expect(document.querySelector(".app-shell")).not.toHaveAttribute("inert");
  });

  it("Retry connection restarts the engine, refreshes and says it is back", async () => {
    routes["GET /health"] = down;
    await boot();
    let restarted: () => void = () => {};
    shell!.restart_sidecar = () => new Promise<void>((resolve) => (restarted = resolve));
    fireEvent.click(screen.getByRole("button", { name: T.RETRY_CONNECTION }));
    await settle();
    expect(screen.getByRole("button", { name: T.RETRYING })).toBeDisabled();
    routes = engine();
    restarted();
    await settle();
    expect(shellCalls).toContain("restart_sidecar");
    expect(toastTitles()).toEqual([T.CONNECTED]);
    expect(document.querySelector(".app-shell")).not.toBeNull();
  });

  it("shows the shell's own failure as the detail whenever it has one", async () => {
    const busy =
      "Port 8765 is in use by another process that does not accept this app's auth token. Stop it, then retry.";
    shell!.get_sidecar_info = () => ({
      baseUrl: "http://127.0.0.1:9123",
      authToken: "tok-1",
      ready: false,
      lastError: busy,
    });
    shell!.ensure_sidecar = () => {
      throw busy;
    };
    routes["GET /health"] = down;
    await boot();
    expect(screen.getByText(busy)).toHaveClass("connection-error-detail");
    await tick();
    expect(screen.getByText(busy)).toHaveClass("connection-error-detail");
  });

  it("tells the user to quit from the tray only when there is one", async () => {
    for (const [tray, body] of [
      [false, T.UNREACHABLE_BODY_NO_TRAY],
      [true, T.UNREACHABLE_BODY],
    ] as const) {
      shell!.get_sidecar_info = () => ({ baseUrl: "http://127.0.0.1:9123", authToken: "t", tray });
      routes["GET /health"] = down;
      const { unmount } = render(
        <FeedbackProvider>
          <App />
        </FeedbackProvider>,
      );
      await settle();
      expect(screen.getByText(body)).toBeInTheDocument();
      unmount();
    }
  });

  it("a failed retry gives the focus back to the button, so Enter retries again", async () => {
    routes["GET /health"] = down;
    await boot();
    const button = screen.getByRole("button", { name: T.RETRY_CONNECTION });
    button.focus();
    let restarted: () => void = () => {};
    shell!.restart_sidecar = () => new Promise<void>((resolve) => (restarted = resolve));
    fireEvent.click(button);
    await settle();
    // A browser moves the focus off a button once it is disabled; jsdom does
    // not, so the focus goes elsewhere and away here.
    const elsewhere = document.body.appendChild(document.createElement("input"));
    elsewhere.focus();
    elsewhere.remove();
    expect(document.activeElement).toBe(document.body);
    restarted();
    await settle();
    expect(document.activeElement).toBe(screen.getByRole("button", { name: T.RETRY_CONNECTION }));
  });

  it("a failed retry without a shell re-enables the button", async () => {
    shell = null;
    routes["GET /health"] = down;
    await boot();
    fireEvent.click(screen.getByRole("button", { name: T.RETRY_CONNECTION }));
    await settle();
    expect(screen.getByRole("button", { name: T.RETRY_CONNECTION })).toBeEnabled();
    expect(toastTitles()).toEqual([]);
  });
});

describe("files the engine could not read", () => {
  it.each([
    ["the terminal's state", { terminal_state_unreadable: true }, [T.TERMINAL_STATE_UNREADABLE]],
    ["the secrets", { secrets_unreadable: true }, [T.SECRETS_UNREADABLE]],
    [
      "both",
      { terminal_state_unreadable: true, secrets_unreadable: true },
      [T.TERMINAL_STATE_UNREADABLE, T.SECRETS_UNREADABLE],
    ],
  ])("names %s, the copy kept and what it means, through every poll", async (_n, health, lines) => {
    routes = engine({ health });
    await boot();
    for (let poll = 0; poll < 2; poll++) {
      const banner = document.querySelector(".alert-banner")!;
      expect(banner).toHaveClass("alert-warning");
      expect(banner.querySelector("strong")).toHaveTextContent(T.FILES_UNREADABLE);
      expect(banner.querySelector(".alert-copy span")?.textContent).toBe(lines.join(" "));
      await tick();
    }
  });

  it("a dismissed notice stays away, a sync failure takes its place for a while, and it goes once the files are read", async () => {
    routes = engine({ health: { secrets_unreadable: true } });
    await boot();
    fireEvent.click(screen.getByRole("button", { name: "Dismiss alert" }));
    await tick();
    expect(document.querySelector(".alert-banner")).toBeNull();
    routes["GET /settings"] = () => {
      throw new Error("Database unavailable");
    };
    await tick();
    expect(document.querySelector(".alert-banner")).toHaveTextContent(T.SYNC_FAILED);
    routes = engine({ health: { secrets_unreadable: true } });
    await tick();
    expect(document.querySelector(".alert-banner")).toHaveTextContent(T.SECRETS_UNREADABLE);
    routes = engine({ health: { secrets_unreadable: false } });
    await tick();
    expect(document.querySelector(".alert-banner")).toBeNull();
  });
});

describe("screens' operations", () => {
  it("finishing set-up says so and refreshes into the application frame", async () => {
    routes = engine({ settings: { onboarded: false } });
    await boot();
    routes = engine();
    fireEvent.click(screen.getByRole("button", { name: "finish set-up" }));
    await settle();
    expect(toastTitles()).toEqual([T.SETUP_COMPLETE]);
    expect(document.querySelector(".app-shell")).not.toBeNull();
  });

  it("shows saved settings at once, before the silent refresh that follows ends", async () => {
    await boot();
    expect(screen.getByText(T.PILL_CONFIRM_MODE)).toBeInTheDocument();
    routes["GET /health"] = () => new Promise(() => {});
    fireEvent.click(screen.getByRole("button", { name: "save settings" }));
    await settle();
    expect(screen.getByText(T.PILL_AUTONOMOUS)).toBeInTheDocument();
    expect(refreshes()).toBe(2);
  });

  it("falls back to the development token when the shell's answer has no address", async () => {
    shell!.get_sidecar_info = () => ({ ready: false });
    await boot();
    expect(getAuthToken()).toBe("dev-token");
    expect(shellCalls).not.toContain("ensure_sidecar");
  });
});

describe("top bar", () => {
  it.each([
    [
      { mt5_connected: true, session: { running: true }, kill_switch: true },
      "confirm",
      ["MT5 connected", "Confirm mode", "Session on", "Kill switch"],
      T.BRAND_SUB_CONNECTED,
    ],
    [
      { mt5_connected: false, session: null, kill_switch: false },
      "autonomous",
      ["MT5 offline", "Autonomous"],
      T.BRAND_SUB_OFFLINE,
    ],
    [
      { mt5_connected: true, session: { running: false } },
      "confirm",
      ["MT5 connected", "Confirm mode"],
      T.BRAND_SUB_CONNECTED,
    ],
  ])("health %j in %s mode shows its pills", async (health, mode, pills, sub) => {
    routes = engine({ health, settings: { approval_mode: mode } });
    await boot();
    const shown = Array.from(
      document.querySelectorAll(".status-pills .pill"),
      (el) => el.textContent,
    );
    expect(shown).toEqual(pills);
    expect(document.querySelector(".status-pills .pill")).toHaveClass(
      health.mt5_connected ? "ok" : "bad",
    );
    expect(screen.getByText(sub)).toHaveClass("brand-sub");
  });

  it("switches the workspace to settings and back", async () => {
    await boot();
    expect(screen.getByRole("button", { name: T.NAV_TRADE })).toHaveClass("active");
    fireEvent.click(screen.getByRole("button", { name: T.NAV_SETTINGS }));
    expect(screen.getByRole("button", { name: T.NAV_SETTINGS })).toHaveClass("active");
    expect(document.querySelector("[data-screen=settings]")).not.toBeNull();
    fireEvent.click(screen.getByRole("button", { name: T.NAV_TRADE }));
    expect(document.querySelector("[data-screen=workspace]")).not.toBeNull();
  });
});
