import type { Account, Approval, Health, Position, Settings, View } from "../app/types";
import { SettingsScreen } from "../settings/SettingsScreen";

export interface WorkspaceProps {
  view: View;
  settings: Settings | null;
  health: Health | null;
  account: Account | null;
  positions: Position[];
  approvals: Approval[];
  refresh: (silent?: boolean) => Promise<boolean>;
  onSettingsSaved: (settings: Settings) => void;
}

// Stays mounted across view changes so that its live connections survive them; the
// trade layout (chat, activity, live feed) takes the place of this stand-in.
export function Workspace({ view, settings, onSettingsSaved }: WorkspaceProps) {
  if (view === "settings") {
    return <SettingsScreen settings={settings} onSaved={onSettingsSaved} />;
  }
  return <section className="dashboard" data-screen="workspace" />;
}
