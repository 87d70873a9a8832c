import { useId } from "react";

/**
 * A labelled number field whose text is kept as typed; the caller reads it as a number. A
 * refused value is marked and its reason stands under the field, tied to it for assistive
 * technology.
 */
export function NumberField({
  label,
  value,
  onChange,
  step,
  placeholder,
  hint,
  error,
}: {
  label: string;
  value: string;
  onChange: (text: string) => void;
  step?: string;
  placeholder?: string;
  hint?: string;
  /** Why the engine refused the value, when it did. */
  error?: string;
}) {
  const errorId = useId();
  return (
    <label className={error === undefined ? undefined : "invalid"}>
      {label}
      <input
        type="number"
        step={step}
        aria-invalid={error !== undefined || undefined}
        aria-describedby={error === undefined ? undefined : errorId}
        placeholder={placeholder}
        value={value}
        onChange={(event) => onChange(event.target.value)}
      />
      {error !== undefined && (
        <span className="field-error" id={errorId}>
          {error}
        </span>
      )}
      {hint && <span className="hint">{hint}</span>}
    </label>
  );
}

/** One of the approval-mode cards: pressed while its mode is the chosen one. */
export function ModeCard({
  selected,
  name,
  description,
  onSelect,
}: {
  selected: boolean;
  name: string;
  description: string;
  onSelect: () => void;
}) {
  return (
    <button
      type="button"
      className={selected ? "mode on" : "mode"}
      aria-pressed={selected}
      onClick={onSelect}
    >
      <strong>{name}</strong>
      <span>{description}</span>
    </button>
  );
}
