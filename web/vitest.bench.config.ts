import { defineConfig } from "vitest/config";

export default defineConfig({
  test: {
    environment: "node",
    include: ["e2e/**/*.figure.ts"],
    testTimeout: 120_000,
    silent: false,
    // Figures taken side by side would slow each other down.
    fileParallelism: false,
  },
});
