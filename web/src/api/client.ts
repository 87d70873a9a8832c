import { EngineError, UnreachableError, errorBodyMessage } from "./errors";
import {
  AGENT_FAILED_TEXT,
  NO_STREAM_TEXT,
  STREAM_NO_RESULT_TEXT,
  requestFailedText,
} from "./texts";

const DEFAULT_BASE_URL = "http://127.0.0.1:8765";
const TOKEN_HEADER = "X-Selvarin-Token";

let baseUrl = DEFAULT_BASE_URL;
let authToken = "";

export function setBaseUrl(url: string): void {
  baseUrl = url.endsWith("/") ? url.slice(0, -1) : url;
}

export function getBaseUrl(): string {
  return baseUrl;
}

export function setAuthToken(token: string): void {
  authToken = token;
}

export function getAuthToken(): string {
  return authToken;
}

interface RequestOptions {
  method?: string;
  body?: string;
  headers?: Record<string, string>;
}

function headersFor(token: string, extra?: Record<string, string>): Headers {
  const headers = new Headers(extra);
  headers.set("Content-Type", "application/json");
  if (token !== "") headers.set(TOKEN_HEADER, token);
  return headers;
}

// Base URL and token are read once, so a request keeps the values it started with.
async function send(
  path: string,
  init: RequestInit,
  token: string,
  extra?: Record<string, string>,
) {
  try {
    return await fetch(baseUrl + path, { ...init, headers: headersFor(token, extra) });
  } catch {
    throw new UnreachableError();
  }
}

// Kept beside the text, so that a screen can tell which of its fields a refusal names.
function detailOf(body: string): unknown {
  try {
    const parsed: unknown = JSON.parse(body);
    return typeof parsed === "object" && parsed !== null && !Array.isArray(parsed)
      ? (parsed as Record<string, unknown>).detail
      : undefined;
  } catch {
    return undefined;
  }
}

function rawFailureText(body: string, response: Response): string {
  if (body !== "") return body;
  if (response.statusText !== "") return response.statusText;
  return requestFailedText(response.status);
}

async function requestJson<T>(path: string, options: RequestOptions = {}): Promise<T> {
  const response = await send(
    path,
    { method: options.method ?? "GET", body: options.body },
    authToken,
    options.headers,
  );
  if (!response.ok) {
    const body = await response.text();
    throw new EngineError(
      errorBodyMessage(body, false) ?? rawFailureText(body, response),
      detailOf(body),
    );
  }
  return (await response.json()) as T;
}

function bodyOf(body: unknown, given: boolean): string | undefined {
  return given ? JSON.stringify(body) : undefined;
}

export const api = {
  get<T = unknown>(path: string): Promise<T> {
    return requestJson<T>(path);
  },
  post<T = unknown>(path: string, ...body: [unknown?]): Promise<T> {
    return requestJson<T>(path, { method: "POST", body: bodyOf(body[0], body.length > 0) });
  },
  put<T = unknown>(path: string, ...body: [unknown?]): Promise<T> {
    return requestJson<T>(path, { method: "PUT", body: bodyOf(body[0], body.length > 0) });
  },
  delete<T = unknown>(path: string): Promise<T> {
    return requestJson<T>(path, { method: "DELETE" });
  },
};

export type ChatStreamEvent = { type?: unknown; [field: string]: unknown };

function nonEmptyText(value: unknown): string | undefined {
  return typeof value === "string" && value !== "" ? value : undefined;
}

function parseFrame(frame: string): ChatStreamEvent | undefined {
  const dataLine = frame
    .split("\n")
    .map((line) => line.trim())
    .find((line) => line.startsWith("data:"));
  if (dataLine === undefined) return undefined;
  const data = dataLine.slice(5).trim();
  if (data === "") return undefined;
  try {
    const event: unknown = JSON.parse(data);
    if (typeof event !== "object" || event === null || Array.isArray(event)) return undefined;
    return event as ChatStreamEvent;
  } catch {
    return undefined;
  }
}

/**
 * Posts one chat message and hands every event of the reply stream to `onEvent`, in order.
 * Resolves with the final event; fails with the text of an error event or of a broken stream.
 */
export async function streamChat(
  request: Record<string, unknown>,
  onEvent: (event: ChatStreamEvent) => void,
): Promise<ChatStreamEvent> {
  const response = await send(
    "/chat/stream",
    { method: "POST", body: JSON.stringify(request) },
    authToken,
  );
  if (!response.ok) {
    throw new Error(rawFailureText(await response.text(), response));
  }
  if (response.body === null) throw new Error(NO_STREAM_TEXT);

  const reader = response.body.getReader();
  const decoder = new TextDecoder("utf-8");
  let buffer = "";
  let result: ChatStreamEvent | undefined;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    buffer += decoder.decode(value, { stream: true });
    const frames = buffer.split("\n\n");
    buffer = frames.pop() ?? "";
    for (const frame of frames) {
      const event = parseFrame(frame);
      if (event === undefined) continue;
      try {
        onEvent(event);
      } catch {
        continue;
      }
      if (event.type === "final" || event.type === "error") result = event;
    }
  }
  // An unterminated last frame is incomplete by definition and is dropped.
  if (result === undefined) throw new Error(STREAM_NO_RESULT_TEXT);
  if (result.type === "error") {
    throw new Error(nonEmptyText(result.detail) ?? nonEmptyText(result.label) ?? AGENT_FAILED_TEXT);
  }
  return result;
}
