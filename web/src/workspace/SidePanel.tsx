import { useId } from "react";
import type { Account, Position, Settings } from "../api/types";
import { hibernationLine, type SessionStatus } from "./format";
import * as T from "./texts";

export interface SidePanelProps {
  settings: Settings | null;
  /** The terminal is offline: the account and positions shown were read before. */
  offline: boolean;
  account: Account | null;
  positions: Position[];
  session: SessionStatus;
  killSwitch: boolean;
  instruction: string;
  onInstruction: (text: string) => void;
  onStart: () => void;
  onStop: () => void;
  onWake: () => void;
  onKill: () => void;
  onResetKill: () => void;
}

function money(value: unknown): string {
  return Number(value ?? 0).toFixed(2);
}

export function SidePanel(props: SidePanelProps) {
  const { settings, account, positions, session } = props;
  const symbols = Array.isArray(settings?.allowed_symbols)
    ? (settings.allowed_symbols as unknown[]).map(String)
    : [];
  const running = session.running === true;
  const blockedId = useId();
  return (
    <aside className="side">
      <section>
        <h2 className="section-label">{T.SECTION_ACCOUNT}</h2>
        {account && props.offline && <p className="stale-note">{T.FIGURES_OLD}</p>}
        {account ? (
          <dl className={props.offline ? "metrics stale" : "metrics"}>
            <div>
              <dt>{T.METRIC_EQUITY}</dt>
              <dd>
                {money(account.equity)} {String(account.currency ?? "")}
              </dd>
            </div>
            <div>
              <dt>{T.METRIC_BALANCE}</dt>
              <dd>{money(account.balance)}</dd>
            </div>
            <div>
              <dt>{T.METRIC_FREE_MARGIN}</dt>
              <dd>{money(account.free_margin)}</dd>
            </div>
            <div>
              <dt>{T.METRIC_LEVERAGE}</dt>
              <dd>1:{String(account.leverage ?? "")}</dd>
            </div>
          </dl>
        ) : (
          <p className="muted">{T.NO_ACCOUNT}</p>
        )}
      </section>
      <section>
        <h2 className="section-label">{T.SECTION_MARKETS}</h2>
        {symbols.length === 0 ? (
          <p className="muted">{T.NO_MARKETS}</p>
        ) : (
          <div className="tags">
            {symbols.map((symbol) => (
              <span key={symbol} className="tag">
                {symbol}
              </span>
            ))}
          </div>
        )}
      </section>
      <section>
        <h2 className="section-label">{T.SECTION_POSITIONS}</h2>
        {positions.length === 0 ? (
          <p className="muted">{T.NO_POSITIONS}</p>
        ) : (
          <>
            {props.offline && <p className="stale-note">{T.FIGURES_OLD}</p>}
            <ul className={props.offline ? "pos-list stale" : "pos-list"}>
              {positions.map((position, index) => {
                const profit = Number(position.profit ?? 0);
                return (
                  <li key={String(position.ticket ?? index)}>
                    <span>
                      <strong>{String(position.symbol ?? "")}</strong>{" "}
                      {Number(position.type) === 0 ? T.SIDE_BUY : T.SIDE_SELL}{" "}
                      {String(position.volume ?? "")}
                    </span>
                    <span className={profit >= 0 ? "up" : "down"}>{profit.toFixed(2)}</span>
                  </li>
                );
              })}
            </ul>
          </>
        )}
      </section>
      <section>
        <h2 className="section-label">{T.SECTION_SESSION}</h2>
        <label>
          {T.STANDING_INSTRUCTION}
          <textarea
            rows={3}
            value={props.instruction}
            placeholder={T.INSTRUCTION_PLACEHOLDER}
            onChange={(event) => props.onInstruction(event.target.value)}
          />
          <span className="hint">{T.INSTRUCTION_HINT}</span>
        </label>
        <div className="row session-actions">
          {running ? (
            <button type="button" className="ghost" onClick={props.onStop}>
              {T.STOP_SESSION}
            </button>
          ) : (
            <button
              type="button"
              disabled={props.killSwitch}
              aria-describedby={props.killSwitch ? blockedId : undefined}
              onClick={props.onStart}
            >
              {T.RUN_UNTIL_STOPPED}
            </button>
          )}
          {session.hibernating === true && (
            <button type="button" className="ghost" onClick={props.onWake}>
              {T.WAKE_NOW}
            </button>
          )}
          {props.killSwitch ? (
            <button type="button" className="ghost" onClick={props.onResetKill}>
              {T.RESET_KILL}
            </button>
          ) : (
            <button type="button" className="danger" onClick={props.onKill}>
              {T.KILL_SWITCH}
            </button>
          )}
        </div>
        {!running && props.killSwitch && (
          <p className="session-blocked" id={blockedId}>
            {T.START_BLOCKED_BY_KILL}
          </p>
        )}
        {running && session.hibernating ? (
          <p className="session-hibernating">{hibernationLine(session)}</p>
        ) : running ? (
          <p className="session-running">{T.runningLine(settings?.loop_interval_seconds)}</p>
        ) : (
          <p className="helper">{T.IDLE_LINE}</p>
        )}
      </section>
    </aside>
  );
}
