// Makes the user guide's pictures again from the running program: the real headless program and
// the real S3 gateway with fixture data (an invented company, example keys), driven in Debian's
// Chromium, one run per language. Each picture is saved as PNG and converted to WebP with cwebp
// into ui/public/guide-assets/{en|vi}/{name}.webp.
//
// Run through scripts/guide-pictures, which starts the gateway. Environment: S3_* (the gateway),
// QUELT_DATA_BIN (the program), GUIDE_LANGS ("en,vi"), GUIDE_ONLY (names to make, comma-separated).

import { execFileSync } from "node:child_process";
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { deflateSync } from "node:zlib";
import type { Browser, Locator, Page } from "playwright-core";
import { translate } from "../../src/lib/i18n";
import { type RunningProgram, S3, emitFromPage, launchBrowser, secondStart, startProgram } from "../support/program";
import { S3Client } from "../support/s3";

type Lang = "en" | "vi";
const OUT = fileURLToPath(new URL("../../public/guide-assets/", import.meta.url));
const ONLY = new Set((process.env.GUIDE_ONLY ?? "").split(",").filter(Boolean));
const LANGS = (process.env.GUIDE_LANGS ?? "en,vi").split(",").filter((l): l is Lang => l === "en" || l === "vi");
const SECOND = process.env.S3_ACCESS_KEY_2 ? { key: process.env.S3_ACCESS_KEY_2, secret: process.env.S3_SECRET_KEY_2! } : null;

/** Fixture buckets: the office's documents (versioned), photos and website; the archive account's reports. */
const DOCS = "acme-documents";
const PHOTOS = "acme-photos";
const SITE = "acme-website";
const ARCHIVE = "acme-archive-2023";

// ---------------------------------------------------------------------------------------------
// Fixture files

function crc32(data: Buffer): number {
  let c = ~0;
  for (const byte of data) {
    c ^= byte;
    for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
  }
  return ~c >>> 0;
}

