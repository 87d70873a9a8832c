import { useEffect, useRef } from "react";
import type { Approval, SessionRow } from "../api/types";
import type { AgentStep } from "../shell/records";
import { AgentActivityList, DeskPanel, type DeskSnapshot } from "./AgentActivity";
import { ApprovalCard } from "./ApprovalCard";
import { submitOnEnter } from "./ChatTab";
import { leadingText, type SessionStatus } from "./format";
import * as T from "./texts";

export interface AgentTabProps {
  session: SessionStatus;
  approvals: Approval[];
  busy: boolean;
  desk: DeskSnapshot | null;
  steps: AgentStep[];
  liveEmpty: boolean;
  archivedId: string | null;
  loadingArchived: boolean;
  sessions: SessionRow[];
  sessionsOpen: boolean;
  onToggleSessions: () => void;
  onLive: () => void;
  onOpenSession: (id: string) => void;
  onBackToLive: () => void;
  onClearLog: () => void;
  onAnswer: (id: string, approve: boolean) => void;
  note: string;
  onNote: (text: string) => void;
  sendingNote: boolean;
  onSendNote: () => void;
}

export function consoleTitle(
  archived: boolean,
  session: SessionStatus,
  pendingApprovals: number,
): string {
  if (archived) return T.TITLE_ARCHIVED;
  if (session.running) return session.hibernating ? T.TITLE_HIBERNATING : T.TITLE_LIVE;
  if (pendingApprovals > 0) return T.TITLE_WAITING;
  return T.TITLE_IDLE;
}

function sessionTitle(row: SessionRow): string {
  const started = new Date(String(row.started_at ?? ""));
  const when = Number.isNaN(started.getTime())
    ? String(row.started_at ?? "")
    : started.toLocaleString();
  return `${when} · ${String(row.status ?? "")}`;
}

export function AgentTab(props: AgentTabProps) {
  const { session, approvals, steps, archivedId } = props;
  const archived = archivedId !== null;
  const running = session.running === true;
  const area = useRef<HTMLDivElement>(null);

  useEffect(() => {
    // Only the area itself scrolls: moving the page would take pending approvals out of view.
    const el = area.current;
    el?.scrollTo?.({ top: el.scrollHeight, behavior: "smooth" });
  }, [steps, approvals]);

  return (
    <>
      <div className="chat-toolbar">
        <div className="chat-toolbar-title">
          <span className="section-label">{T.AGENT_CONSOLE}</span>
          <strong>{consoleTitle(archived, session, approvals.length)}</strong>
        </div>
        <div className="chat-toolbar-actions">
          <button type="button" className="ghost" onClick={props.onToggleSessions}>
            {props.sessionsOpen ? T.HIDE_HISTORY : T.HISTORY}
          </button>
          {archived ? (
            <button type="button" className="ghost" onClick={props.onBackToLive}>
              {T.BACK_TO_LIVE}
            </button>
          ) : (
            <button
              type="button"
              className="ghost"
              disabled={props.liveEmpty}
              onClick={props.onClearLog}
            >
              {T.CLEAR_LOG}
            </button>
          )}
        </div>
      </div>
      {props.sessionsOpen && (
        <div className="chat-history">
          <h3 className="section-label">{T.TRADING_SESSIONS}</h3>
          <p className="hint">{T.SESSIONS_NOTE}</p>
          <button
            type="button"
            className={archived ? "ghost" : "ghost active"}
            onClick={props.onLive}
          >
            <span className="chat-history-title">{T.LIVE_CONSOLE}</span>
            <span className="chat-history-meta">{running ? T.META_RUNNING : T.META_IDLE}</span>
          </button>
          {props.sessions.map((row, index) => {
            const id = String(row.id ?? "");
            return (
              <button
                type="button"
                key={id || index}
                className={archivedId === id ? "ghost active" : "ghost"}
                onClick={() => props.onOpenSession(id)}
              >
                <span className="chat-history-title">{sessionTitle(row)}</span>
                <span className="chat-history-meta">
                  {leadingText(String(row.instruction ?? ""), 60)}
                </span>
              </button>
            );
          })}
        </div>
      )}
      {archived && <div className="chat-readonly-banner">{T.ARCHIVED_BANNER}</div>}
      {/* Pending trades come before the desk panel: their Approve and Reject must stand in
          the window unscrolled, also on a narrow one where the side panel sits on top. */}
      {!archived && approvals.length > 0 && (
        <div className="approvals">
          <h3 className="section-label">{T.CONFIRM_TRADE}</h3>
          <p className="muted">{T.APPROVALS_AGENT_LINE}</p>
          {approvals.map((approval, index) => (
            <ApprovalCard
              key={String(approval.id ?? index)}
              approval={approval}
              busy={props.busy}
              onAnswer={props.onAnswer}
            />
          ))}
        </div>
      )}
      {!archived && <DeskPanel desk={props.desk} />}
      <div className="agent-console" ref={area} tabIndex={0}>
        {archived && props.loadingArchived ? (
          <p className="chat-loading">{T.LOADING_SESSION}</p>
        ) : steps.length === 0 ? (
          <div className="chat-empty">
            <h2>{archived ? T.NO_ACTIVITY_HEADING : T.IDLE_HEADING}</h2>
            <p className="muted">{archived ? T.NO_ACTIVITY_TEXT : T.IDLE_TEXT}</p>
          </div>
        ) : (
          <AgentActivityList steps={steps} />
        )}
      </div>
      {!archived && (
        <form
          className="composer"
          onSubmit={(event) => {
            event.preventDefault();
            props.onSendNote();
          }}
        >
          <textarea
            rows={2}
            value={props.note}
            placeholder={running ? T.NOTE_PLACEHOLDER_RUNNING : T.NOTE_PLACEHOLDER_IDLE}
            disabled={props.sendingNote}
            onChange={(event) => props.onNote(event.target.value)}
            onKeyDown={(event) => submitOnEnter(event, props.onSendNote)}
          />
          <button type="submit" disabled={props.sendingNote || props.note.trim() === ""}>
            {props.sendingNote ? T.SENDING : running ? T.NUDGE : T.UPDATE}
          </button>
        </form>
      )}
    </>
  );
}
