// The chat: the open chat's messages and its streaming turn, the list of chats, and the
// lines that tell how a decided trade ended.
import { useCallback, useEffect, useRef, useState } from "react";
import { api, streamChat } from "../api/client";
import { userMessage } from "../api/errors";
import { pagePath, readPage } from "../api/pages";
import type {
  ChatHistoryAnswer,
  ChatHistoryMessage,
  ChatSummary,
  ChatUsage,
  NewChatAnswer,
} from "../api/types";
import { useFeedback } from "../feedback/FeedbackProvider";
import { newLocalChatId, readPrefs, writePrefs, type AgentStepStatus } from "../shell/records";
import type { ChatMessage } from "./ChatTab";
import { objectOf, optionalText } from "../api/read";
import * as T from "./texts";
import type { AgentLog } from "./useAgentLog";
import { useLatest } from "../lib/useLatest";

// Entries asked for at a time after the first page: the chat list's and a
// chat's messages.
const CHAT_LIST_PAGE = 100;
const HISTORY_PAGE = 200;
// The most entries the engine answers in one page.
const MAX_PAGE = 1000;

// The renderer takes text only; a history entry of another shape must not take the page down.
function chatMessage(entry: unknown): ChatMessage {
  const m = objectOf(entry) as Partial<Record<keyof ChatHistoryMessage, unknown>>;
  return { role: String(m.role ?? "system"), text: optionalText(m.text) ?? "" };
}

/** How a decided approval ended, as the chat shows it: system lines and the agent's reply. */
export interface ApprovalOutcome {
  notes: string[];
  reply?: string;
}

/** The messages with the outcome's lines after them, unless they already hold its reply. */
export function withOutcome(messages: ChatMessage[], outcome?: ApprovalOutcome): ChatMessage[] {
  if (outcome === undefined) return messages;
  const { notes, reply } = outcome;
  const told = notes.every((text) => messages.some((m) => m.role === "system" && m.text === text));
  const lines: ChatMessage[] = told ? [] : notes.map((text) => ({ role: "system", text }));
  let at = -1;
  if (reply !== undefined) {
    for (let i = messages.length - 1; i >= 0 && at < 0; i--) {
      if (messages[i].role === "assistant" && messages[i].text.trim() === reply.trim()) at = i;
    }
  }
  // The lines stand before the reply they explain, wherever the history holds it.
  if (at >= 0) return [...messages.slice(0, at), ...lines, ...messages.slice(at)];
  if (reply !== undefined) lines.push({ role: "assistant", text: reply });
  return lines.length === 0 ? messages : [...messages, ...lines];
}

export interface ChatOptions {
  log: Pick<AgentLog, "append" | "startTurn" | "endTurn">;
  refresh: (silent?: boolean) => Promise<boolean>;
}

export interface Chat {
  chatId: string;
  chatList: ChatSummary[];
  chatListOpen: boolean;
  toggleChatList: () => void;
  messages: ChatMessage[];
  loading: boolean;
  writable: boolean;
  usage: ChatUsage | null;
  composer: string;
  setComposer: (text: string) => void;
  /** A turn streams. */
  busy: boolean;
  send: (raw: string) => Promise<void>;
  startNew: () => Promise<void>;
  clear: () => Promise<void>;
  select: (id: string) => void;
  /**
   * Tells how a decided trade ended under chat `id`: at once when it is open, and again after
   * its next reload unless the stored history holds the lines' reply.
   */
  tellInChat: (id: string, outcome: ApprovalOutcome) => void;
  /** Reads the open chat again, keeping the earlier pages shown, and the chat list. */
  reloadChat: () => void;
  /** Present while the chat list has more entries than shown. */
  loadMoreChats?: () => void;
  /** Present while the chat has messages before the earliest shown. */
  loadEarlier?: () => void;
}

