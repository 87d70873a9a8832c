// The engine client's own failure texts, shared with the tests.
export const UNREACHABLE_TEXT = "Trading engine unreachable. Is Selvarin running?";
export const NO_STREAM_TEXT = "No stream from trading engine";
export const STREAM_NO_RESULT_TEXT = "Chat stream ended without a result";
export const AGENT_FAILED_TEXT = "Agent failed";
export const GENERIC_FAILURE_TEXT = "Something went wrong";

export function requestFailedText(status: number): string {
  return `Request failed (${status})`;
}
