/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The desktop window loads the development server from this fixed loopback port.
const DEV_PORT = 1420;

export default defineConfig({
  plugins: [react()],
  server: { port: DEV_PORT, strictPort: true, host: "localhost" },
  preview: { port: DEV_PORT, strictPort: true, host: "localhost" },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // The shell embeds every file of dist/; a map would only add weight.
    sourcemap: false,
    // No preloading helper in the start page's script: the screens' scripts come from the
    // shell's embedded files, and the one script two screens share (the symbol lists) costs
    // a local fetch more when it is found, which weighs less than the helper at every start.
    modulePreload: false,
  },
  test: {
    environment: "jsdom",
    globals: true,
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["./src/test/setup.ts"],
    // A busy machine runs a screen's first render slowly; no test waits on the clock.
    testTimeout: 20_000,
    env: { VITE_SELVARIN_DEV_TOKEN: "dev-token" },
  },
});
