// What the set-up wizard and the settings screen read from the engine's answer to a
// terminal connect.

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
