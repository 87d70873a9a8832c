import { useEffect, useRef, useState } from "react";
import * as T from "./texts";

export interface ModelEntry {
  id: string;
  label?: string;
  owned_by?: string;
  tools?: boolean;
  recommended?: boolean;
  [field: string]: unknown;
}

const FALLBACK_IDS = [
  "gpt-4.1",
  "gpt-4.1-mini",
  "gpt-4.1-nano",
  "gpt-4o",
  "gpt-4o-mini",
  "gpt-5",
  "gpt-5-mini",
  "o3",
  "o3-mini",
  "o4-mini",
];

export const fallbackModels: ModelEntry[] = FALLBACK_IDS.map((id) => ({
  id,
  label: id,
  tools: true,
  recommended: id === "gpt-4.1",
}));

export interface ModelPickerProps {
  value: string;
  onChange: (id: string) => void;
  models: ModelEntry[];
  loading: boolean;
  source: string;
  error: string | null;
  onRefresh?: () => void;
}

export function ModelPicker(props: ModelPickerProps) {
  const { value, models, loading } = props;
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const chosen = models.find((m) => m.id === value);

  useEffect(() => {
    if (!open) return;
    const onDown = (event: MouseEvent) => {
      if (root.current && !root.current.contains(event.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", onDown);
    return () => document.removeEventListener("mousedown", onDown);
  }, [open]);

  return (
    <div className="model-picker" ref={root}>
      <button
        type="button"
        className={open ? "model-picker-trigger open" : "model-picker-trigger"}
        aria-haspopup="listbox"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
      >
        <span className="model-picker-value">{value || T.SELECT_MODEL}</span>
        {chosen?.recommended && <span className="tag">{T.RECOMMENDED}</span>}
        <span className="model-picker-chevron" aria-hidden="true">
          {T.CHEVRON}
        </span>
      </button>
      {open && (
        <div className="model-picker-menu">
          {props.onRefresh && (
            <div className="model-picker-toolbar">
              <button
                type="button"
                className="model-picker-refresh ghost"
                disabled={loading}
                onClick={props.onRefresh}
              >
                {loading ? T.REFRESH_BUSY : T.REFRESH}
              </button>
            </div>
          )}
          {models.length === 0 ? (
            <p className="model-picker-empty">{loading ? T.LOADING_MODELS : T.NO_MODELS}</p>
          ) : (
            <ul role="listbox" aria-label={T.MODEL}>
              {models.map((model) => (
                <li
                  key={model.id}
                  role="option"
                  aria-selected={model.id === value}
                  className={model.id === value ? "on" : undefined}
                  onClick={() => {
                    props.onChange(model.id);
                    setOpen(false);
                  }}
                >
                  <strong>{model.id}</strong>
                  <span className="tag">
                    {model.recommended ? T.TAG_TOOLS_RECOMMENDED : T.TAG_TOOLS}
                  </span>
                </li>
              ))}
            </ul>
          )}
        </div>
      )}
      <p className="model-picker-foot">
        {props.source === "openai" ? T.SOURCE_OPENAI : T.SOURCE_FALLBACK}
        {props.error ? ` · ${props.error}` : ""}
      </p>
    </div>
  );
}
