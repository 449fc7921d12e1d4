// The bucket page against the real headless program and the real gateway: a folder of 95,000
// objects scrolled, sorted and filtered; a folder copied, pasted, renamed, moved and deleted with
// the results read back from the gateway; a text edited and saved, and a save refused after a
// change made elsewhere; files and a folder uploaded and a file downloaded through the file
// dialogs; a picture previewed and zoomed; the same flows in Vietnamese; and
// screenshots of the page in both themes and languages (build/e2e-shots).
//
// Needs S3_ENDPOINT and its keys (scripts/servers.sh); without them the suite is skipped.

import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, Page, Request } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { type RunningProgram, choosePopupItem, type ShotView, S3, VARIANTS, launchBrowser, shots, startProgram } from "./support/program";
import { BULK_BUCKET, BULK_LARGEST, S3Client, ensureBulkBucket } from "./support/s3";

let program: RunningProgram | undefined;
let browser: Browser | undefined;
let s3: S3Client;
const WORK = `quelt-e2e-page-${Date.now()}`;
const REGION = S3?.region ?? "us-east-1";
const route = (bucket: string, prefix = "") => `/bucket?name=${bucket}&region=${REGION}${prefix ? `&prefix=${encodeURIComponent(prefix)}` : ""}`;
const WIDE_SVG =
  '<svg xmlns="http://www.w3.org/2000/svg" width="3200" height="2000" viewBox="0 0 3200 2000"><rect width="3200" height="2000" fill="#3b82f6"/><circle cx="1600" cy="1000" r="700" fill="#f59e0b"/></svg>';

