import { uuidV4 } from "../lib/random";
import { isPlainObject } from "../api/read";
import { readStored } from "./prefs";

// The front end's only stored records. Secrets never go here.
export { readPrefs, writePrefs, type Prefs } from "./prefs";

const AGENT_LOG_KEY = "selvarin.agentLog";
const AGENT_LOG_LIMIT = 250;

export type AgentStepStatus = "running" | "done" | "error";

export interface AgentStep {
  id: string;
  type: string;
  label: string;
  detail?: string;
  body?: string;
  status: AgentStepStatus;
  tool?: string;
  at: string;
  /** What the step is, as the engine's record names it ("tool", "reasoning", "tick", …). */
  kind?: string;
  /** Which channel delivered it: "stream", "feed" or "local" (the page's own step). */
  source?: string;
  /** A copy of this step from another channel has been folded into it. */
  paired?: boolean;
}

/** The stored agent log, oldest first; a step stored while running reads as done. */
export function loadAgentLog(): AgentStep[] {
  const stored = readStored(AGENT_LOG_KEY);
  if (!Array.isArray(stored)) return [];
  return stored
    .filter(
      (entry): entry is AgentStep =>
        isPlainObject(entry) && typeof entry.id === "string" && typeof entry.label === "string",
    )
    .map((step) => (step.status === "running" ? { ...step, status: "done" as const } : step))
    .slice(-AGENT_LOG_LIMIT);
}

export function saveAgentLog(steps: AgentStep[]): void {
  try {
    localStorage.setItem(AGENT_LOG_KEY, JSON.stringify(steps.slice(-AGENT_LOG_LIMIT)));
  } catch {
    // Full or unavailable storage costs the log's persistence, never the live log.
  }
}

export function clearAgentLog(): void {
  try {
    localStorage.removeItem(AGENT_LOG_KEY);
  } catch {
    // Nothing stored that could be lost.
  }
}

/** A chat id made on this side when the engine gives none: "chat_" and 12 hex digits. */
export function newLocalChatId(): string {
  return "chat_" + uuidV4().replace(/-/g, "").slice(0, 12);
}
