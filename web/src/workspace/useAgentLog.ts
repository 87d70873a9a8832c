// The agent log: the live steps (kept in the local records across starts) or, in their
// place, a stored session's steps read back from the engine.
import { useCallback, useEffect, useRef, useState } from "react";
import { api } from "../api/client";
import { userMessage } from "../api/errors";
import type { ArchivedSessionAnswer, SessionActivityRecord } from "../api/types";
import { useFeedback } from "../feedback/FeedbackProvider";
import {
  clearAgentLog,
  loadAgentLog,
  saveAgentLog,
  type AgentStep,
  type AgentStepStatus,
} from "../shell/records";
import { tickDetail } from "./format";
import { appendStep, isTurnStep, settleSteps, type StepInput } from "./steps";
import { objectOf, optionalText } from "../api/read";
import * as T from "./texts";
import { useLatest } from "../lib/useLatest";

/** The step an activity record of the engine becomes in an archived session's view. */
export function archivedStep(record: unknown, index: number): AgentStep {
  const r = objectOf(record) as Partial<Record<keyof SessionActivityRecord, unknown>>;
  const type = optionalText(r.type) ?? "status";
  const label = optionalText(r.label) ?? T.ACTIVITY;
  // A tick's stored detail is the head of the model's reply, Markdown and all; the record
  // names no kind, so the tick is known by its label. Its line is made from the whole reply,
  // as the live tick's is.
  const tick = type === "status" && label === T.STEP_TICK_COMPLETE;
  const detail = tick ? (tickDetail(r.body ?? r.detail) ?? undefined) : r.detail;
  return {
    id: optionalText(r.id) ?? `hist-${index}`,
    type,
    label,
    detail: detail as string | undefined,
    body: r.body as string | undefined,
    tool: r.tool as string | undefined,
    at: r.at as string,
    status: (optionalText(r.status) ?? "done") as AgentStepStatus,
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

export interface AgentLog {
  /** The live log, oldest first. */
  steps: AgentStep[];
  /** The stored session shown in the live log's place, or null. */
  archivedId: string | null;
  archivedSteps: AgentStep[];
  loadingArchived: boolean;
  /** Adds a step to the live log; nothing while a stored session is shown. */
  append: (input: StepInput) => void;
  /** Ends the running steps that `which` picks with the given mark. */
  settle: (which: (step: AgentStep) => boolean, status: AgentStepStatus) => void;
  /** Ends a turn's running steps, unless a chat turn streams: then its own end does. */
  settleTurn: (status: AgentStepStatus) => void;
  /** A chat turn starts streaming. */
  startTurn: () => void;
  /** The streaming chat turn is over: nothing it started is still running. */
  endTurn: (status: AgentStepStatus) => void;
  /** Empties the live log and its record. */
  clear: () => void;
  openArchived: (id: string) => Promise<void>;
  backToLive: () => void;
}

export function useAgentLog(): AgentLog {
  const feedback = useFeedback();
  const feedbackRef = useLatest(feedback);
  const [steps, setSteps] = useState<AgentStep[]>(loadAgentLog);
  const [archivedId, setArchivedId] = useState<string | null>(null);
  const [archivedSteps, setArchivedSteps] = useState<AgentStep[]>([]);
  const [loadingArchived, setLoadingArchived] = useState(false);
  // Read before a state update lands: the live log stands still from the moment a stored
  // session is asked for.
  const archivedRef = useRef<string | null>(null);
  const streamingRef = useRef(false);

  const append = useCallback((input: StepInput) => {
    if (archivedRef.current !== null) return;
    const now = Date.now();
    setSteps((list) => appendStep(list, input, now));
  }, []);

  const settle = useCallback((which: (step: AgentStep) => boolean, status: AgentStepStatus) => {
    if (archivedRef.current !== null) return;
    setSteps((list) => settleSteps(list, which, status));
  }, []);

  const settleTurn = useCallback(
    (status: AgentStepStatus) => {
      if (!streamingRef.current) settle(isTurnStep, status);
    },
    [settle],
  );

  const startTurn = useCallback(() => {
    streamingRef.current = true;
  }, []);

  const endTurn = useCallback(
    (status: AgentStepStatus) => {
      streamingRef.current = false;
      settle(isTurnStep, status);
    },
    [settle],
  );

  useEffect(() => {
    if (archivedId !== null) return;
    if (steps.length === 0) clearAgentLog();
    else saveAgentLog(steps);
  }, [steps, archivedId]);

  const clear = useCallback(() => {
    setSteps([]);
    clearAgentLog();
  }, []);

  const backToLive = useCallback(() => {
    archivedRef.current = null;
    setArchivedId(null);
    setArchivedSteps([]);
  }, []);

  const openArchived = useCallback(
    async (id: string) => {
      setLoadingArchived(true);
      archivedRef.current = id;
      setArchivedId(id);
      try {
        const answer = objectOf(
          await api.get(`/session/history/${encodeURIComponent(id)}`),
        ) as Partial<ArchivedSessionAnswer>;
        const activity = Array.isArray(answer.activity) ? answer.activity : [];
        if (archivedRef.current === id) {
          setArchivedSteps(archivedLog(activity, answer.live === true));
        }
      } catch (error) {
        feedbackRef.current.warning(T.SESSION_HISTORY_FAILED, userMessage(error));
        if (archivedRef.current === id) setArchivedSteps([]);
      } finally {
        setLoadingArchived(false);
      }
    },
    [feedbackRef],
  );

  return {
    steps,
    archivedId,
    archivedSteps,
    loadingArchived,
    append,
    settle,
    settleTurn,
    startTurn,
    endTurn,
    clear,
    openArchived,
    backToLive,
  };
}
