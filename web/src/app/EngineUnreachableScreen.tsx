import { useEffect, useRef } from "react";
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
  // A disabled button loses the focus; give it back when a retry has failed,
  // so Enter retries again.
  const button = useRef<HTMLButtonElement>(null);
  const wasBusy = useRef(busy);
  useEffect(() => {
    if (wasBusy.current && !busy) button.current?.focus();
    wasBusy.current = busy;
  }, [busy]);
  return (
    <div className="connection-error">
      <div className="connection-error-panel">
        <span className="connection-error-label">{UNREACHABLE_LABEL}</span>
        <h1>{title}</h1>
        <p>{body}</p>
        {detail ? <pre className="connection-error-detail">{detail}</pre> : null}
        <button ref={button} type="button" disabled={busy} onClick={onRetry}>
          {busy ? RETRYING : RETRY_CONNECTION}
        </button>
      </div>
    </div>
  );
}
