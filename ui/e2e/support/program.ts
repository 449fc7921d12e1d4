// What every end-to-end test needs: the real program started headless in a home of its own (its
// own runtime folder too, so parallel checkouts never share the single-instance lock), its
// command channel, Debian's Chromium, and screenshots in both themes and languages written to
// build/e2e-shots for a person to look at.

import { type ChildProcess, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { createInterface } from "node:readline";
import { type Browser, type BrowserContext, type Locator, type Page, chromium } from "playwright-core";

export const BINARY = process.env.QUELT_DATA_BIN ?? fileURLToPath(new URL("../../../build/dev/src/quelt-data", import.meta.url));
/** The test build that may also reach loopback web servers (URL imports from a local server). */
export const WEBTEST_BINARY = process.env.QUELT_DATA_WEBTEST_BIN ?? join(dirname(dirname(BINARY)), "tests", "quelt-data-webtest");
export const CHROMIUM = process.env.QUELT_CHROMIUM ?? "/usr/bin/chromium";
export const SHOTS = fileURLToPath(new URL("../../../build/e2e-shots/", import.meta.url));
const LISTENING = /Quelt Secure Data is listening on (http:\/\/127\.0\.0\.1:(\d+)\/\?token=([^\s]+))/;
export const CHROMIUM_ARGS = ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync", ...(process.getuid?.() === 0 ? ["--no-sandbox"] : [])];

/** The gateway that scripts/servers.sh started, or null when the run has none. */
export const S3 = process.env.S3_ENDPOINT
  ? { endpoint: process.env.S3_ENDPOINT, key: process.env.S3_ACCESS_KEY!, secret: process.env.S3_SECRET_KEY!, region: process.env.S3_REGION ?? "us-east-1" }
  : null;

/** Light and dark, English and Vietnamese. */
export const VARIANTS = [
  { locale: "en-US", dark: false },
  { locale: "en-US", dark: true },
  { locale: "vi-VN", dark: false },
  { locale: "vi-VN", dark: true },
] as const;

export interface RunningProgram {
  child: ChildProcess;
  home: string;
  /** The page's address with its token. */
  url: string;
  origin: string;
  token: string;
  /** Sends one command over the channel; throws with the channel's answer on a refusal. */
  command<T>(name: string, args?: object): Promise<T>;
  /** Ends the program (SIGTERM) and removes its home. */
  stop(): Promise<void>;
}

/** Starts the program headless on a free port, with `extraArgs` and `extraEnv`. */
export function startProgram(options: { prefix?: string; extraArgs?: string[]; extraEnv?: NodeJS.ProcessEnv; binary?: string } = {}): Promise<RunningProgram> {
  const home = mkdtempSync(join(tmpdir(), options.prefix ?? "quelt-e2e-"));
  const runtime = join(home, "runtime");
  mkdirSync(runtime, { mode: 0o700 });
  const env: NodeJS.ProcessEnv = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: join(home, "data"),
    XDG_STATE_HOME: join(home, "state"),
    XDG_CONFIG_HOME: join(home, "config"),
    XDG_RUNTIME_DIR: runtime,
    ...options.extraEnv,
  };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const child = spawn(options.binary ?? BINARY, ["--headless", "--port", "0", ...(options.extraArgs ?? [])], { env, stdio: ["ignore", "pipe", "pipe"] });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("the program printed no address within 20 s")), 20_000);
    child.once("exit", (code) => reject(new Error(`the program ended before its address (exit ${code})`)));
    createInterface({ input: child.stdout! }).on("line", (line) => {
      const m = LISTENING.exec(line);
      if (!m) return;
      clearTimeout(timer);
      const origin = `http://127.0.0.1:${m[2]}`;
      const token = m[3]!;
      resolve({
        child,
        home,
        url: m[1]!,
        origin,
        token,
        async command<T>(name: string, args: object = {}): Promise<T> {
          const r = await fetch(`${origin}/ipc/${name}`, { method: "POST", headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" }, body: JSON.stringify(args) });
          const text = await r.text();
          if (!r.ok) throw new Error(`${name}: ${text}`);
          return (text ? JSON.parse(text) : null) as T;
        },
        async stop() {
          if (child.exitCode === null && child.signalCode === null) {
            const ended = new Promise((r) => child.once("exit", r));
            child.kill("SIGTERM");
            await ended;
          }
          rmSync(home, { recursive: true, force: true });
        },
      });
    });
    child.stderr!.resume();
  });
}

/**
 * Debian's Chromium, headless. Inside the program the interface's "System" language is the
 * computer's (`get_system_language`), not the browser's; one program serves pages of both
 * languages here, so each context answers that command with its own locale, as a computer set
 * to that language would. Every other command reaches the program.
 */
