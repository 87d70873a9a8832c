import {
  RETRYING,
  RETRY_CONNECTION,
  UNREACHABLE_BODY,
  UNREACHABLE_LABEL,
  UNREACHABLE_TITLE,
} from "./texts";

export interface EngineUnreachableScreenProps {
  title?: string;
  body?: string;
  detail?: string | null;
  onRetry: () => void;
  busy: boolean;
}

export function EngineUnreachableScreen({
  title = UNREACHABLE_TITLE,
  body = UNREACHABLE_BODY,
  detail,
  onRetry,
  busy,
}: EngineUnreachableScreenProps) {
  return (
    <div className="connection-error">
      <div className="connection-error-panel">
        <span className="connection-error-label">{UNREACHABLE_LABEL}</span>
        <h1>{title}</h1>
        <p>{body}</p>
        {detail ? <pre className="connection-error-detail">{detail}</pre> : null}
        <button type="button" disabled={busy} onClick={onRetry}>
          {busy ? RETRYING : RETRY_CONNECTION}
        </button>
      </div>
    </div>
  );
}
