// Reading what the engine sends, which the page never takes on trust: a field of another
// shape reads as absent rather than taking the page down.

/** The value as text, or undefined when it is absent or empty. */
export function optionalText(value: unknown): string | undefined {
  if (value === null || value === undefined || value === "") return undefined;
  return typeof value === "string" ? value : String(value);
}

/** The value when it is a plain object, else an empty one. */
export function objectOf(value: unknown): Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value)
    ? (value as Record<string, unknown>)
    : {};
}
