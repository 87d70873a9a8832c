import { sendSecrets } from "../api/secrets";
import { invoke } from "./core";

/** What the shell tells the page about the engine it supervises. */
export interface SidecarInfo {
  authToken: string;
  baseUrl: string;
  environment: string;
  lastError: string | null;
  managed: boolean;
  port: number;
  ready: boolean;
  /** A tray icon is shown, so the user can quit from it. */
  tray?: boolean;
}

export const SECRET_OPENAI_KEY = "openai_api_key";
export const SECRET_MT5_PASSWORD = "mt5_password";

/**
 * The engine token used when the page runs without the shell (a development server in a
 * plain browser). A release build carries none, so nothing secret ships in the bundle.
 */
export const DEV_TOKEN: string = import.meta.env.DEV
  ? (import.meta.env.VITE_SELVARIN_DEV_TOKEN ?? "")
  : "";

/** One shell command; fails with the shell's error text (also when there is no shell). */
export function shellCall<T = unknown>(
  cmd: string,
  args: Record<string, unknown> = {},
): Promise<T> {
  return invoke<T>(cmd, args);
}

export function getSidecarInfo(): Promise<SidecarInfo> {
  return shellCall<SidecarInfo>("get_sidecar_info");
}

export function ensureSidecar(): Promise<unknown> {
  return shellCall("ensure_sidecar");
}

export function restartSidecar(): Promise<unknown> {
  return shellCall("restart_sidecar");
}

export async function storeSecret(key: string, value: string): Promise<boolean> {
  try {
    await shellCall("store_secret", { key, value });
    return true;
  } catch {
    return false;
  }
}

export async function readSecret(key: string): Promise<string | null> {
  try {
    const value = await shellCall<unknown>("read_secret", { key });
    return typeof value === "string" ? value : null;
  } catch {
    return null;
  }
}

/** Hands the secrets the shell keeps to the engine; false when there was nothing to hand. */
export async function restoreSecretsToEngine(): Promise<boolean> {
  const openaiKey = ((await readSecret(SECRET_OPENAI_KEY)) ?? "").trim();
  const password = (await readSecret(SECRET_MT5_PASSWORD)) ?? "";
  return sendSecrets(openaiKey, password);
}

export async function setKeepAwake(enabled: boolean): Promise<void> {
  try {
    await shellCall("set_keep_awake", { enabled });
  } catch {
    // The machine may simply sleep; nothing the page can do about it.
  }
}
