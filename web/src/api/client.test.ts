import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { api, getBaseUrl, setAuthToken, setBaseUrl, streamChat } from "./client";
import { EngineError, UnreachableError, isNetworkFailure, userMessage } from "./errors";
import { STREAM_NO_RESULT_TEXT, UNREACHABLE_TEXT } from "./texts";

const fetchMock = vi.fn<typeof fetch>();

beforeEach(() => {
  fetchMock.mockReset();
  vi.stubGlobal("fetch", fetchMock);
  setBaseUrl("http://127.0.0.1:8765");
  setAuthToken("");
});
afterEach(() => vi.unstubAllGlobals());

function answer(status: number, body: string, statusText = ""): Response {
  return new Response(body, { status, statusText });
}

function sentRequest(call = 0): { url: string; init: RequestInit; headers: Headers } {
  const [url, init] = fetchMock.mock.calls[call] as [string, RequestInit];
  return { url, init, headers: new Headers(init.headers) };
}

describe("requests", () => {
  it.each([
    ["http://h:1/", "http://h:1/health"],
    ["http://h:1//", "http://h:1//health"],
    ["http://h:1", "http://h:1/health"],
  ])("base URL %s reaches %s", async (base, url) => {
    setBaseUrl(base);
    fetchMock.mockResolvedValue(answer(200, "{}"));
    await api.get("/health");
    expect(sentRequest().url).toBe(url);
  });

  it("sends the JSON content type always and the token only when set", async () => {
    fetchMock.mockImplementation(async () => answer(200, "{}"));
    await api.get("/a");
    setAuthToken("tok");
    await api.delete("/b");
    const first = sentRequest(0).headers;
    const second = sentRequest(1);
    expect(first.get("Content-Type")).toBe("application/json");
    expect(first.has("X-Selvarin-Token")).toBe(false);
    expect(second.init.method).toBe("DELETE");
    expect(second.headers.get("Content-Type")).toBe("application/json");
    expect(second.headers.get("X-Selvarin-Token")).toBe("tok");
  });

  it("tells an omitted body from a given null", async () => {
    fetchMock.mockImplementation(async () => answer(200, "{}"));
    await api.post("/x");
    await api.post("/x", null);
    await api.put("/y", { a: 1 });
    expect(sentRequest(0).init.body).toBeUndefined();
    expect(sentRequest(1).init.body).toBe("null");
    expect(sentRequest(2).init).toMatchObject({ method: "PUT", body: '{"a":1}' });
  });

  it.each([
    [
      422,
      JSON.stringify({ detail: [{ msg: "field required" }, "plain", { loc: ["body"] }] }),
      "",
      'field required; plain; {"loc":["body"]}',
    ],
    [400, JSON.stringify({ detail: "MT5 not connected" }), "Bad Request", "MT5 not connected"],
    [409, JSON.stringify({ message: "busy" }), "", "busy"],
    [409, JSON.stringify({ error: "not read here" }), "", '{"error":"not read here"}'],
    [500, "", "", "Request failed (500)"],
    [500, "", "Internal Server Error", "Internal Server Error"],
    [502, "<html>bad gateway</html>", "Bad Gateway", "<html>bad gateway</html>"],
  ])(
    "status %i with body %j fails with the engine's words",
    async (status, body, text, expected) => {
      fetchMock.mockResolvedValue(answer(status, body, text));
      const failure = await api.get("/x").catch((e: unknown) => e);
      expect(failure).toBeInstanceOf(EngineError);
      expect((failure as Error).message).toBe(expected);
    },
  );

  it("keeps a refusal's detail list beside its text", async () => {
    const detail = [{ loc: ["body", "risk", "max_lot"], msg: "Value error, must be positive" }];
    fetchMock.mockResolvedValue(answer(422, JSON.stringify({ detail }), "Unprocessable Entity"));
    const failure = await api.put("/settings", {}).catch((e: unknown) => e);
    expect(failure).toMatchObject({ message: "Value error, must be positive", detail });
  });

  it("fails with the unreachable failure when nothing answers", async () => {
    fetchMock.mockRejectedValue(new TypeError("Failed to fetch"));
    const failure = await api.get("/health").catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(UnreachableError);
    expect((failure as Error).message).toBe(UNREACHABLE_TEXT);
    expect(isNetworkFailure(failure)).toBe(true);
  });

  it("fails with the parser's error on a 200 that is not JSON", async () => {
    fetchMock.mockResolvedValue(answer(200, "<html></html>"));
    await expect(api.get("/x")).rejects.toBeInstanceOf(SyntaxError);
  });

  it("lets a request keep the base URL it started with", async () => {
    let release: (r: Response) => void = () => {};
    fetchMock.mockImplementation(() => new Promise((resolve) => (release = resolve)));
    const pending = api.get("/slow");
    setBaseUrl("http://other:2");
    release(answer(200, '{"ok":true}'));
    await expect(pending).resolves.toEqual({ ok: true });
    expect(sentRequest().url).toBe("http://127.0.0.1:8765/slow");
    expect(getBaseUrl()).toBe("http://other:2");
  });
});

function streamOf(chunks: (string | Uint8Array)[]): Response {
  const encoder = new TextEncoder();
  const body = new ReadableStream<Uint8Array>({
    start(controller) {
      for (const c of chunks) controller.enqueue(typeof c === "string" ? encoder.encode(c) : c);
      controller.close();
    },
  });
  return new Response(body, { status: 200 });
}

function frame(event: unknown): string {
  return `data: ${JSON.stringify(event)}\n\n`;
}

