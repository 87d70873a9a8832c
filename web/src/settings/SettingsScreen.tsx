import type { Settings } from "../app/types";

export interface SettingsScreenProps {
  settings: Settings | null;
  onSaved: (settings: Settings) => void;
}

// Stand-in until the settings editor lands.
export function SettingsScreen(_props: SettingsScreenProps) {
  return <section className="settings-shell" data-screen="settings" />;
}
