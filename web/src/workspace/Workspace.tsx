import { useCallback, useEffect, useRef, useState } from "react";
import { api, getAuthToken, getBaseUrl, streamChat } from "../api/client";
import { userMessage } from "../api/errors";
import { pagePath, readPage } from "../api/pages";
import type { Account, Approval, Health, Position, Settings, View } from "../app/types";
import { useFeedback } from "../feedback/FeedbackProvider";
import { SettingsScreen } from "../app/screens";
import { setKeepAwake } from "../shell/bridge";
import {
  clearAgentLog,
  loadAgentLog,
  newLocalChatId,
  readPrefs,
  saveAgentLog,
  writePrefs,
  type AgentStep,
  type AgentStepStatus,
} from "../shell/records";
import { AgentTab } from "./AgentTab";
import type { DeskSnapshot } from "./AgentActivity";
import { ChatTab, type ChatMessage, type ChatSummary } from "./ChatTab";
import { feedUrl, openFeed, type FeedMessage } from "./feedSocket";
import { cutText, formatFeedLine, plainText, tickDetail, type SessionStatus } from "./format";
import { decisionOutcome, type DecisionOutcome } from "./outcome";
import { appendStep, isTurnStep, settleSteps, type StepInput } from "./steps";
import { SidePanel } from "./SidePanel";
import * as T from "./texts";

// Entries asked for at a time after the first page: the chat list's and a
// chat's messages.
const CHAT_LIST_PAGE = 100;
const HISTORY_PAGE = 200;

export interface WorkspaceProps {
  view: View;
  settings: Settings | null;
  health: Health | null;
  account: Account | null;
  positions: Position[];
  approvals: Approval[];
  refresh: (silent?: boolean) => Promise<boolean>;
  onSettingsSaved: (settings: Settings) => void;
}

export type Tab = "chat" | "agent";

export { AGENT_LOG_LIMIT } from "./steps";
export const FEED_LIMIT = 50;

export interface SessionRow {
  id?: unknown;
  status?: unknown;
  instruction?: unknown;
  started_at?: unknown;
  [field: string]: unknown;
}

function optionalText(value: unknown): string | undefined {
  if (value === null || value === undefined || value === "") return undefined;
  return typeof value === "string" ? value : String(value);
}

function objectOf(value: unknown): Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value)
    ? (value as Record<string, unknown>)
    : {};
}

/** The step an activity record of the engine becomes in an archived session's view. */
export function archivedStep(record: unknown, index: number): AgentStep {
  const r = objectOf(record);
  const kind = optionalText(r.kind);
  const detail = r.detail as string | undefined;
  return {
    id: optionalText(r.id) ?? `hist-${index}`,
    type: optionalText(r.type) ?? "status",
    label: optionalText(r.label) ?? T.ACTIVITY,
    // A tick's detail is the head of the model's reply, Markdown and all.
    detail: kind === "tick" && typeof detail === "string" ? plainText(detail) : detail,
    body: r.body as string | undefined,
    tool: r.tool as string | undefined,
    at: r.at as string,
    status: (optionalText(r.status) ?? "done") as AgentStepStatus,
    kind,
  };
}

/**
 * A stored session's steps as they ended: each tool call carries its result's mark, and once
 * the session no longer runs nothing in it is still running.
 */
export function archivedLog(records: unknown[], live: boolean): AgentStep[] {
  let steps = records.map(archivedStep);
  for (const step of steps) {
    if (step.type !== "tool_result" || step.tool === undefined) continue;
    const call = steps.findIndex(
      (s) => s.status === "running" && s.type === "tool_call" && s.tool === step.tool,
    );
    if (call >= 0 && steps.indexOf(step) > call) {
      steps = steps.map((s, i) =>
        i === call ? { ...s, status: step.status === "error" ? "error" : "done" } : s,
      );
    }
  }
  return live ? steps : settleSteps(steps, () => true, "done");
}

// The renderer takes text only; a history entry of another shape must not take the page down.
function chatMessage(entry: unknown): ChatMessage {
  const m = objectOf(entry);
  return { role: String(m.role ?? "system"), text: optionalText(m.text) ?? "" };
}

