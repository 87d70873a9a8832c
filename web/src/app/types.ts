// The engine's answers that the application shell reads, and which face the trade window
// shows.

export type { Account, Approval, Health, Position, Settings } from "../api/types";
export type { View } from "../workspace/Workspace";