async function openPage(options: { locale?: string; dark?: boolean } = {}): Promise<Page> {
  const context = await browser!.newContext({ locale: options.locale ?? "en-US", colorScheme: options.dark ? "dark" : "light", viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  page.on("pageerror", (e) => console.error("page error:", e.message));
  await page.goto(program!.url);
  await page.getByTestId("profile-switcher").waitFor({ timeout: 30_000 });
  return page;
}
const goTo = async (page: Page, path: string) => {
  await page.evaluate((p) => {
    history.pushState({}, "", p);
    dispatchEvent(new PopStateEvent("popstate"));
  }, path);
};
const row = (page: Page, key: string) => page.locator(`[role="row"][data-key="${key}"]`);
const toast = (page: Page, text: string | RegExp) => page.getByText(text).first().waitFor({ timeout: 60_000 });

describe.skipIf(!S3)("the bucket page", () => {
  beforeAll(async () => {
    s3 = new S3Client(S3!);
    await ensureBulkBucket(s3);
    await s3.createBucket(WORK);
    await Promise.all([
      s3.put(WORK, "docs/a.txt", "alpha\n", "text/plain"),
      s3.put(WORK, "docs/b.md", "# bravo\n", "text/markdown"),
      s3.put(WORK, "docs/sub/c.txt", "charlie\n", "text/plain"),
      s3.put(WORK, "notes.txt", "first line\n", "text/plain"),
      s3.put(WORK, "wide.svg", WIDE_SVG, "image/svg+xml"),
      s3.put(WORK, "zz.bin", Buffer.from([0, 1, 2, 3]), "application/octet-stream"),
    ]);
    program = await startProgram({ prefix: "quelt-bucket-e2e-" });
    const profile = await program.command<{ id: string }>("add_profile", {
      profile: { name: "Gateway", credential_type: { type: "CustomEndpoint", endpoint_url: S3!.endpoint, access_key_id: S3!.key, secret_access_key: S3!.secret }, region: REGION, path_style: true, is_default: true },
    });
    await program.command("set_active_profile", { id: profile.id });
    browser = await launchBrowser();
  }, 1_200_000);

  afterAll(async () => {
    await browser?.close();
    await program?.stop();
  });

  it("lists 95,000 objects, scrolls through pages, sorts by size and filters", { timeout: 600_000 }, async () => {
    const page = await openPage();
    await goTo(page, route(BULK_BUCKET));
    await row(page, "item-000000.txt").waitFor({ timeout: 60_000 });
    const scroller = page.getByTestId("object-scroller");
    const visible = async () => Number((await page.getByText(/items visible/).textContent())?.replace(/\D/g, ""));
    // Each scroll to the end loads the next page.
    for (let i = 0; i < 3; i++) {
      const before = await visible();
      await scroller.evaluate((el) => (el.scrollTop = el.scrollHeight));
      await expect.poll(visible, { timeout: 60_000 }).toBeGreaterThan(before);
    }
    expect(await visible()).toBeGreaterThanOrEqual(4000);
    // Far down the loaded rows, drawn rows stay few.
    expect(await page.locator('[role="row"][data-key]').count()).toBeLessThan(120);

    await page.getByRole("columnheader", { name: "Size" }).click();
    await expect.poll(() => page.getByRole("columnheader", { name: /Size ↓/ }).count(), { timeout: 5_000 }).toBe(1);
    await expect.poll(() => page.locator('[role="row"][data-key]').first().getAttribute("data-key"), { timeout: 180_000 }).toBe(BULK_LARGEST);

    await page.getByRole("columnheader", { name: /Name/ }).click();
    await row(page, "item-000000.txt").waitFor({ timeout: 120_000 });
    await page.getByRole("textbox", { name: "Search current folder..." }).fill("item-00099");
    await expect.poll(() => page.locator('[role="row"][data-key]').count()).toBe(10);
    // The quick filter sees loaded rows only; deep search asks the gateway.
    await page.getByRole("textbox", { name: "Search current folder..." }).fill("item-08999");
    await expect.poll(() => page.locator('[role="row"][data-key]').count()).toBe(0);
    await page.getByRole("textbox", { name: "Search current folder..." }).press("Enter");
    await expect.poll(() => page.locator('[role="row"][data-key]').count(), { timeout: 120_000 }).toBe(10);
    await row(page, "item-089999.txt").waitFor();
    // Editing the text drops the search result.
    await page.getByRole("textbox", { name: "Search current folder..." }).fill("item-0899");
    await expect.poll(() => page.locator('[role="row"][data-key]').count()).toBe(0);
    await page.context().close();
  });

  it("copies, pastes, renames, moves and deletes a folder, checked on the gateway", { timeout: 400_000 }, async () => {
    const page = await openPage();
    await goTo(page, route(WORK));
    await row(page, "docs/").waitFor({ timeout: 60_000 });

    await page.getByRole("button", { name: "New Folder" }).click();
    await page.getByRole("textbox", { name: "Folder Name" }).fill(" /dest/ ");
    await page.getByRole("button", { name: "Create", exact: true }).click();
    await row(page, "dest/").waitFor({ timeout: 60_000 });
    expect(await s3.exists(WORK, "dest/")).toBe(true);

    await page.getByRole("checkbox", { name: "Select docs/" }).check();
    await page.keyboard.press("Control+c");
    await toast(page, "Copied 1 item");
    await row(page, "dest/").dblclick();
    await page.getByText("Empty folder").waitFor({ timeout: 60_000 });
    await page.keyboard.press("Control+v");
    await toast(page, "Pasted 1 item");
    await row(page, "dest/docs/").waitFor({ timeout: 60_000 });
    expect((await s3.keys(WORK, "dest/")).sort()).toEqual(["dest/", "dest/docs/", "dest/docs/a.txt", "dest/docs/b.md", "dest/docs/sub/c.txt"]);

    await row(page, "dest/docs/").getByRole("button", { name: "More actions" }).click();
    await choosePopupItem(page.getByRole("menuitem", { name: "Rename" }));
    await page.getByRole("textbox", { name: "New Name" }).fill("papers");
    await page.getByRole("button", { name: "Rename", exact: true }).click();
    await toast(page, "Renamed successfully");
    await row(page, "dest/papers/").waitFor({ timeout: 60_000 });
    expect((await s3.keys(WORK, "dest/")).sort()).toEqual(["dest/", "dest/papers/", "dest/papers/a.txt", "dest/papers/b.md", "dest/papers/sub/c.txt"]);

    // Cut and paste into the same folder leaves it alone; pasted into the root it moves. Every
    // move the page asks for is recorded as it is sent: a paste sends its moves at once, so the
    // first paste's would be among them before the second paste's.
    const moves: { destinationKey: string }[] = [];
    const recordMove = (r: Request) => void (r.url().endsWith("/ipc/move_object") && moves.push(r.postDataJSON()));
    page.on("request", recordMove);
    await page.getByRole("checkbox", { name: "Select dest/papers/" }).check();
    await page.keyboard.press("Control+x");
    await toast(page, "Cut 1 item to clipboard");
    await page.keyboard.press("Control+v");
    await page.getByRole("button", { name: "Back", exact: true }).click();
    await row(page, "docs/").waitFor({ timeout: 60_000 });
    await page.keyboard.press("Control+v");
    await row(page, "papers/").waitFor({ timeout: 60_000 });
    page.off("request", recordMove);
    expect(moves.map((m) => m.destinationKey)).toEqual(["papers/"]);
    expect((await s3.keys(WORK, "papers/")).sort()).toEqual(["papers/", "papers/a.txt", "papers/b.md", "papers/sub/c.txt"]);
    expect(await s3.keys(WORK, "dest/")).toEqual(["dest/"]);

    // A copy pasted onto itself gets a name of its own.
    await page.getByRole("checkbox", { name: "Select notes.txt" }).check();
    await page.keyboard.press("Control+c");
    await page.keyboard.press("Control+v");
    await toast(page, "Pasted 1 item");
    await expect.poll(async () => (await s3.keys(WORK, "notes-")).filter((k) => /^notes-\d+\.txt$/.test(k)).length, { timeout: 30_000 }).toBe(1);

    await row(page, "papers/").click({ button: "right" });
    await choosePopupItem(page.getByRole("menuitem", { name: "Delete" }));
    await page.getByRole("dialog").getByText("Warning: This action cannot be undone.").waitFor();
    await page.getByRole("dialog").getByRole("button", { name: "Delete", exact: true }).click();
    await toast(page, /Successfully deleted 4 items/);
    await expect.poll(() => row(page, "papers/").count(), { timeout: 60_000 }).toBe(0);
    expect(await s3.keys(WORK, "papers/")).toEqual([]);
    expect(await s3.exists(WORK, "docs/a.txt")).toBe(true);
    await page.context().close();
  });

  it("uploads files and a folder chosen in the file dialogs and downloads a file to the chosen name", { timeout: 300_000 }, async () => {
    const page = await openPage();
    await goTo(page, route(WORK));
    await row(page, "docs/").waitFor({ timeout: 60_000 });
    const upload = async (item: "Files" | "Folder") => {
      await page.getByRole("button", { name: "Upload", exact: true }).click();
      await choosePopupItem(page.getByRole("menuitem", { name: item, exact: true }));
    };
    // Headless, the program has no window layer, and its dialog service says so.
    await upload("Files");
    await toast(page, "Upload failed: File dialogs are not available in this window.");

    // From here the desktop's dialogs answer what a user picked (the program's dialog service
    // itself is tested against the window layer in C++); the rest is the real program and gateway.
    const local = mkdtempSync(join(tmpdir(), "quelt-e2e-dialogs-"));
    writeFileSync(join(local, "up one.txt"), "one");
    mkdirSync(join(local, "tree", "sub"), { recursive: true });
    writeFileSync(join(local, "tree", "sub", "deep.txt"), "deep");
    const answers: unknown[] = [[join(local, "up one.txt")], [join(local, "tree")], join(local, "back.txt")];
    const asked: unknown[] = [];
    await page.route("**/ipc/shell.dialog.*", async (r) => {
      asked.push({ service: new URL(r.request().url()).pathname, options: JSON.parse(r.request().postData() ?? "{}") });
      await r.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(answers.shift() ?? null) });
    });
    try {
      await upload("Files");
      await toast(page, "Queued 1 file for upload");
      await expect.poll(() => s3.exists(WORK, "up one.txt"), { timeout: 60_000 }).toBe(true);
      await upload("Folder");
      await toast(page, "Queued 1 file from 1 folder");
      await expect.poll(() => s3.keys(WORK, "tree/"), { timeout: 60_000 }).toEqual(["tree/sub/deep.txt"]);
      await row(page, "notes.txt").click({ button: "right" });
      await choosePopupItem(page.getByRole("menuitem", { name: "Download", exact: true }));
      await toast(page, "Download queued");
      await expect.poll(() => (existsSync(join(local, "back.txt")) ? readFileSync(join(local, "back.txt"), "utf8") : ""), { timeout: 60_000 }).toBe("first line\n");
      expect(asked).toEqual([
        { service: "/ipc/shell.dialog.open", options: { title: "Select files to upload", multiple: true } },
        { service: "/ipc/shell.dialog.open", options: { title: "Select folders to upload", directory: true, multiple: true } },
        { service: "/ipc/shell.dialog.save", options: { title: "Save file as", defaultPath: "notes.txt" } },
      ]);
    } finally {
      rmSync(local, { recursive: true, force: true });
      await page.context().close();
    }
  });

  it("saves a folder sync as a backup plan in the backup page's editor", { timeout: 300_000 }, async () => {
    const page = await openPage();
    await goTo(page, route(WORK, "docs/"));
    await row(page, "docs/sub/").waitFor({ timeout: 60_000 });
    const local = mkdtempSync(join(tmpdir(), "quelt-e2e-plan-"));
    const folder = join(local, "site");
    mkdirSync(folder);
    await page.route("**/ipc/shell.dialog.*", (r) => r.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify([folder]) }));
    let planId: string | undefined;
    try {
      await page.getByRole("button", { name: "Upload", exact: true }).click();
      await choosePopupItem(page.getByRole("menuitem", { name: "Sync local folder...", exact: true }));
      await page.getByRole("button", { name: "Choose folder", exact: true }).click();
      await page.getByText(folder, { exact: true }).first().waitFor();
      await page.getByRole("button", { name: "Save as a backup plan…", exact: true }).click();
      // The bucket page hands the folder, the bucket folder and its switches to the backup page,
      // whose editor lays them over a new plan's defaults.
      const dialog = page.getByRole("dialog").filter({ has: page.getByRole("heading", { name: "New backup plan" }) });
      await dialog.waitFor({ timeout: 60_000 });
      expect(await dialog.getByLabel("Plan name").inputValue()).toBe("site backup");
      await expect.poll(() => dialog.locator("#plan-blocker").count(), { timeout: 30_000 }).toBe(0);
      await dialog.getByRole("button", { name: "Create plan", exact: true }).click();
      await toast(page, "site backup saved");
      const plans = await program!.command<{ id: string; spec: { name: string; source: unknown; targets: { destination: unknown; schedule: unknown; engine: string }[] } }[]>("sync_list_jobs");
      const plan = plans.find((p) => p.spec.name === "site backup");
      planId = plan?.id;
      expect(plan?.spec.source).toEqual({ kind: "local", path: folder });
      expect(plan?.spec.targets).toHaveLength(1);
      expect(plan?.spec.targets[0]).toMatchObject({
        destination: { kind: "storage", bucket: WORK, prefix: "docs/" },
        schedule: { kind: "daily", hour: 2, minute: 0 },
        engine: "files",
      });
    } finally {
      if (planId) await program!.command("sync_delete_job", { id: planId }).catch(() => undefined);
      rmSync(local, { recursive: true, force: true });
      await page.context().close();
    }
  });

  it("edits and saves a text, and refuses a save after a change made elsewhere", { timeout: 300_000 }, async () => {
    const page = await openPage();
    await goTo(page, route(WORK));
    await row(page, "notes.txt").getByRole("button", { name: "Edit" }).click();
    const editor = page.locator(".cm-content");
    await editor.waitFor({ timeout: 60_000 });
    await expect.poll(() => editor.textContent()).toContain("first line");
    await editor.click();
    await page.keyboard.press("Control+End");
    await page.keyboard.type("second line");
    await page.getByRole("button", { name: "Save Changes" }).click();
    await toast(page, "File Saved");
    expect(await s3.get(WORK, "notes.txt")).toBe("first line\nsecond line");

    // Someone else changes the object; our save is refused and the edits stay.
    await s3.put(WORK, "notes.txt", "changed elsewhere\n", "text/plain");
    await editor.click();
    await page.keyboard.type(" and more");
    await page.getByRole("button", { name: "Save Changes" }).click();
    await toast(page, "This object has changed since it was opened. Copy your edits, then reopen it before saving.");
    await expect.poll(() => editor.textContent()).toContain("second line and more");
    await expect(page.getByRole("button", { name: "Save Changes" }).isEnabled()).resolves.toBe(true);
    expect(await s3.get(WORK, "notes.txt")).toBe("changed elsewhere\n");

    // Closing with unsaved edits asks first.
    await page.getByRole("dialog").getByRole("button", { name: "close" }).first().click();
    await page.getByText("Discard unsaved changes?").waitFor();
    await page.getByRole("button", { name: "Discard changes" }).click();
    await expect.poll(() => page.locator(".cm-content").count()).toBe(0);
    await page.context().close();
  });

  it("previews a picture through an <img> and zooms it", { timeout: 200_000 }, async () => {
    const page = await openPage();
    await goTo(page, route(WORK));
    await row(page, "wide.svg").getByRole("button", { name: "Preview" }).click();
    const picture = page.getByTestId("image-viewer-picture");
    await expect.poll(() => picture.evaluate((img: HTMLImageElement) => img.complete && img.naturalWidth), { timeout: 60_000 }).toBe(3200);
    expect(await picture.evaluate((img) => img.tagName)).toBe("IMG");
    expect(await picture.getAttribute("src")).toMatch(/^https?:\/\/.*X-Amz-Signature=/);
    // The picture never becomes part of the page's own markup.
    expect(await page.locator("svg circle").count()).toBe(0);
    const zoom = page.getByTestId("zoom-level");
    const fitted = await zoom.textContent();
    await page.getByRole("button", { name: "Zoom in (+)" }).click();
    await expect.poll(() => zoom.textContent()).not.toBe(fitted);
    await page.getByRole("region", { name: "Image viewport" }).press("1");
    await expect.poll(() => zoom.textContent()).toBe("100%");
    await page.getByRole("region", { name: "Image viewport" }).press("0");
    await expect.poll(() => zoom.textContent()).toBe(fitted);
    await page.getByRole("region", { name: "Image viewport" }).press("Escape");
    await expect.poll(() => picture.count()).toBe(0);
    await page.context().close();
  });

  it("runs the folder, editor and picture flows in Vietnamese", { timeout: 300_000 }, async () => {
    const page = await openPage({ locale: "vi-VN" });
    await goTo(page, route(WORK));
    await row(page, "docs/").waitFor({ timeout: 60_000 });
    await page.getByRole("button", { name: "Thư mục mới" }).click();
    await page.getByRole("textbox", { name: "Tên thư mục" }).fill("vi-thu");
    await page.getByRole("button", { name: "Tạo", exact: true }).click();
    await row(page, "vi-thu/").waitFor({ timeout: 60_000 });
    await page.getByRole("checkbox", { name: "Chọn notes.txt" }).check();
    await page.keyboard.press("Control+c");
    await toast(page, "Đã sao chép 1 mục");
    await row(page, "vi-thu/").dblclick();
    await page.getByText("Thư mục trống").waitFor({ timeout: 60_000 });
    await page.keyboard.press("Control+v");
    await toast(page, "Đã dán 1 mục");
    await row(page, "vi-thu/notes.txt").waitFor({ timeout: 60_000 });
    await row(page, "vi-thu/notes.txt").getByRole("button", { name: "Thao tác khác" }).click();
    await choosePopupItem(page.getByRole("menuitem", { name: "Đổi tên" }));
    await page.getByRole("textbox", { name: "Tên mới" }).fill("ghi-chu.txt");
    await page.getByRole("button", { name: "Đổi tên", exact: true }).click();
    await toast(page, "Đã đổi tên");
    await row(page, "vi-thu/ghi-chu.txt").getByRole("button", { name: "Sửa" }).click();
    const editor = page.locator(".cm-content");
    await editor.waitFor({ timeout: 60_000 });
    await editor.click();
    await page.keyboard.press("Control+End");
    await page.keyboard.type("!");
    await page.getByRole("button", { name: "Lưu thay đổi" }).click();
    await toast(page, "Đã lưu tệp");
    expect(await s3.get(WORK, "vi-thu/ghi-chu.txt")).toMatch(/!$/);
    await page.keyboard.press("Escape");
    await expect.poll(() => editor.count()).toBe(0);
    await page.getByRole("button", { name: "Quay lại", exact: true }).click();
    await row(page, "vi-thu/").click({ button: "right" });
    await choosePopupItem(page.getByRole("menuitem", { name: "Xoá" }));
    await page.getByRole("dialog").getByRole("button", { name: "Xoá", exact: true }).click();
    await toast(page, /Đã xoá 2 mục/);
    expect(await s3.keys(WORK, "vi-thu/")).toEqual([]);
    await row(page, "wide.svg").getByRole("button", { name: "Xem trước" }).click();
    await page.getByRole("button", { name: "Phóng to (+)" }).click();
    await page.getByRole("button", { name: "Đóng trình xem" }).click();
    await page.context().close();
  });

  it("draws the page, its dialogs, the editor and the viewer in both themes and languages", { timeout: 600_000 }, async () => {
    for (const v of VARIANTS) {
      const vi = v.locale === "vi-VN";
      const tour: ShotView[] = [];
      const shot = (name: string, prepare: (p: Page) => Promise<void>) =>
        tour.push({
          name,
          prepare: async (p) => {
            await p.getByTestId("profile-switcher").waitFor({ timeout: 30_000 });
            await prepare(p);
          },
        });
      shot("bucket-page", async (p) => {
        await goTo(p, route(WORK));
        await row(p, "docs/").waitFor({ timeout: 60_000 });
        await p.getByRole("checkbox", { name: vi ? "Chọn notes.txt" : "Select notes.txt" }).check();
      });
      shot("bucket-bulk", async (p) => {
        await goTo(p, route(BULK_BUCKET));
        await row(p, "item-000000.txt").waitFor({ timeout: 60_000 });
      });
      shot("bucket-menu", async (p) => {
        await goTo(p, route(WORK));
        await row(p, "notes.txt").click({ button: "right" });
        await p.getByRole("menu").waitFor();
      });
      shot("bucket-delete", async (p) => {
        await goTo(p, route(WORK));
        await row(p, "docs/").click({ button: "right" });
        await choosePopupItem(p.getByRole("menuitem", { name: vi ? "Xoá" : "Delete" }));
        await p.getByRole("dialog").waitFor();
      });
      shot("bucket-editor", async (p) => {
        await goTo(p, route(WORK));
        await row(p, "docs/b.md").or(row(p, "notes.txt")).first().waitFor({ timeout: 60_000 });
        await row(p, "notes.txt").getByRole("button", { name: vi ? "Sửa" : "Edit" }).click();
        await p.locator(".cm-content").waitFor({ timeout: 60_000 });
      });
      shot("bucket-viewer", async (p) => {
        await goTo(p, route(WORK));
        await row(p, "wide.svg").getByRole("button", { name: vi ? "Xem trước" : "Preview" }).click();
        await expect.poll(() => p.getByTestId("image-viewer-picture").evaluate((img: HTMLImageElement) => img.naturalWidth), { timeout: 60_000 }).toBe(3200);
      });
      shot("bucket-binary", async (p) => {
        await goTo(p, route(WORK));
        await row(p, "zz.bin").dblclick();
      });
      shot("bucket-missing", async (p) => {
        await goTo(p, route("quelt-e2e-no-such-bucket"));
        await p.getByRole("button", { name: vi ? "Thử lại" : "Try Again" }).waitFor({ timeout: 60_000 });
      });
      await shots(browser!, program!.url, tour, v);
    }
  });
});

