import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";

// Builds the test-only dialog host into a temporary folder; the end-to-end test serves it.
export default defineConfig({
  root: fileURLToPath(new URL(".", import.meta.url)),
  base: "/e2e-host/",
  logLevel: "warn",
  // The server-image forms are shown here, though the product hides them.
  define: { __QUELT_SERVER_IMAGES__: "true" },
  build: {
    target: "es2022",
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 4096,
    rollupOptions: {
      onwarn(warning, warn) {
        if (warning.code === "MODULE_LEVEL_DIRECTIVE") return;
        warn(warning);
      },
    },
  },
});
