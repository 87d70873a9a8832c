/// <reference types="vitest/config" />
import { resolve } from "node:path";
import { defineConfig, type HtmlTagDescriptor, type Plugin } from "vite";
import react from "@vitejs/plugin-react";

// The desktop window loads the development server from this fixed loopback port.
const DEV_PORT = 1420;

// The modules of the screens a boot can end on: the set-up wizard with the form parts it
// shares, and the workspace with its top bar (src/app/screens.tsx loads them).
const FIRST_SCREENS = [
  "src/onboarding/OnboardingWizard.tsx",
  "src/lib/forms.ts",
  "src/app/TopBar.tsx",
  "src/workspace/Workspace.tsx",
];

/**
 * Names the first screens' scripts in the start page as module preloads. Which screen the
 * boot ends on is known only once the engine has answered, and the boot's own calls take
 * longer than fetching both screens' scripts from the embedded files: asked for with the
 * page, they have arrived by the time the answers have.
 */
function preloadFirstScreens(): Plugin {
  const wanted = new Set(FIRST_SCREENS.map((file) => resolve(import.meta.dirname, file)));
  return {
    name: "selvarin-preload-first-screens",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(_html, { bundle, chunk: entry }) {
        if (!bundle) return;
        const chunks = Object.values(bundle).filter((output) => output.type === "chunk");
        const files = new Set<string>();
        const add = (file: string) => {
          if (file === entry?.fileName || files.has(file)) return;
          files.add(file);
          const chunk = chunks.find((c) => c.fileName === file);
          for (const imported of chunk?.imports ?? []) add(imported);
        };
        const found = chunks.filter((c) => c.facadeModuleId && wanted.has(c.facadeModuleId));
        if (found.length !== wanted.size)
          throw new Error(`first screens: ${found.length} of ${wanted.size} scripts found`);
        for (const chunk of found) add(chunk.fileName);
        return [...files].map((file): HtmlTagDescriptor => ({
          tag: "link",
          attrs: { rel: "modulepreload", crossorigin: true, href: `/${file}` },
          injectTo: "head",
        }));
      },
    },
  };
}

export default defineConfig({
  plugins: [react(), preloadFirstScreens()],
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
    // The first screens' scripts are named in the start page instead (see above).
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
