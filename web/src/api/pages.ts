// Lists the engine answers a page at a time (chats, a chat's history, pending
// approvals): the path that asks for one page, and the page read from the answer.

export interface Page<T> {
  items: T[];
  /** Entries of the whole list; the page's own length when the engine gave none. */
  total: number;
  /** Where the next page starts; null after the last. */
  nextCursor: number | null;
}

/** `path` (which may carry a query already) asking for `limit` entries after `cursor`. */
export function pagePath(path: string, limit: number, cursor?: number | null): string {
  const joiner = path.includes("?") ? "&" : "?";
  const after =
    cursor === undefined || cursor === null ? "" : `&cursor=${encodeURIComponent(cursor)}`;
  return `${path}${joiner}limit=${encodeURIComponent(limit)}${after}`;
}

/** The list under `key` of an answer, with its total and the next page's cursor. */
export function readPage<T>(answer: unknown, key: string): Page<T> {
  const body =
    typeof answer === "object" && answer !== null ? (answer as Record<string, unknown>) : {};
  const items = Array.isArray(body[key]) ? (body[key] as T[]) : [];
  const total = typeof body.total === "number" ? body.total : items.length;
  const nextCursor = typeof body.next_cursor === "number" ? body.next_cursor : null;
  return { items, total, nextCursor };
}