/** How a decided approval ended, as the chat shows it: system lines and the agent's reply. */
export interface ApprovalOutcome {
  notes: string[];
  reply?: string;
}

/** The messages with the outcome's lines after them, unless they already hold its reply. */
export function withOutcome(messages: ChatMessage[], outcome?: ApprovalOutcome): ChatMessage[] {
  if (outcome === undefined) return messages;
  const { notes, reply } = outcome;
  const told = notes.every((text) => messages.some((m) => m.role === "system" && m.text === text));
  const lines: ChatMessage[] = told ? [] : notes.map((text) => ({ role: "system", text }));
  let at = -1;
  if (reply !== undefined) {
    for (let i = messages.length - 1; i >= 0 && at < 0; i--) {
      if (messages[i].role === "assistant" && messages[i].text.trim() === reply.trim()) at = i;
    }
  }
  // The lines stand before the reply they explain, wherever the history holds it.
  if (at >= 0) return [...messages.slice(0, at), ...lines, ...messages.slice(at)];
  if (reply !== undefined) lines.push({ role: "assistant", text: reply });
  return lines.length === 0 ? messages : [...messages, ...lines];
}

const TOAST_OUTCOME_CHARS = 280;

function sessionOf(health: Health | null): SessionStatus {
  return objectOf(health?.session) as SessionStatus;
}

