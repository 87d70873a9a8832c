import { useCallback, useEffect, useRef, useState } from "react";
import { api, getAuthToken, getBaseUrl, streamChat } from "../api/client";
import { userMessage } from "../api/errors";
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
import { cutText, formatFeedLine, tickDetail, type SessionStatus } from "./format";
import { SidePanel } from "./SidePanel";
import * as T from "./texts";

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

export const AGENT_LOG_LIMIT = 250;
export const FEED_LIMIT = 50;

export interface SessionRow {
  id?: unknown;
  status?: unknown;
  instruction?: unknown;
  started_at?: unknown;
  [field: string]: unknown;
}

export interface StepInput {
  type: string;
  label: string;
  detail?: string;
  body?: string;
  status: AgentStepStatus | string;
  tool?: string;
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

// Ids are the time and the list length, as stored logs carry them; a step made in the same
// millisecond as its neighbour on a full log gets a suffix so that ids stay unique.
function newStepId(list: AgentStep[]): string {
  const base = `${Date.now()}-${list.length}`;
  let id = base;
  for (let n = 1; list.some((step) => step.id === id); n++) id = `${base}-${n}`;
  return id;
}

const REPEAT_WINDOW_MS = 1000;

// The engine reports a chat turn's steps both in the stream and over the feed, and a session's
// start both as its own event and as a step: the same kind, label and detail within a second
// is the same record arriving twice.
function isRepeat(list: AgentStep[], input: StepInput, now: number): boolean {
  for (let i = list.length - 1; i >= 0; i--) {
    const step = list[i];
    const at = Date.parse(step.at ?? "");
    if (!(now - at < REPEAT_WINDOW_MS)) return false;
    if (
      step.type === input.type &&
      step.label === input.label &&
      (step.detail ?? "") === (input.detail ?? "")
    )
      return true;
  }
  return false;
}

/** The step an activity record of the engine becomes in an archived session's view. */
export function archivedStep(record: unknown, index: number): AgentStep {
  const r = objectOf(record);
  return {
    id: optionalText(r.id) ?? `hist-${index}`,
    type: optionalText(r.type) ?? "status",
    label: optionalText(r.label) ?? T.ACTIVITY,
    detail: r.detail as string | undefined,
    body: r.body as string | undefined,
    tool: r.tool as string | undefined,
    at: r.at as string,
    status: (optionalText(r.status) ?? "done") as AgentStepStatus,
  };
}

// The renderer takes text only; a history entry of another shape must not take the page down.
function chatMessage(entry: unknown): ChatMessage {
  const m = objectOf(entry);
  return { role: String(m.role ?? "system"), text: optionalText(m.text) ?? "" };
}

/** How a decided approval ended, as the chat shows it: a note and the agent's reply. */
export interface ApprovalOutcome {
  note: string;
  output?: string;
}

const TOAST_OUTCOME_CHARS = 280;

/** The messages with the outcome's lines after them, unless they already hold its reply. */
export function withOutcome(messages: ChatMessage[], outcome?: ApprovalOutcome): ChatMessage[] {
  if (outcome === undefined) return messages;
  const { note, output } = outcome;
  if (
    output !== undefined &&
    messages.some((m) => m.role === "assistant" && m.text.trim() === output)
  )
    return messages;
  const lines: ChatMessage[] = [{ role: "system", text: note }];
  if (output !== undefined) lines.push({ role: "assistant", text: output });
  return [...messages, ...lines];
}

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
    const at = new Date(now).toISOString();
    setSteps((list) => {
      if (isRepeat(list, input, now)) return list;
      const step: AgentStep = {
        id: newStepId(list),
        type: input.type,
        label: input.label,
        detail: input.detail,
        body: input.body,
        status: input.status as AgentStepStatus,
        tool: input.tool,
        at,
      };
      return [...list, step].slice(-AGENT_LOG_LIMIT);
    });
  }, []);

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
          pushFeedLine(type, payload);
          return;
        case "desk_status":
          setDesk((payload ?? {}) as DeskSnapshot);
          return;
        case "agent_activity":
          appendAgentStep({
            type: optionalText(p.type) ?? "status",
            label: optionalText(p.label) ?? optionalText(p.type) ?? T.AGENT_STEP,
            detail: optionalText(p.detail),
            body: optionalText(p.body),
            tool: optionalText(p.tool),
            status: optionalText(p.status) ?? "done",
          });
          pushFeedLine(type, payload);
          return;
        case "session_started":
          pushFeedLine(type, payload);
          setTab("agent");
          appendAgentStep({
            type: "status",
            label: T.STEP_SESSION_STARTED,
            detail: optionalText(p.instruction),
            body: optionalText(p.instruction),
            status: "running",
          });
          return;
        case "session_tick": {
          pushFeedLine(type, payload);
          setTab("agent");
          appendAgentStep({
            type: "status",
            label: T.STEP_TICK_COMPLETE,
            detail: tickDetail(p.output),
            body: optionalText(p.output),
            status: "done",
          });
          return;
        }
        case "session_stopped":
          // A session that ends by itself (kill switch, lost terminal) lets the machine sleep
          // again, whether or not a keep_awake message follows.
          void setKeepAwake(false);
          pushFeedLine(type, payload);
          appendAgentStep({
            type: "status",
            label: T.STEP_SESSION_STOPPED,
            detail: optionalText(p.reason),
            status: "done",
          });
          return;
        case "approval_required":
          pushFeedLine(type, payload);
          setTab("agent");
          feedbackRef.current.info(T.APPROVAL_NEEDED, T.APPROVAL_NEEDED_BODY);
          appendAgentStep({ type: "status", label: T.STEP_APPROVAL_REQUIRED, status: "running" });
          void refreshRef.current(true);
          return;
        default:
          pushFeedLine(type, payload);
      }
    },
    [appendAgentStep, pushFeedLine],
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
      const answer = objectOf(await api.get(`/chat/history?session_id=${encodeURIComponent(id)}`));
      // A late answer for a chat the user has left, or from before a turn began,
      // must not overwrite the shown one.
      if (chatIdRef.current !== id || historyEpochRef.current !== epoch) return;
      const stored = Array.isArray(answer.messages) ? answer.messages.map(chatMessage) : [];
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
      const answer = objectOf(await api.get("/chat/sessions"));
      setChatList(Array.isArray(answer.sessions) ? (answer.sessions as ChatSummary[]) : []);
    } catch {
      // The previous list stays.
    }
  }, []);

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
      try {
        const final = await streamChat(
          { message: text, session_id: chatIdRef.current },
          (event) => {
            const type = String(event.type ?? "");
            if (type === "final" || type === "error") return;
            const label = optionalText(event.label);
            if (type === "tool_result" && optionalText(event.tool) !== undefined) {
              appendAgentStep({
                type,
                label: label ?? T.TOOL_FINISHED,
                detail: optionalText(event.detail),
                body: optionalText(event.body),
                status: "done",
                tool: optionalText(event.tool),
              });
            } else {
              appendAgentStep({
                type,
                label: label ?? type,
                detail: optionalText(event.detail),
                body: optionalText(event.body),
                status: optionalText(event.status) ?? "running",
                tool: optionalText(event.tool),
              });
            }
          },
        );
        if (typeof final.usage === "object" && final.usage !== null) {
          setUsage(final.usage as Record<string, unknown>);
        }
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
            return [...list.slice(0, -1), { ...last, text: message }];
          }
          return [...list, { role: "assistant", text: message }];
        });
        feedbackRef.current.error(T.CHAT_FAILED, message);
      } finally {
        setBusyFlag(false);
      }
    },
    [writable, appendAgentStep, loadChatList],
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
          // The resumed run's reply is the only word on what became of the order: filled,
          // refused by the risk gate, rejected by the terminal.
          const output = optionalText(answer.output)?.trim() || undefined;
          outcome = { note: approve ? T.APPROVED_MESSAGE : T.REJECTED_MESSAGE, output };
          setMessages((list) => withOutcome(list, outcome));
          appendAgentStep({
            type: "status",
            label: approve ? T.STEP_APPROVED : T.STEP_REJECTED,
            detail: output === undefined ? undefined : cutText(output.replace(/\s+/g, " "), 180),
            body: output,
            status: "done",
          });
          const summary = output === undefined ? undefined : cutText(output, TOAST_OUTCOME_CHARS);
          if (approve)
            feedbackRef.current.success(T.APPROVED_TOAST, summary ?? T.APPROVED_TOAST_BODY);
          else feedbackRef.current.success(T.REJECTED_TOAST, summary ?? T.REJECTED_TOAST_BODY);
        }
        await refreshRef.current(true);
        void loadChatHistory(chatIdRef.current, outcome);
        void loadChatList();
      } finally {
        setBusyFlag(false);
      }
    },
    [appendAgentStep, loadChatHistory, loadChatList],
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
      if (archivedRef.current === id) setArchivedSteps(activity.map(archivedStep));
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
    });
    try {
      await api.post("/session/start", { instruction });
      feedbackRef.current.success(T.SESSION_STARTED, T.SESSION_STARTED_BODY);
      await refreshRef.current(true);
      void loadSessionHistory();
    } catch (error) {
      feedbackRef.current.error(T.START_FAILED, userMessage(error));
    }
  }, [instruction, backToLive, appendAgentStep, loadSessionHistory]);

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
