// End-to-end: the real program started headless, its page opened in Debian's Chromium.
//
// REQUIRES THE COMMAND CHANNEL: the `--headless --port 0` start that serves the page and prints
// "Quelt Secure Data is listening on http://127.0.0.1:PORT/?token=TOKEN". Until the shell's
// channel is in the build, the start times out here with the program's output in the message.
//
// Run: `cmake --build build/dev`, then `npm run e2e` in ui/. QUELT_DATA_BIN names another
// executable; QUELT_CHROMIUM another browser (default Debian's /usr/bin/chromium).

import { type ChildProcess, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { type IncomingHttpHeaders, type Server, createServer } from "node:http";
import type { AddressInfo } from "node:net";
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
    XDG_RUNTIME_DIR: join(home, "runtime"),
  };
  mkdirSync(join(home, "runtime"), { mode: 0o700 });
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

/** A request a foreign server took: its target and every header as it came. */
interface SeenRequest {
  url: string;
  headers: IncomingHttpHeaders;
}

// A 1x1 transparent PNG, so that an image of the foreign server loads as an image.
const PIXEL = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=",
  "base64",
);

/** Another web server on a loopback port of its own, as an S3 endpoint on this machine would be. */
async function startForeignServer(): Promise<{ server: Server; origin: string; seen: SeenRequest[] }> {
  const seen: SeenRequest[] = [];
  const server = createServer((req, res) => {
    seen.push({ url: req.url ?? "", headers: req.headers });
    if (req.url?.endsWith(".png")) {
      res.writeHead(200, { "Content-Type": "image/png" }).end(PIXEL);
    } else {
      res.writeHead(200, { "Content-Type": "text/html" }).end("<!doctype html><title>elsewhere</title>");
    }
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { server, origin: `http://127.0.0.1:${(server.address() as AddressInfo).port}`, seen };
}

/** Opens the program's page and collects what the browser reports against the page. */
async function openPage(address = url): Promise<{ page: Page; problems: string[] }> {
  const context = browser!.contexts()[0] ?? (await browser!.newContext());
  const page = await context.newPage();
  const problems: string[] = [];
  page.on("console", (m) => {
    // The language commands answer "This command is not available yet." for now (a 400 the
    // browser reports); the page logs that as a warning and goes on.
    if (m.type() === "error" && !m.text().includes("status of 400")) problems.push(m.text());
  });
  page.on("pageerror", (e) => problems.push(e.message));
  await page.goto(address);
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
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    await page.getByRole("heading", { name: "Settings", level: 1 }).waitFor();
    await expect.poll(() => page.getByTestId("log-file-path").textContent()).toBe(info.log_file_path);
    await expect(page.evaluate(() => typeof window.__QUELT__)).resolves.toBe("object");
    expect(problems).toEqual([]);
    await page.close();
  });

  // An event sent by one page over the channel reaches every page that listens, as the shell's
  // event service delivers it.
  it("opens the guide when an open-guide event arrives", async () => {
    const { page: listener, problems } = await openPage();
    await listener.getByRole("button", { name: "Connect Account" }).waitFor();
    expect(new URL(listener.url()).pathname).toBe("/");

    // A page's socket carries the token in its query: a browser cannot give it a header.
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
      `${origin.replace("http:", "ws:")}/ipc/events?token=${token}`,
    );

    await listener.waitForURL(/\/guide$/, { timeout: 10_000 });
    await listener.getByRole("tab", { name: /Guide/ }).waitFor();
    expect(problems).toEqual([]);
    await listener.close();
    await sender.close();
  });

  it("refuses commands that do not carry the token as the header, a cookie of it included", async () => {
    // The packed files hold no secret and load without the token.
    expect((await fetch(`${origin}/`)).status).toBe(200);
    expect((await fetch(`${origin}/index.html`)).status).toBe(200);
    const command = (headers: Record<string, string>, path = "/ipc/get_log_file_info") =>
      fetch(`${origin}${path}`, { method: "POST", headers, body: "{}" }).then((r) => r.status);
    await expect(command({})).resolves.toBe(403);
    await expect(command({ Authorization: "Bearer not-the-token" })).resolves.toBe(403);
    await expect(command({ Cookie: `quelt_token_${new URL(origin).port}=${token}` })).resolves.toBe(403);
    await expect(command({}, `/ipc/get_log_file_info?token=${token}`)).resolves.toBe(403);
  });

  it("keeps the token away from every other loopback port the browser talks to", async () => {
    const foreign = await startForeignServer();
    try {
      const { page, problems } = await openPage();
      await page.getByRole("button", { name: "Settings", exact: true }).click();
      const info = page.getByTestId("log-file-path");
      // A command answered through the page's own connection, and the token left the address bar.
      // The refusals of the test before pause the channel's accepts for a moment.
      await expect.poll(() => info.textContent(), { timeout: 30_000 }).toContain("Quelt Secure Data.log");
      expect(page.url()).toBe(`${origin}/settings`);
      await expect(page.evaluate(() => Object.values(sessionStorage))).resolves.toEqual([token]);

      // The channel's page shows an image of the other server (a preview of an object there) ...
      await page.evaluate(
        (src) =>
          new Promise<void>((resolve, reject) => {
            const image = new Image();
            image.onload = () => resolve();
            image.onerror = () => reject(new Error(`the image ${src} did not load`));
            image.src = src;
            document.body.append(image);
          }),
        `${foreign.origin}/preview.png`,
      );
      // ... and the same browser visits it.
      const visit = await page.context().newPage();
      await visit.goto(`${foreign.origin}/visit`);
      await visit.goto(`${foreign.origin}/again`);
      await visit.close();

      expect(foreign.seen.map((r) => r.url)).toEqual(expect.arrayContaining(["/preview.png", "/visit", "/again"]));
      for (const request of foreign.seen) {
        expect(request.headers.cookie, request.url).toBeUndefined();
        expect(request.headers.authorization, request.url).toBeUndefined();
        for (const [name, value] of Object.entries(request.headers)) {
          expect(String(value), `${request.url} ${name}`).not.toContain(token);
        }
      }
      await expect(page.context().cookies()).resolves.toEqual([]);

      // A reload in the same tab finds the token the tab kept.
      await page.reload();
      await expect.poll(() => page.getByTestId("log-file-path").textContent(), { timeout: 30_000 }).toContain("Quelt Secure Data.log");
      expect(page.url()).toBe(`${origin}/settings`);
      expect(problems).toEqual([]);
      await page.close();
    } finally {
      foreign.server.closeAllConnections();
      await new Promise((resolve) => foreign.server.close(resolve));
    }
  });

  it("shows the channel's refusal on a page opened without the token", async () => {
    const context = await browser!.newContext();
    try {
      const page = await context.newPage();
      await page.goto(`${origin}/settings`);
      await expect(page.getByTestId("update-failure").textContent()).resolves.toBe("Could not update: Forbidden: missing or wrong token");
    } finally {
      await context.close();
    }
  });
});
