// The engine's live feed: its socket, the lines of the live-feed column, the desk's state,
// and what each event does to the agent log and the page.
import { useCallback, useEffect, useRef, useState } from "react";
import { api, getAuthToken, getBaseUrl } from "../api/client";
import { userMessage } from "../api/errors";
import type { Health } from "../api/types";
import { useFeedback } from "../feedback/FeedbackProvider";
import { setKeepAwake } from "../shell/bridge";
import type { DeskSnapshot } from "./AgentActivity";
import { feedUrl, openFeed, type FeedMessage } from "./feedSocket";
import { formatFeedLine, plainText, tickDetail } from "./format";
import { isTurnStep } from "./steps";
import { objectOf, optionalText } from "../api/read";
import * as T from "./texts";
import type { AgentLog } from "./useAgentLog";
import { useLatest } from "../lib/useLatest";

export const FEED_LIMIT = 50;

export interface FeedLine {
  id: number;
  text: string;
}

export interface LiveFeedOptions {
  health: Health | null;
  log: Pick<AgentLog, "append" | "settle" | "settleTurn">;
  /** Brings the Agent tab forward, for the events of a session and an approval. */
  showAgent: () => void;
  /** Takes the approvals' events and the announcements of orders the engine settled later. */
  onTradeEvent: (type: string, payload: unknown) => void;
}

export interface LiveFeed {
  /** Newest first, at most FEED_LIMIT. */
  lines: FeedLine[];
  desk: DeskSnapshot | null;
}

export function useLiveFeed({ health, log, showAgent, onTradeEvent }: LiveFeedOptions): LiveFeed {
  const { append, settle, settleTurn } = log;
  const feedback = useFeedback();
  const feedbackRef = useLatest(feedback);
  const tradeEventRef = useLatest(onTradeEvent);
  const [desk, setDesk] = useState<DeskSnapshot | null>(
    () => (health?.desk as DeskSnapshot | undefined) ?? null,
  );
  const [lines, setLines] = useState<FeedLine[]>([]);
  const feedSeq = useRef(0);

  useEffect(() => {
    if (health && health.desk !== undefined && health.desk !== null) {
      setDesk(health.desk as DeskSnapshot);
    }
  }, [health]);

  const pushFeedLine = useCallback((type: string, payload: unknown) => {
    feedSeq.current += 1;
    const line = { id: feedSeq.current, text: formatFeedLine(type, payload) };
    setLines((shown) => [line, ...shown].slice(0, FEED_LIMIT));
  }, []);

  const handleFeedMessage = useCallback(
    ({ type, payload }: FeedMessage) => {
      const p = objectOf(payload);
      switch (type) {
        case "ping":
        case "connected":
          return;
        case "keep_awake":
          void setKeepAwake(Boolean(p.enabled));
          pushFeedLine(type, payload);
          return;
        case "session_error":
          feedbackRef.current.error(T.SESSION_ERROR, userMessage(p.error, T.TICK_FAILED));
          settleTurn("error");
          pushFeedLine(type, payload);
          return;
        case "desk_status":
          setDesk((payload ?? {}) as DeskSnapshot);
          return;
        case "agent_activity": {
          const kind = optionalText(p.kind);
          const stepType = optionalText(p.type) ?? "status";
          const detail = optionalText(p.detail);
          append({
            type: stepType,
            label: optionalText(p.label) ?? optionalText(p.type) ?? T.AGENT_STEP,
            detail: kind === "tick" && detail !== undefined ? plainText(detail) : detail,
            body: optionalText(p.body),
            tool: optionalText(p.tool),
            status: optionalText(p.status) ?? "done",
            kind,
            source: "feed",
          });
          // A turn's closing record (or its failure) ends the steps it left running.
          if (kind === "done") settleTurn("done");
          else if (stepType === "error") settleTurn("error");
          pushFeedLine(type, payload);
          return;
        }
        case "session_started":
          pushFeedLine(type, payload);
          showAgent();
          append({
            type: "status",
            label: T.STEP_SESSION_STARTED,
            detail: optionalText(p.instruction),
            body: optionalText(p.instruction),
            status: "running",
            kind: "session",
            source: "event",
          });
          return;
        case "session_tick": {
          pushFeedLine(type, payload);
          showAgent();
          settleTurn("done");
          append({
            type: "status",
            label: T.STEP_TICK_COMPLETE,
            detail: tickDetail(p.output),
            body: optionalText(p.output),
            status: "done",
            kind: "tick",
            source: "event",
          });
          return;
        }
        case "session_stopped":
          // A session that ends by itself (kill switch, lost terminal) lets the machine sleep
          // again, whether or not a keep_awake message follows.
          void setKeepAwake(false);
          pushFeedLine(type, payload);
          // The session's own steps end with it, and so does any tick it left half done.
          settle((step) => step.kind === "session" || isTurnStep(step), "done");
          append({
            type: "status",
            label: T.STEP_SESSION_STOPPED,
            detail: optionalText(p.reason),
            status: "done",
            kind: "session",
            source: "event",
          });
          return;
        case "approval_required":
        case "approval_resolved":
        case "order":
        case "close":
        case "modify":
          pushFeedLine(type, payload);
          tradeEventRef.current(type, payload);
          return;
        default:
          pushFeedLine(type, payload);
      }
    },
    [append, pushFeedLine, settle, settleTurn, showAgent, feedbackRef, tradeEventRef],
  );
  const handleFeedRef = useLatest(handleFeedMessage);

  useEffect(() => {
    const connection = openFeed(
      feedUrl(getBaseUrl(), getAuthToken()),
      {
        onMessage: (message) => handleFeedRef.current(message),
        onInterrupted: () =>
          feedbackRef.current.warning(T.FEED_INTERRUPTED, T.FEED_INTERRUPTED_BODY),
        onRestored: () => feedbackRef.current.success(T.FEED_RESTORED, T.FEED_RESTORED_BODY),
      },
      undefined,
      () =>
        api.get("/ready").then(
          () => true,
          () => false,
        ),
    );
    return () => connection.close();
  }, [feedbackRef, handleFeedRef]);

  return { lines, desk };
}
