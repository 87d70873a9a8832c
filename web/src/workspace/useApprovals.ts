// The pending trade approvals: which are offered as cards, the user's decisions, and what
// became of every decided one, told once (a toast, a step and a line in the chat), also when
// the answer to a decision was lost, when a card left the list undecided (an engine restart
// ends a request whose paused call lived only in memory), and when the engine settled an
// interrupted order later.
import { useCallback, useEffect, useReducer, useRef } from "react";
import { api } from "../api/client";
import { EngineError, userMessage } from "../api/errors";
import type {
  Approval,
  ApprovalAnnouncement,
  ApprovalDecisionAnswer,
  ApprovalRecordAnswer,
} from "../api/types";
import { useFeedback } from "../feedback/FeedbackProvider";
import type { AgentStep } from "../shell/records";
import { cutText, describeApproval } from "./format";
import {
  approvalFate,
  decisionOutcome,
  settledEventOutcome,
  type ApprovalFate,
  type DecisionOutcome,
} from "./outcome";
import { objectOf, optionalText } from "../api/read";
import * as T from "./texts";
import type { AgentLog } from "./useAgentLog";
import type { Chat } from "./useChat";
import { useLatest } from "../lib/useLatest";

const TOAST_OUTCOME_CHARS = 280;

export interface ApprovalsOptions {
  /** The pending approvals the engine lists. */
  approvals: Approval[];
  log: Pick<AgentLog, "append" | "settle">;
  chat: Pick<Chat, "chatId" | "tellInChat" | "reloadChat">;
  /** Brings the Agent tab forward, where a decision's outcome is logged. */
  showAgent: () => void;
  refresh: (silent?: boolean) => Promise<boolean>;
}

export interface Approvals {
  /** What gets a card: pending, and neither being decided nor being checked. */
  cards: Approval[];
  /** A decision's answer is awaited. */
  deciding: boolean;
  answerApproval: (approvalId: string, approve: boolean) => Promise<void>;
  /** The feed's approval events and its announcements of orders settled later. */
  onEvent: (type: string, payload: unknown) => void;
}

// An approval whose fate the page has yet to learn from the engine.
interface Unsettled {
  approval?: Heard;
  /** The chat open when it was decided or left the list: the line that tells it goes there. */
  chatId: string;
  /** The user decided it and the answer was lost; otherwise it left the list undecided. */
  decided: boolean;
  /** The decision was to approve: only then may the order have been sent. */
  approve: boolean;
  reading: boolean;
}

type Reading = { kind: "row"; row: unknown } | { kind: "none" } | { kind: "unreachable" };

// The engine's row for an approval: "none" when the engine answers without one (no such row,
// or an engine that cannot read rows back), "unreachable" while no answer comes.
async function readApproval(id: string): Promise<Reading> {
  try {
    const answer = objectOf(
      await api.get(`/chat/approvals/${encodeURIComponent(id)}`),
    ) as Partial<ApprovalRecordAnswer>;
    const row = objectOf(answer.approval);
    return answer.ok === false || Object.keys(row).length === 0
      ? { kind: "none" }
      : { kind: "row", row };
  } catch (error) {
    return error instanceof EngineError ? { kind: "none" } : { kind: "unreachable" };
  }
}

/** An approval as the page has heard of it: listed, or announced with only its call. */
type Heard = Partial<ApprovalAnnouncement>;

const idOf = (approval: Heard) => String(approval.id ?? "");

function titleOf(approval: Heard | undefined): string | undefined {
  return approval === undefined
    ? undefined
    : describeApproval(approval.tool_name, approval.arguments).title;
}

// An approval's steps of one kind: those the page wrote with its title, or without one.
function stepsOf(label: string, approval: Heard | undefined) {
  const title = titleOf(approval);
  return (step: AgentStep) => step.label === label && (step.detail ?? title) === title;
}

