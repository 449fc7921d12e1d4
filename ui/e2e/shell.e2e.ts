// The interface against the real headless program and, where scripts/servers.sh exported it,
// the real S3 gateway: profiles through the dialog, the switcher, an upload in the transfers
// panel, theme and language kept over a reload, and screenshots of every view in both themes
// and both languages (written to build/e2e-shots for a person to look at).

import { type ChildProcess, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { createInterface } from "node:readline";
import { type Browser, type Page, chromium } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

const BINARY = process.env.QUELT_DATA_BIN ?? fileURLToPath(new URL("../../build/dev/src/quelt-data", import.meta.url));
const CHROMIUM = process.env.QUELT_CHROMIUM ?? "/usr/bin/chromium";
const SHOTS = fileURLToPath(new URL("../../build/e2e-shots/", import.meta.url));
const LISTENING = /Quelt Secure Data is listening on (http:\/\/127\.0\.0\.1:(\d+)\/\?token=([^\s]+))/;
const ARGS = ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync", ...(process.getuid?.() === 0 ? ["--no-sandbox"] : [])];
const S3 = process.env.S3_ENDPOINT
  ? { endpoint: process.env.S3_ENDPOINT, key: process.env.S3_ACCESS_KEY!, secret: process.env.S3_SECRET_KEY!, region: process.env.S3_REGION ?? "us-east-1" }
  : null;

let program: ChildProcess | undefined;
let browser: Browser | undefined;
let home = "";
let url = "";
let origin = "";
let token = "";

function start(): Promise<void> {
  home = mkdtempSync(join(tmpdir(), "quelt-shell-e2e-"));
  const env: NodeJS.ProcessEnv = { ...process.env, HOME: home, XDG_DATA_HOME: join(home, "data"), XDG_STATE_HOME: join(home, "state"), XDG_CONFIG_HOME: join(home, "config") };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  program = spawn(BINARY, ["--headless", "--port", "0"], { env, stdio: ["ignore", "pipe", "pipe"] });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("no address")), 20_000);
    createInterface({ input: program!.stdout! }).on("line", (line) => {
      const m = LISTENING.exec(line);
      if (m) {
        clearTimeout(timer);
        url = m[1]!;
        origin = `http://127.0.0.1:${m[2]}`;
        token = m[3]!;
        resolve();
      }
    });
  });
}

