import { describe, expect, it } from "vitest";
import type { AgentStep } from "../shell/records";
import { appendStep, COPY_WINDOW_MS, isTurnStep, settleSteps, type StepInput } from "./steps";

const reasoning: StepInput = {
  type: "status",
  kind: "reasoning",
  label: "Reasoning",
  status: "running",
};
const call: StepInput = {
  type: "tool_call",
  kind: "tool",
  tool: "get_market_clock",
  label: "Reading market clock / sessions",
  status: "running",
};
const result: StepInput = { ...call, type: "tool_result", detail: "{}", status: "done" };

function run(inputs: [StepInput, StepInput["source"], number?][]): AgentStep[] {
  let list: AgentStep[] = [];
  let now = 1_700_000_000_000;
  for (const [input, source, later = 5] of inputs) {
    now += later;
    list = appendStep(list, { ...input, source }, now);
  }
  return list;
}

const view = (list: AgentStep[]) => list.map((s) => `${s.type}:${s.label}:${s.status}`);

describe("the agent log's steps", () => {
  it.each([
    {
      name: "a step the stream and the feed both deliver is one step",
      inputs: [
        [reasoning, "stream"],
        [reasoning, "feed"],
      ],
      steps: ["status:Reasoning:running"],
    },
    {
      name: "two equal steps from one channel are two, and their copies pair off",
      inputs: [
        [reasoning, "stream"],
        [reasoning, "stream"],
        [reasoning, "feed"],
        [reasoning, "feed"],
      ],
      steps: ["status:Reasoning:running", "status:Reasoning:running"],
    },
    {
      name: "a copy that comes too late is a step of its own",
      inputs: [
        [reasoning, "feed"],
        [reasoning, "stream", COPY_WINDOW_MS + 1],
      ],
      steps: ["status:Reasoning:running", "status:Reasoning:running"],
    },
    {
      name: "a tool's result ends its call, once, whichever channel brings it first",
      inputs: [
        [call, "stream"],
        [call, "stream"],
        [call, "feed"],
        [result, "feed"],
        [result, "stream"],
      ],
      steps: [
        "tool_call:Reading market clock / sessions:done",
        "tool_call:Reading market clock / sessions:running",
        "tool_result:Reading market clock / sessions:done",
      ],
    },
    {
      name: "one stop told as an event and as a record is one step",
      inputs: [
        [
          {
            type: "status",
            kind: "session",
            label: "Trading session stopped",
            detail: "user",
            status: "done",
          },
          "event",
        ],
        [
          { type: "status", kind: "session", label: "Trading session stopped", status: "done" },
          "feed",
        ],
      ],
      steps: ["status:Trading session stopped:done"],
    },
  ] as { name: string; inputs: [StepInput, StepInput["source"], number?][]; steps: string[] }[])(
    "$name",
    ({ inputs, steps }) => {
      expect(view(run(inputs))).toEqual(steps);
    },
  );

  it("keeps the whole detail when one channel cut it short", () => {
    const long = "x".repeat(200);
    const started = {
      type: "status",
      kind: "session",
      label: "Trading session started",
      status: "running",
    };
    const list = run([
      [{ ...started, detail: long }, "event"],
      [{ ...started, detail: "x".repeat(160) + "…" }, "feed"],
    ]);
    expect(list).toHaveLength(1);
    expect(list[0].detail).toBe(long);
  });

  it("settles a turn's running steps and leaves a session's and finished ones alone", () => {
    const list = run([
      [
        { type: "status", kind: "session", label: "Trading session started", status: "running" },
        "event",
      ],
      [reasoning, "stream"],
      [call, "stream"],
      [{ type: "status", kind: "message", label: "Writing response", status: "running" }, "stream"],
    ]);
    expect(view(settleSteps(list, isTurnStep, "done"))).toEqual([
      "status:Trading session started:running",
      "status:Reasoning:done",
      "tool_call:Reading market clock / sessions:done",
      "status:Writing response:done",
    ]);
  });
});
