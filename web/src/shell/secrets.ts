// Saving the secrets the user types. The engine takes them first and the shell's credential
// store keeps a copy after, which the next start hands back to the engine: a secret the
// engine did not take is never kept to be handed back.
import { sendSecrets } from "../api/secrets";
import { SECRET_MT5_PASSWORD, SECRET_OPENAI_KEY, storeSecret } from "./bridge";

/**
 * Saves each secret given, as given; an empty one stays as saved. A refusal or failure of
 * the engine reaches the caller with nothing kept in the shell. A shell without a credential
 * store does not stop the save: the engine holds the secrets still.
 */
export async function saveSecrets(openaiKey: string, password: string): Promise<void> {
  if (!(await sendSecrets(openaiKey, password))) return;
  if (openaiKey !== "") await storeSecret(SECRET_OPENAI_KEY, openaiKey);
  if (password !== "") await storeSecret(SECRET_MT5_PASSWORD, password);
}
