// The page's side of the desktop shell's command channel. The shell registers one
// message handler, "selvarin"; each message is {cmd, args} and its reply is an envelope
// {ok: true, value} or {ok: false, error}, so that a refusal arrives as the shell's plain
// error text.

interface ReplyEnvelope {
  ok?: unknown;
  value?: unknown;
  error?: unknown;
}

interface MessageHandler {
  postMessage(message: unknown): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { selvarin?: MessageHandler } };
  }
}

export const NO_SHELL_TEXT = "Desktop shell is not available";

function errorText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  return String(reason);
}

/** Runs one shell command; rejects with the shell's error text. */
export async function invoke<T = unknown>(
  cmd: string,
  args: Record<string, unknown> = {},
): Promise<T> {
  const handler = window.webkit?.messageHandlers?.selvarin;
  if (handler === undefined) throw NO_SHELL_TEXT;
  let reply: unknown;
  try {
    reply = await handler.postMessage({ cmd, args });
  } catch (reason) {
    throw errorText(reason);
  }
  const envelope = (reply ?? {}) as ReplyEnvelope;
  if (envelope.ok === true) return (envelope.value ?? null) as T;
  throw errorText(envelope.error ?? `Command ${cmd} failed`);
}
