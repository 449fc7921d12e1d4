// The interface at the window's sizes against the real headless program and gateway: a PDF's
// first page drawn in the preview; no control under the transfers panel on any page or dialog
// at 1280 × 800, 1024 × 768 and 800 × 600, folded and unfolded; no word of the interface split
// across lines and no text out of its box at 1024 and 800 px in both languages; check boxes in
// the theme's colours. Screenshots of every view in both languages and themes at the three
// sizes go to build/e2e-shots (layout-*).
//
// Needs S3_ENDPOINT and its keys (scripts/servers.sh); without them the suite is skipped.

import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { viDictionary } from "../src/lib/dictionary";
import { coveredByPanel, overflowingText, splitWords } from "./support/layout";
import { decodePng, shareOf } from "./support/png";
import { type RunningProgram, choosePopupItem, S3, SHOTS, VARIANTS, launchBrowser, secondStart, settled, startProgram } from "./support/program";
import { S3Client } from "./support/s3";

type Lang = "en" | "vi";
const tr = (lang: Lang, key: string, values: Record<string, string | number> = {}) =>
  (lang === "vi" ? (viDictionary[key] ?? key) : key).replace(/\{(\w+)\}/g, (w, k: string) => (k in values ? String(values[k]) : w));

const SIZES = [
  { width: 1280, height: 800 },
  { width: 1024, height: 768 },
  { width: 800, height: 600 },
] as const;
/**
 * The sizes and variants checked: the panel at 1280 × 800 and 800 × 600, words at 1024 and 800
 * px, both languages and both themes. QUELT_E2E_ALL_SIZES=1 runs every size in every variant,
 * for a full set of screenshots to look at.
 */
const RUNS = process.env.QUELT_E2E_ALL_SIZES === "1"
  ? SIZES.flatMap((size) => VARIANTS.map((v) => ({ size, v })))
  : [
      { size: SIZES[0], v: VARIANTS[0] },
      { size: SIZES[1], v: VARIANTS[2] },
      { size: SIZES[2], v: VARIANTS[3] },
      { size: SIZES[2], v: VARIANTS[1] },
    ];
const REGION = S3?.region ?? "us-east-1";
const BUCKET = `qd-layout-${Date.now().toString(36)}`;
/** More than one listing page, so that the folder offers "Load more". */
const MANY = 1005;
const LONG_FILE = "bao-cao-tai-chinh-quy-ba-nam-hai-nghin-hai-muoi-sau-ban-cuoi-cung-da-duyet.txt";
const SPACED_FILE = "Tài liệu dự án với một cái tên rất dài và nhiều chữ.txt";
const PDF = "docs/report.pdf";
const PICTURE = "docs/picture.svg";
const route = (prefix = "") => `/bucket?name=${BUCKET}&region=${REGION}${prefix ? `&prefix=${encodeURIComponent(prefix)}` : ""}`;

