// The engine's event feed: one WebSocket, reopened with a growing delay for as long as
// the trade view lives.

export const MAX_BACKOFF_MS = 15_000;

export function backoffDelay(attempt: number): number {
  return Math.min(1000 * 2 ** attempt, MAX_BACKOFF_MS);
}

/** The feed's address: the engine's base URL with ws(s) for http(s), the token encoded. */
export function feedUrl(baseUrl: string, token: string): string {
  const base = baseUrl.startsWith("http") ? "ws" + baseUrl.slice(4) : baseUrl;
  return `${base}/ws?token=${encodeURIComponent(token)}`;
}

export interface FeedMessage {
  type: string;
  payload: unknown;
}

export interface FeedHandlers {
  onMessage(message: FeedMessage): void;
  /** The feed had been flowing and stopped. */
  onInterrupted(): void;
  /** The feed flows again after an interruption. */
  onRestored(): void;
}

/** A text frame as a feed message, or undefined for anything else. */
export function parseFeedFrame(data: unknown): FeedMessage | undefined {
  if (typeof data !== "string") return undefined;
  let parsed: unknown;
  try {
    parsed = JSON.parse(data);
  } catch {
    return undefined;
  }
  if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) return undefined;
  const { type, payload } = parsed as { type?: unknown; payload?: unknown };
  if (typeof type !== "string") return undefined;
  return { type, payload };
}

export interface FeedConnection {
  close(): void;
}

/**
 * `probe` answers whether the engine is up before each attempt. The browser logs a failed
 * socket's whole address, token included, to the console; a plain request that fails logs
 * only its own address, so a socket is tried again only once the engine has answered.
 */
export function openFeed(
  url: string,
  handlers: FeedHandlers,
  makeSocket: (url: string) => WebSocket = (u) => new WebSocket(u),
  probe: () => Promise<boolean> = async () => true,
): FeedConnection {
  let socket: WebSocket | null = null;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let attempt = 0;
  let everOpen = false;
  let warning = false;
  let closedForGood = false;
  let probed = false;

  const schedule = () => {
    const delay = backoffDelay(attempt);
    attempt += 1;
    if (timer !== undefined) clearTimeout(timer);
    timer = setTimeout(connect, delay);
  };

  function connect() {
    timer = undefined;
    if (closedForGood) return;
    // The first socket goes straight out: the trade view opens only once the engine has
    // answered, and a message sent while a probe was under way would be missed.
    if (!probed) {
      probed = true;
      openSocket();
      return;
    }
    void probe().then(
      (up) => {
        if (closedForGood) return;
        if (up) openSocket();
        else schedule();
      },
      () => {
        if (!closedForGood) schedule();
      },
    );
  }

  function openSocket() {
    let next: WebSocket;
    try {
      next = makeSocket(url);
    } catch {
      schedule();
      return;
    }
    socket = next;
    next.onopen = () => {
      attempt = 0;
      everOpen = true;
      if (warning) {
        warning = false;
        handlers.onRestored();
      }
    };
    next.onmessage = (event: MessageEvent) => {
      const message = parseFeedFrame(event.data);
      if (message === undefined) return;
      try {
        handlers.onMessage(message);
      } catch {
        // One bad event must not stop the feed.
      }
    };
    next.onclose = () => {
      if (closedForGood) return;
      socket = null;
      if (everOpen && !warning) {
        warning = true;
        handlers.onInterrupted();
      }
      schedule();
    };
  }

  connect();
  return {
    close() {
      closedForGood = true;
      if (timer !== undefined) clearTimeout(timer);
      timer = undefined;
      if (socket !== null) {
        socket.onclose = null;
        socket.onopen = null;
        socket.onmessage = null;
        if (socket.readyState === 0 || socket.readyState === 1) socket.close();
        socket = null;
      }
    },
  };
}
