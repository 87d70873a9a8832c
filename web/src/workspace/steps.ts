// The live agent log as a list that only grows at its end. The engine reports a chat turn's
// steps both in the turn's stream and over the feed, and a session's start and stop both as
// their own events and as records, and the page writes a few steps of its own that the engine
// then reports too: such a copy from another channel becomes one step with its original. Two
// equal steps from one channel are two real steps (two "Reasoning" passes, the same tool
// called twice) and both stand.
import type { AgentStep, AgentStepStatus } from "../shell/records";

/**
 * The channel a step came by: the chat turn's stream, an activity record over the feed,
 * another event of the feed (a session's start, tick or stop, an approval), or the page.
 */
export type StepSource = "stream" | "feed" | "event" | "local";

export interface StepInput {
  type: string;
  label: string;
  detail?: string;
  body?: string;
  status: AgentStepStatus | string;
  tool?: string;
  kind?: string;
  source?: StepSource;
}

export const AGENT_LOG_LIMIT = 250;

/** How long after a step its copy from another channel may still arrive. */
export const COPY_WINDOW_MS = 10_000;

// Ids are the time and the list length, as stored logs carry them; a step made in the same
// millisecond as its neighbour on a full log gets a suffix so that ids stay unique.
function newStepId(list: AgentStep[], now: number): string {
  const base = `${now}-${list.length}`;
  let id = base;
  for (let n = 1; list.some((step) => step.id === id); n++) id = `${base}-${n}`;
  return id;
}

// One channel may carry a detail cut short ("…") or none where the other has it whole.
function sameDetail(a: string | undefined, b: string | undefined): boolean {
  const x = a ?? "";
  const y = b ?? "";
  if (x === y || x === "" || y === "") return true;
  const cut = (s: string) => (s.endsWith("…") ? s.slice(0, -1) : undefined);
  const cx = cut(x);
  const cy = cut(y);
  return (cx !== undefined && y.startsWith(cx)) || (cy !== undefined && x.startsWith(cy));
}

function isCopy(step: AgentStep, input: StepInput, source: StepSource): boolean {
  return (
    !step.paired &&
    step.source !== undefined &&
    step.source !== source &&
    step.type === input.type &&
    step.label === input.label &&
    (step.tool ?? "") === (input.tool ?? "") &&
    sameDetail(step.detail, input.detail)
  );
}

/**
 * The log with the step appended, or with its copy folded into the step it copies. A tool's
 * result that is not a copy ends the call it answers.
 */
export function appendStep(list: AgentStep[], input: StepInput, now: number): AgentStep[] {
  const source = input.source ?? "local";
  // The oldest unpaired original within the window: copies come in the order of their
  // originals, so equal steps pair off one by one.
  for (let i = 0; i < list.length; i++) {
    const step = list[i];
    const at = Date.parse(step.at ?? "");
    if (!(now - at <= COPY_WINDOW_MS)) continue;
    if (!isCopy(step, input, source)) continue;
    const merged: AgentStep = {
      ...step,
      paired: true,
      detail:
        (step.detail ?? "").length >= (input.detail ?? "").length ? step.detail : input.detail,
      body: step.body ?? input.body,
      kind: step.kind ?? input.kind,
    };
    return [...list.slice(0, i), merged, ...list.slice(i + 1)];
  }
  const step: AgentStep = {
    id: newStepId(list, now),
    type: input.type,
    label: input.label,
    detail: input.detail,
    body: input.body,
    status: input.status as AgentStepStatus,
    tool: input.tool,
    at: new Date(now).toISOString(),
    kind: input.kind,
    source,
  };
  const next = [...list, step].slice(-AGENT_LOG_LIMIT);
  if (step.type !== "tool_result") return next;
  return settleToolCall(next, step.tool, step.status === "error" ? "error" : "done");
}

function withStatus(list: AgentStep[], index: number, status: AgentStepStatus): AgentStep[] {
  const next = list.slice();
  next[index] = { ...list[index], status };
  return next;
}

/** A tool's result ends the oldest call of that tool still running with the result's mark. */
export function settleToolCall(
  list: AgentStep[],
  tool: string | undefined,
  status: AgentStepStatus,
): AgentStep[] {
  if (tool === undefined) return list;
  const index = list.findIndex(
    (s) => s.status === "running" && s.type === "tool_call" && s.tool === tool,
  );
  return index < 0 ? list : withStatus(list, index, status);
}

const TURN_KINDS = new Set(["start", "agent", "tool", "reasoning", "message", "handoff"]);

/** Whether the step is part of an agent turn's work (as opposed to a session or a human note). */
export function isTurnStep(step: AgentStep): boolean {
  return step.type === "tool_call" || TURN_KINDS.has(step.kind ?? "");
}

/** Every running step that `which` picks ends with the given mark. */
export function settleSteps(
  list: AgentStep[],
  which: (step: AgentStep) => boolean,
  status: AgentStepStatus,
): AgentStep[] {
  if (!list.some((s) => s.status === "running" && which(s))) return list;
  return list.map((s) => (s.status === "running" && which(s) ? { ...s, status } : s));
}
