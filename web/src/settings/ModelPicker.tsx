import { useEffect, useId, useRef, useState, type FocusEvent, type KeyboardEvent } from "react";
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

/** The element id of the list's option at `index`. */
function modelOptionId(uid: string, index: number): string {
  return `${uid}-option-${index}`;
}

export function ModelPicker(props: ModelPickerProps) {
  const { value, models, loading } = props;
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(0);
  const root = useRef<HTMLDivElement>(null);
  const trigger = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLUListElement>(null);
  const uid = useId();
  const chosen = models.find((m) => m.id === value);
  const optionId = (index: number) => modelOptionId(uid, index);

  // Opened, the list shows whole and takes the keyboard, starting on the chosen model.
  const openList = () => {
    setActive(
      Math.max(
        0,
        models.findIndex((m) => m.id === value),
      ),
    );
    setOpen(true);
  };
  const closeList = () => {
    setOpen(false);
    trigger.current?.focus();
  };
  const choose = (id: string) => {
    props.onChange(id);
    closeList();
  };

  useEffect(() => {
    if (!open) return;
    list.current?.focus({ preventScroll: true });
    root.current?.querySelector(".model-picker-menu")?.scrollIntoView?.({ block: "nearest" });
  }, [open]);

  useEffect(() => {
    if (open) {
      document.getElementById(modelOptionId(uid, active))?.scrollIntoView?.({ block: "nearest" });
    }
    // uid never changes: the list scrolls when it opens and when the active option moves.
  }, [open, active, uid]);

  const onTriggerKey = (event: KeyboardEvent<HTMLButtonElement>) => {
    if (!open && (event.key === "ArrowDown" || event.key === "ArrowUp")) {
      event.preventDefault();
      openList();
    }
  };

  const onListKey = (event: KeyboardEvent<HTMLUListElement>) => {
    const last = models.length - 1;
    const moves: Record<string, number> = {
      ArrowDown: Math.min(last, active + 1),
      ArrowUp: Math.max(0, active - 1),
      Home: 0,
      End: last,
    };
    if (event.key in moves) {
      event.preventDefault();
      setActive(moves[event.key]);
    } else if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      if (models[active]) choose(models[active].id);
    } else if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      closeList();
    }
  };

  // Tab and Shift+Tab move between the list and its Refresh; the menu closes only when the
  // focus leaves the picker, and Escape closes it from anywhere inside.
  const onMenuKey = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      closeList();
    }
  };
  const onPickerBlur = (event: FocusEvent<HTMLDivElement>) => {
    const next = event.relatedTarget as Node | null;
    if (next !== null && root.current && !root.current.contains(next)) setOpen(false);
  };

  useEffect(() => {
    if (!open) return;
    const onDown = (event: MouseEvent) => {
      if (root.current && !root.current.contains(event.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", onDown);
    return () => document.removeEventListener("mousedown", onDown);
  }, [open]);

  return (
    <div className="model-picker" ref={root} onBlur={onPickerBlur}>
      <button
        type="button"
        className={open ? "model-picker-trigger open" : "model-picker-trigger"}
        aria-haspopup="listbox"
        aria-expanded={open}
        ref={trigger}
        onClick={() => (open ? setOpen(false) : openList())}
        onKeyDown={onTriggerKey}
      >
        <span className="model-picker-value">{value || T.SELECT_MODEL}</span>
        {chosen?.recommended && <span className="tag">{T.RECOMMENDED}</span>}
        <span className="model-picker-chevron" aria-hidden="true">
          {T.CHEVRON}
        </span>
      </button>
      {open && (
        <div className="model-picker-menu" onKeyDown={onMenuKey}>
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
            <ul
              role="listbox"
              aria-label={T.MODEL}
              tabIndex={0}
              ref={list}
              aria-activedescendant={optionId(active)}
              onKeyDown={onListKey}
            >
              {models.map((model, index) => (
                <li
                  key={model.id}
                  id={optionId(index)}
                  role="option"
                  aria-selected={model.id === value}
                  className={
                    [model.id === value ? "on" : "", index === active ? "active" : ""]
                      .join(" ")
                      .trim() || undefined
                  }
                  onMouseEnter={() => setActive(index)}
                  onClick={() => choose(model.id)}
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