export function useChat({ log, refresh }: ChatOptions): Chat {
  const { append, startTurn, endTurn } = log;
  const feedback = useFeedback();
  const feedbackRef = useLatest(feedback);
  const refreshRef = useLatest(refresh);

  const [chatId, setChatId] = useState<string>(() => {
    const stored = readPrefs().chatSessionId;
    return typeof stored === "string" && stored !== "" ? stored : "main";
  });
  const chatIdRef = useRef(chatId);
  chatIdRef.current = chatId;
  const [chatList, setChatList] = useState<ChatSummary[]>([]);
  const [chatListOpen, setChatListOpen] = useState(false);
  const [chatListCursor, setChatListCursor] = useState<number | null>(null);
  const [earlierCursor, setEarlierCursor] = useState<number | null>(null);
  const [messages, setMessages] = useState<ChatMessage[]>([]);
  const [loading, setLoading] = useState(true);
  const [writable, setWritable] = useState(true);
  const [usage, setUsage] = useState<ChatUsage | null>(null);
  const [composer, setComposer] = useState("");
  const [busy, setBusy] = useState(false);
  const busyRef = useRef(false);
  // Bumped when a turn starts: a history answer asked for before it would
  // otherwise replace the turn's own messages with the older list.
  const historyEpochRef = useRef(0);
  // Where the stored messages shown begin, counted from the chat's first (messages are only
  // ever added at the end), and the chat's length at the last answer; `earlierShown` once the
  // user has loaded pages before the latest, which a reload must keep.
  const shownFromRef = useRef(0);
  const storedTotalRef = useRef(0);
  const earlierShownRef = useRef(false);
  // Per chat, the outcomes told since its history was last read: the page's own lines, which
  // the next reading keeps unless the stored history already holds the resumed run's reply.
  const toldRef = useRef(new Map<string, ApprovalOutcome[]>());

  const loadChatHistory = useCallback(
    async (id: string, keepEarlier = false) => {
      setLoading(true);
      const epoch = historyEpochRef.current;
      const path = `/chat/history?session_id=${encodeURIComponent(id)}`;
      const keepFrom = keepEarlier && earlierShownRef.current ? shownFromRef.current : null;
      try {
        // The engine's first page is the latest messages; a longer chat says
        // where the earlier ones start. A reload that keeps the earlier pages asks for as
        // many as were shown, then for what came since.
        const asked =
          keepFrom === null
            ? path
            : pagePath(path, Math.min(MAX_PAGE, Math.max(1, storedTotalRef.current - keepFrom)));
        const answer = objectOf(await api.get(asked)) as Partial<ChatHistoryAnswer>;
        // A late answer for a chat the user has left, or from before a turn began,
        // must not overwrite the shown one.
        if (chatIdRef.current !== id || historyEpochRef.current !== epoch) return;
        let page = readPage<unknown>(answer, "messages");
        const items = [...page.items];
        let missing = keepFrom === null ? 0 : page.total - keepFrom - items.length;
        while (missing > 0 && page.nextCursor !== null) {
          page = readPage<unknown>(
            await api.get(pagePath(path, Math.min(MAX_PAGE, missing), page.nextCursor)),
            "messages",
          );
          if (chatIdRef.current !== id || historyEpochRef.current !== epoch) return;
          if (page.items.length === 0) break;
          items.unshift(...page.items);
          missing -= page.items.length;
        }
        const { total } = readPage<unknown>(answer, "messages");
        storedTotalRef.current = total;
        shownFromRef.current = Math.max(0, total - items.length);
        earlierShownRef.current = keepFrom !== null;
        let shown = items.map(chatMessage);
        for (const outcome of toldRef.current.get(id) ?? []) shown = withOutcome(shown, outcome);
        toldRef.current.delete(id);
        setEarlierCursor(page.nextCursor);
        setMessages(shown);
        setWritable(answer.writable !== false);
        setUsage(typeof answer.usage === "object" && answer.usage !== null ? answer.usage : null);
      } catch (error) {
        if (chatIdRef.current !== id || historyEpochRef.current !== epoch) return;
        feedbackRef.current.warning(T.HISTORY_FAILED, userMessage(error));
        setMessages([]);
        setWritable(true);
        setUsage(null);
      } finally {
        if (chatIdRef.current === id) setLoading(false);
      }
    },
    [feedbackRef],
  );

  const loadChatList = useCallback(async () => {
    try {
      // The engine's first page; a longer list says where the rest starts.
      const page = readPage<ChatSummary>(await api.get("/chat/sessions"), "sessions");
      setChatList(page.items);
      setChatListCursor(page.nextCursor);
    } catch {
      // The previous list stays.
    }
  }, []);

  // The next page of the chat list, after the entries shown.
  const loadMoreChats = async (cursor: number) => {
    try {
      const page = readPage<ChatSummary>(
        await api.get(pagePath("/chat/sessions", CHAT_LIST_PAGE, cursor)),
        "sessions",
      );
      setChatList((shown) => {
        const known = new Set(shown.map((chat) => chat.session_id));
        return [...shown, ...page.items.filter((chat) => !known.has(chat.session_id))];
      });
      setChatListCursor(page.nextCursor);
    } catch (error) {
      feedbackRef.current.warning(T.MORE_FAILED, userMessage(error));
    }
  };

  // The page of messages before the earliest shown.
  const loadEarlierMessages = async (cursor: number) => {
    const id = chatIdRef.current;
    const epoch = historyEpochRef.current;
    try {
      const answer = await api.get(
        pagePath(`/chat/history?session_id=${encodeURIComponent(id)}`, HISTORY_PAGE, cursor),
      );
      if (chatIdRef.current !== id || historyEpochRef.current !== epoch) return;
      const page = readPage<unknown>(answer, "messages");
      setMessages((shown) => [...page.items.map(chatMessage), ...shown]);
      setEarlierCursor(page.nextCursor);
      shownFromRef.current = Math.max(0, shownFromRef.current - page.items.length);
      storedTotalRef.current = page.total;
      earlierShownRef.current = true;
    } catch (error) {
      feedbackRef.current.warning(T.MORE_FAILED, userMessage(error));
    }
  };

  useEffect(() => {
    try {
      writePrefs({ chatSessionId: chatId });
    } catch {
      // Without storage the next start opens the main chat.
    }
    void loadChatHistory(chatId);
    void loadChatList();
  }, [chatId, loadChatHistory, loadChatList]);

  const setBusyFlag = useCallback((value: boolean) => {
    busyRef.current = value;
    setBusy(value);
  }, []);

  const send = useCallback(
    async (raw: string) => {
      const text = raw.trim();
      if (text === "" || busyRef.current || !writable) return;
      setComposer("");
      historyEpochRef.current += 1;
      setMessages((list) => [...list, { role: "user", text }, { role: "assistant", text: "" }]);
      setBusyFlag(true);
      startTurn();
      let turnStatus: AgentStepStatus = "error";
      try {
        const final = await streamChat(
          { message: text, session_id: chatIdRef.current },
          (event) => {
            const type = String(event.type ?? "");
            if (type === "final" || type === "error") return;
            const label = optionalText(event.label);
            const kind = optionalText(event.kind);
            if (type === "tool_result" && optionalText(event.tool) !== undefined) {
              append({
                type,
                label: label ?? T.TOOL_FINISHED,
                detail: optionalText(event.detail),
                body: optionalText(event.body),
                status: "done",
                tool: optionalText(event.tool),
                kind,
                source: "stream",
              });
            } else {
              append({
                type,
                label: label ?? type,
                detail: optionalText(event.detail),
                body: optionalText(event.body),
                status: optionalText(event.status) ?? "running",
                tool: optionalText(event.tool),
                kind,
                source: "stream",
              });
            }
          },
        );
        if (typeof final.usage === "object" && final.usage !== null) {
          setUsage(final.usage as ChatUsage);
        }
        turnStatus = "done";
        const output = optionalText(final.output) ?? T.DONE_TEXT;
        setMessages((list) => {
          const last = list[list.length - 1];
          if (last?.role !== "assistant") return list;
          return [...list.slice(0, -1), { ...last, text: output }];
        });
        await refreshRef.current(true);
        void loadChatList();
      } catch (error) {
        const message = userMessage(error);
        setMessages((list) => {
          const last = list[list.length - 1];
          if (last?.role === "assistant" && !last.text) {
            return [...list.slice(0, -1), { ...last, text: message, error: true }];
          }
          return [...list, { role: "assistant", text: message, error: true }];
        });
        feedbackRef.current.error(T.CHAT_FAILED, message);
      } finally {
        endTurn(turnStatus);
        setBusyFlag(false);
      }
    },
    [writable, append, startTurn, endTurn, loadChatList, setBusyFlag, feedbackRef, refreshRef],
  );

  const switchChat = useCallback((id: string) => {
    chatIdRef.current = id;
    setChatId(id);
  }, []);

  const startNew = useCallback(async () => {
    setChatListOpen(false);
    try {
      const answer = objectOf(await api.post("/chat/sessions/new")) as Partial<NewChatAnswer>;
      const id = optionalText(answer.session_id) ?? newLocalChatId();
      switchChat(id);
      setMessages([]);
      setWritable(true);
      setUsage(null);
      void loadChatList();
      feedbackRef.current.info(T.NEW_CHAT_TOAST, T.NEW_CHAT_TOAST_BODY);
    } catch (error) {
      switchChat(newLocalChatId());
      setMessages([]);
      setWritable(true);
      setUsage(null);
      feedbackRef.current.warning(T.NEW_CHAT_OFFLINE, userMessage(error));
    }
  }, [switchChat, loadChatList, feedbackRef]);

  const select = useCallback(
    (id: string) => {
      setChatListOpen(false);
      switchChat(id);
    },
    [switchChat],
  );

  const clear = useCallback(async () => {
    const confirmed = await feedbackRef.current.confirm({
      title: T.CLEAR_CONFIRM_TITLE,
      body: T.CLEAR_CONFIRM_BODY,
      confirmLabel: T.CLEAR,
      cancelLabel: T.CANCEL,
      danger: true,
    });
    if (!confirmed) return;
    try {
      await api.delete(`/chat/sessions/${encodeURIComponent(chatIdRef.current)}`);
      setMessages([]);
      void loadChatList();
      feedbackRef.current.success(T.CHAT_CLEARED);
    } catch (error) {
      feedbackRef.current.error(T.CLEAR_FAILED, userMessage(error));
    }
  }, [loadChatList, feedbackRef]);

  const tellInChat = useCallback((id: string, outcome: ApprovalOutcome) => {
    toldRef.current.set(id, [...(toldRef.current.get(id) ?? []), outcome]);
    if (chatIdRef.current === id) setMessages((list) => withOutcome(list, outcome));
  }, []);

  const reloadChat = useCallback(() => {
    void loadChatHistory(chatIdRef.current, true);
    void loadChatList();
  }, [loadChatHistory, loadChatList]);

  const toggleChatList = useCallback(() => setChatListOpen((open) => !open), []);

  return {
    chatId,
    chatList,
    chatListOpen,
    toggleChatList,
    messages,
    loading,
    writable,
    usage,
    composer,
    setComposer,
    busy,
    send,
    startNew,
    clear,
    select,
    tellInChat,
    reloadChat,
    loadMoreChats: chatListCursor === null ? undefined : () => void loadMoreChats(chatListCursor),
    loadEarlier: earlierCursor === null ? undefined : () => void loadEarlierMessages(earlierCursor),
  };
}
