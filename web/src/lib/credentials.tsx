// The credentials the set-up wizard asks for and the settings screen edits, each once, in
// the order both screens show them, with how each screen shows it: the wizard asks for
// them afresh, the settings screen tells whether a secret is saved.
import * as T from "./texts";

/** The credentials as typed. */
export interface Credentials {
  openaiKey: string;
  login: string;
  password: string;
  server: string;
  path: string;
}

export type CredentialKey = keyof Credentials;

interface Look {
  label: string;
  placeholder?: string;
  hint?: string;
  /** The browser is not to offer what it has kept for the field. */
  autoCompleteOff?: true;
}

/** In the settings screen, a secret's words once one is saved. */
interface SettingsLook extends Look {
  savedPlaceholder?: string;
  savedHint?: string;
}

interface CredentialField {
  key: CredentialKey;
  /** A secret: typed unseen; the settings screen sends it only when a new one is typed. */
  secret?: true;
  wizard: Look;
  settings: SettingsLook;
}

export const CREDENTIAL_FIELDS: readonly CredentialField[] = [
  {
    key: "openaiKey",
    secret: true,
    wizard: {
      label: T.OPENAI_KEY,
      autoCompleteOff: true,
      placeholder: T.OPENAI_KEY_PLACEHOLDER,
      hint: T.OPENAI_KEY_HINT,
    },
    settings: {
      label: T.OPENAI_KEY,
      autoCompleteOff: true,
      placeholder: T.KEY_PLACEHOLDER,
      savedPlaceholder: T.KEY_SAVED_PLACEHOLDER,
      hint: T.KEY_HINT,
      savedHint: T.SAVED_HINT,
    },
  },
  {
    key: "login",
    wizard: { label: T.MT5_LOGIN, placeholder: T.MT5_LOGIN_PLACEHOLDER, hint: T.MT5_LOGIN_HINT },
    settings: { label: T.MT5_LOGIN },
  },
  {
    key: "password",
    secret: true,
    wizard: { label: T.MT5_PASSWORD },
    settings: {
      label: T.MT5_PASSWORD,
      autoCompleteOff: true,
      placeholder: T.PASSWORD_PLACEHOLDER,
      savedPlaceholder: T.PASSWORD_SAVED_PLACEHOLDER,
      hint: T.PASSWORD_HINT,
      savedHint: T.SAVED_HINT,
    },
  },
  {
    key: "server",
    wizard: {
      label: T.MT5_SERVER,
      placeholder: T.MT5_SERVER_PLACEHOLDER,
      hint: T.MT5_SERVER_HINT,
    },
    settings: { label: T.MT5_SERVER },
  },
  {
    key: "path",
    wizard: {
      label: T.TERMINAL_PATH,
      placeholder: T.TERMINAL_PATH_PLACEHOLDER,
      hint: T.TERMINAL_PATH_HINT,
    },
    settings: { label: T.MT5_PATH },
  },
];

/** A field's look in the settings screen, for a secret saved or not. */
export function settingsLook(field: CredentialField, saved: boolean): Look {
  const { savedPlaceholder, savedHint, ...look } = field.settings;
  if (!saved) return look;
  return {
    ...look,
    placeholder: savedPlaceholder ?? look.placeholder,
    hint: savedHint ?? look.hint,
  };
}

/** One credential field: its label, the input, and its hint under it when it has one. */
export function CredentialInput({
  field,
  look,
  value,
  onChange,
}: {
  field: CredentialField;
  look: Look;
  value: string;
  onChange: (text: string) => void;
}) {
  return (
    <label>
      {look.label}
      <input
        type={field.secret ? "password" : undefined}
        autoComplete={look.autoCompleteOff ? "off" : undefined}
        placeholder={look.placeholder}
        value={value}
        onChange={(event) => onChange(event.target.value)}
      />
      {look.hint !== undefined && <span className="hint">{look.hint}</span>}
    </label>
  );
}
