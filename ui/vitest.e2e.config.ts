import { defineConfig } from "vitest/config";

// End-to-end tests: the real program started headless, driven through Debian's Chromium.
export default defineConfig({
  define: { __QUELT_SERVER_IMAGES__: "false" },
  test: {
    include: ["e2e/**/*.e2e.ts"],
    environment: "node",
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});
