import { defineConfig } from "vitest/config";

export default defineConfig({
  test: {
    environment: "node",
    include: ["e2e/**/*.e2e.ts"],
    testTimeout: 60_000,
    hookTimeout: 60_000,
    // One engine and one browser at a time keeps the machine's other work unhurt.
    fileParallelism: false,
  },
});
