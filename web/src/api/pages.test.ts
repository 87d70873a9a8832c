import { describe, expect, it } from "vitest";

import { pagePath, readPage } from "./pages";

describe("pages", () => {
  it("asks for a page after a cursor, beside a query already there", () => {
    expect(pagePath("/chat/sessions", 50)).toBe("/chat/sessions?limit=50");
    expect(pagePath("/chat/history?session_id=a%20b", 200, 17)).toBe(
      "/chat/history?session_id=a%20b&limit=200&cursor=17",
    );
    expect(pagePath("/chat/approvals", 100, null)).toBe("/chat/approvals?limit=100");
  });

  it("reads the page, its total and where the next one starts", () => {
    expect(readPage({ sessions: [1, 2], total: 9, next_cursor: 40 }, "sessions")).toEqual({
      items: [1, 2],
      total: 9,
      nextCursor: 40,
    });
    // An answer from an engine that pages nothing is one whole page.
    expect(readPage({ approvals: [1] }, "approvals")).toEqual({
      items: [1],
      total: 1,
      nextCursor: null,
    });
    expect(readPage(null, "messages")).toEqual({ items: [], total: 0, nextCursor: null });
  });
});
