// The secrets the engine holds beside the settings, as PUT /settings/secrets takes them.
import { api } from "./client";

/** The body of PUT /settings/secrets: a field left out keeps the secret the engine holds. */
export interface SecretsUpdate {
  openai_api_key?: string;
  mt5_password?: string;
}

/**
 * Hands the engine the secrets given, as given; an empty one is left out, so it keeps the
 * one it holds. False when both are empty: nothing is sent.
 */
export async function sendSecrets(openaiKey: string, password: string): Promise<boolean> {
  const body: SecretsUpdate = {};
  if (openaiKey !== "") body.openai_api_key = openaiKey;
  if (password !== "") body.mt5_password = password;
  if (body.openai_api_key === undefined && body.mt5_password === undefined) return false;
  await api.put("/settings/secrets", body);
  return true;
}
