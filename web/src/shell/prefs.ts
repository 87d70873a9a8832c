// The preferences record, which the boot reads and writes before any screen is drawn; the
// agent log, which only the workspace keeps, is in records.ts. Secrets never go here.
import { isPlainObject } from "../api/read";

const PREFS_KEY = "selvarin.prefs";

export interface Prefs {
  baseUrl?: string;
  chatSessionId?: string;
  [field: string]: unknown;
}

export function readStored(key: string): unknown {
  try {
    const text = localStorage.getItem(key);
    return text === null ? undefined : JSON.parse(text);
  } catch {
    return undefined;
  }
}

/** The stored preferences; an empty record when none, or none readable, is stored. */
export function readPrefs(): Prefs {
  const stored = readStored(PREFS_KEY);
  return isPlainObject(stored) ? (stored as Prefs) : {};
}

/** Lays `fields` over the stored record; a storage failure reaches the caller. */
export function writePrefs(fields: Partial<Prefs>): void {
  localStorage.setItem(PREFS_KEY, JSON.stringify({ ...readPrefs(), ...fields }));
}