export async function launchBrowser(): Promise<Browser> {
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
  const newContext = browser.newContext.bind(browser);
  browser.newContext = async (options) => {
    const context = await newContext(options);
    await context.addInitScript(countEventSockets);
    const language = options?.locale?.toLowerCase().startsWith("vi") ? "vi" : "en";
    await context.route("**/ipc/get_system_language", (route) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(language) }));
    return context;
  };
  return browser;
}

/**
 * Waits until the page is still enough to draw: its fonts loaded, every running animation and
 * transition of a finite length ended, and two frames drawn after that (so that what a resize or
 * an ended transition changed is laid out).
 */
export async function settled(page: Page): Promise<void> {
  await page.evaluate(async () => {
    await document.fonts.ready;
    const running = document.getAnimations().filter((a) => a.playState === "running" && Number.isFinite(Number(a.effect?.getComputedTiming().endTime)));
    await Promise.all(running.map((a) => a.finished.catch(() => undefined)));
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  });
}

/**
 * Clicks an item of a menu or of a select's list once the list has grown in. Such a list opens
 * small and grows over a transition; under load it can sit still at its first size for frames
 * before the transition starts, long enough for a click to be aimed there, and the press then
 * lands on another item or on none, so that nothing is chosen.
 */
export async function choosePopupItem(item: Locator): Promise<void> {
  await item.waitFor();
  await item.evaluate((el) => new Promise<void>((resolve, reject) => {
    const grown = () => {
      for (let e: Element | null = el; e; e = e.parentElement) {
        const style = getComputedStyle(e);
        if ((style.transform !== "none" && !style.transform.startsWith("matrix(1, 0, 0, 1,")) || Number(style.opacity) < 1) return false;
      }
      return true;
    };
    const limit = Date.now() + 30_000;
    const check = () => {
      if (grown()) resolve();
      else if (Date.now() > limit) reject(new Error("the list did not finish growing in within 30 s"));
      else requestAnimationFrame(check);
    };
    check();
  }));
  await item.click();
}

/** A view of a screenshot tour: its name, the window size when not the tour's, and how to reach it. */
export interface ShotView { name: string; viewport?: { width: number; height: number }; prepare: (page: Page) => Promise<void> }

/**
 * Screenshots of `views` in one context of the given language and theme: each view starts from a
 * fresh load of `url` with nothing stored by the views before it, runs its `prepare`, and is drawn
 * once the page is still. With `attempts` above 1, a view that fails is begun again from its load
 * that many times in all before its failure stands.
 */
export async function shots(browser: Browser, url: string, views: ShotView[], options: { locale: string; dark: boolean; viewport?: { width: number; height: number }; attempts?: number }) {
  mkdirSync(SHOTS, { recursive: true });
  const viewport = options.viewport ?? { width: 1280, height: 800 };
  const context = await browser.newContext({ locale: options.locale, colorScheme: options.dark ? "dark" : "light", viewport });
  const origin = new URL(url).origin;
  // The language follows the browser's locale ("System"); the theme is chosen explicitly, before
  // the first load of each view (only the program's page, and only once: what the page saves
  // later stays).
  await context.addInitScript(([dark, at]) => {
    if (location.origin === at && !localStorage.getItem("quelt-data-app-v2")) {
      localStorage.setItem("quelt-data-app-v2", JSON.stringify({ state: { themeMode: dark ? "dark" : "light" }, version: 0 }));
    }
  }, [options.dark, origin] as const);
  try {
    const page = await context.newPage();
    let loaded = false;
    for (const view of views) {
      const earlier: string[] = [];
      for (let attempt = 1; ; attempt++) {
        try {
          if (loaded) {
            // A failed attempt may have left a load of the page under way, which would end the
            // page's script under the storage's clearing: a page of nothing ends it first.
            if (attempt > 1) await page.goto("about:blank");
            // What the views before stored goes, as in a context of its own (the page writes its
            // storage only as its state changes, never as it is left).
            if (new URL(page.url()).origin !== origin) await page.goto(url);
            await page.evaluate(() => { localStorage.clear(); sessionStorage.clear(); });
            await context.clearCookies();
          }
          loaded = true;
          await page.setViewportSize(view.viewport ?? viewport);
          await page.goto(url);
          await view.prepare(page);
          await settled(page);
          await page.screenshot({ path: join(SHOTS, `${view.name}-${options.locale}-${options.dark ? "dark" : "light"}.png`), animations: "disabled" });
          break;
        } catch (e) {
          const message = e instanceof Error ? e.message : String(e);
          if (attempt >= (options.attempts ?? 1)) {
            // What the page showed when the view failed, beside the shots, and where it was.
            const failed = join(SHOTS, `FAILED-${view.name}-${options.locale}-${options.dark ? "dark" : "light"}.png`);
            await page.screenshot({ path: failed }).catch(() => undefined);
            const before = earlier.map((m, i) => ` (attempt ${i + 1}: ${m})`).join("");
            throw new Error(`view ${view.name} at ${page.url()} failed (the page as it was: ${failed}): ${message}${before}`, { cause: e });
          }
          earlier.push(message.split("\n")[0]!);
        }
      }
    }
  } finally {
    await context.close();
  }
}

