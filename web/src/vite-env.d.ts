/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_SELVARIN_DEV_TOKEN?: string;
}
