/** A labelled number field whose text is kept as typed; the caller reads it as a number. */
export function NumberField({
  label,
  value,
  onChange,
  step,
  placeholder,
  hint,
  invalid,
}: {
  label: string;
  value: string;
  onChange: (text: string) => void;
  step?: string;
  placeholder?: string;
  hint?: string;
  /** The engine refused the value. */
  invalid?: boolean;
}) {
  return (
    <label>
      {label}
      <input
        type="number"
        step={step}
        aria-invalid={invalid || undefined}
        placeholder={placeholder}
        value={value}
        onChange={(event) => onChange(event.target.value)}
      />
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
