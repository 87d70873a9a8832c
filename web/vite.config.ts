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
    // Both engines the page runs in (WebKitGTK in the shell, Chromium in the tests) know
    // module preloading; the stand-in for older browsers would only weigh on the start.
    modulePreload: { polyfill: false },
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
