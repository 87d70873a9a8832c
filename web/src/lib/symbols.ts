// The symbol pickers of set-up and settings share one rule for what they show.

export interface TerminalSymbol {
  name: string;
  description?: string;
  [field: string]: unknown;
}

/** The symbols matching the search, the selected ones first, then by name in locale order. */
export function shownSymbols(
  symbols: TerminalSymbol[],
  search: string,
  selected: string[],
): TerminalSymbol[] {
  const query = search.trim().toLowerCase();
  const chosen = new Set(selected);
  return symbols
    .filter(
      (s) =>
        query === "" ||
        String(s.name).toLowerCase().includes(query) ||
        String(s.description ?? "")
          .toLowerCase()
          .includes(query),
    )
    .sort((a, b) => {
      const rank = Number(chosen.has(b.name)) - Number(chosen.has(a.name));
      return rank !== 0 ? rank : String(a.name).localeCompare(String(b.name));
    });
}

/** The list with `name` added at the end, or removed when it is there. */
export function toggleSymbol(list: string[], name: string): string[] {
  return list.includes(name) ? list.filter((s) => s !== name) : [...list, name];
}

/** A login typed as text, as the number the engine takes; null when it reads as none. */
export function loginNumber(text: string): number | null {
  const trimmed = text.trim();
  if (trimmed === "") return null;
  const value = Number(trimmed);
  return Number.isFinite(value) ? value : null;
}

/** A number field's value: an empty field is 0. */
export function fieldNumber(text: string): number {
  if (text.trim() === "") return 0;
  const value = Number(text);
  return Number.isFinite(value) ? value : 0;
}

export function countLine(selected: number, shown: number, total: number): string {
  return `${selected} selected · ${shown} shown · ${total} from MT5`;
}
