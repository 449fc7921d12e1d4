import { defineConfig } from "vitest/config";

// The interface is bundled into static files that the program packs into its executable; the
// back end serves them and the command channel on one loopback origin. JSX is compiled by
// esbuild (tsconfig "jsx": "react-jsx"), so no framework plugin is needed.
export default defineConfig({
  base: "/",
  // Server images stay hidden in the product (the test page's build turns them on).
  define: { __QUELT_SERVER_IMAGES__: "false" },
  build: {
    outDir: "dist",
    target: "es2022",
    sourcemap: false,
    // No inline module-preload helper: pages carry no inline scripts.
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 2048,
    rollupOptions: {
      // MUI marks its modules "use client" for server-rendering frameworks; a static bundle
      // has no server part, so the directive means nothing here.
      onwarn(warning, warn) {
        if (warning.code === "MODULE_LEVEL_DIRECTIVE") return;
        warn(warning);
      },
    },
  },
  server: { port: 3001, strictPort: true },
  test: {
    include: ["src/**/*.test.{ts,tsx}"],
    environment: "node",
  },
});
