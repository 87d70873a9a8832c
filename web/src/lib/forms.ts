// What the set-up wizard and the settings screen share: one script, fetched beside either
// screen's own rather than after it.
export * from "./credentials";
export * from "./FormParts";
export * from "./risk";
export * from "./SymbolGrid";
export * from "./symbols";
export * from "./terminal";