describe("streamChat", () => {
  it("joins one event cut inside a UTF-8 character and inside the blank line", async () => {
    const bytes = new TextEncoder().encode(frame({ type: "final", ok: true, output: "é ok" }));
    const e = bytes.indexOf(0xc3);
    const cuts = [bytes.slice(0, e + 1), bytes.slice(e + 1, bytes.length - 1), bytes.slice(-1)];
    fetchMock.mockResolvedValue(streamOf(cuts));
    const seen: unknown[] = [];
    const result = await streamChat({ message: "hi", session_id: "main" }, (ev) => seen.push(ev));
    expect(result).toEqual({ type: "final", ok: true, output: "é ok" });
    expect(seen).toEqual([result]);
    const sent = sentRequest();
    expect(sent.url).toBe("http://127.0.0.1:8765/chat/stream");
    expect(sent.init).toMatchObject({
      method: "POST",
      body: '{"message":"hi","session_id":"main"}',
    });
  });

  it("reads only the first data line and skips frames without usable data", async () => {
    fetchMock.mockResolvedValue(
      streamOf([
        'event: step\r\ndata: {"type":"status","n":1}\r\ndata: {"type":"ignored"}\n\n',
        ": keep-alive\n\n",
        "data:\n\n",
        "data: not json\n\n",
        frame({ type: "tool_call", n: 2 }),
        frame({ type: "final", ok: true }),
      ]),
    );
    const seen: unknown[] = [];
    await streamChat({}, (ev) => seen.push(ev));
    expect(seen).toEqual([
      { type: "status", n: 1 },
      { type: "tool_call", n: 2 },
      { type: "final", ok: true },
    ]);
  });

  it.each([
    [
      "a final event without its blank line",
      [`data: {"type":"final","ok":true}\n`],
      STREAM_NO_RESULT_TEXT,
    ],
    [
      "an error event with an empty detail",
      [frame({ type: "error", detail: "", label: "Chat archived" })],
      "Chat archived",
    ],
    ["an error event with neither", [frame({ type: "error" })], "Agent failed"],
    [
      "an error after a final",
      [frame({ type: "final" }), frame({ type: "error", detail: "boom" })],
      "boom",
    ],
  ])("fails on %s", async (_name, chunks, text) => {
    fetchMock.mockResolvedValue(streamOf(chunks));
    await expect(streamChat({}, () => {})).rejects.toThrow(new Error(text));
  });

  it("does not take a frame whose callback threw as the result", async () => {
    fetchMock.mockResolvedValue(
      streamOf([frame({ type: "final", n: 1 }), frame({ type: "final", n: 2 })]),
    );
    const result = await streamChat({}, (ev) => {
      if (ev.n === 2) throw new Error("drawing failed");
    });
    expect(result).toEqual({ type: "final", n: 1 });
  });

  it.each([
    [() => answer(401, '{"detail":"Invalid token"}'), '{"detail":"Invalid token"}'],
    [() => answer(503, "", "Service Unavailable"), "Service Unavailable"],
    [() => answer(500, ""), "Request failed (500)"],
    [() => ({ ok: true, status: 200, body: null }) as Response, "No stream from trading engine"],
  ])("fails before reading on a bad answer (%#)", async (response, text) => {
    fetchMock.mockResolvedValue(response());
    await expect(streamChat({}, () => {})).rejects.toThrow(new Error(text));
  });

  it("passes a broken connection through unchanged", async () => {
    const broken = new TypeError("network error");
    const body = new ReadableStream<Uint8Array>({
      start(controller) {
        controller.enqueue(new TextEncoder().encode(frame({ type: "status" })));
        controller.error(broken);
      },
    });
    fetchMock.mockResolvedValue(new Response(body));
    await expect(streamChat({}, () => {})).rejects.toBe(broken);
  });

  it("carries the token and fails unreachable like any request", async () => {
    setAuthToken("tok");
    fetchMock.mockRejectedValue(new TypeError("Failed to fetch"));
    await expect(streamChat({}, () => {})).rejects.toBeInstanceOf(UnreachableError);
    expect(sentRequest().headers.get("X-Selvarin-Token")).toBe("tok");
  });
});

describe("userMessage and isNetworkFailure", () => {
  const long = "x".repeat(300);
  it.each([
    [new Error("MT5 not connected"), undefined, "MT5 not connected"],
    [new Error("   "), "Custom", "Something went wrong"],
    ["  spaced  ", undefined, "spaced"],
    [long, undefined, "x".repeat(277) + "…"],
    ["y".repeat(280), undefined, "y".repeat(280)],
    [JSON.stringify({ detail: "z".repeat(400) }), undefined, "z".repeat(400)],
    [JSON.stringify({ detail: ["a", { msg: "b" }] }), undefined, "a; b"],
    [JSON.stringify({ error: "Approval not found" }), undefined, "Approval not found"],
    [JSON.stringify({ other: 1 }), undefined, '{"other":1}'],
    [42, "Custom", "Custom"],
    [undefined, undefined, "Something went wrong"],
    ["   ", "Custom", "Custom"],
    [{ detail: "an object, not text" }, undefined, "Something went wrong"],
  ])("%j with fallback %j gives %j", (error, fallback, expected) => {
    expect(userMessage(error, fallback)).toBe(expected);
  });

  it.each([
    [new UnreachableError(), true],
    [new TypeError("FAILED TO FETCH"), true],
    ["connect ECONNREFUSED 127.0.0.1:8765", true],
    [new Error("NetworkError when attempting to fetch resource."), true],
    [new Error("MT5 not connected"), false],
    [undefined, false],
  ])("isNetworkFailure(%j) is %s", (error, expected) => {
    expect(isNetworkFailure(error)).toBe(expected);
  });
});