export function Workspace(props: WorkspaceProps) {
  const { view, settings, health, approvals, refresh, onSettingsSaved } = props;
  const feedback = useFeedback();
  const feedbackRef = useRef(feedback);
  feedbackRef.current = feedback;
  const refreshRef = useRef(refresh);
  refreshRef.current = refresh;
  const approvalsRef = useRef(approvals);
  approvalsRef.current = approvals;

  const [tab, setTab] = useState<Tab>("chat");

  // Agent log, desk and feed
  const [steps, setSteps] = useState<AgentStep[]>(loadAgentLog);
  const [desk, setDesk] = useState<DeskSnapshot | null>(
    () => (health?.desk as DeskSnapshot | undefined) ?? null,
  );
  const [feedLines, setFeedLines] = useState<{ id: number; text: string }[]>([]);
  const feedSeq = useRef(0);

  // Session controls
  const [instruction, setInstruction] = useState(T.DEFAULT_INSTRUCTION);
  const [sessions, setSessions] = useState<SessionRow[]>([]);
  const [sessionsOpen, setSessionsOpen] = useState(false);
  const [archivedId, setArchivedId] = useState<string | null>(null);
  const [archivedSteps, setArchivedSteps] = useState<AgentStep[]>([]);
  const [loadingArchived, setLoadingArchived] = useState(false);
  const [note, setNote] = useState("");
  const [sendingNote, setSendingNote] = useState(false);
  const archivedRef = useRef<string | null>(null);

  // Chat
  const [chatId, setChatId] = useState<string>(() => {
    const stored = readPrefs().chatSessionId;
    return typeof stored === "string" && stored !== "" ? stored : "main";
  });
  const chatIdRef = useRef(chatId);
  chatIdRef.current = chatId;
  const [chatList, setChatList] = useState<ChatSummary[]>([]);
  const [chatListOpen, setChatListOpen] = useState(false);
  const [chatListCursor, setChatListCursor] = useState<number | null>(null);
  const [earlierCursor, setEarlierCursor] = useState<number | null>(null);
  const [messages, setMessages] = useState<ChatMessage[]>([]);
  const [loadingChat, setLoadingChat] = useState(true);
  const [writable, setWritable] = useState(true);
  const [usage, setUsage] = useState<Record<string, unknown> | null>(null);
  const [composer, setComposer] = useState("");
  const [busy, setBusy] = useState(false);
  const busyRef = useRef(false);
  // Bumped when a turn starts: a history answer asked for before it would
  // otherwise replace the turn's own messages with the older list.
  const historyEpochRef = useRef(0);

  const session = sessionOf(health);
  const running = session.running === true;

  // ---- agent log -------------------------------------------------------------------

  const appendAgentStep = useCallback((input: StepInput) => {
    if (archivedRef.current !== null) return;
    const now = Date.now();
    setSteps((list) => appendStep(list, input, now));
  }, []);

  // Ends the running steps that `which` picks with the given mark.
  const settle = useCallback((which: (step: AgentStep) => boolean, status: AgentStepStatus) => {
    if (archivedRef.current !== null) return;
    setSteps((list) => settleSteps(list, which, status));
  }, []);
  // While a chat turn streams, the turn's own end settles its steps.
  const streamingRef = useRef(false);
  const settleTurn = useCallback(
    (status: AgentStepStatus) => {
      if (!streamingRef.current) settle(isTurnStep, status);
    },
    [settle],
  );

  useEffect(() => {
    if (archivedId !== null) return;
    if (steps.length === 0) clearAgentLog();
    else saveAgentLog(steps);
  }, [steps, archivedId]);

  useEffect(() => {
    if (health && health.desk !== undefined && health.desk !== null) {
      setDesk(health.desk as DeskSnapshot);
    }
  }, [health]);

  const clearLog = useCallback(() => {
    setSteps([]);
    clearAgentLog();
  }, []);

  // ---- feed socket -----------------------------------------------------------------

  const pushFeedLine = useCallback((type: string, payload: unknown) => {
    feedSeq.current += 1;
    const line = { id: feedSeq.current, text: formatFeedLine(type, payload) };
    setFeedLines((lines) => [line, ...lines].slice(0, FEED_LIMIT));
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
          appendAgentStep({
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
          setTab("agent");
          appendAgentStep({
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
          setTab("agent");
          settleTurn("done");
          appendAgentStep({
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
          appendAgentStep({
            type: "status",
            label: T.STEP_SESSION_STOPPED,
            detail: optionalText(p.reason),
            status: "done",
            kind: "session",
            source: "event",
          });
          return;
        case "approval_required":
          pushFeedLine(type, payload);
          setTab("agent");
          feedbackRef.current.info(T.APPROVAL_NEEDED, T.APPROVAL_NEEDED_BODY);
          appendAgentStep({
            type: "status",
            label: T.STEP_APPROVAL_REQUIRED,
            status: "running",
            source: "event",
          });
          void refreshRef.current(true);
          return;
        default:
          pushFeedLine(type, payload);
      }
    },
    [appendAgentStep, pushFeedLine, settle, settleTurn],
  );
  const handleFeedRef = useRef(handleFeedMessage);
  handleFeedRef.current = handleFeedMessage;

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
  }, []);

  // ---- chat ------------------------------------------------------------------------

  // `outcome`: the lines that tell how an approved or rejected trade ended, kept after the
  // reload unless the stored history already holds the resumed run's reply.
  const loadChatHistory = useCallback(async (id: string, outcome?: ApprovalOutcome) => {
    setLoadingChat(true);
    const epoch = historyEpochRef.current;
    try {
      // The engine's first page is the latest messages; a longer chat says
      // where the earlier ones start.
      const answer = objectOf(await api.get(`/chat/history?session_id=${encodeURIComponent(id)}`));
      // A late answer for a chat the user has left, or from before a turn began,
      // must not overwrite the shown one.
      if (chatIdRef.current !== id || historyEpochRef.current !== epoch) return;
      const page = readPage<unknown>(answer, "messages");
      const stored = page.items.map(chatMessage);
      setEarlierCursor(page.nextCursor);
      setMessages(withOutcome(stored, outcome));
      setWritable(answer.writable !== false);
      setUsage(
        typeof answer.usage === "object" && answer.usage !== null
          ? (answer.usage as Record<string, unknown>)
          : null,
      );
    } catch (error) {
      if (chatIdRef.current !== id || historyEpochRef.current !== epoch) return;
      feedbackRef.current.warning(T.HISTORY_FAILED, userMessage(error));
      setMessages([]);
      setWritable(true);
      setUsage(null);
    } finally {
      if (chatIdRef.current === id) setLoadingChat(false);
    }
  }, []);

  const loadChatList = useCallback(async () => {
    try {
      // The engine's first page; a longer list says where the rest starts.
      const page = readPage<ChatSummary>(await api.get("/chat/sessions"), "sessions");
      setChatList(page.items);
      setChatListCursor(page.nextCursor);
    } catch {
      // The previous list stays.
    }
  }, []);

  // The next page of the chat list, after the entries shown.
  const loadMoreChats = async (cursor: number) => {
    try {
      const page = readPage<ChatSummary>(
        await api.get(pagePath("/chat/sessions", CHAT_LIST_PAGE, cursor)),
        "sessions",
      );
      setChatList((shown) => {
        const known = new Set(shown.map((chat) => chat.session_id));
        return [...shown, ...page.items.filter((chat) => !known.has(chat.session_id))];
      });
      setChatListCursor(page.nextCursor);
    } catch (error) {
      feedbackRef.current.warning(T.MORE_FAILED, userMessage(error));
    }
  };

  // The page of messages before the earliest shown.
  const loadEarlierMessages = async (cursor: number) => {
    const id = chatIdRef.current;
    const epoch = historyEpochRef.current;
    try {
      const answer = await api.get(
        pagePath(`/chat/history?session_id=${encodeURIComponent(id)}`, HISTORY_PAGE, cursor),
      );
      if (chatIdRef.current !== id || historyEpochRef.current !== epoch) return;
      const page = readPage<unknown>(answer, "messages");
      setMessages((shown) => [...page.items.map(chatMessage), ...shown]);
      setEarlierCursor(page.nextCursor);
    } catch (error) {
      feedbackRef.current.warning(T.MORE_FAILED, userMessage(error));
    }
  };

  useEffect(() => {
    try {
      writePrefs({ chatSessionId: chatId });
    } catch {
      // Without storage the next start opens the main chat.
    }
    void loadChatHistory(chatId);
    void loadChatList();
  }, [chatId, loadChatHistory, loadChatList]);

  const setBusyFlag = (value: boolean) => {
    busyRef.current = value;
    setBusy(value);
  };

  const sendChatMessage = useCallback(
    async (raw: string) => {
      const text = raw.trim();
      if (text === "" || busyRef.current || !writable) return;
      setComposer("");
      historyEpochRef.current += 1;
      setMessages((list) => [...list, { role: "user", text }, { role: "assistant", text: "" }]);
      setBusyFlag(true);
      streamingRef.current = true;
      let turnStatus: AgentStepStatus = "error";
      try {
        const final = await streamChat(
          { message: text, session_id: chatIdRef.current },
          (event) => {
            const type = String(event.type ?? "");
            if (type === "final" || type === "error") return;
            const label = optionalText(event.label);
            const kind = optionalText(event.kind);
            if (type === "tool_result" && optionalText(event.tool) !== undefined) {
              appendAgentStep({
                type,
                label: label ?? T.TOOL_FINISHED,
                detail: optionalText(event.detail),
                body: optionalText(event.body),
                status: "done",
                tool: optionalText(event.tool),
                kind,
                source: "stream",
              });
            } else {
              appendAgentStep({
                type,
                label: label ?? type,
                detail: optionalText(event.detail),
                body: optionalText(event.body),
                status: optionalText(event.status) ?? "running",
                tool: optionalText(event.tool),
                kind,
                source: "stream",
              });
            }
          },
        );
        if (typeof final.usage === "object" && final.usage !== null) {
          setUsage(final.usage as Record<string, unknown>);
        }
        turnStatus = "done";
        const output = optionalText(final.output) ?? T.DONE_TEXT;
        setMessages((list) => {
          const last = list[list.length - 1];
          if (last?.role !== "assistant") return list;
          return [...list.slice(0, -1), { ...last, text: output }];
        });
        await refreshRef.current(true);
        void loadChatList();
      } catch (error) {
        const message = userMessage(error);
        setMessages((list) => {
          const last = list[list.length - 1];
          if (last?.role === "assistant" && !last.text) {
            return [...list.slice(0, -1), { ...last, text: message, error: true }];
          }
          return [...list, { role: "assistant", text: message, error: true }];
        });
        feedbackRef.current.error(T.CHAT_FAILED, message);
      } finally {
        // The turn is over: nothing it started is still running.
        streamingRef.current = false;
        settle(isTurnStep, turnStatus);
        setBusyFlag(false);
      }
    },
    [writable, appendAgentStep, settle, loadChatList],
  );

  const switchChat = useCallback((id: string) => {
    chatIdRef.current = id;
    setChatId(id);
  }, []);

  const startNewChat = useCallback(async () => {
    setChatListOpen(false);
    try {
      const answer = objectOf(await api.post("/chat/sessions/new"));
      const id = optionalText(answer.session_id) ?? newLocalChatId();
      switchChat(id);
      setMessages([]);
      setWritable(true);
      setUsage(null);
      void loadChatList();
      feedbackRef.current.info(T.NEW_CHAT_TOAST, T.NEW_CHAT_TOAST_BODY);
    } catch (error) {
      switchChat(newLocalChatId());
      setMessages([]);
      setWritable(true);
      setUsage(null);
      feedbackRef.current.warning(T.NEW_CHAT_OFFLINE, userMessage(error));
    }
  }, [switchChat, loadChatList]);

  const selectChat = useCallback(
    (id: string) => {
      setChatListOpen(false);
      switchChat(id);
    },
    [switchChat],
  );

  const clearChat = useCallback(async () => {
    const confirmed = await feedbackRef.current.confirm({
      title: T.CLEAR_CONFIRM_TITLE,
      body: T.CLEAR_CONFIRM_BODY,
      confirmLabel: T.CLEAR,
      cancelLabel: T.CANCEL,
      danger: true,
    });
    if (!confirmed) return;
    try {
      await api.delete(`/chat/sessions/${encodeURIComponent(chatIdRef.current)}`);
      setMessages([]);
      void loadChatList();
      feedbackRef.current.success(T.CHAT_CLEARED);
    } catch (error) {
      feedbackRef.current.error(T.CLEAR_FAILED, userMessage(error));
    }
  }, [loadChatList]);

  const answerApproval = useCallback(
    async (approvalId: string, approve: boolean) => {
      setBusyFlag(true);
      setTab("agent");
      const failed = approve ? T.APPROVE_FAILED : T.REJECT_FAILED;
      const approval = approvalsRef.current.find((a) => String(a.id ?? "") === approvalId);
      try {
        let answer: Record<string, unknown>;
        try {
          answer = objectOf(
            await api.post("/chat/approvals", { approval_id: approvalId, approve }),
          );
        } catch (error) {
          feedbackRef.current.error(failed, userMessage(error));
          return;
        }
        let outcome: ApprovalOutcome | undefined;
        if (answer.ok === false) {
          // Refused (already decided elsewhere, run state lost…): never reported as sent.
          feedbackRef.current.error(failed, userMessage(answer.error ?? answer.detail));
        } else {
          const told: DecisionOutcome = decisionOutcome(
            answer,
            approve,
            approval?.tool_name,
            approval?.arguments,
          );
          outcome = { notes: told.notes, reply: told.reply };
          setMessages((list) => withOutcome(list, outcome));
          settle((step) => step.label === T.STEP_APPROVAL_REQUIRED, "done");
          appendAgentStep({
            type: "status",
            label: told.title,
            detail: told.text,
            body: told.reply === undefined ? undefined : told.reply,
            status: told.status,
          });
          if (told.followUpError !== undefined) {
            appendAgentStep({
              type: "error",
              label: T.FOLLOW_UP_FAILED,
              detail: cutText(told.followUpError.replace(/\s+/g, " "), 180),
              body: told.followUpError,
              status: "error",
            });
          }
          feedbackRef.current.toast({
            tone: told.tone,
            title: told.title,
            body: cutText(told.text, TOAST_OUTCOME_CHARS),
          });
        }
        await refreshRef.current(true);
        void loadChatHistory(chatIdRef.current, outcome);
        void loadChatList();
      } finally {
        setBusyFlag(false);
      }
    },
    [appendAgentStep, settle, loadChatHistory, loadChatList],
  );

  // ---- sessions --------------------------------------------------------------------

  const loadSessionHistory = useCallback(async () => {
    try {
      const answer = objectOf(await api.get("/session/history"));
      setSessions(Array.isArray(answer.sessions) ? (answer.sessions as SessionRow[]) : []);
    } catch {
      // The previous list stays.
    }
  }, []);

  useEffect(() => {
    void loadSessionHistory();
  }, [loadSessionHistory]);

  const backToLive = useCallback(() => {
    archivedRef.current = null;
    setArchivedId(null);
    setArchivedSteps([]);
  }, []);

  const openArchivedSession = useCallback(async (id: string) => {
    setLoadingArchived(true);
    archivedRef.current = id;
    setArchivedId(id);
    try {
      const answer = objectOf(await api.get(`/session/history/${encodeURIComponent(id)}`));
      const activity = Array.isArray(answer.activity) ? answer.activity : [];
      if (archivedRef.current === id) setArchivedSteps(archivedLog(activity, answer.live === true));
    } catch (error) {
      feedbackRef.current.warning(T.SESSION_HISTORY_FAILED, userMessage(error));
      if (archivedRef.current === id) setArchivedSteps([]);
    } finally {
      setLoadingArchived(false);
    }
  }, []);

  const startSession = useCallback(async () => {
    setTab("agent");
    backToLive();
    setSteps([]);
    clearAgentLog();
    appendAgentStep({
      type: "status",
      label: T.STEP_STARTING,
      detail: cutText(instruction, 160),
      body: instruction === "" ? undefined : instruction,
      status: "running",
      kind: "session",
    });
    try {
      await api.post("/session/start", { instruction });
      feedbackRef.current.success(T.SESSION_STARTED, T.SESSION_STARTED_BODY);
      await refreshRef.current(true);
      void loadSessionHistory();
    } catch (error) {
      settle((step) => step.label === T.STEP_STARTING, "error");
      feedbackRef.current.error(T.START_FAILED, userMessage(error));
    }
  }, [instruction, backToLive, appendAgentStep, settle, loadSessionHistory]);

  const stopSession = useCallback(async () => {
    try {
      await api.post("/session/stop");
      feedbackRef.current.info(T.SESSION_STOPPED);
      await refreshRef.current(true);
      void loadSessionHistory();
    } catch (error) {
      feedbackRef.current.error(T.STOP_FAILED, userMessage(error));
    }
  }, [loadSessionHistory]);

  const wakeSession = useCallback(async () => {
    try {
      await api.post("/session/wake");
      appendAgentStep({ type: "status", label: T.STEP_WOKE, status: "done" });
      feedbackRef.current.success(T.SESSION_AWAKE, T.SESSION_AWAKE_BODY);
      await refreshRef.current(true);
    } catch (error) {
      feedbackRef.current.error(T.WAKE_FAILED, userMessage(error));
    }
  }, [appendAgentStep]);

  const engageKillSwitch = useCallback(async () => {
    const confirmed = await feedbackRef.current.confirm({
      title: T.KILL_CONFIRM_TITLE,
      body: T.KILL_CONFIRM_BODY,
      confirmLabel: T.KILL_CONFIRM,
      cancelLabel: T.CANCEL,
      danger: true,
    });
    if (!confirmed) return;
    try {
      await api.post("/session/kill-switch");
      feedbackRef.current.warning(T.KILL_ACTIVE, T.KILL_ACTIVE_BODY);
      await refreshRef.current(true);
    } catch (error) {
      feedbackRef.current.error(T.KILL_FAILED, userMessage(error));
    }
  }, []);

  const resetKillSwitch = useCallback(async () => {
    try {
      await api.post("/session/kill-switch/reset");
      feedbackRef.current.success(T.KILL_RESET, T.KILL_RESET_BODY);
      await refreshRef.current(true);
    } catch (error) {
      feedbackRef.current.error(T.RESET_FAILED, userMessage(error));
    }
  }, []);

  const sendingNoteRef = useRef(false);
  const sendAgentNote = useCallback(async () => {
    const text = note.trim();
    if (text === "" || sendingNoteRef.current) return;
    sendingNoteRef.current = true;
    setSendingNote(true);
    try {
      if (running) {
        await api.post("/session/nudge", { message: text });
        setNote("");
        feedbackRef.current.success(T.NOTE_QUEUED, T.NOTE_QUEUED_BODY);
      } else {
        await api.put("/session/instruction", { instruction: text });
        setInstruction(text);
        appendAgentStep({
          type: "status",
          label: T.STEP_INSTRUCTION_UPDATED,
          detail: cutText(text, 180),
          body: text,
          status: "done",
        });
        setNote("");
        feedbackRef.current.info(T.INSTRUCTION_SAVED, T.INSTRUCTION_SAVED_BODY);
      }
    } catch (error) {
      feedbackRef.current.error(T.NOTE_FAILED, userMessage(error));
    } finally {
      sendingNoteRef.current = false;
      setSendingNote(false);
    }
  }, [note, running, appendAgentStep]);

  // ---- layout ----------------------------------------------------------------------

  if (view === "settings") {
    return <SettingsScreen settings={settings} onSaved={onSettingsSaved} />;
  }

  const pending = approvals.length;
  return (
    <div className="dashboard" data-screen="workspace">
      <SidePanel
        settings={settings}
        account={props.account}
        positions={props.positions}
        session={session}
        killSwitch={health?.kill_switch === true}
        instruction={instruction}
        onInstruction={setInstruction}
        onStart={() => void startSession()}
        onStop={() => void stopSession()}
        onWake={() => void wakeSession()}
        onKill={() => void engageKillSwitch()}
        onResetKill={() => void resetKillSwitch()}
      />
      <main className="main">
        <div className="workspace-tabs" role="tablist" aria-label={T.TABS_LABEL}>
          <button
            type="button"
            role="tab"
            aria-selected={tab === "chat"}
            className={tab === "chat" ? "active" : undefined}
            onClick={() => setTab("chat")}
          >
            {T.TAB_CHAT}
          </button>
          <button
            type="button"
            role="tab"
            aria-selected={tab === "agent"}
            className={tab === "agent" ? "active" : undefined}
            onClick={() => setTab("agent")}
          >
            {T.TAB_AGENT}
            {pending > 0 && <span className="tab-badge">{pending}</span>}
            {running && (
              <span
                className="tab-dot"
                title={T.SESSION_RUNNING_TIP}
                aria-label={T.SESSION_RUNNING_TIP}
              />
            )}
          </button>
        </div>
        {tab === "chat" ? (
          <ChatTab
            chatId={chatId}
            chatList={chatList}
            chatListOpen={chatListOpen}
            onToggleList={() => setChatListOpen((open) => !open)}
            messages={messages}
            loading={loadingChat}
            writable={writable}
            usage={usage}
            approvals={approvals}
            busy={busy}
            composer={composer}
            onComposer={setComposer}
            onSend={(text) => void sendChatMessage(text)}
            onNewChat={() => void startNewChat()}
            onClear={() => void clearChat()}
            onSelectChat={selectChat}
            onAnswer={(id, approve) => void answerApproval(id, approve)}
            onOpenAgent={() => setTab("agent")}
            onMoreChats={
              chatListCursor === null ? undefined : () => void loadMoreChats(chatListCursor)
            }
            onEarlier={
              earlierCursor === null ? undefined : () => void loadEarlierMessages(earlierCursor)
            }
          />
        ) : (
          <AgentTab
            session={session}
            approvals={approvals}
            busy={busy}
            desk={desk}
            steps={archivedId !== null ? archivedSteps : steps}
            liveEmpty={steps.length === 0}
            archivedId={archivedId}
            loadingArchived={loadingArchived}
            sessions={sessions}
            sessionsOpen={sessionsOpen}
            onToggleSessions={() => setSessionsOpen((open) => !open)}
            onLive={() => {
              backToLive();
              setSessionsOpen(false);
            }}
            onOpenSession={(id) => {
              setSessionsOpen(false);
              void openArchivedSession(id);
            }}
            onBackToLive={backToLive}
            onClearLog={clearLog}
            onAnswer={(id, approve) => void answerApproval(id, approve)}
            note={note}
            onNote={setNote}
            sendingNote={sendingNote}
            onSendNote={() => void sendAgentNote()}
          />
        )}
      </main>
      <aside className="events" tabIndex={0} aria-label={T.LIVE_FEED}>
        <h2 className="section-label">{T.LIVE_FEED}</h2>
        {feedLines.length === 0 ? (
          <p className="empty">{T.FEED_EMPTY}</p>
        ) : (
          <ul>
            {feedLines.map((line) => (
              <li key={line.id}>{line.text}</li>
            ))}
          </ul>
        )}
      </aside>
    </div>
  );
}
