import { describe, expect, it } from "vitest";
import {
  clearAgentLog,
  loadAgentLog,
  newLocalChatId,
  readPrefs,
  saveAgentLog,
  writePrefs,
  type AgentStep,
} from "./records";

function step(n: number, status: AgentStep["status"] = "done"): AgentStep {
  return { id: `s${n}`, type: "tool_call", label: `Step ${n}`, status, at: "2026-01-01T00:00:00Z" };
}

describe("prefs", () => {
  it("reads unreadable or foreign records as empty, and a write replaces them", () => {
    for (const stored of ["{not json", "[1,2]", '"text"', "null"]) {
      localStorage.setItem("selvarin.prefs", stored);
      expect(readPrefs()).toEqual({});
    }
    writePrefs({ baseUrl: "http://127.0.0.1:9000" });
    expect(JSON.parse(localStorage.getItem("selvarin.prefs")!)).toEqual({
      baseUrl: "http://127.0.0.1:9000",
    });
  });

  it("keeps the fields another writer set", () => {
    writePrefs({ baseUrl: "http://a" });
    writePrefs({ chatSessionId: "chat_0123456789ab" });
    writePrefs({ baseUrl: "http://b" });
    expect(readPrefs()).toEqual({ baseUrl: "http://b", chatSessionId: "chat_0123456789ab" });
  });
});

describe("agentLog", () => {
  it("loads the last 250 valid steps, with running steps read as done", () => {
    const stored: unknown[] = Array.from({ length: 300 }, (_, i) => step(i));
    stored[299] = step(299, "running");
    stored.splice(120, 0, { id: 7, label: "numeric id" }, { id: "x" }, null, "text", [step(1)]);
    localStorage.setItem("selvarin.agentLog", JSON.stringify(stored));
    const loaded = loadAgentLog();
    expect(loaded).toHaveLength(250);
    expect(loaded[0].id).toBe("s50");
    expect(loaded[249]).toEqual(step(299, "done"));
  });

  it.each(["{}", "not json", '{"0":{"id":"a","label":"b"}}'])(
    "loads %j as an empty list",
    (text) => {
      localStorage.setItem("selvarin.agentLog", text);
      expect(loadAgentLog()).toEqual([]);
    },
  );

  it("saves the last 250 steps and survives a full storage", () => {
    saveAgentLog(Array.from({ length: 260 }, (_, i) => step(i)));
    const saved = JSON.parse(localStorage.getItem("selvarin.agentLog")!) as AgentStep[];
    expect(saved.map((s) => s.id)).toEqual(Array.from({ length: 250 }, (_, i) => `s${i + 10}`));

    const setItem = Storage.prototype.setItem;
    Storage.prototype.setItem = () => {
      throw new DOMException("quota", "QuotaExceededError");
    };
    try {
      expect(() => saveAgentLog([step(1)])).not.toThrow();
      expect(() => writePrefs({ baseUrl: "x" })).toThrow("quota");
    } finally {
      Storage.prototype.setItem = setItem;
    }
    expect(loadAgentLog()).toHaveLength(250);
    clearAgentLog();
    expect(localStorage.getItem("selvarin.agentLog")).toBeNull();
  });
});

it("makes local chat ids of 'chat_' and 12 random lower-case hex digits", () => {
  const ids = new Set(Array.from({ length: 50 }, newLocalChatId));
  expect(ids.size).toBe(50);
  for (const id of ids) expect(id).toMatch(/^chat_[0-9a-f]{12}$/);
});
