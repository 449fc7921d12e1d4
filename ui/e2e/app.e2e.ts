// End-to-end: the real program started headless, its page opened in Debian's Chromium.
//
// REQUIRES THE COMMAND CHANNEL: the `--headless --port 0` start that serves the page and prints
// "Quelt Secure Data is listening on http://127.0.0.1:PORT/?token=TOKEN". Until the shell's
// channel is in the build, the start times out here with the program's output in the message.
//
// Run: `cmake --build build/dev`, then `npm run e2e` in ui/. QUELT_DATA_BIN names another
// executable; QUELT_CHROMIUM another browser (default Debian's /usr/bin/chromium).

import { type ChildProcess, spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { createInterface } from "node:readline";

import { type Browser, type Page, chromium } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

const BINARY = process.env.QUELT_DATA_BIN ?? fileURLToPath(new URL("../../build/dev/src/quelt-data", import.meta.url));
const CHROMIUM = process.env.QUELT_CHROMIUM ?? "/usr/bin/chromium";
const START_TIMEOUT_MS = 20_000;
const LISTENING = /Quelt Secure Data is listening on (http:\/\/127\.0\.0\.1:(\d+)\/\?token=([^\s]+))/;
// This machine's network is closed: without these Chromium keeps trying to reach Google's hosts.
const CHROMIUM_ARGS = [
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  ...(process.getuid?.() === 0 ? ["--no-sandbox"] : []),
];

interface LogFileInfo {
  log_file_path: string;
  log_dir_path: string;
  panic_log_path: string;
  panic_log_exists: boolean;
}

let program: ChildProcess | undefined;
let browser: Browser | undefined;
let home = "";
let url = "";
let origin = "";
let token = "";

/** Starts the program headless in a fresh home and waits for the address it prints. */
function startProgram(): Promise<{ url: string; port: string; token: string }> {
  home = mkdtempSync(join(tmpdir(), "quelt-e2e-"));
  const env: NodeJS.ProcessEnv = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: join(home, "data"),
    XDG_STATE_HOME: join(home, "state"),
    XDG_CONFIG_HOME: join(home, "config"),
  };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const child = spawn(BINARY, ["--headless", "--port", "0"], { env, stdio: ["ignore", "pipe", "pipe"] });
  program = child;
  let output = "";
  child.stderr?.on("data", (chunk: Buffer) => (output += chunk.toString()));
  return new Promise((resolve, reject) => {
    const timer = setTimeout(
      () => reject(new Error(`${BINARY} printed no address within ${START_TIMEOUT_MS} ms:\n${output}`)),
      START_TIMEOUT_MS,
    );
    child.on("error", (e) => {
      clearTimeout(timer);
      reject(new Error(`cannot start ${BINARY}: ${e.message}`));
    });
    child.on("exit", (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`${BINARY} ended (${code ?? signal}) before it printed its address:\n${output}`));
    });
    createInterface({ input: child.stdout! }).on("line", (line) => {
      output += `${line}\n`;
      const m = LISTENING.exec(line);
      if (m) {
        clearTimeout(timer);
        resolve({ url: m[1]!, port: m[2]!, token: m[3]! });
      }
    });
  });
}

/** Opens the program's page and collects what the browser reports against the page. */
async function openPage(): Promise<{ page: Page; problems: string[] }> {
  const context = browser!.contexts()[0] ?? (await browser!.newContext());
  const page = await context.newPage();
  const problems: string[] = [];
  page.on("console", (m) => {
    if (m.type() === "error") problems.push(m.text());
  });
  page.on("pageerror", (e) => problems.push(e.message));
  await page.goto(url);
  return { page, problems };
}

beforeAll(async () => {
  const started = await startProgram();
  url = started.url;
  token = started.token;
  origin = `http://127.0.0.1:${started.port}`;
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
  await browser.newContext();
});

afterAll(async () => {
  await browser?.close();
  if (program && program.exitCode === null) {
    const ended = new Promise((resolve) => program!.once("exit", resolve));
    program.kill("SIGTERM");
    await ended;
  }
  if (home) rmSync(home, { recursive: true, force: true });
});

describe("the program's page", () => {
  it("renders the product name and the log files from get_log_file_info, under the policy", async () => {
    const answer = await fetch(`${origin}/ipc/get_log_file_info`, {
      method: "POST",
      headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
      body: "{}",
    });
    expect(answer.status).toBe(200);
    const info = (await answer.json()) as LogFileInfo;
    expect(info.log_file_path).toBe(join(home, "state", "vn.quelt.securedata", "logs", "Quelt Secure Data.log"));

    const { page, problems } = await openPage();
    await expect(page.title()).resolves.toBe("Quelt Secure Data");
    await page.getByRole("heading", { name: "Quelt Secure Data" }).waitFor();
    await expect(page.getByTestId("log-file-path").textContent()).resolves.toBe(info.log_file_path);
    await expect(page.getByTestId("panic-log-path").textContent()).resolves.toBe(info.panic_log_path);
    await expect(page.evaluate(() => typeof window.__QUELT__)).resolves.toBe("object");
    expect(problems).toEqual([]);
    await page.close();
  });

  // An event sent by one page over the channel reaches every page that listens, as the shell's
  // event service delivers it.
  it("shows the payload of an open-guide event when it arrives", async () => {
    const { page: listener, problems } = await openPage();
    await expect(listener.getByTestId("open-guide-event").textContent()).resolves.toBe("None yet");

    const { page: sender } = await openPage();
    await sender.evaluate(
      (address) =>
        new Promise<void>((resolve, reject) => {
          const socket = new WebSocket(address);
          socket.onopen = () => {
            socket.send(JSON.stringify({ event: "open-guide", payload: { from: "e2e" } }));
            resolve();
          };
          socket.onerror = () => reject(new Error("the event socket did not open"));
        }),
      `${origin.replace("http:", "ws:")}/ipc/events`,
    );

    await listener.getByText('Received: {"from":"e2e"}').waitFor({ timeout: 10_000 });
    expect(problems).toEqual([]);
  });

  it("refuses requests that do not carry the token", async () => {
    expect((await fetch(`${origin}/`)).status).toBe(403);
    expect((await fetch(`${origin}/index.html`)).status).toBe(403);
    const command = await fetch(`${origin}/ipc/get_log_file_info`, { method: "POST", body: "{}" });
    expect(command.status).toBe(403);
    const wrong = await fetch(`${origin}/ipc/get_log_file_info`, {
      method: "POST",
      headers: { Authorization: "Bearer not-the-token" },
      body: "{}",
    });
    expect(wrong.status).toBe(403);
  });
});
