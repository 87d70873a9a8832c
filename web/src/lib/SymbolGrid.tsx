import type { TerminalSymbol } from "./symbols";

export function SymbolGrid({
  symbols,
  selected,
  onToggle,
}: {
  symbols: TerminalSymbol[];
  selected: string[];
  onToggle: (name: string) => void;
}) {
  return (
    <div className="symbol-grid">
      {symbols.map((symbol) => {
        const on = selected.includes(symbol.name);
        return (
          <button
            type="button"
            key={symbol.name}
            className={on ? "symbol on" : "symbol"}
            aria-pressed={on}
            onClick={() => onToggle(symbol.name)}
          >
            <strong>{symbol.name}</strong>
            <span>{symbol.description}</span>
          </button>
        );
      })}
    </div>
  );
}
