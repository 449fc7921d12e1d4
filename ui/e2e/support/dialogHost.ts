// The test-only dialog host (e2e/host): built into a temporary folder (once per end-to-end run, by
// globalSetup.ts) and served on the program's own origin through Playwright's routing, so the page
// uses the program's real channel.
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { extname, join } from "node:path";
import { fileURLToPath } from "node:url";
import type { Browser, Page } from "playwright-core";
import { build } from "vite";
import type { RunningProgram } from "./program";

const CONFIG = fileURLToPath(new URL("../host/vite.config.ts", import.meta.url));

/** Builds the host's files into a new temporary folder and answers it. */
export async function buildHostFiles(): Promise<string> {
  const out = mkdtempSync(join(tmpdir(), "quelt-dialog-host-"));
  await build({ configFile: CONFIG, build: { outDir: out }, logLevel: "error" });
  return out;
}
const TYPES: Record<string, string> = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".woff2": "font/woff2", ".woff": "font/woff" };

export interface DialogHost {
  /** A fresh page of the host in that language and theme, ready to open dialogs. */
  open(options: { locale: string; dark: boolean }): Promise<Page>;
  dispose(): void;
}

/** The host served from `built` (files of buildHostFiles, which stay), or from a build of its own. */
export async function buildDialogHost(browser: Browser, program: RunningProgram, built?: string): Promise<DialogHost> {
  const out = built ?? (await buildHostFiles());
  const serve = async (page: Page) => {
    await page.route(`${program.origin}/e2e-host/**`, async (route) => {
      const path = new URL(route.request().url()).pathname.replace(/^\/e2e-host\//, "") || "index.html";
      try {
        const body = readFileSync(join(out, path));
        await route.fulfill({ status: 200, body, contentType: TYPES[extname(path)] ?? "application/octet-stream" });
      } catch {
        await route.fulfill({ status: 404, body: "not found" });
      }
    });
  };
  return {
    async open({ locale, dark }) {
      const context = await browser.newContext({ locale, colorScheme: dark ? "dark" : "light", viewport: { width: 1280, height: 900 } });
      await context.addInitScript((d) => localStorage.setItem("quelt-data-app-v2", JSON.stringify({ state: { themeMode: d ? "dark" : "light" }, version: 0 })), dark);
      const page = await context.newPage();
      page.on("pageerror", (e) => console.error("page error:", e.message));
      await serve(page);
      await page.goto(`${program.origin}/e2e-host/index.html?token=${program.token}`);
      await page.waitForFunction(() => window.hostReady === true);
      return page;
    },
    dispose: () => {
      if (!built) rmSync(out, { recursive: true, force: true });
    },
  };
}

/** Mounts a dialog of the bucket page with these props and waits for it. */
export async function openDialog(page: Page, name: string, props: object): Promise<void> {
  await page.evaluate(([n, p]) => window.hostOpen(n as string, p as Record<string, unknown>), [name, props] as const);
  await page.getByRole("dialog").first().waitFor();
}
