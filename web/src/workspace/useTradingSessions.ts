// The trading sessions: the standing instruction, the controls of the running session (its
// start, stop, wake, the kill switch, a note to the agent) and the list of stored sessions.
import { useCallback, useEffect, useRef, useState } from "react";
import { api } from "../api/client";
import { userMessage } from "../api/errors";
import type { SessionHistoryAnswer, SessionRow } from "../api/types";
import { useFeedback } from "../feedback/FeedbackProvider";
import { cutText } from "./format";
import { objectOf } from "../api/read";
import * as T from "./texts";
import type { AgentLog } from "./useAgentLog";
import { useLatest } from "../lib/useLatest";

/**
 * The engine holds a change it could not store (`persisted` false): in force now, undone by
 * the next restart, which the user must hear of rather than take it as kept.
 */
function notSaved(answer: unknown): boolean {
  return objectOf(answer).persisted === false;
}

export interface TradingSessionsOptions {
  log: Pick<AgentLog, "append" | "settle" | "clear" | "openArchived" | "backToLive">;
  /** A session runs now: a note nudges it rather than replacing the instruction. */
  running: boolean;
  /** Brings the Agent tab forward, where a starting session is logged. */
  showAgent: () => void;
  refresh: (silent?: boolean) => Promise<boolean>;
}

export interface TradingSessions {
  instruction: string;
  setInstruction: (text: string) => void;
  /** The stored sessions, newest first. */
  sessions: SessionRow[];
  sessionsOpen: boolean;
  toggleSessions: () => void;
  /** Closes the list and shows the live log. */
  showLive: () => void;
  /** Closes the list and shows the stored session's log. */
  openSession: (id: string) => void;
  note: string;
  setNote: (text: string) => void;
  sendingNote: boolean;
  start: () => Promise<void>;
  stop: () => Promise<void>;
  wake: () => Promise<void>;
  engageKillSwitch: () => Promise<void>;
  resetKillSwitch: () => Promise<void>;
  sendNote: () => Promise<void>;
}

export function useTradingSessions({
  log,
  running,
  showAgent,
  refresh,
}: TradingSessionsOptions): TradingSessions {
  const { append, settle, clear, openArchived, backToLive } = log;
  const feedback = useFeedback();
  const feedbackRef = useLatest(feedback);
  const refreshRef = useLatest(refresh);
  const [instruction, setInstruction] = useState(T.DEFAULT_INSTRUCTION);
  const [sessions, setSessions] = useState<SessionRow[]>([]);
  const [sessionsOpen, setSessionsOpen] = useState(false);
  const [note, setNote] = useState("");
  const [sendingNote, setSendingNote] = useState(false);
  const sendingNoteRef = useRef(false);

  const loadSessionHistory = useCallback(async () => {
    try {
      const answer = objectOf(await api.get("/session/history")) as Partial<SessionHistoryAnswer>;
      setSessions(Array.isArray(answer.sessions) ? answer.sessions : []);
    } catch {
      // The previous list stays.
    }
  }, []);

  useEffect(() => {
    void loadSessionHistory();
  }, [loadSessionHistory]);

  const start = useCallback(async () => {
    showAgent();
    backToLive();
    clear();
    append({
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
  }, [
    instruction,
    showAgent,
    backToLive,
    clear,
    append,
    settle,
    loadSessionHistory,
    feedbackRef,
    refreshRef,
  ]);

  const stop = useCallback(async () => {
    try {
      const answer = await api.post("/session/stop");
      if (notSaved(answer)) feedbackRef.current.warning(T.SESSION_STOPPED, T.STOP_NOT_SAVED);
      else feedbackRef.current.info(T.SESSION_STOPPED);
      await refreshRef.current(true);
      void loadSessionHistory();
    } catch (error) {
      feedbackRef.current.error(T.STOP_FAILED, userMessage(error));
    }
  }, [loadSessionHistory, feedbackRef, refreshRef]);

  const wake = useCallback(async () => {
    try {
      const answer = await api.post("/session/wake");
      append({ type: "status", label: T.STEP_WOKE, status: "done" });
      if (notSaved(answer)) feedbackRef.current.warning(T.SESSION_AWAKE, T.WAKE_NOT_SAVED);
      else feedbackRef.current.success(T.SESSION_AWAKE, T.SESSION_AWAKE_BODY);
      await refreshRef.current(true);
    } catch (error) {
      feedbackRef.current.error(T.WAKE_FAILED, userMessage(error));
    }
  }, [append, feedbackRef, refreshRef]);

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
      const answer = await api.post("/session/kill-switch");
      feedbackRef.current.warning(
        T.KILL_ACTIVE,
        notSaved(answer) ? T.KILL_NOT_SAVED : T.KILL_ACTIVE_BODY,
      );
      await refreshRef.current(true);
    } catch (error) {
      feedbackRef.current.error(T.KILL_FAILED, userMessage(error));
    }
  }, [feedbackRef, refreshRef]);

  const resetKillSwitch = useCallback(async () => {
    try {
      await api.post("/session/kill-switch/reset");
      feedbackRef.current.success(T.KILL_RESET, T.KILL_RESET_BODY);
      await refreshRef.current(true);
    } catch (error) {
      feedbackRef.current.error(T.RESET_FAILED, userMessage(error));
    }
  }, [feedbackRef, refreshRef]);

  const sendNote = useCallback(async () => {
    const text = note.trim();
    if (text === "" || sendingNoteRef.current) return;
    sendingNoteRef.current = true;
    setSendingNote(true);
    try {
      if (running) {
        const answer = await api.post("/session/nudge", { message: text });
        setNote("");
        if (notSaved(answer)) feedbackRef.current.warning(T.NOTE_QUEUED, T.NUDGE_NOT_SAVED);
        else feedbackRef.current.success(T.NOTE_QUEUED, T.NOTE_QUEUED_BODY);
      } else {
        await api.put("/session/instruction", { instruction: text });
        setInstruction(text);
        append({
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
  }, [note, running, append, feedbackRef]);

  const toggleSessions = useCallback(() => setSessionsOpen((open) => !open), []);

  const showLive = useCallback(() => {
    backToLive();
    setSessionsOpen(false);
  }, [backToLive]);

  const openSession = useCallback(
    (id: string) => {
      setSessionsOpen(false);
      void openArchived(id);
    },
    [openArchived],
  );

  return {
    instruction,
    setInstruction,
    sessions,
    sessionsOpen,
    toggleSessions,
    showLive,
    openSession,
    note,
    setNote,
    sendingNote,
    start,
    stop,
    wake,
    engageKillSwitch,
    resetKillSwitch,
    sendNote,
  };
}