async function command<T>(name: string, args: object = {}): Promise<T> {
  const r = await fetch(`${origin}/ipc/${name}`, { method: "POST", headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" }, body: JSON.stringify(args) });
  const text = await r.text();
  if (!r.ok) throw new Error(`${name}: ${text}`);
  return (text ? JSON.parse(text) : null) as T;
}

async function shot(name: string, options: { locale: string; dark: boolean; prepare: (page: Page) => Promise<void> }) {
  const context = await browser!.newContext({ locale: options.locale, colorScheme: options.dark ? "dark" : "light", viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  await page.goto(url);
  // The language follows the browser's locale ("System"); the theme is chosen explicitly.
  await page.evaluate((dark) => localStorage.setItem("quelt-data-app-v2", JSON.stringify({ state: { themeMode: dark ? "dark" : "light" }, version: 0 })), options.dark);
  await page.reload();
  await options.prepare(page);
  await page.waitForTimeout(1200);
  await page.screenshot({ path: join(SHOTS, `${name}-${options.locale}-${options.dark ? "dark" : "light"}.png`) });
  await context.close();
}

beforeAll(async () => {
  mkdirSync(SHOTS, { recursive: true });
  await start();
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ARGS });
});

afterAll(async () => {
  await browser?.close();
  if (program && program.exitCode === null) {
    const ended = new Promise((r) => program!.once("exit", r));
    program.kill("SIGTERM");
    await ended;
  }
  if (home) rmSync(home, { recursive: true, force: true });
});

const VARIANTS = [
  { locale: "en-US", dark: false },
  { locale: "en-US", dark: true },
  { locale: "vi-VN", dark: false },
  { locale: "vi-VN", dark: true },
];

describe("the interface shell", () => {
  it("shows the welcome screen and the empty profile dialog without profiles", { timeout: 240_000 }, async () => {
    for (const v of VARIANTS) {
      await shot("welcome", { ...v, prepare: async (p) => void (await p.getByRole("heading", { level: 1 }).waitFor()) });
      await shot("profile-dialog-empty", {
        ...v,
        prepare: async (p) => {
          await p.getByRole("button", { name: v.locale === "vi-VN" ? "Kết nối tài khoản" : "Connect Account" }).click();
          await p.getByRole("dialog").waitFor();
        },
      });
    }
  });

  it("adds profiles through the dialog, switches, shows an upload and keeps settings over a reload", { timeout: 400_000 }, async () => {
    const context = await browser!.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    const problems: string[] = [];
    page.on("pageerror", (e) => problems.push(e.message));
    await page.goto(url);

    const addProfile = async (name: string) => {
      await page.getByRole("textbox", { name: "Profile name" }).fill(name);
      await page.getByRole("combobox", { name: "Storage provider" }).click();
      await page.getByRole("option", { name: "Other S3-compatible service (enter the endpoint)" }).click();
      await page.getByRole("textbox", { name: "Endpoint URL" }).fill(S3?.endpoint ?? "http://127.0.0.1:9");
      await page.getByRole("textbox", { name: "Access key ID" }).fill(S3?.key ?? "AKIAEXAMPLE");
      await page.getByLabel("Secret access key").fill(S3?.secret ?? "secret-example");
      await page.getByRole("combobox", { name: "Region" }).fill(S3?.region ?? "us-east-1");
      await page.getByRole("button", { name: "Connect", exact: true }).click();
      await page.getByText("Saved profiles").waitFor();
    };

    await page.getByRole("button", { name: "Connect Account" }).click();
    await page.getByRole("button", { name: "Create profile" }).click();
    await addProfile("Gateway A");
    await page.getByRole("button", { name: "Add another profile" }).click();
    await addProfile("Gateway B");
    await page.getByRole("button", { name: "close" }).click();
    const listed = await command<{ name: string; id: string }[]>("list_profiles");
    expect(listed.map((p) => p.name)).toEqual(["Gateway A", "Gateway B"]);
    await expect(page.getByTestId("profile-switcher").textContent()).resolves.toContain("Gateway A");

    await page.getByTestId("profile-switcher").click();
    await page.getByRole("menuitem", { name: /Gateway B/ }).click();
    await expect.poll(() => page.getByTestId("profile-switcher").textContent()).toContain("Gateway B");
    await expect.poll(async () => (await command<{ id: string } | null>("get_active_profile"))?.id).toBe(listed[1]!.id);
    await page.getByTestId("status-profile").getByText("Gateway B").waitFor();

    if (S3) {
      const bucket = `shell-e2e-${Date.now()}`;
      await command("create_bucket", { bucketName: bucket, region: S3.region, expectedProfileId: listed[1]!.id });
      const file = join(home, "report.txt");
      writeFileSync(file, "x".repeat(200_000));
      await command("queue_upload", { bucketName: bucket, bucketRegion: S3.region, key: "docs/report.txt", localPath: file, totalBytes: 200_000, expectedProfileId: listed[1]!.id });
      const row = page.getByTestId("transfer-row").filter({ hasText: "report.txt" });
      await row.waitFor({ timeout: 15_000 });
      await expect.poll(() => row.getAttribute("data-status"), { timeout: 30_000 }).toBe("Completed");
      await page.getByTestId("transfers-panel").getByText("To " + `${bucket}/docs/`).waitFor();
      for (const v of VARIANTS) await shot("transfers-panel", { ...v, prepare: async (p) => void (await p.getByTestId("transfers-panel").waitFor()) });
    }

    await page.getByRole("button", { name: "Settings", exact: true }).click();
    await page.getByRole("combobox", { name: "Theme" }).click();
    await page.getByRole("option", { name: "Dark" }).click();
    await page.getByRole("combobox", { name: "Language" }).click();
    await page.getByRole("option", { name: "Tiếng Việt" }).click();
    await page.getByRole("heading", { name: "Cài đặt", level: 1 }).waitFor();
    await page.getByTestId("profile-switcher").click();
    await page.getByRole("menuitem", { name: "Quản lý hồ sơ" }).click();
    await page.getByRole("heading", { name: "Hồ sơ lưu trữ" }).waitFor();
    await page.getByRole("button", { name: "đóng" }).click();
    await page.reload();
    await page.getByRole("heading", { name: "Cài đặt", level: 1 }).waitFor();
    await expect(page.evaluate(() => getComputedStyle(document.body).backgroundColor)).resolves.toBe("rgb(13, 14, 14)");
    await expect(page.evaluate(() => document.documentElement.lang)).resolves.toBe("vi");
    expect(problems).toEqual([]);
    await context.close();

    for (const v of VARIANTS) {
      await shot("frame", { ...v, prepare: async (p) => void (await p.getByTestId("profile-switcher").waitFor()) });
      await shot("profile-dialog", {
        ...v,
        prepare: async (p) => {
          await p.getByTestId("profile-switcher").click();
          await p.getByRole("menuitem").last().click();
          await p.getByRole("dialog").waitFor();
        },
      });
      await shot("settings", {
        ...v,
        prepare: async (p) => {
          await p.goto(`${origin}/settings`);
          await p.getByRole("heading", { level: 1 }).waitFor();
        },
      });
    }
  });
});
