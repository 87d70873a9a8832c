import { useEffect, useRef, type KeyboardEvent } from "react";
import type { Approval, ChatSummary, ChatUsage } from "../api/types";
import { ApprovalCard } from "./ApprovalCard";
import { formatCost } from "./format";
import { MarkdownMessage, preloadMarkdown } from "./MarkdownMessage";
import * as T from "./texts";

export interface ChatMessage {
  role: "user" | "assistant" | "system" | string;
  text: string;
  /** The text tells why the turn failed; it is no reply of the agent's. */
  error?: boolean;
}

export interface ChatTabProps {
  chatId: string;
  chatList: ChatSummary[];
  chatListOpen: boolean;
  onToggleList: () => void;
  messages: ChatMessage[];
  loading: boolean;
  writable: boolean;
  usage: ChatUsage | null;
  approvals: Approval[];
  busy: boolean;
  composer: string;
  onComposer: (text: string) => void;
  onSend: (text: string) => void;
  onNewChat: () => void;
  onClear: () => void;
  onSelectChat: (id: string) => void;
  onAnswer: (id: string, approve: boolean) => void;
  onOpenAgent: () => void;
  /** Present while the chat list has more entries than shown. */
  onMoreChats?: () => void;
  /** Present while the chat has messages before the earliest shown. */
  onEarlier?: () => void;
}

/** Enter sends, Shift+Enter breaks the line. */
export function submitOnEnter(event: KeyboardEvent<HTMLTextAreaElement>, submit: () => void) {
  if (event.key === "Enter" && !event.shiftKey && !event.nativeEvent.isComposing) {
    event.preventDefault();
    submit();
  }
}

export function chatTitle(chatId: string, entry: ChatSummary | undefined): string {
  if (entry?.title) return entry.title;
  return chatId === "main" ? T.MAIN_CHAT_TITLE : T.CHAT_TITLE;
}

export function ChatTab(props: ChatTabProps) {
  const { chatId, chatList, messages, loading, writable, approvals, busy } = props;
  const entry = chatList.find((chat) => chat.session_id === chatId);
  const cost = props.usage?.cost_usd ?? entry?.cost_usd ?? 0;
  const readOnly = !writable;
  const empty = !loading && messages.length === 0 && approvals.length === 0;
  const area = useRef<HTMLDivElement>(null);

  useEffect(preloadMarkdown, []);

  useEffect(() => {
    // Only the area itself scrolls: moving the page would take pending approvals out of view.
    const el = area.current;
    el?.scrollTo?.({ top: el.scrollHeight, behavior: "smooth" });
  }, [messages, approvals]);

  const lastIndex = messages.length - 1;
  return (
    <>
      <div className="chat-toolbar">
        <div className="chat-toolbar-title">
          <span className="section-label">{T.CONVERSATION_LABEL}</span>
          <strong>{chatTitle(chatId, entry)}</strong>
          <span className="chat-cost" title={T.COST_TIP}>
            {formatCost(cost)}
            {readOnly ? T.HISTORY_SUFFIX : ""}
          </span>
        </div>
        <div className="chat-toolbar-actions">
          <button type="button" className="ghost" onClick={props.onToggleList}>
            {props.chatListOpen ? T.HIDE_HISTORY : T.HISTORY}
          </button>
          <button type="button" className="ghost" onClick={props.onNewChat}>
            {T.NEW_CHAT}
          </button>
          <button
            type="button"
            className="ghost"
            disabled={messages.length === 0 || readOnly}
            onClick={props.onClear}
          >
            {T.CLEAR}
          </button>
        </div>
      </div>
      {props.chatListOpen && (
        <div className="chat-history">
          <h3 className="section-label">{T.PREVIOUS_CONVERSATIONS}</h3>
          {chatList.length === 0 ? (
            <p className="muted">{T.NO_SAVED_CHATS}</p>
          ) : (
            chatList.map((chat) => (
              <button
                type="button"
                key={String(chat.session_id)}
                className={chat.session_id === chatId ? "ghost active" : "ghost"}
                onClick={() => props.onSelectChat(String(chat.session_id))}
              >
                <span className="chat-history-title">{chat.title}</span>
                <span className="chat-history-meta">
                  {formatCost(chat.cost_usd)} · {String(chat.message_count ?? 0)}
                  {T.MSGS_SUFFIX}
                  {chat.writable === false ? T.READ_ONLY_SUFFIX : ""}
                </span>
              </button>
            ))
          )}
          {props.onMoreChats && (
            <button type="button" className="linkish" onClick={props.onMoreChats}>
              {T.MORE_CHATS}
            </button>
          )}
        </div>
      )}
      {approvals.length > 0 && (
        <div className="approvals">
          <h3 className="section-label">{T.CONFIRM_TRADE}</h3>
          <p className="muted">
            {T.APPROVALS_CHAT_LINE}{" "}
            <button type="button" className="linkish" onClick={props.onOpenAgent}>
              {T.OPEN_AGENT}
            </button>
          </p>
          {approvals.map((approval, index) => (
            <ApprovalCard
              key={String(approval.id ?? index)}
              approval={approval}
              busy={busy}
              onAnswer={props.onAnswer}
            />
          ))}
        </div>
      )}
      <div className="chat" ref={area} tabIndex={0}>
        {loading ? (
          <p className="chat-loading">{T.LOADING_CONVERSATION}</p>
        ) : empty ? (
          <div className="chat-empty">
            <h2>{T.EMPTY_HEADING}</h2>
            <p className="muted">{T.EMPTY_TEXT}</p>
            {writable && (
              <div className="prompt-chips">
                {T.SUGGESTED_PROMPTS.map((prompt) => (
                  <button
                    type="button"
                    key={prompt}
                    className="ghost"
                    disabled={busy}
                    onClick={() => props.onSend(prompt)}
                  >
                    {prompt}
                  </button>
                ))}
              </div>
            )}
          </div>
        ) : (
          <>
            {props.onEarlier && (
              <button type="button" className="linkish" onClick={props.onEarlier}>
                {T.EARLIER_MESSAGES}
              </button>
            )}
            {messages.map((message, index) => (
              <div key={index} className={`bubble ${message.role}${message.error ? " error" : ""}`}>
                {message.error ? (
                  <>
                    <span className="bubble-error-label">{T.AGENT_FAILED}</span>
                    <p>{message.text}</p>
                  </>
                ) : index === lastIndex && message.role === "assistant" && !message.text && busy ? (
                  T.WORKING_BUBBLE
                ) : message.text ? (
                  <MarkdownMessage text={message.text} plain={message.role === "user"} />
                ) : null}
              </div>
            ))}
          </>
        )}
      </div>
      {readOnly ? (
        <div className="composer-readonly">
          <p className="muted">
            {T.READ_ONLY_LINE}
            {formatCost(cost)}.
          </p>
          <button type="button" onClick={props.onNewChat}>
            {T.NEW_CHAT}
          </button>
        </div>
      ) : (
        <form
          className="composer"
          onSubmit={(event) => {
            event.preventDefault();
            props.onSend(props.composer);
          }}
        >
          <textarea
            rows={2}
            value={props.composer}
            placeholder={T.COMPOSER_PLACEHOLDER}
            disabled={busy}
            onChange={(event) => props.onComposer(event.target.value)}
            onKeyDown={(event) => submitOnEnter(event, () => props.onSend(props.composer))}
          />
          <button type="submit" disabled={busy || props.composer.trim() === ""}>
            {busy ? T.WORKING : T.SEND}
          </button>
        </form>
      )}
    </>
  );
}
