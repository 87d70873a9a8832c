import { errorDetail } from "../api/errors";

export interface Refusal {
  /** One line naming each refused field in the user's words: "Max lot: must be positive". */
  text: string;
  /** The refused fields' keys, as `labels` names them ("risk.max_lot"). */
  fields: string[];
  /** What the engine said of each refused field, by key: "must be positive". */
  messages: Record<string, string>;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// The engine's validator says "Value error, must be positive"; the first words are its own.
function plainMessage(msg: string): string {
  return msg.replace(/^Value error,\s*/i, "");
}

/**
 * What a refused save says about the form's own fields, or undefined when the refusal names
 * none of them. Each item of the engine's `detail` list carries the field's place in the body
 * (`loc`, "body" first) and a message.
 */
export function describeRefusal(
  error: unknown,
  labels: Record<string, string>,
): Refusal | undefined {
  const detail = errorDetail(error);
  if (!Array.isArray(detail)) return undefined;
  const fields: string[] = [];
  const parts: string[] = [];
  const messages: Record<string, string> = {};
  for (const item of detail) {
    if (!isObject(item)) continue;
    const loc = Array.isArray(item.loc) ? item.loc.map(String) : [];
    const key = (loc[0] === "body" ? loc.slice(1) : loc).join(".");
    const msg = plainMessage(String(item.msg ?? ""));
    const label = labels[key];
    if (label === undefined) {
      parts.push(msg);
      continue;
    }
    if (!fields.includes(key)) fields.push(key);
    messages[key] = messages[key] === undefined ? msg : `${messages[key]}; ${msg}`;
    parts.push(`${label}: ${msg}`);
  }
  if (fields.length === 0) return undefined;
  return { text: parts.join("; "), fields, messages };
}