/** A one-page PDF whose page is white with a large pure red square: unmistakable once drawn. */
function redSquarePdf(): Buffer {
  const content = "1 0 0 rg 60 60 280 280 re f 0 0 0 rg BT /F1 28 Tf 60 360 Td (Quelt report) Tj ET";
  const objects = [
    "<< /Type /Catalog /Pages 2 0 R >>",
    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 400] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
    `<< /Length ${content.length} >>\nstream\n${content}\nendstream`,
    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  ];
  let text = "%PDF-1.4\n";
  const offsets = objects.map((body, i) => {
    const at = text.length;
    text += `${i + 1} 0 obj\n${body}\nendobj\n`;
    return at;
  });
  const xref = text.length;
  text += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n${offsets.map((o) => `${String(o).padStart(10, "0")} 00000 n \n`).join("")}`;
  text += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(text, "latin1");
}

let program: RunningProgram;
let browser: Browser;
let s3: S3Client;
let profileId = "";
let slowJob = "";

/**
 * The slow upload: 12 MiB at the lowest limit, 64 KiB/s, runs for about three minutes; queued
 * again, to a key of its own (uploads never replace an object), where a view needs it.
 */
const SLOW_BYTES = 12 * 1024 * 1024;
let slowCount = 0;
const SLOW_LIMIT = 64 * 1024;

/** Queues the slow upload again whenever the last one has ended. */
async function ensureRunningUpload(): Promise<void> {
  const jobs = await program.command<{ id: string; status: unknown }[]>("list_transfers");
  const running = jobs.find((j) => j.id === slowJob);
  if (running && (running.status === "InProgress" || running.status === "Pending")) return;
  await program.command("set_transfer_bandwidth", { bytesPerSecond: SLOW_LIMIT });
  try {
    const localPath = join(program.home, "up", "slow.bin");
    slowJob = await program.command<string>("queue_upload", { bucketName: BUCKET, bucketRegion: REGION, key: `uploads/slow-${++slowCount}.bin`, localPath, totalBytes: SLOW_BYTES, expectedProfileId: profileId });
  } finally {
    await program.command("set_transfer_bandwidth", { bytesPerSecond: 0 });
  }
}

const goTo = (page: Page, path: string) =>
  page.evaluate((p) => {
    history.pushState({}, "", p);
    dispatchEvent(new PopStateEvent("popstate"));
  }, path);
const openLayers = (page: Page) => page.locator(".MuiModal-root:not(.MuiModal-hidden)").count();
/** Closes open dialogs, menus and the narrow window's drawer, topmost first. */
async function closeLayers(page: Page) {
  for (let n = await openLayers(page); n > 0; ) {
    await page.keyboard.press("Escape");
    await expect.poll(() => openLayers(page), { timeout: 10_000 }).toBeLessThan(n);
    n = await openLayers(page);
  }
}
const row = (page: Page, key: string) => page.locator(`[role="row"][data-key="${key}"]`);

/** Polls the preview's frame until the PDF's red square shows; answers the red share seen last. */
async function pdfRedShare(page: Page, timeoutMs = 60_000): Promise<number> {
  const frame = page.locator('iframe[title="report.pdf"]');
  const end = Date.now() + timeoutMs;
  let share = 0;
  while (Date.now() < end) {
    if (await frame.count()) {
      share = shareOf(decodePng(await frame.screenshot()), (r, g, b) => r > 200 && g < 60 && b < 60);
      if (share > 0.05) return share;
    }
    await page.waitForTimeout(500);
  }
  return share;
}

interface View {
  name: string;
  path: string;
  /** Waits for the view, opening its dialog when it is one. */
  open: (page: Page, L: (key: string, values?: Record<string, string | number>) => string) => Promise<void>;
}

const menuAction = (label: string, key: string): View["open"] => async (p, L) => {
  await row(p, key).waitFor({ timeout: 60_000 });
  await row(p, key).getByRole("button", { name: L("More actions") }).click();
  await choosePopupItem(p.getByRole("menuitem", { name: L(label), exact: true }));
  await p.getByRole("dialog").waitFor();
};
const bucketMenuAction = (label: string): View["open"] => async (p, L) => {
  await p.getByRole("button", { name: L("Manage {name}", { name: BUCKET }) }).click();
  await choosePopupItem(p.getByRole("menuitem", { name: L(label) }));
  await p.getByRole("dialog").waitFor();
};
const uploadMenuAction = (label: string): View["open"] => async (p, L) => {
  await row(p, "docs/").waitFor({ timeout: 60_000 });
  await p.getByRole("button", { name: L("Upload"), exact: true }).click();
  await choosePopupItem(p.getByRole("menuitem", { name: L(label) }));
  await p.getByRole("dialog").waitFor();
};

/** Waits for the page whose title is `key`, not the page the route came from. */
const titled = (key: string): View["open"] => async (p, L) => void (await p.getByRole("heading", { level: 1, name: L(key), exact: true }).waitFor({ timeout: 60_000 }));
/** The backup page's tab at `index` (plans, restore, reports, connections, history), then the button `label` of it when given. */
const backupTab = (index: number, label?: string): View["open"] => async (p, L) => {
  await titled("Backup & recovery")(p, L);
  await p.locator("main").getByRole("tab").nth(index).click();
  if (!label) return void (await settled(p));
  await p.getByRole("button", { name: L(label), exact: true }).click();
  await p.getByRole("dialog").waitFor({ timeout: 30_000 });
};

const VIEWS: View[] = [
  { name: "home", path: "/", open: titled("Store, share and back up your data in object storage") },
  { name: "buckets", path: "/?view=discovery", open: async (p, L) => void (await p.getByRole("button", { name: L("Manage {name}", { name: BUCKET }) }).waitFor({ timeout: 60_000 })) },
  { name: "bucket-many", path: route("many/"), open: async (p, L) => void (await p.getByRole("button", { name: L("Load more") }).waitFor({ timeout: 60_000 })) },
  { name: "bucket", path: route(), open: async (p) => void (await row(p, LONG_FILE).waitFor({ timeout: 60_000 })) },
  { name: "uploads", path: "/uploads", open: async (p) => void (await p.getByTestId("job-row").first().waitFor()) },
  { name: "downloads", path: "/downloads", open: titled("Downloads") },
  { name: "search", path: "/search?q=report", open: async (p) => void (await p.getByTestId("search-row").first().waitFor({ timeout: 60_000 })) },
  { name: "recent", path: "/recent", open: titled("Recent") },
  { name: "favorites", path: "/favorites", open: titled("Favorites") },
  { name: "settings", path: "/settings", open: titled("Settings") },
  { name: "backup", path: "/sync", open: titled("Backup & recovery") },
  { name: "backup-restore", path: "/sync", open: backupTab(1) },
  { name: "backup-reports", path: "/sync", open: backupTab(2) },
  { name: "backup-connections", path: "/sync", open: backupTab(3) },
  { name: "backup-history", path: "/sync", open: backupTab(4) },
  {
    name: "plan-new", path: "/sync", open: async (p, L) => {
      await titled("Backup & recovery")(p, L);
      await p.getByRole("button", { name: L("New plan") }).first().click();
      await p.getByRole("dialog").waitFor({ timeout: 30_000 });
    },
  },
  { name: "connection-new", path: "/sync", open: backupTab(3, "Add connection") },
  { name: "restore-storage", path: "/sync", open: backupTab(1, "Restore or download") },
  { name: "import-key", path: "/sync", open: backupTab(1, "Import key file") },
  { name: "guide", path: "/guide", open: async (p) => void (await p.locator("#guide-section-title").waitFor({ timeout: 60_000 })) },
  {
    name: "profiles", path: "/", open: async (p, L) => {
      await p.getByTestId("profile-switcher").click();
      await choosePopupItem(p.getByRole("menuitem", { name: L("Manage Profiles") }));
      await p.getByRole("dialog").waitFor();
    },
  },
  {
    name: "profile-edit", path: "/", open: async (p, L) => {
      await p.getByTestId("profile-switcher").click();
      await choosePopupItem(p.getByRole("menuitem", { name: L("Manage Profiles") }));
      await p.getByRole("dialog").getByRole("button", { name: L("Settings"), exact: true }).click();
      await p.getByRole("button", { name: L("Save profile") }).waitFor();
    },
  },
  {
    name: "profile-new", path: "/", open: async (p, L) => {
      await p.getByTestId("profile-switcher").click();
      await choosePopupItem(p.getByRole("menuitem", { name: L("Manage Profiles") }));
      await p.getByRole("dialog").getByRole("button", { name: L("Add another profile") }).click();
      await p.getByRole("button", { name: L("Connect"), exact: true }).waitFor();
    },
  },
  {
    // The drawer of a narrow window lies over the page; a wide window shows it beside the page.
    name: "navigation", path: "/", open: async (p, L) => {
      await titled("Store, share and back up your data in object storage")(p, L);
      const toggle = p.getByRole("button", { name: L("Toggle navigation") });
      if (await toggle.isVisible()) (await toggle.click(), await p.locator(".MuiDrawer-modal .MuiDrawer-paper").waitFor());
    },
  },
  {
    name: "quick-upload", path: "/", open: async (p, L) => {
      await titled("Store, share and back up your data in object storage")(p, L);
      await secondStart(program, [join(program.home, "up", LONG_FILE)]);
      await p.getByRole("dialog", { name: L("Upload with Quelt Secure Data") }).getByTestId("quick-upload-counts").waitFor({ timeout: 30_000 });
    },
  },
  {
    name: "about", path: "/", open: async (p, L) => {
      const toggle = p.getByRole("button", { name: L("Toggle navigation") });
      if (await toggle.isVisible()) await toggle.click();
      await p.getByRole("button", { name: L("About") }).click();
      await p.getByRole("dialog").waitFor();
    },
  },
  { name: "bucket-create", path: "/?view=discovery", open: async (p, L) => (await p.getByRole("button", { name: L("Create bucket") }).click(), await p.getByRole("dialog").waitFor()) },
  { name: "bucket-policy", path: "/?view=discovery", open: bucketMenuAction("Edit bucket policy") },
  { name: "bucket-delete", path: "/?view=discovery", open: bucketMenuAction("Delete bucket") },
  { name: "new-folder", path: route(), open: async (p, L) => (await p.getByRole("button", { name: L("New Folder") }).click(), await p.getByRole("dialog").waitFor()) },
  { name: "rename", path: route(), open: menuAction("Rename", LONG_FILE) },
  { name: "delete", path: route(), open: menuAction("Delete", LONG_FILE) },
  { name: "properties", path: route(), open: menuAction("Properties", LONG_FILE) },
  { name: "permissions", path: route(), open: menuAction("Permissions", LONG_FILE) },
  { name: "versions", path: route(), open: menuAction("Version history", LONG_FILE) },
  { name: "presigned", path: route(), open: menuAction("Get Presigned URL", LONG_FILE) },
  { name: "url-import", path: route(), open: uploadMenuAction("Import from URLs") },
  { name: "folder-sync", path: route(), open: uploadMenuAction("Sync local folder...") },
  {
    name: "editor", path: route(), open: async (p, L) => {
      await row(p, SPACED_FILE).getByRole("button", { name: L("Edit") }).click({ timeout: 60_000 });
      await p.locator(".cm-content").waitFor({ timeout: 60_000 });
    },
  },
  {
    name: "picture", path: route("docs/"), open: async (p, L) => {
      await row(p, PICTURE).getByRole("button", { name: L("Preview") }).click({ timeout: 60_000 });
      await p.getByTestId("image-viewer-picture").waitFor({ timeout: 60_000 });
    },
  },
  {
    name: "pdf", path: route("docs/"), open: async (p, L) => {
      await row(p, PDF).getByRole("button", { name: L("Preview") }).click({ timeout: 60_000 });
      expect(await pdfRedShare(p)).toBeGreaterThan(0.05);
    },
  },
  {
    name: "cancel-upload", path: "/uploads", open: async (p, L) => {
      await ensureRunningUpload();
      await p.getByRole("button", { name: L("Cancel upload") }).first().click();
      await p.getByRole("dialog").waitFor();
    },
  },
  // Last of the bucket views: the selection it makes outlives the page.
  {
    name: "public-urls", path: route(), open: async (p, L) => {
      await row(p, LONG_FILE).waitFor({ timeout: 60_000 });
      await p.getByRole("checkbox", { name: L("Select {name}", { name: LONG_FILE }) }).check();
      await p.getByRole("button", { name: L("Copy public URLs") }).click();
      await p.getByRole("dialog").waitFor();
    },
  },
];

describe.skipIf(!S3)("the interface at the window's sizes", () => {
  beforeAll(async () => {
    s3 = new S3Client(S3!);
    await s3.createBucket(BUCKET);
    await s3.putMany(BUCKET, MANY, (i) => `many/file-${String(i).padStart(5, "0")}.txt`, () => "x", 32);
    await Promise.all([
      s3.put(BUCKET, LONG_FILE, "long name\n", "text/plain"),
      s3.put(BUCKET, SPACED_FILE, "Một dòng chữ.\n", "text/plain"),
      s3.put(BUCKET, "docs/readme.txt", "readme\n", "text/plain"),
      s3.put(BUCKET, PDF, redSquarePdf(), "application/pdf"),
      s3.put(BUCKET, PICTURE, '<svg xmlns="http://www.w3.org/2000/svg" width="640" height="400"><rect width="640" height="400" fill="#3a7bd5"/></svg>', "image/svg+xml"),
    ]);
    program = await startProgram({ prefix: "quelt-layout-e2e-" });
    profileId = (await program.command<{ id: string }>("add_profile", {
      profile: { name: "Gateway", credential_type: { type: "CustomEndpoint", endpoint_url: S3!.endpoint, access_key_id: S3!.key, secret_access_key: S3!.secret }, region: REGION, path_style: true, is_default: true },
    })).id;
    await program.command("set_active_profile", { id: profileId });

    // A finished upload, and a slow one (see `ensureRunningUpload`), so the panel shows both
    // kinds of row and the uploads page a job that can be cancelled.
    mkdirSync(join(program.home, "up"), { recursive: true });
    const done = join(program.home, "up", LONG_FILE);
    writeFileSync(done, "x".repeat(5000));
    await program.command("queue_upload", { bucketName: BUCKET, bucketRegion: REGION, key: `uploads/${LONG_FILE}`, localPath: done, totalBytes: 5000, expectedProfileId: profileId });
    writeFileSync(join(program.home, "up", "slow.bin"), Buffer.alloc(SLOW_BYTES));
    await ensureRunningUpload();
    browser = await launchBrowser();
  }, 300_000);

  afterAll(async () => {
    if (slowJob) await program.command("cancel_transfer", { id: slowJob }).catch(() => undefined);
    await s3.removeBucket(BUCKET).catch((e) => console.warn(`could not remove ${BUCKET}: ${String(e)}`));
    await browser?.close();
    await program?.stop();
  });

  it("draws a PDF's first page in the preview, in a frame of the storage's origin without a sandbox", { timeout: 180_000 }, async () => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    await page.goto(program.url);
    await page.getByTestId("profile-switcher").waitFor({ timeout: 30_000 });
    await goTo(page, route("docs/"));
    await row(page, PDF).getByRole("button", { name: "Preview" }).click({ timeout: 60_000 });
    const frame = page.locator('iframe[title="report.pdf"]');
    await frame.waitFor({ timeout: 60_000 });
    const src = (await frame.getAttribute("src"))!;
    expect(new URL(src).origin).toBe(new URL(S3!.endpoint).origin);
    expect(new URL(src).origin).not.toBe(program.origin);
    expect(src).toContain("#toolbar=0&navpanes=0&view=FitH");
    expect(await frame.getAttribute("sandbox")).toBeNull();
    expect(await frame.getAttribute("referrerpolicy")).toBe("no-referrer");
    expect(await pdfRedShare(page)).toBeGreaterThan(0.05);
    // The page and its token stay out of the document's reach: another origin sees neither.
    const reach = await page.frames().find((f) => f.url().startsWith(new URL(S3!.endpoint).origin))!.evaluate(() => {
      try {
        return String(window.parent.document.title);
      } catch (e) {
        return (e as Error).name;
      }
    });
    expect(reach).toBe("SecurityError");
    await context.close();
  });

  it("draws the object table's check boxes in the theme's colours: an outline unchecked, filled checked", { timeout: 180_000 }, async () => {
    const lightness = async (page: Page) => {
      const pixels = decodePng(await row(page, LONG_FILE).locator('input[type="checkbox"]').screenshot());
      let sum = 0;
      for (let i = 0; i < pixels.rgba.length; i += 4) sum += 0.2126 * pixels.rgba[i]! + 0.7152 * pixels.rgba[i + 1]! + 0.0722 * pixels.rgba[i + 2]!;
      return sum / (pixels.width * pixels.height);
    };
    for (const dark of [false, true]) {
      const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, colorScheme: dark ? "dark" : "light" });
      await context.addInitScript(([d, origin]) => {
        if (location.origin === origin) localStorage.setItem("quelt-data-app-v2", JSON.stringify({ state: { themeMode: d ? "dark" : "light" }, version: 0 }));
      }, [dark, program.origin] as const);
      const page = await context.newPage();
      await page.goto(program.url);
      await page.getByTestId("profile-switcher").waitFor({ timeout: 30_000 });
      await goTo(page, route());
      await row(page, LONG_FILE).waitFor({ timeout: 60_000 });
      const unchecked = await lightness(page);
      await page.getByRole("checkbox", { name: `Select ${LONG_FILE}` }).check();
      const checked = await lightness(page);
      // Dark: a light outline on the dark row, then a light box; light: the other way round.
      if (dark) expect([unchecked < 120, checked > 170]).toEqual([true, true]);
      else expect([unchecked > 140, checked < 100]).toEqual([true, true]);
      await context.close();
    }
  });

  // Each size and variant in one browser context: every view is opened, checked, and drawn.
  for (const { size, v } of RUNS) {
    const lang: Lang = v.locale === "vi-VN" ? "vi" : "en";
    const theme = v.dark ? "dark" : "light";
    it(`leaves every control clear of the transfers panel and every word whole at ${size.width} × ${size.height} (${v.locale}, ${theme})`, { timeout: 600_000 }, async () => {
      const L = (key: string, values?: Record<string, string | number>) => tr(lang, key, values);
      await ensureRunningUpload();
      const context = await browser.newContext({ locale: v.locale, colorScheme: v.dark ? "dark" : "light", viewport: size });
      await context.addInitScript(([d, origin]) => {
        // Only the program's page: the script runs in every frame, the PDF viewer's too.
        if (location.origin === origin) localStorage.setItem("quelt-data-app-v2", JSON.stringify({ state: { themeMode: d ? "dark" : "light" }, version: 0 }));
      }, [v.dark, program.origin] as const);
      const page = await context.newPage();
      const problems: string[] = [];
      page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
      mkdirSync(SHOTS, { recursive: true });
      await page.goto(program.url);
      await page.getByTestId("profile-switcher").waitFor({ timeout: 30_000 });
      await page.getByTestId("transfers-panel").waitFor({ timeout: 30_000 });
      const checkWords = size.width <= 1024;
      // A view that fails is reported with the others, and the next view goes on.
      const inView = async (name: string, body: () => Promise<void>) => {
        try {
          await body();
        } catch (e) {
          await page.screenshot({ path: join(SHOTS, `layout-${name}-failed-${size.width}x${size.height}-${v.locale}-${theme}.png`) });
          problems.push(`${name}: ${(e as Error).message.split("\n")[0]}`);
        }
      };
      const foldButton = () => page.getByTestId("transfers-panel").locator(`button[aria-label="${L("Collapse transfers")}"], button[aria-label="${L("Expand transfers")}"]`);
      const setPanel = async (unfolded: boolean) => {
        const label = await foldButton().getAttribute("aria-label");
        if ((label === L("Collapse transfers")) !== unfolded) await foldButton().click();
        await page.getByTestId("transfers-panel").getByRole("button", { name: L(unfolded ? "Collapse transfers" : "Expand transfers") }).waitFor();
      };
      for (const view of VIEWS) await inView(view.name, async () => {
        // Each view starts from a fresh page of its route, the panel unfolded.
        await closeLayers(page);
        await goTo(page, view.path === "/" ? "/settings" : "/");
        await setPanel(true);
        await goTo(page, view.path);
        await view.open(page, L);
        await settled(page);
        // A dialog or menu lies over the panel; a page is checked with the panel unfolded and folded.
        const overlay = (await openLayers(page)) > 0;
        for (const folded of overlay ? [false] : [false, true]) {
          if (folded) await setPanel(false);
          const where = `${view.name}${folded ? " (panel folded)" : ""}`;
          for (const c of await coveredByPanel(page)) problems.push(`${where}: covered by the panel: ${c}`);
          if (checkWords && !folded) {
            for (const w of await splitWords(page)) problems.push(`${where}: split word ${w}`);
            for (const o of await overflowingText(page)) problems.push(`${where}: ${o}`);
          }
          // The hit tests hovered every control: no tooltip of theirs in the picture.
          await page.mouse.move(0, 0);
          await page.screenshot({ path: join(SHOTS, `layout-${view.name}${folded ? "-folded" : ""}-${size.width}x${size.height}-${v.locale}-${theme}.png`), animations: "disabled" });
        }
      });
      await context.close();
      expect(problems).toEqual([]);
    });
  }
});
