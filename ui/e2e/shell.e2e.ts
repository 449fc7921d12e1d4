// The interface against the real headless program and, where scripts/servers.sh exported it,
// the real S3 gateway: profiles through the dialog, the switcher, an upload in the transfers
// panel, theme and language kept over a reload, and screenshots of every view in both themes
// and both languages (written to build/e2e-shots for a person to look at).

import { writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { type RunningProgram, choosePopupItem, type ShotView, S3, VARIANTS, launchBrowser, shot as shotOf, shots, startProgram } from "./support/program";

let program: RunningProgram | undefined;
let browser: Browser | undefined;
let home = "";
let url = "";
let origin = "";

function command<T>(name: string, args: object = {}): Promise<T> {
  return program!.command<T>(name, args);
}

function shot(name: string, options: { locale: string; dark: boolean; prepare: (page: Page) => Promise<void> }) {
  return shotOf(browser!, url, name, options);
}
/** The views' screenshots in one context of the language and theme. */
function tour(views: ShotView[], variant: { locale: string; dark: boolean }) {
  return shots(browser!, url, views, variant);
}

beforeAll(async () => {
  program = await startProgram({ prefix: "quelt-shell-e2e-" });
  ({ home, url, origin } = program);
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await program?.stop();
});

describe("the interface shell", () => {
  it("shows the welcome screen and the empty profile dialog without profiles", { timeout: 240_000 }, async () => {
    for (const v of VARIANTS) {
      await tour([
        { name: "welcome", prepare: async (p) => void (await p.getByRole("heading", { level: 1 }).waitFor()) },
        {
          name: "profile-dialog-empty",
          prepare: async (p) => {
            await p.getByRole("button", { name: v.locale === "vi-VN" ? "Kết nối tài khoản" : "Connect Account" }).click();
            await p.getByRole("dialog").waitFor();
          },
        },
      ], v);
    }
  });

  it("takes the older /jobs address to the backup page, which needs no profile", { timeout: 120_000 }, async () => {
    const context = await browser!.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    await page.goto(url);
    await page.goto(`${origin}/jobs`);
    await page.waitForURL(`${origin}/sync`);
    await page.getByRole("heading", { level: 1, name: "Backup & recovery" }).waitFor();
    await context.close();
  });

  it("leaves the page to assistive technology in a narrow window, whatever the drawer did", { timeout: 120_000 }, async () => {
    // Wide first, with the drawer open, then narrowed: the wide layout's open state must not open
    // the overlay, and a closed overlay must not hide the page.
    const context = await browser!.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    await page.goto(url);
    await page.goto(`${origin}/settings`);
    const hiddenAncestors = () =>
      page.evaluate(() => {
        const out: string[] = [];
        for (let e: Element | null = document.querySelector("main"); e; e = e.parentElement) if (e.getAttribute("aria-hidden") === "true") out.push(e.tagName + (e.id ? `#${e.id}` : ""));
        return out;
      });
    const heading = page.getByRole("heading", { level: 1 });
    await heading.waitFor();
    for (const step of ["narrowed", "opened and closed", "narrowed again"]) {
      if (step === "narrowed") await page.setViewportSize({ width: 800, height: 600 });
      if (step === "opened and closed") {
        await page.getByRole("button", { name: "Toggle navigation" }).click();
        await page.getByRole("button", { name: "Settings" }).last().waitFor();
        await page.keyboard.press("Escape");
      }
      if (step === "narrowed again") {
        await page.setViewportSize({ width: 1280, height: 800 });
        // The wide layout has no toggle: gone, the frame is wide again.
        await page.getByRole("button", { name: "Toggle navigation" }).waitFor({ state: "detached" });
        await page.setViewportSize({ width: 800, height: 600 });
      }
      await heading.waitFor({ timeout: 10_000 });
      await expect.poll(() => page.locator(".MuiModal-root:not(.MuiModal-hidden)").count(), { message: step, timeout: 10_000 }).toBe(0);
      expect(await hiddenAncestors(), step).toEqual([]);
    }
    await context.close();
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
      await choosePopupItem(page.getByRole("option", { name: "Other S3-compatible service (enter the endpoint)" }));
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
    await choosePopupItem(page.getByRole("menuitem", { name: /Gateway B/ }));
    // The menu is gone before anything else is clicked: while it closes it still covers the page.
    await page.getByRole("menu").waitFor({ state: "detached" });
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
    await choosePopupItem(page.getByRole("option", { name: "Dark" }));
    await page.getByRole("listbox").waitFor({ state: "detached" });
    await page.getByRole("combobox", { name: "Language" }).click();
    await choosePopupItem(page.getByRole("option", { name: "Tiếng Việt" }));
    await page.getByRole("heading", { name: "Cài đặt", level: 1 }).waitFor();
    await page.getByTestId("profile-switcher").click();
    await choosePopupItem(page.getByRole("menuitem", { name: "Quản lý hồ sơ" }));
    await page.getByRole("heading", { name: "Hồ sơ lưu trữ" }).waitFor();
    await page.getByRole("button", { name: "đóng" }).click();
    await page.reload();
    await page.getByRole("heading", { name: "Cài đặt", level: 1 }).waitFor();
    await expect(page.evaluate(() => getComputedStyle(document.body).backgroundColor)).resolves.toBe("rgb(13, 14, 14)");
    await expect(page.evaluate(() => document.documentElement.lang)).resolves.toBe("vi");
    expect(problems).toEqual([]);
    await context.close();

    for (const v of VARIANTS) {
      await tour([
        { name: "frame", prepare: async (p) => void (await p.getByTestId("profile-switcher").waitFor()) },
        {
          name: "profile-dialog",
          prepare: async (p) => {
            await p.getByTestId("profile-switcher").click();
            await choosePopupItem(p.getByRole("menuitem").last());
            await p.getByRole("dialog").waitFor();
          },
        },
        {
          name: "settings",
          prepare: async (p) => {
            await p.goto(`${origin}/settings`);
            await p.getByRole("heading", { level: 1 }).waitFor();
          },
        },
      ], v);
    }
  });
});
