import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setBaseUrl } from "../api/client";
import { readSecret, restoreSecretsToEngine, setKeepAwake, shellCall, storeSecret } from "./bridge";
import { NO_SHELL_TEXT } from "./core";

type Reply = { ok: boolean; value?: unknown; error?: string };
const postMessage =
  vi.fn<(message: { cmd: string; args: Record<string, unknown> }) => Promise<Reply>>();
const fetchMock = vi.fn<typeof fetch>();

function installShell(commands: Record<string, (args: Record<string, unknown>) => Reply>) {
  postMessage.mockImplementation(async ({ cmd, args }) =>
    commands[cmd] ? commands[cmd](args) : { ok: false, error: `Command ${cmd} not found` },
  );
  window.webkit = { messageHandlers: { selvarin: { postMessage } } };
}

beforeEach(() => {
  postMessage.mockReset();
  fetchMock.mockReset();
  fetchMock.mockImplementation(async () => new Response('{"ok":true}'));
  vi.stubGlobal("fetch", fetchMock);
  setBaseUrl("http://127.0.0.1:8765");
});
afterEach(() => {
  delete window.webkit;
  vi.unstubAllGlobals();
});

describe("shell calls", () => {
  it("resolves with the command's value and rejects with its error text", async () => {
    installShell({ get_sidecar_info: () => ({ ok: true, value: { port: 8765 } }) });
    await expect(shellCall("get_sidecar_info")).resolves.toEqual({ port: 8765 });
    await expect(shellCall("plugin:shell|spawn", { program: "sh" })).rejects.toBe(
      "Command plugin:shell|spawn not found",
    );
    expect(postMessage).toHaveBeenLastCalledWith({
      cmd: "plugin:shell|spawn",
      args: { program: "sh" },
    });
  });

  it("rejects with a text when the channel itself throws", async () => {
    postMessage.mockRejectedValue(new Error("handler gone"));
    window.webkit = { messageHandlers: { selvarin: { postMessage } } };
    await expect(shellCall("ensure_sidecar")).rejects.toBe("handler gone");
  });

  it("without the shell: no secret stored or read, nothing sent, keep-awake quiet", async () => {
    await expect(shellCall("get_sidecar_info")).rejects.toBe(NO_SHELL_TEXT);
    expect(await storeSecret("openai_api_key", "sk-1")).toBe(false);
    expect(await readSecret("openai_api_key")).toBeNull();
    expect(await restoreSecretsToEngine()).toBe(false);
    await expect(setKeepAwake(true)).resolves.toBeUndefined();
    expect(fetchMock).not.toHaveBeenCalled();
  });

  it("reports a refused store as false and a refused read as null", async () => {
    installShell({
      store_secret: () => ({ ok: false, error: "unsupported secret key" }),
      read_secret: () => ({ ok: false, error: "locked" }),
    });
    expect(await storeSecret("sidecar_auth_token", "x")).toBe(false);
    expect(await readSecret("openai_api_key")).toBeNull();
  });
});

describe("restoreSecretsToEngine", () => {
  function withSecrets(secrets: Record<string, string | null>) {
    installShell({
      read_secret: ({ key }) => ({ ok: true, value: secrets[key as string] ?? null }),
    });
  }

  function sentBody(): unknown {
    const [url, init] = fetchMock.mock.calls[0] as [string, RequestInit];
    expect(url).toBe("http://127.0.0.1:8765/settings/secrets");
    expect(init.method).toBe("PUT");
    return JSON.parse(init.body as string);
  }

  it.each([
    [{ openai_api_key: null, mt5_password: " pw " }, { mt5_password: " pw " }],
    [{ openai_api_key: "  sk-1 \n", mt5_password: "" }, { openai_api_key: "sk-1" }],
    [
      { openai_api_key: "sk-1", mt5_password: "pw" },
      { openai_api_key: "sk-1", mt5_password: "pw" },
    ],
  ])("sends only the secrets that are set (%j)", async (secrets, body) => {
    withSecrets(secrets);
    expect(await restoreSecretsToEngine()).toBe(true);
    expect(sentBody()).toEqual(body);
  });

  it("sends nothing when the key is only blanks and no password is stored", async () => {
    withSecrets({ openai_api_key: "   " });
    expect(await restoreSecretsToEngine()).toBe(false);
    expect(fetchMock).not.toHaveBeenCalled();
  });

  it("passes the engine's failure on", async () => {
    withSecrets({ mt5_password: "pw" });
    fetchMock.mockResolvedValue(new Response('{"detail":"Invalid token"}', { status: 401 }));
    await expect(restoreSecretsToEngine()).rejects.toThrow("Invalid token");
  });
});
