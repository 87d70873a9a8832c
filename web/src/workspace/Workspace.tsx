import { useCallback, useLayoutEffect, useRef, useState, type ComponentType } from "react";
import type { Account, Approval, Health, Position, Settings } from "../api/types";
import { AgentTab } from "./AgentTab";
import { ChatTab } from "./ChatTab";
import type { SessionStatus } from "./format";
import { SidePanel } from "./SidePanel";
import * as T from "./texts";
import { objectOf } from "../api/read";
import { useAgentLog } from "./useAgentLog";
import { useApprovals, type Approvals } from "./useApprovals";
import { useChat } from "./useChat";
import { useLiveFeed } from "./useLiveFeed";
import { useTradingSessions } from "./useTradingSessions";

/** Which of its two faces the trade window shows. */
export type View = "trade" | "settings";

export interface WorkspaceProps {
  view: View;
  settings: Settings | null;
  health: Health | null;
  account: Account | null;
  positions: Position[];
  approvals: Approval[];
  refresh: (silent?: boolean) => Promise<boolean>;
  onSettingsSaved: (settings: Settings) => void;
  /**
   * The settings screen, drawn in the trade view's place while the view is "settings" (and
   * nothing without it): the application hands it over, as it holds that screen's script.
   * The workspace stays in the tree meanwhile, so the chat, the log and the feed live on.
   */
  settingsScreen?: ComponentType<{
    settings: Settings | null;
    onSaved: (settings: Settings) => void;
  }>;
}

export type Tab = "chat" | "agent";

function sessionOf(health: Health | null): SessionStatus {
  return objectOf(health?.session) as SessionStatus;
}

export function Workspace(props: WorkspaceProps) {
  const { view, settings, health, approvals, refresh, onSettingsSaved } = props;
  const [tab, setTab] = useState<Tab>("chat");
  const showAgent = useCallback(() => setTab("agent"), []);
  const session = sessionOf(health);
  const running = session.running === true;

  // Their effects run in this order: the log's record, the feed's socket, the chat's
  // history and list, the sessions' list, the approvals' read-back.
  const log = useAgentLog();
  const tradeEvents = useRef<Approvals["onEvent"]>(() => {});
  const feed = useLiveFeed({
    health,
    log,
    showAgent,
    onTradeEvent: (type, payload) => tradeEvents.current(type, payload),
  });
  const chat = useChat({ log, refresh });
  const trading = useTradingSessions({ log, running, showAgent, refresh });
  const decisions = useApprovals({ approvals, log, chat, showAgent, refresh });
  // Before the socket opens, which happens in a later effect of the first render.
  useLayoutEffect(() => {
    tradeEvents.current = decisions.onEvent;
  }, [decisions.onEvent]);
  const busy = chat.busy || decisions.deciding;

  if (view === "settings") {
    const SettingsScreen = props.settingsScreen;
    return SettingsScreen ? <SettingsScreen settings={settings} onSaved={onSettingsSaved} /> : null;
  }

  const pending = decisions.cards.length;
  return (
    <div className="dashboard" data-screen="workspace">
      <SidePanel
        settings={settings}
        offline={health !== null && health.mt5_connected !== true}
        account={props.account}
        positions={props.positions}
        session={session}
        killSwitch={health?.kill_switch === true}
        instruction={trading.instruction}
        onInstruction={trading.setInstruction}
        onStart={() => void trading.start()}
        onStop={() => void trading.stop()}
        onWake={() => void trading.wake()}
        onKill={() => void trading.engageKillSwitch()}
        onResetKill={() => void trading.resetKillSwitch()}
      />
      <main className="main">
        <div className="workspace-tabs" role="tablist" aria-label={T.TABS_LABEL}>
          <button
            type="button"
            role="tab"
            aria-selected={tab === "chat"}
            className={tab === "chat" ? "active" : undefined}
            onClick={() => setTab("chat")}
          >
            {T.TAB_CHAT}
          </button>
          <button
            type="button"
            role="tab"
            aria-selected={tab === "agent"}
            className={tab === "agent" ? "active" : undefined}
            onClick={() => setTab("agent")}
          >
            {T.TAB_AGENT}
            {pending > 0 && <span className="tab-badge">{pending}</span>}
            {running && (
              <span
                className="tab-dot"
                title={T.SESSION_RUNNING_TIP}
                aria-label={T.SESSION_RUNNING_TIP}
              />
            )}
          </button>
        </div>
        {tab === "chat" ? (
          <ChatTab
            chatId={chat.chatId}
            chatList={chat.chatList}
            chatListOpen={chat.chatListOpen}
            onToggleList={chat.toggleChatList}
            messages={chat.messages}
            loading={chat.loading}
            writable={chat.writable}
            usage={chat.usage}
            approvals={decisions.cards}
            busy={busy}
            composer={chat.composer}
            onComposer={chat.setComposer}
            onSend={(text) => void chat.send(text)}
            onNewChat={() => void chat.startNew()}
            onClear={() => void chat.clear()}
            onSelectChat={chat.select}
            onAnswer={(id, approve) => void decisions.answerApproval(id, approve)}
            onOpenAgent={showAgent}
            onMoreChats={chat.loadMoreChats}
            onEarlier={chat.loadEarlier}
          />
        ) : (
          <AgentTab
            session={session}
            approvals={decisions.cards}
            busy={busy}
            desk={feed.desk}
            steps={log.archivedId !== null ? log.archivedSteps : log.steps}
            liveEmpty={log.steps.length === 0}
            archivedId={log.archivedId}
            loadingArchived={log.loadingArchived}
            sessions={trading.sessions}
            sessionsOpen={trading.sessionsOpen}
            onToggleSessions={trading.toggleSessions}
            onLive={trading.showLive}
            onOpenSession={trading.openSession}
            onBackToLive={log.backToLive}
            onClearLog={log.clear}
            onAnswer={(id, approve) => void decisions.answerApproval(id, approve)}
            note={trading.note}
            onNote={trading.setNote}
            sendingNote={trading.sendingNote}
            onSendNote={() => void trading.sendNote()}
          />
        )}
      </main>
      <aside className="events" tabIndex={0} aria-label={T.LIVE_FEED}>
        <h2 className="section-label">{T.LIVE_FEED}</h2>
        {feed.lines.length === 0 ? (
          <p className="empty">{T.FEED_EMPTY}</p>
        ) : (
          <ul>
            {feed.lines.map((line) => (
              <li key={line.id}>{line.text}</li>
            ))}
          </ul>
        )}
      </aside>
    </div>
  );
}