export function useApprovals({
  approvals,
  log,
  chat,
  showAgent,
  refresh,
}: ApprovalsOptions): Approvals {
  const { append, settle } = log;
  const feedback = useFeedback();
  const feedbackRef = useLatest(feedback);
  const refreshRef = useLatest(refresh);
  const chatRef = useLatest(chat);
  const approvalsRef = useLatest(approvals);
  const [, rerender] = useReducer((n: number) => n + 1, 0);

  // Ids whose decision is under way, whose fate is being checked, or which were told.
  const decidingRef = useRef(new Set<string>());
  const unsettledRef = useRef(new Map<string, Unsettled>());
  const toldRef = useRef(new Set<string>());
  // An `approval_resolved` heard while the decision's own answer was awaited: it tells the
  // outcome should that answer be lost.
  const heardRef = useRef(new Map<string, unknown>());
  // The toast that announced each approval, and every approval the list ever held.
  const announcedRef = useRef(new Map<string, string>());
  const knownRef = useRef(new Map<string, Heard>());
  const listedRef = useRef(new Set<string>());

  const dismissAnnouncement = useCallback(
    (id: string) => {
      const toast = announcedRef.current.get(id);
      if (toast === undefined) return;
      announcedRef.current.delete(id);
      feedbackRef.current.dismissToast(toast);
    },
    [feedbackRef],
  );

  /** Tells what became of approval `id`, once, however the page learnt it. */
  const tell = useCallback(
    (id: string, outcome: DecisionOutcome, chatId: string | undefined, approval?: Heard) => {
      if (toldRef.current.has(id)) return;
      toldRef.current.add(id);
      unsettledRef.current.delete(id);
      heardRef.current.delete(id);
      dismissAnnouncement(id);
      // The step that asked for the approval, and the check of its outcome, end with it.
      settle(stepsOf(T.STEP_APPROVAL_REQUIRED, approval), "done");
      settle(stepsOf(T.OUTCOME_CHECKING, approval), outcome.status);
      append({
        type: "status",
        label: outcome.title,
        detail: outcome.text,
        body: outcome.reply,
        status: outcome.status,
      });
      if (outcome.followUpError !== undefined) {
        append({
          type: "error",
          label: T.FOLLOW_UP_FAILED,
          detail: cutText(outcome.followUpError.replace(/\s+/g, " "), 180),
          body: outcome.followUpError,
          status: "error",
        });
      }
      feedbackRef.current.toast({
        tone: outcome.tone,
        title: outcome.title,
        body: cutText(outcome.text, TOAST_OUTCOME_CHARS),
      });
      if (chatId !== undefined) {
        chatRef.current.tellInChat(chatId, { notes: outcome.notes, reply: outcome.reply });
      }
      rerender();
    },
    [append, settle, dismissAnnouncement, feedbackRef, chatRef],
  );

  // The decision never reached the engine: the card comes back.
  const undecided = useCallback(
    (id: string, entry: Unsettled) => {
      unsettledRef.current.delete(id);
      settle(stepsOf(T.OUTCOME_CHECKING, entry.approval), "done");
      feedbackRef.current.warning(T.DECISION_NOT_RECEIVED, T.DECISION_NOT_RECEIVED_TEXT);
      chatRef.current.tellInChat(entry.chatId, { notes: [T.DECISION_NOT_RECEIVED_TEXT] });
      rerender();
    },
    [settle, feedbackRef, chatRef],
  );

  /** Reads what became of an unsettled approval and tells it, or leaves it for the next try. */
  const check = useCallback(
    async (id: string, listed: boolean) => {
      const entry = unsettledRef.current.get(id);
      if (entry === undefined || entry.reading) return;
      entry.reading = true;
      let reading: Reading;
      try {
        reading = await readApproval(id);
      } finally {
        entry.reading = false;
      }
      if (unsettledRef.current.get(id) !== entry || toldRef.current.has(id)) return;
      if (reading.kind === "unreachable") return;
      let fate: ApprovalFate;
      if (reading.kind === "row") fate = approvalFate(reading.row);
      // Without its row, the list tells: still listed, it still waits for a decision. A
      // decision whose answer was lost may have sent the order; an approval that left the
      // list undecided sent nothing.
      else if (listed) fate = { state: "pending" };
      else if (entry.decided && entry.approve) {
        fate = approvalFate({ ...entry.approval, status: "unknown" });
      } else if (entry.decided) fate = approvalFate({ status: "rejected" });
      else fate = approvalFate({ status: "expired" });
      if (fate.state === "executing") return;
      if (fate.state === "pending") {
        if (entry.decided) undecided(id, entry);
        else {
          unsettledRef.current.delete(id);
          rerender();
        }
        return;
      }
      tell(id, fate.outcome, entry.chatId, entry.approval);
      void refreshRef.current(true);
    },
    [tell, undecided, refreshRef],
  );

  // The page lost the answer to a decision: it says so, and learns the outcome later.
  const lost = useCallback(
    (id: string, approve: boolean, approval: Heard | undefined, chatId: string) => {
      const entry: Unsettled = { approval, chatId, decided: true, approve, reading: false };
      unsettledRef.current.set(id, entry);
      append({
        type: "status",
        label: T.OUTCOME_CHECKING,
        detail: titleOf(approval),
        status: "running",
      });
      feedbackRef.current.info(T.OUTCOME_CHECKING, T.OUTCOME_CHECKING_TEXT);
      chatRef.current.tellInChat(chatId, { notes: [T.OUTCOME_CHECKING_TEXT] });
      rerender();
      const heard = heardRef.current.get(id);
      if (heard !== undefined) {
        const p = objectOf(heard);
        tell(
          id,
          decisionOutcome(p, approve, approval?.tool_name, approval?.arguments),
          chatId,
          approval,
        );
      }
    },
    [append, tell, feedbackRef, chatRef],
  );

  // The engine answered the decision with a failure: whether it took effect is read back
  // from its row. One still pending failed to be decided, as the answer says; one that moved
  // on is told as what it became.
  const refused = useCallback(
    async (
      id: string,
      approve: boolean,
      approval: Heard | undefined,
      chatId: string,
      why: unknown,
    ) => {
      const reading = await readApproval(id);
      const fate = reading.kind === "row" ? approvalFate(reading.row) : undefined;
      if (fate?.state === "settled") {
        tell(id, fate.outcome, chatId, approval);
      } else if (fate?.state === "executing" || reading.kind === "unreachable") {
        lost(id, approve, approval, chatId);
      } else {
        feedbackRef.current.error(approve ? T.APPROVE_FAILED : T.REJECT_FAILED, userMessage(why));
      }
    },
    [tell, lost, feedbackRef],
  );

  const answerApproval = useCallback(
    async (id: string, approve: boolean) => {
      if (decidingRef.current.has(id)) return;
      const approval = knownRef.current.get(id) ?? approvalsRef.current.find((a) => idOf(a) === id);
      const chatId = chatRef.current.chatId;
      decidingRef.current.add(id);
      rerender();
      showAgent();
      dismissAnnouncement(id);
      try {
        let reply: ApprovalDecisionAnswer;
        try {
          reply = objectOf(
            await api.post("/chat/approvals", { approval_id: id, approve }),
          ) as ApprovalDecisionAnswer;
        } catch (error) {
          decidingRef.current.delete(id);
          if (error instanceof EngineError) await refused(id, approve, approval, chatId, error);
          else lost(id, approve, approval, chatId);
          return;
        }
        decidingRef.current.delete(id);
        if (reply.ok === false) {
          await refused(id, approve, approval, chatId, reply.error ?? reply.detail);
        } else {
          tell(
            id,
            decisionOutcome(reply, approve, approval?.tool_name, approval?.arguments),
            optionalText(reply.session_id) ?? chatId,
            approval,
          );
        }
        await refreshRef.current(true);
        chatRef.current.reloadChat();
      } finally {
        decidingRef.current.delete(id);
        heardRef.current.delete(id);
        rerender();
      }
    },
    [lost, refused, tell, showAgent, dismissAnnouncement, refreshRef, chatRef, approvalsRef],
  );

  // Each list the engine answers: an approval that left it undecided here is read back, and
  // so is every one still unsettled, now that the engine answers again.
  useEffect(() => {
    const listed = new Set<string>();
    for (const approval of approvals) {
      const id = idOf(approval);
      listed.add(id);
      knownRef.current.set(id, approval);
    }
    for (const id of listedRef.current) {
      if (listed.has(id) || decidingRef.current.has(id) || toldRef.current.has(id)) continue;
      if (unsettledRef.current.has(id)) continue;
      dismissAnnouncement(id);
      unsettledRef.current.set(id, {
        approval: knownRef.current.get(id),
        chatId: chatRef.current.chatId,
        decided: false,
        approve: false,
        reading: false,
      });
    }
    listedRef.current = listed;
    for (const id of unsettledRef.current.keys()) void check(id, listed.has(id));
  }, [approvals, check, dismissAnnouncement, chatRef]);

  const onEvent = useCallback(
    (type: string, payload: unknown) => {
      const p = objectOf(payload);
      const id = optionalText(p.id);
      if (type === "approval_required") {
        showAgent();
        const toast = feedbackRef.current.info(T.APPROVAL_NEEDED, T.APPROVAL_NEEDED_BODY);
        if (id !== undefined) {
          announcedRef.current.set(id, toast);
          knownRef.current.set(id, p);
        }
        append({
          type: "status",
          label: T.STEP_APPROVAL_REQUIRED,
          detail: titleOf(p),
          status: "running",
          source: "event",
        });
        void refreshRef.current(true);
        return;
      }
      const settled = settledEventOutcome(type, payload);
      if (type !== "approval_resolved") {
        // An order, close or change made without an approval that the engine settled later.
        if (settled !== null) {
          append({
            type: "status",
            label: settled.title,
            detail: settled.text,
            status: settled.status,
          });
          feedbackRef.current.toast({
            tone: settled.tone,
            title: settled.title,
            body: cutText(settled.text, TOAST_OUTCOME_CHARS),
          });
          void refreshRef.current(true);
        }
        return;
      }
      if (id === undefined) return;
      dismissAnnouncement(id);
      if (decidingRef.current.has(id)) {
        heardRef.current.set(id, payload);
        return;
      }
      const entry = unsettledRef.current.get(id);
      const approval = entry?.approval ?? knownRef.current.get(id);
      const chatId = optionalText(p.session_id) ?? entry?.chatId;
      // Settled later, or the decision's own answer announced: decided in another window, or
      // here with the answer lost, it tells what that answer would have.
      tell(
        id,
        settled ??
          decisionOutcome(p, p.approved !== false, approval?.tool_name, approval?.arguments),
        chatId,
        approval,
      );
      void refreshRef.current(true);
    },
    [append, tell, showAgent, dismissAnnouncement, feedbackRef, refreshRef],
  );

  const hidden = (id: string) =>
    decidingRef.current.has(id) || unsettledRef.current.has(id) || toldRef.current.has(id);
  const cards = approvals.filter((a) => a.status === "pending" && !hidden(idOf(a)));
  return { cards, deciding: decidingRef.current.size > 0, answerApproval, onEvent };
}
