// The terminal connect and the symbol list, which the set-up wizard and the settings screen
// both ask for, and what they read from the engine's answers.
import { api } from "../api/client";
import { objectOf } from "../api/read";
import type { TerminalSymbol } from "./symbols";

function nonEmpty(value: unknown): string | undefined {
  return typeof value === "string" && value.trim() !== "" ? value.trim() : undefined;
}

/**
 * Why a connect did not connect, in the terminal's own words when it gave them: the engine's
 * `message` names only the step that failed ("MT5 initialize failed"), its `error` carries the
 * terminal's last error as (code, text), and the text is what tells the user what to mend.
 */
export function connectRefusal(answer: Record<string, unknown>, fallback: string): string {
  const { error, message } = answer;
  if (Array.isArray(error)) {
    const said = nonEmpty(error[1]);
    if (said !== undefined) return said;
  }
  return nonEmpty(message) ?? nonEmpty(error) ?? fallback;
}

/**
 * Connects the terminal with the body given. A refused connection answers 200 with `ok`
 * false: as much a failure as no answer, it throws with the terminal's reason or `fallback`.
 */
export async function connectMt5(
  body: Record<string, unknown>,
  fallback: string,
): Promise<Record<string, unknown>> {
  const answer = objectOf(await api.post("/mt5/connect", body));
  if (answer.ok !== true) throw new Error(connectRefusal(answer, fallback));
  return answer;
}

/** The terminal's symbols, those without a name left out; `total` as the engine counts. */
export async function listMt5Symbols(): Promise<{ symbols: TerminalSymbol[]; total: unknown }> {
  const answer = objectOf(await api.get("/mt5/symbols"));
  const list = Array.isArray(answer.symbols) ? answer.symbols : [];
  const symbols = list
    .filter((s): s is TerminalSymbol => typeof s === "object" && s !== null && "name" in s)
    .map((s) => ({ ...s, name: String(s.name), description: String(s.description ?? "") }));
  return { symbols, total: answer.total };
}
