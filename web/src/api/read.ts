// Reading what the engine sends, which the page never takes on trust: a field of another
// shape reads as absent rather than taking the page down. The shell's stored records are
// read by the same rules.

/** The value as text, or undefined when it is absent or empty. */
export function optionalText(value: unknown): string | undefined {
  if (value === null || value === undefined || value === "") return undefined;
  return typeof value === "string" ? value : String(value);
}

/** Whether the value is a JSON object: not null, not an array. */
export function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** The value when it is a plain object, else an empty one: its fields then read as absent. */
export function objectOf(value: unknown): Record<string, unknown> {
  return isPlainObject(value) ? value : {};
}

/** The value when it is a plain object, else undefined: for telling "no object" apart. */
export function plainObject(value: unknown): Record<string, unknown> | undefined {
  return isPlainObject(value) ? value : undefined;
}