/** A small PNG: a soft landscape of sky, sun and hills, so a picture preview shows a picture. */
function landscapePng(width: number, height: number, hue: number): Buffer {
  const rows: Buffer[] = [];
  for (let y = 0; y < height; y++) {
    const row = Buffer.alloc(1 + width * 3);
    for (let x = 0; x < width; x++) {
      const sky = y / height;
      let r = 120 + 100 * sky, g = 170 + 60 * sky, b = 235 - 30 * sky;
      const sun = Math.hypot(x - width * 0.72, y - height * 0.3) < height * 0.11;
      if (sun) [r, g, b] = [255, 214, 120];
      const hill1 = height * (0.62 + 0.08 * Math.sin((x / width) * 5 + hue));
      const hill2 = height * (0.75 + 0.06 * Math.sin((x / width) * 9 + 1 + hue));
      if (y > hill1) [r, g, b] = [70 + 30 * Math.sin(hue), 140, 80];
      if (y > hill2) [r, g, b] = [40, 105 + 20 * Math.cos(hue), 60];
      row[1 + x * 3] = Math.max(0, Math.min(255, r));
      row[2 + x * 3] = Math.max(0, Math.min(255, g));
      row[3 + x * 3] = Math.max(0, Math.min(255, b));
    }
    rows.push(row);
  }
  const chunk = (type: string, data: Buffer) => {
    const head = Buffer.alloc(4);
    head.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([head, body, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk("IHDR", ihdr), chunk("IDAT", deflateSync(Buffer.concat(rows))), chunk("IEND", Buffer.alloc(0))]);
}

const MEETING_NOTES = `Weekly meeting - 14 October

Present: Lan, Minh, Thao, Daniel

1. Office move
   - The new lease starts on 1 December.
   - Movers booked for 28 and 29 November.
2. Quarterly report
   - Figures for Q3 are in Finance/quarterly-report-q3.csv.
   - Draft to the board by Friday.
3. Backups
   - Nightly backup of the shared folder to object storage.
   - Second copy to the USB drive every Monday.

Next meeting: 21 October, 9:00.
`;

const README = (edition: number) => `# Acme Trading - shared documents

This bucket holds the office's shared documents.

| Folder     | What is in it                     |
|------------|-----------------------------------|
| Contracts  | Signed contracts and leases       |
| Finance    | Budgets, reports and invoices     |
| Marketing  | Brochures, logos and photos       |

Ask Lan before deleting anything in Contracts.
${edition > 1 ? "\nUpdated: the Finance folder now keeps invoices by year.\n" : ""}${edition > 2 ? "Updated: photos moved to the acme-photos bucket.\n" : ""}`;

const CONFIG = JSON.stringify({ office: "Acme Trading", backup: { schedule: "daily", time: "01:00", keep: 30 }, contacts: ["it@acme.example"] }, null, 2);
const CSV = "quarter,revenue,costs\nQ1,120500,98200\nQ2,131900,101400\nQ3,142300,104800\n";
const pdfLike = (title: string) => `%PDF-1.4\n% ${title}\n${"0".repeat(40_000)}\n%%EOF\n`;

async function seed(office: S3Client, archive: S3Client) {
  for (const b of [DOCS, PHOTOS, SITE]) await office.createBucket(b);
  await archive.createBucket(ARCHIVE);
  // The gateway keeps what an earlier run wrote: seeding again would only add versions.
  const versions = await office.ok("GET", DOCS, "", { versions: "", prefix: "README.md" });
  if ((versions.text.match(/<Version>/g) ?? []).length >= 3) return;
  await office.ok("PUT", DOCS, "", { versioning: "" }, '<VersioningConfiguration xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Status>Enabled</Status></VersioningConfiguration>');
  const docs: [string, string | Buffer, string][] = [
    ["Contracts/office-lease-2025.pdf", pdfLike("Office lease"), "application/pdf"],
    ["Contracts/supplier-agreement.pdf", pdfLike("Supplier agreement"), "application/pdf"],
    ["Finance/budget-2025.csv", CSV, "text/csv"],
    ["Finance/quarterly-report-q3.csv", CSV, "text/csv"],
    ["Finance/invoices/2024/invoice-0042.pdf", pdfLike("Invoice 42"), "application/pdf"],
    ["Marketing/brochure-autumn.pdf", pdfLike("Brochure"), "application/pdf"],
    ["Marketing/logo.png", landscapePng(320, 200, 2), "image/png"],
    ["config.json", CONFIG, "application/json"],
    ["meeting-notes.txt", MEETING_NOTES, "text/plain"],
    ["team-photo.png", landscapePng(960, 600, 0.5), "image/png"],
  ];
  for (const [key, body, type] of docs) await office.put(DOCS, key, body, type);
  // Three versions of the read-me, for the version history.
  for (const edition of [1, 2, 3]) await office.put(DOCS, "README.md", README(edition), "text/markdown");
  for (const [i, name] of ["harbour.png", "market.png", "team-day.png"].entries()) await office.put(PHOTOS, `events/2024/${name}`, landscapePng(480, 300, i), "image/png");
  await office.put(SITE, "index.html", "<!doctype html><title>Acme Trading</title><h1>Acme Trading</h1>\n", "text/html");
  await office.put(SITE, "images/hero.png", landscapePng(640, 360, 1.5), "image/png");
  for (const key of ["reports/annual-report-2023.pdf", "reports/audit-2023.pdf", "photos/party-2023.png"]) await archive.put(ARCHIVE, key, key.endsWith(".png") ? landscapePng(400, 250, 3) : pdfLike(key), key.endsWith(".png") ? "image/png" : "application/pdf");
}

// ---------------------------------------------------------------------------------------------
// Capture

const made: string[] = [];
const failed: string[] = [];

/** Saves `target` (an element, or the whole window) as the picture `name` of `lang`. */
async function capture(page: Page, lang: Lang, name: string, target?: Locator, pad = 0) {
  mkdirSync(join(OUT, lang), { recursive: true });
  const png = join(tmpdir(), `guide-${lang}-${name}-${process.pid}.png`);
  await page.waitForTimeout(400); // let transitions settle
  if (target) {
    const box = await target.boundingBox();
    if (!box) throw new Error(`${name}: nothing to capture`);
    const view = page.viewportSize()!;
    const x = Math.max(0, box.x - pad), y = Math.max(0, box.y - pad);
    await page.screenshot({ path: png, clip: { x, y, width: Math.min(view.width - x, box.width + 2 * pad), height: Math.min(view.height - y, box.height + 2 * pad) } });
  } else await page.screenshot({ path: png });
  execFileSync("cwebp", ["-quiet", "-q", "82", "-m", "6", png, "-o", join(OUT, lang, `${name}.webp`)]);
  rmSync(png, { force: true });
  made.push(`${lang}/${name}`);
}

/** Runs one picture's steps; a failure is noted and the next picture goes on. */
async function picture(lang: Lang, name: string, steps: () => Promise<void>) {
  if (ONLY.size > 0 && !ONLY.has(name)) return;
  try {
    await steps();
  } catch (e) {
    failed.push(`${lang}/${name}: ${String(e).split("\n")[0]}`);
    console.error(`guide-pictures: ${lang}/${name} failed: ${String(e)}`);
  }
}

// ---------------------------------------------------------------------------------------------
// One language

async function runLanguage(browser: Browser, lang: Lang) {
  const L = (key: string, values?: Record<string, string | number>) => translate(lang, key, values);
  const program: RunningProgram = await startProgram({ prefix: `quelt-guide-pictures-${lang}-` });
  const command = <T>(name: string, args: object = {}) => program.command<T>(name, args);
  const context = await browser.newContext({ locale: lang === "vi" ? "vi-VN" : "en-US", viewport: { width: 1280, height: 800 }, colorScheme: "light" });
  const page = await context.newPage();
  // The fixture folder of "this computer", at a path that reads well in the pictures.
  const local = join(tmpdir(), "Acme Trading", "Documents");
  rmSync(local, { recursive: true, force: true });
  try {
    await page.goto(program.url);
    await page.evaluate(() => localStorage.setItem("quelt-data-app-v2", JSON.stringify({ state: { themeMode: "light" }, version: 0 })));
    await page.reload();
    // The transfer panel would cover the corner of every page (the transfer pages show the same),
    // and each page load shows it again.
    const hidePanel = async () => {
      const hide = page.getByRole("button", { name: L("Hide transfers") });
      await hide.waitFor({ timeout: 3_000 }).then(() => hide.click(), () => undefined);
    };
    const go = async (path: string) => {
      await page.goto(`${program.origin}${path}`);
      await page.getByRole("heading", { level: 1 }).first().waitFor();
      await hidePanel();
    };
    const dialog = () => page.getByRole("dialog").last();
    const closeDialogs = async () => {
      for (let i = 0; i < 3 && (await page.getByRole("dialog").count()) > 0; i++) await page.keyboard.press("Escape");
      await page.getByRole("dialog").first().waitFor({ state: "detached", timeout: 10_000 }).catch(() => undefined);
    };

    // Before any account: the first screen and the profile form.
    await picture(lang, "welcome", async () => {
      await go("/");
      await capture(page, lang, "welcome");
    });
    await picture(lang, "connect", async () => {
      await go("/");
      await page.getByRole("button", { name: L("Connect Account") }).first().click();
      await dialog().getByRole("button", { name: L("Create profile") }).click();
      await dialog().getByRole("textbox", { name: L("Profile name") }).fill(lang === "vi" ? "Văn phòng" : "Office");
      await dialog().getByRole("textbox", { name: L("Access key ID") }).fill("QUELTEXAMPLEKEY00042");
      await dialog().getByLabel(L("Secret access key")).fill("example-secret-key-not-real");
      await capture(page, lang, "connect", dialog());
      await closeDialogs();
    });
    await picture(lang, "connect-other", async () => {
      await go("/");
      await page.getByRole("button", { name: L("Connect Account") }).first().click();
      await dialog().getByRole("button", { name: L("Create profile") }).click();
      await dialog().getByRole("textbox", { name: L("Profile name") }).fill(lang === "vi" ? "Kho lưu trữ chi nhánh" : "Branch storage");
      await dialog().getByRole("combobox", { name: L("Storage provider") }).click();
      await page.getByRole("option", { name: L("Other S3-compatible service (enter the endpoint)") }).click();
      await dialog().getByRole("textbox", { name: L("Endpoint URL") }).fill("https://s3.storage.example.com");
      await dialog().getByRole("textbox", { name: L("Access key ID") }).fill("EXAMPLEACCESSKEY0007");
      await dialog().getByLabel(L("Secret access key")).fill("example-secret-key-not-real");
      await capture(page, lang, "connect-other", dialog());
      await closeDialogs();
    });

    // Two accounts on the gateway: the office (the second gateway user when there is one, whose
    // buckets no other test touches) and the archive.
    const office = SECOND ?? { key: S3!.key, secret: S3!.secret };
    const officeS3 = new S3Client({ endpoint: S3!.endpoint, region: S3!.region, key: office.key, secret: office.secret });
    const archiveS3 = new S3Client({ endpoint: S3!.endpoint, region: S3!.region, key: S3!.key, secret: S3!.secret });
    await seed(officeS3, archiveS3);
    const addProfile = async (name: string, who: { key: string; secret: string }) =>
      (await command<{ id: string }>("add_profile", {
        profile: { name, credential_type: { type: "CustomEndpoint", endpoint_url: S3!.endpoint, access_key_id: who.key, secret_access_key: who.secret }, region: S3!.region, path_style: true, is_default: false },
      })).id;
    const officeId = await addProfile(lang === "vi" ? "Văn phòng" : "Office", office);
    const archiveId = await addProfile(lang === "vi" ? "Lưu trữ" : "Archive", { key: S3!.key, secret: S3!.secret });
    await command("set_active_profile", { id: officeId });
    const region = S3!.region;
    const bucketPath = (bucket: string, prefix = "") => `/bucket?${new URLSearchParams({ name: bucket, region, ...(prefix ? { prefix } : {}) })}`;
    const row = (key: string) => page.locator(`[role="row"][data-key="${key}"]`);
    const openBucket = async (bucket: string, prefix = "") => {
      await page.goto(`${program.origin}${bucketPath(bucket, prefix)}`);
      await page.locator('[role="row"][data-key]').first().waitFor({ timeout: 30_000 });
      await hidePanel();
    };
    const fileMenu = async (key: string, item: string) => {
      await row(key).click({ button: "right" });
      await page.getByRole("menuitem", { name: L(item), exact: true }).click();
      await dialog().waitFor();
    };
    await page.reload();

    // Transfers of every status for the transfer pages: a folder and files up, one upload whose
    // file is gone, one cancelled, a download done and one of a missing key.
    mkdirSync(join(local, "Photos 2024"), { recursive: true });
    for (const n of ["beach.png", "lunch.png", "office.png"]) writeFileSync(join(local, "Photos 2024", n), landscapePng(200, 120, n.length));
    writeFileSync(join(local, "price-list.csv"), CSV);
    await command("queue_folder_upload", { bucketName: DOCS, bucketRegion: region, prefix: "Marketing/", localPath: join(local, "Photos 2024"), expectedProfileId: officeId });
    await command("queue_upload", { bucketName: DOCS, bucketRegion: region, key: "Finance/price-list.csv", localPath: join(local, "price-list.csv"), totalBytes: CSV.length, expectedProfileId: officeId });
    await command("queue_upload", { bucketName: DOCS, bucketRegion: region, key: "Marketing/old-flyer.pdf", localPath: join(local, "old-flyer.pdf"), totalBytes: 5000, expectedProfileId: officeId });
    await command("queue_download", { bucketName: DOCS, bucketRegion: region, key: "Finance/budget-2025.csv", localPath: join(local, "budget-2025.csv"), totalBytes: CSV.length, overwrite: true, expectedProfileId: officeId });
    await command("queue_download", { bucketName: DOCS, bucketRegion: region, key: "Finance/missing-report.pdf", localPath: join(local, "missing-report.pdf"), totalBytes: 10, overwrite: true, expectedProfileId: officeId });
    const finished = async () => {
      const jobs = await command<{ status: unknown }[]>("list_transfers");
      return jobs.every((j) => j.status === "Completed" || j.status === "Cancelled" || (typeof j.status === "object" && j.status !== null));
    };
    for (let end = Date.now() + 120_000; !(await finished()); ) {
      if (Date.now() > end) throw new Error("the fixture transfers did not finish");
      await new Promise((r) => setTimeout(r, 300));
    }
    // A slow upload, cancelled while it runs.
    writeFileSync(join(local, "presentation.pdf"), pdfLike("Presentation").repeat(50));
    await command("set_transfer_bandwidth", { bytesPerSecond: 65_536 });
    await command("queue_upload", { bucketName: DOCS, bucketRegion: region, key: "presentation.pdf", localPath: join(local, "presentation.pdf"), totalBytes: pdfLike("Presentation").length * 50, expectedProfileId: officeId });
    const slow = (await command<{ id: string; key: string }[]>("list_transfers")).find((j) => j.key === "presentation.pdf");
    if (slow) await command("cancel_transfer", { jobId: slow.id });
    await command("set_transfer_bandwidth", { bytesPerSecond: 0 });

    await picture(lang, "profiles", async () => {
      await go("/");
      await page.getByTestId("profile-switcher").click();
      await page.getByRole("menuitem", { name: L("Manage Profiles") }).click();
      await dialog().getByText(L("Saved profiles")).waitFor();
      await capture(page, lang, "profiles", dialog());
      await closeDialogs();
    });
    await picture(lang, "home", async () => {
      await go("/");
      await page.getByText(L("Your backups")).first().waitFor();
      await capture(page, lang, "home");
    });
    await picture(lang, "update-ready", async () => {
      await go("/");
      await emitFromPage(page, "update://changed", { phase: { state: "ready", version: "1.4.0", notes: "Faster uploads." }, install_when_idle: false, installed: null });
      const banner = page.getByTestId("update-banner");
      await banner.waitFor();
      await capture(page, lang, "update-ready", page.locator("main"), 0);
    });
    await picture(lang, "buckets", async () => {
      await go("/?view=discovery");
      await page.getByRole("cell", { name: DOCS }).first().waitFor();
      await capture(page, lang, "buckets");
    });
    await picture(lang, "bucket-create", async () => {
      await go("/?view=discovery");
      await page.getByRole("button", { name: L("Create bucket") }).first().click();
      await dialog().getByRole("textbox", { name: L("Bucket name") }).fill("acme-backups");
      await capture(page, lang, "bucket-create", dialog());
      await closeDialogs();
    });
    await picture(lang, "main-window", async () => {
      await openBucket(DOCS);
      await capture(page, lang, "main-window");
    });
    await picture(lang, "dark", async () => {
      await page.evaluate(() => localStorage.setItem("quelt-data-app-v2", JSON.stringify({ state: { themeMode: "dark" }, version: 0 })));
      await openBucket(DOCS);
      await capture(page, lang, "dark");
      await page.evaluate(() => localStorage.setItem("quelt-data-app-v2", JSON.stringify({ state: { themeMode: "light" }, version: 0 })));
    });
    await picture(lang, "folder-search", async () => {
      await openBucket(DOCS);
      await page.getByRole("checkbox", { name: L("Deep search") }).check();
      const box = page.getByPlaceholder(L("Search current folder..."));
      await box.fill("report");
      await box.press("Enter");
      await row("Finance/quarterly-report-q3.csv").waitFor();
      await capture(page, lang, "folder-search");
    });
    await picture(lang, "search", async () => {
      await go(`/search?q=report`);
      await page.getByText("quarterly-report-q3.csv").first().waitFor({ timeout: 30_000 });
      await capture(page, lang, "search");
    });
    const history = {
      favorites: [
        { key: "", name: DOCS, bucket: DOCS, region, profileId: officeId, isFolder: true },
        { key: "Contracts/", name: "Contracts", bucket: DOCS, region, profileId: officeId, isFolder: true },
        { key: "Finance/quarterly-report-q3.csv", name: "quarterly-report-q3.csv", bucket: DOCS, region, profileId: officeId, isFolder: false },
      ],
      recentItems: [
        { key: "meeting-notes.txt", name: "meeting-notes.txt", bucket: DOCS, region, profileId: officeId, isFolder: false, timestamp: Date.now() - 120_000 },
        { key: "events/2024/", name: "2024", bucket: PHOTOS, region, profileId: officeId, isFolder: true, timestamp: Date.now() - 3_600_000 },
        { key: "README.md", name: "README.md", bucket: DOCS, region, profileId: officeId, isFolder: false, timestamp: Date.now() - 26 * 3_600_000 },
      ],
      recentPaths: [`s3://${DOCS}/Finance/`],
      recentPathEntries: [{ path: `s3://${DOCS}/Finance/`, profileId: officeId }],
    };
    await page.evaluate((h) => localStorage.setItem("quelt-data-history", JSON.stringify({ state: h, version: 0 })), history);
    await picture(lang, "favorites", async () => {
      await go("/favorites");
      await page.getByText("quarterly-report-q3.csv").first().waitFor();
      await capture(page, lang, "favorites");
    });
    await picture(lang, "recent", async () => {
      await go("/recent");
      await page.getByText("meeting-notes.txt").first().waitFor();
      await capture(page, lang, "recent");
    });
    await picture(lang, "upload-menu", async () => {
      await openBucket(DOCS);
      await page.getByRole("button", { name: L("Upload"), exact: true }).click();
      await page.getByRole("menuitem", { name: L("Files"), exact: true }).waitFor();
      await capture(page, lang, "upload-menu");
      await page.keyboard.press("Escape");
    });
    await picture(lang, "url-import", async () => {
      await openBucket(DOCS, "Marketing/");
      await page.getByRole("button", { name: L("Upload"), exact: true }).click();
      await page.getByRole("menuitem", { name: L("Import from URLs") }).click();
      await dialog().getByRole("textbox", { name: L("Source URLs") }).fill("https://downloads.example.com/catalogue-2025.pdf\nhttps://downloads.example.com/price-list.xlsx");
      await dialog().getByRole("button", { name: L("Add links") }).click();
      await dialog().getByText(L("{count} files to review", { count: 2 })).first().waitFor();
      await capture(page, lang, "url-import", dialog());
      await closeDialogs();
      const discard = page.getByRole("button", { name: L("Discard draft") });
      if (await discard.count()) await discard.click();
    });
    await picture(lang, "uploads", async () => {
      await go("/uploads");
      await page.getByTestId("transfer-list").waitFor();
      await capture(page, lang, "uploads");
    });
    await picture(lang, "downloads", async () => {
      await go("/downloads");
      await page.getByTestId("transfer-list").waitFor();
      await capture(page, lang, "downloads");
    });

    // Files.
    await picture(lang, "file-menu", async () => {
      await openBucket(DOCS);
      await row("meeting-notes.txt").click({ button: "right" });
      await page.getByRole("menuitem", { name: L("Properties"), exact: true }).waitFor();
      await capture(page, lang, "file-menu");
      await page.keyboard.press("Escape");
    });
    await picture(lang, "selection", async () => {
      await openBucket(DOCS);
      for (const key of ["config.json", "meeting-notes.txt", "team-photo.png"]) await page.getByRole("checkbox", { name: L("Select {name}", { name: key }) }).check();
      await capture(page, lang, "selection");
    });
    await picture(lang, "preview-text", async () => {
      await openBucket(DOCS);
      await row("meeting-notes.txt").dblclick();
      await dialog().getByText("Weekly meeting").first().waitFor({ timeout: 30_000 });
      await capture(page, lang, "preview-text");
      await closeDialogs();
    });
    await picture(lang, "editor", async () => {
      await openBucket(DOCS);
      await row("README.md").dblclick();
      await dialog().getByRole("button", { name: L("Edit File") }).click();
      await dialog().locator(".cm-content").click();
      await page.keyboard.press("Control+End");
      await page.keyboard.type("\nMeeting notes live in meeting-notes.txt.");
      await capture(page, lang, "editor");
      await closeDialogs();
      const discard = page.getByRole("button", { name: L("Discard changes") });
      if (await discard.count()) await discard.click();
      await closeDialogs();
    });
    await picture(lang, "preview-image", async () => {
      await openBucket(DOCS);
      await row("team-photo.png").dblclick();
      await dialog().locator("img").first().waitFor({ timeout: 30_000 });
      await page.waitForFunction(() => [...document.querySelectorAll<HTMLImageElement>("[role=dialog] img")].some((i) => i.complete && i.naturalWidth > 0));
      await capture(page, lang, "preview-image");
      await closeDialogs();
    });
    await picture(lang, "new-folder", async () => {
      await openBucket(DOCS);
      await page.getByRole("button", { name: L("New Folder"), exact: true }).click();
      await dialog().getByRole("textbox").first().fill(lang === "vi" ? "Du-an" : "Projects");
      await capture(page, lang, "new-folder", dialog());
      await closeDialogs();
    });
    // The dialogs of the actions menu: the row, the menu entry, and what to do before the picture.
    const menuDialogs: [name: string, key: string, item: string, ready?: () => Promise<void>][] = [
      ["rename", "meeting-notes.txt", "Rename", () => dialog().getByRole("textbox").first().fill("meeting-notes-october.txt")],
      ["delete", "Marketing/", "Delete"],
      ["properties", "config.json", "Properties", async () => {
        await dialog().getByText(L("Loading metadata...")).waitFor({ state: "detached", timeout: 30_000 });
        await dialog().getByText(L("General")).first().waitFor();
      }],
      ["versions", "README.md", "Version history", () => dialog().getByText(L("Current")).first().waitFor({ timeout: 30_000 })],
      ["presigned", "meeting-notes.txt", "Get Presigned URL", async () => {
        await dialog().getByRole("button", { name: L("Generate URL") }).click();
        await dialog().getByRole("button", { name: L("Copy URL") }).waitFor();
      }],
      ["public-url", "team-photo.png", "Copy public URL"],
      ["permissions", "team-photo.png", "Permissions", async () => {
        await dialog().getByText(L("Loading permissions...")).waitFor({ state: "detached", timeout: 30_000 });
        await dialog().getByText(L("Owner")).first().waitFor();
      }],
    ];
    for (const [name, key, item, ready] of menuDialogs)
      await picture(lang, name, async () => {
        await openBucket(DOCS);
        await fileMenu(key, item);
        await ready?.();
        await capture(page, lang, name, dialog());
        await closeDialogs();
      });
    await picture(lang, "cross-copy", async () => {
      await command("set_active_profile", { id: archiveId });
      await page.reload();
      await openBucket(ARCHIVE);
      await page.getByRole("checkbox", { name: L("Select {name}", { name: "reports/" }) }).check();
      await page.keyboard.press("Control+c");
      await command("set_active_profile", { id: officeId });
      await page.reload();
      await openBucket(DOCS);
      await page.locator("body").click({ position: { x: 700, y: 700 } });
      await page.keyboard.press("Control+v");
      await dialog().getByRole("button", { name: L("Copy to destination") }).waitFor();
      await capture(page, lang, "cross-copy", dialog());
      await closeDialogs();
    });

    // Folder sync: the desktop's folder picker is answered with the fixture folder.
    await page.route("**/ipc/shell.dialog.open", (route) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(local) }));
    await picture(lang, "folder-sync-setup", async () => {
      await openBucket(DOCS, "Marketing/");
      await page.getByRole("button", { name: L("Upload"), exact: true }).click();
      await page.getByRole("menuitem", { name: L("Sync local folder...") }).click();
      await dialog().getByRole("button", { name: L("Choose folder") }).click();
      await dialog().getByText(local).first().waitFor();
      await dialog().getByRole("textbox", { name: L("Exclude patterns") }).fill("*.tmp");
      await capture(page, lang, "folder-sync-setup", dialog());
    });
    await picture(lang, "folder-sync", async () => {
      await dialog().getByRole("button", { name: L("Preview changes") }).click();
      await dialog().getByRole("table", { name: L("Sync preview") }).waitFor({ timeout: 30_000 });
      await capture(page, lang, "folder-sync", dialog());
      await closeDialogs();
    });

    // Settings, section by section, and the About box.
    const section = (title: string) => page.locator(".MuiCard-root").filter({ has: page.getByRole("heading", { name: L(title), exact: true }) }).first();
    for (const [name, title] of [
      ["settings-appearance", "Appearance"],
      ["settings-performance", "Performance & Behavior"],
      ["settings-data", "Data & Storage"],
      ["right-click-settings", "Right-click upload"],
      ["settings-updates", "Updates"],
    ] as const)
      await picture(lang, name, async () => {
        await go("/settings");
        const card = section(title);
        await card.scrollIntoViewIfNeeded();
        await capture(page, lang, name, card, 8);
      });
    await picture(lang, "about", async () => {
      await go("/");
      await page.getByRole("button", { name: L("About"), exact: true }).click();
      await capture(page, lang, "about", dialog());
      await closeDialogs();
    });
    await picture(lang, "guide", async () => {
      await page.evaluate(() => localStorage.setItem("quelt-data-guide", JSON.stringify({ state: { section: "large-files" }, version: 0 })));
      await go("/guide");
      await capture(page, lang, "guide");
    });
    // Quick upload from a second start, with two pinned destinations.
    await command("pin_destination", { profileId: officeId, bucket: DOCS, prefix: "Contracts/" });
    await command("pin_destination", { profileId: officeId, bucket: PHOTOS, prefix: "events/2024/" });
    await picture(lang, "quick-upload-pinned", async () => {
      await go("/");
      await secondStart(program, [join(local, "price-list.csv"), join(local, "Photos 2024")]);
      await dialog().getByText(L("Pinned destinations")).first().waitFor({ timeout: 30_000 });
      await capture(page, lang, "quick-upload-pinned", dialog());
    });
    await picture(lang, "quick-upload", async () => {
      try {
        await dialog().getByText(L("Another destination")).first().click();
        await dialog().getByText(DOCS).first().click();
        await capture(page, lang, "quick-upload", dialog());
      } finally {
        // A request left open would cover every later page.
        await dialog().getByRole("button", { name: L("Cancel") }).click();
        await dialog().waitFor({ state: "detached" });
      }
    });
  } finally {
    await context.close();
    await program.stop();
    rmSync(local, { recursive: true, force: true });
  }
}

async function main() {
  if (!S3) throw new Error("guide-pictures needs the S3 gateway: run it through scripts/guide-pictures");
  const browser = await launchBrowser();
  try {
    for (const lang of LANGS) await runLanguage(browser, lang);
  } finally {
    await browser.close();
  }
  console.log(`guide-pictures: made ${made.length} pictures in ${OUT}`);
  if (failed.length) {
    console.error(`guide-pictures: ${failed.length} failed:\n  ${failed.join("\n  ")}`);
    process.exitCode = 1;
  }
}

main().catch((e) => {
  console.error(`guide-pictures: ${String(e)}`);
  process.exitCode = 1;
});