/** Opens the page in a fresh context of the given language and theme, runs `prepare`, and saves a screenshot. */
export function shot(browser: Browser, url: string, name: string, options: { locale: string; dark: boolean; viewport?: { width: number; height: number }; prepare: (page: Page) => Promise<void> }) {
  return shots(browser, url, [{ name, prepare: options.prepare }], options);
}

/** A page of the program and what went wrong in it (its uncaught errors). */
export interface OpenedPage { context: BrowserContext; page: Page; problems: string[] }

/**
 * The backup page in a fresh context of the given language, theme and window size, once its first
 * tab is shown: the program's address with its token first, then /sync. `prepare` sets the
 * context up before the page opens (its routes, say).
 */
export async function openBackupPage(browser: Browser, program: RunningProgram, options: { locale: string; dark: boolean; viewport: { width: number; height: number }; prepare?: (context: BrowserContext) => Promise<void> }): Promise<OpenedPage> {
  const context = await browser.newContext({ locale: options.locale, colorScheme: options.dark ? "dark" : "light", viewport: options.viewport });
  await context.addInitScript((d) => localStorage.setItem("quelt-data-app-v2", JSON.stringify({ state: { themeMode: d ? "dark" : "light" }, version: 0 })), options.dark);
  await options.prepare?.(context);
  const page = await context.newPage();
  page.setDefaultTimeout(45_000);
  const problems: string[] = [];
  page.on("pageerror", (e) => problems.push(e.message));
  await page.goto(program.url);
  await page.goto(`${program.origin}/sync`);
  await page.locator('[role="tab"]').first().waitFor();
  return { context, page, problems };
}

/** Runs the program a second time with --upload, in the same home, so it hands the files over. */
export function secondStart(program: RunningProgram, files: string[]): Promise<number | null> {
  const home = program.home;
  const env: NodeJS.ProcessEnv = {
    ...process.env, HOME: home, XDG_DATA_HOME: join(home, "data"), XDG_STATE_HOME: join(home, "state"),
    XDG_CONFIG_HOME: join(home, "config"), XDG_RUNTIME_DIR: join(home, "runtime"),
  };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const child = spawn(BINARY, ["--headless", "--port", "0", "--upload", ...files], { env, stdio: "ignore" });
  return new Promise((resolve) => child.once("exit", (code) => resolve(code)));
}

/**
 * Counts the page's open event sockets in `window.__queltEventSockets`, so that a test sends an
 * event only once the page can hear it (the channel drops events for sockets not yet open).
 * Runs in the page before its own scripts; `window.__queltWebSocket` is the browser's own class.
 */
function countEventSockets() {
  const w = window as unknown as { __queltEventSockets: number; __queltWebSocket: typeof WebSocket };
  const Native = WebSocket;
  w.__queltEventSockets = 0;
  w.__queltWebSocket = Native;
  window.WebSocket = class extends Native {
    constructor(url: string | URL, protocols?: string | string[]) {
      super(url, protocols);
      if (!String(url).includes("/ipc/events")) return;
      let open = false;
      this.addEventListener("open", () => { open = true; w.__queltEventSockets += 1; });
      this.addEventListener("close", () => { if (open) w.__queltEventSockets -= 1; open = false; });
    }
  };
}

/** Sends an event to every page through the channel's event socket, as the back end would, once
 * the page's own event socket is open. */
export async function emitFromPage(page: Page, event: string, payload: unknown = null) {
  await page.waitForFunction(() => (window as unknown as { __queltEventSockets?: number }).__queltEventSockets! > 0);
  await page.evaluate(
    async ([e, p]) => {
      const token = sessionStorage.getItem("quelt-data.channel-token");
      const Socket = (window as unknown as { __queltWebSocket?: typeof WebSocket }).__queltWebSocket ?? WebSocket;
      const ws = new Socket(`${location.origin.replace("http", "ws")}/ipc/events?token=${token}`);
      await new Promise((r) => (ws.onopen = r));
      // A close goes out after what was sent before it.
      ws.send(JSON.stringify({ event: e, payload: p }));
      const closed = new Promise((r) => (ws.onclose = r));
      ws.close();
      await closed;
    },
    [event, payload] as const,
  );
}

/** Polls `probe` every 300 ms until it gives a value, failing after `timeoutMs` with what was awaited. */
export async function waitFor<T>(what: string, probe: () => Promise<T | undefined | null | false>, timeoutMs = 60_000): Promise<T> {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await probe().catch(() => undefined);
    if (v) return v as T;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 300));
  }
}
