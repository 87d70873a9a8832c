import { memo, useState } from "react";
import type { AgentStep } from "../shell/records";
import { cutText, formatStepTime } from "./format";
import * as T from "./texts";

const PREVIEW_CHARS = 180;

/** Whether a step's body needs its own expandable block beside the one-line detail. */
export function isCollapsible(detail: string, body: string): boolean {
  return body !== "" && body !== detail && (body.length > detail.length || body.includes("\n"));
}

export function StepBody({ detail, body }: { detail?: unknown; body?: unknown }) {
  const [expanded, setExpanded] = useState(false);
  // Stored activity comes back as the engine kept it, so anything is read as text.
  const d = String(detail ?? "").trim();
  const b = String(body ?? "").trim();
  if (d === "" && b === "") return null;
  if (!isCollapsible(d, b)) {
    return <div className="agent-step-detail">{d || b}</div>;
  }
  return (
    <div className="agent-step-body">
      {!expanded && <div className="agent-step-detail">{d || cutText(b, PREVIEW_CHARS)}</div>}
      {expanded && <pre className="agent-step-body-full">{b}</pre>}
      <button
        type="button"
        className="agent-step-toggle linkish"
        aria-expanded={expanded}
        onClick={() => setExpanded((open) => !open)}
      >
        {expanded ? T.COLLAPSE : T.EXPAND}
      </button>
    </div>
  );
}

// One row per step; a step never changes once it stands, so rows are memoised by identity
// and a new step renders only itself.
const StepRow = memo(function StepRow({ step }: { step: AgentStep }) {
  const time = formatStepTime(step.at);
  return (
    <li className={`agent-step ${step.status}`}>
      <span className="agent-step-mark" aria-hidden="true" />
      <div className="agent-step-expand">
        <div className="agent-step-head">
          <strong>{step.label}</strong>
          {time && (
            <time className="agent-step-time" dateTime={step.at}>
              {time}
            </time>
          )}
        </div>
        <StepBody detail={step.detail} body={step.body} />
      </div>
    </li>
  );
});

export function AgentActivityList({ steps }: { steps: AgentStep[] }) {
  return (
    <ol className="agent-activity" aria-live="polite">
      {steps.map((step) => (
        <StepRow key={step.id} step={step} />
      ))}
    </ol>
  );
}

export interface DeskSnapshot {
  specialists?: unknown;
  consulted_strategist?: unknown;
  consulted_technical?: unknown;
  consulted_research?: unknown;
  notes?: unknown;
  [field: string]: unknown;
}

function FloorChip({ label, lit }: { label: string; lit: boolean }) {
  return <span className={lit ? "floor-chip on" : "floor-chip"}>{label}</span>;
}

export function DeskPanel({ desk }: { desk: DeskSnapshot | null | undefined }) {
  if (!desk) return null;
  const specialists = Array.isArray(desk.specialists) ? desk.specialists : [];
  const notes = Array.isArray(desk.notes) ? desk.notes : [];
  const count = specialists.length;
  const head =
    count === 0
      ? T.AWAITING_SPECIALISTS
      : `${count} ${count === 1 ? T.SPECIALIST : T.SPECIALISTS}${T.THIS_TURN}`;
  return (
    <div className="desk-panel">
      <div className="desk-panel-head">
        <span className="section-label">{T.FLOOR_LABEL}</span>
        <strong>{head}</strong>
      </div>
      <div className="desk-lights">
        <FloorChip label={T.CHIP_STRATEGIST} lit={desk.consulted_strategist === true} />
        <FloorChip label={T.CHIP_TECHNICAL} lit={desk.consulted_technical === true} />
        <FloorChip label={T.CHIP_RESEARCH} lit={desk.consulted_research === true} />
      </div>
      <p className={notes.length > 0 ? "desk-reasons" : "desk-empty"}>
        {notes.length > 0 ? String(notes[notes.length - 1]) : T.FLOOR_DEFAULT_NOTE}
      </p>
    </div>
  );
}
