// Makes the user guide's pictures again from the running program: the real headless program and
// the real S3 gateway with fixture data (an invented company, example keys), driven in Debian's
// Chromium, one run per language. Each picture is saved as PNG and converted to WebP with cwebp
// into ui/public/guide-assets/{en|vi}/{name}.webp.
//
// Run through scripts/guide-pictures, which starts the servers. Environment: S3_* (the gateway),
// PG_* (the PostgreSQL server of the database plan), IMAGE_* (the image test server of the KVM
// plan, shown by the test-only dialog host whose build shows the server-image forms),
// QUELT_DATA_BIN (the program), GUIDE_LANGS ("en,vi"), GUIDE_ONLY (names to make, comma-separated).

import { execFileSync } from "node:child_process";
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { deflateSync } from "node:zlib";
import type { Browser, Locator, Page } from "playwright-core";
import { translate } from "../../src/lib/i18n";
import { type DialogHost, buildDialogHost, openDialog } from "../support/dialogHost";
import { type RunningProgram, S3, emitFromPage, launchBrowser, secondStart, startProgram } from "../support/program";
import { S3Client } from "../support/s3";

type Lang = "en" | "vi";
const OUT = fileURLToPath(new URL("../../public/guide-assets/", import.meta.url));
const ONLY = new Set((process.env.GUIDE_ONLY ?? "").split(",").filter(Boolean));
const LANGS = (process.env.GUIDE_LANGS ?? "en,vi").split(",").filter((l): l is Lang => l === "en" || l === "vi");
const SECOND = process.env.S3_ACCESS_KEY_2 ? { key: process.env.S3_ACCESS_KEY_2, secret: process.env.S3_SECRET_KEY_2! } : null;
/** The PostgreSQL server of the database plans (scripts/servers.sh), when it runs. */
const PG = process.env.PG_HOST
  ? { host: process.env.PG_HOST, port: Number(process.env.PG_PORT), user: process.env.PG_USER!, password: process.env.PG_PASSWORD!, bin: process.env.PG_BIN! }
  : null;
/** The image test server: an SSH host whose stand-in virsh lists the machines of a folder. */
const IMAGE = process.env.IMAGE_HOST
  ? { host: process.env.IMAGE_HOST_NAME!, port: Number(process.env.IMAGE_PORT), user: process.env.IMAGE_NOPW_USER!, password: process.env.IMAGE_PASSWORD!, dir: process.env.IMAGE_HOST, work: process.env.IMAGE_WORK! }
  : null;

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

/** Makes the fixture database `name` again (a table of invoices) through the server's psql; the password goes in an owner-only file. */
function pgDatabase(name: string, rows: number) {
  if (!PG) return;
  const dir = mkdtempSync(join(tmpdir(), "guide-pictures-pg-"));
  try {
    const pass = join(dir, "pgpass");
    writeFileSync(pass, `*:*:*:${PG.user}:${PG.password}\n`, { mode: 0o600 });
    const psql = (database: string, sql: string) =>
      execFileSync(join(PG.bin, "psql"), ["-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", PG.host, "-p", String(PG.port), "-U", PG.user, "-d", database], {
        input: sql,
        env: { ...process.env, PGPASSFILE: pass, PGSSLMODE: "disable", PGOPTIONS: "-c client_min_messages=warning" },
      });
    psql("postgres", `DROP DATABASE IF EXISTS "${name}" WITH (FORCE);`);
    psql("postgres", `CREATE DATABASE "${name}";`);
    psql(name, `CREATE TABLE invoices (id int PRIMARY KEY, customer text, amount numeric(10,2), issued date);
INSERT INTO invoices SELECT i, 'Customer ' || (i % 40), (i * 37 % 900) + 50, date '2025-01-01' + i FROM generate_series(1, ${rows}) i;`);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

/** The virtual machines of the stand-in virsh: a state and one small raw disk each. */
function kvmMachines() {
  if (!IMAGE) return;
  for (const [name, state] of [["web01", "running"], ["mail01", "running"], ["erp01", "running"], ["test-vm", "shut off"]] as const) {
    const dir = join(IMAGE.dir, "domains", name);
    rmSync(dir, { recursive: true, force: true });
    mkdirSync(dir, { recursive: true });
    const disk = join(IMAGE.dir, "images", `${name}-vda.raw`);
    writeFileSync(disk, Buffer.alloc(1 << 20, name));
    writeFileSync(join(dir, "state"), `${state}\n`);
    writeFileSync(join(dir, "xml"), `<domain type='kvm'><name>${name}</name></domain>\n`);
    writeFileSync(join(dir, "disks"), `file vda ${disk}\n`);
    for (const f of [dir, disk, join(dir, "state"), join(dir, "xml"), join(dir, "disks")]) chmodSync(f, 0o777);
  }
}

// ---------------------------------------------------------------------------------------------
// Capture

const made: string[] = [];
const failed: string[] = [];

/** Saves `target` (an element, or the whole window) as the picture `name` of `lang`. */
async function capture(page: Page, lang: Lang, name: string, target?: Locator, pad = 0) {
  mkdirSync(join(OUT, lang), { recursive: true });
  const png = join(tmpdir(), `guide-${lang}-${name}-${process.pid}.png`);
  await page.mouse.move(0, 0); // no hover marks on the buttons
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

/** The page a picture's steps drive, for the screenshot of a failure. */
let shown: Page | null = null;

/** Runs one picture's steps; a failure is noted (with a screenshot of the window) and the next picture goes on. */
async function picture(lang: Lang, name: string, steps: () => Promise<void>) {
  if (ONLY.size > 0 && !ONLY.has(name)) return;
  try {
    await steps();
  } catch (e) {
    const shot = join(tmpdir(), `guide-pictures-failed-${lang}-${name}.png`);
    await shown?.screenshot({ path: shot }).catch(() => undefined);
    failed.push(`${lang}/${name}: ${String(e).split("\n")[0]} (window: ${shot})`);
    console.error(`guide-pictures: ${lang}/${name} failed: ${String(e)}`);
  }
}

// ---------------------------------------------------------------------------------------------
// Backup & recovery

interface BackupScene {
  page: Page;
  lang: Lang;
  L: (key: string, values?: Record<string, string | number>) => string;
  command: <T>(name: string, args?: object) => Promise<T>;
  go: (path: string) => Promise<void>;
  dialog: () => Locator;
  closeDialogs: () => Promise<void>;
  officeS3: S3Client;
  officeId: string;
  /** The office account's keys, for the second computer of the central reports. */
  office: { key: string; secret: string };
  /** The fixture "Documents" folder of this computer. */
  local: string;
}

interface PlanState { id: string; spec: { name: string }; targets: { target_id: string; blocked?: unknown; last_run?: { status: string } | null }[]; running: unknown[] }

const BACKUPS = "acme-backups";
/** The central reports' folder of each language: the gateway keeps the other run's reports. */
const REPORTS: Record<Lang, string> = { en: "reports", vi: "bao-cao" };
const LETTERS = 60;

/** The office's plans and connections, the runs that give them a history, and the backup pictures. */
async function backupPictures(s: BackupScene) {
  const { page, lang, L, command, go, dialog, closeDialogs, officeId } = s;
  const vi = lang === "vi";
  const names = {
    documents: vi ? "Tài liệu văn phòng" : "Office documents",
    shared: vi ? "Thư mục chung" : "Shared folder",
    database: vi ? "CSDL kế toán" : "Accounting database",
    contracts: vi ? "Hợp đồng" : "Contracts",
  };
  const root = join(tmpdir(), "Acme Trading");
  const shared = join(root, "Shared");
  const usb = join(root, "USB drive", "Backups");
  const nas = join(root, "NAS", "Shared copy");
  const contractsDir = join(root, "Contracts");
  const keyFile = join(root, "USB stick", `${names.contracts}.queltkey`);
  for (const d of [shared, usb, nas, contractsDir, join(root, "USB stick"), join(root, "Restored contracts")]) rmSync(d, { recursive: true, force: true });
  mkdirSync(contractsDir, { recursive: true });
  mkdirSync(join(root, "USB stick"), { recursive: true });
  mkdirSync(join(root, "Restored contracts"), { recursive: true });
  for (const [file, title] of [["office-lease-2025.pdf", "Office lease"], ["supplier-agreement.pdf", "Supplier agreement"], ["cleaning-contract.pdf", "Cleaning contract"]] as const) writeFileSync(join(contractsDir, file), pdfLike(title));
  mkdirSync(join(shared, "Letters"), { recursive: true });
  mkdirSync(usb, { recursive: true });
  mkdirSync(nas, { recursive: true });
  for (let i = 0; i < LETTERS; i++) writeFileSync(join(shared, "Letters", `letter-${String(i + 1).padStart(3, "0")}.txt`), `Acme Trading\nLetter ${i + 1}\n`.repeat(30));
  writeFileSync(join(shared, "phone-list.csv"), "name,extension\nLan,201\nMinh,202\nThao,203\n");

  // The backup bucket keeps old versions, so the 3-2-1 table can tick them.
  await s.officeS3.createBucket(BACKUPS);
  await s.officeS3.ok("PUT", BACKUPS, "", { versioning: "" }, '<VersioningConfiguration xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Status>Enabled</Status></VersioningConfiguration>');

  for (const plan of await command<PlanState[]>("sync_list_jobs")) await command("sync_delete_job", { id: plan.id });
  const retention = { last: 0, daily: 0, weekly: 0, monthly: 0, yearly: 0 };
  const target = (destination: object, schedule: object, over: object = {}) => ({ id: "", destination, schedule, engine: "files", mode: "copy", skip_existing: false, retention, keep: 0, bandwidth_kib: 0, ...over });
  const storage = (prefix: string) => ({ kind: "storage", profile_id: officeId, bucket: BACKUPS, prefix });
  const plan = (name: string, source: object, targets: object[], over: object = {}) => ({
    name, source, targets, include: [], exclude: ["*.tmp"], guard: { max_changed_percent: 20, max_changed_files: 10 }, data_kind: "business_data", before_command: "", use_vss: false, ...over,
  });
  const save = (spec: object, sourceSecret: string | null = null) => command<PlanState>("sync_save_job", { id: null, spec, sourceSecret });
  const documents = await save(plan(names.documents, { kind: "local", path: s.local }, [
    target(storage("documents/"), { kind: "daily", hour: 1, minute: 0 }),
    target({ kind: "local", path: usb }, { kind: "weekly", weekday: 0, hour: 18, minute: 0 }),
  ]));
  const sharedPlan = await save(plan(names.shared, { kind: "local", path: shared }, [target({ kind: "local", path: nas }, { kind: "daily", hour: 22, minute: 30 }, { mode: "mirror" })]));
  // The accounting database on the test PostgreSQL server, dumped for real.
  pgDatabase("accounting", 400);
  pgDatabase("webshop", 250);
  const pgSource = PG ? { host: PG.host, port: PG.port, user: PG.user, tls: "require" } : { host: "db01.acme.example", port: 5432, user: "backup", tls: "prefer" };
  const databasePlan = await save(
    plan(names.database, { kind: "database", engine: "postgres", ...pgSource, databases: ["accounting"], windows_auth: false, server_folder: "", local_folder: "", auth_database: "" },
      [target(storage("databases/"), { kind: "daily", hour: 2, minute: 0 }, { keep: 14 })], { data_kind: "database", exclude: [] }),
    PG?.password ?? null,
  );
  // The contracts, kept as encrypted snapshots. The gateway keeps what the other language's run
  // wrote, under a key of its own: that repository goes first.
  for (const key of await s.officeS3.keys(BACKUPS, "contracts/")) await s.officeS3.ok("DELETE", BACKUPS, key);
  const contracts = await save(plan(names.contracts, { kind: "local", path: contractsDir }, [
    target(storage("contracts/"), { kind: "daily", hour: 20, minute: 0 }, { engine: "encrypted", retention: { last: 5, daily: 7, weekly: 4, monthly: 12, yearly: 5 } }),
  ]));

  const runs = async (id: string, done: (p: PlanState) => boolean, what: string) => {
    for (let end = Date.now() + 180_000; ; ) {
      const p = (await command<PlanState[]>("sync_list_jobs")).find((x) => x.id === id);
      if (p && done(p)) return;
      if (Date.now() > end) throw new Error(`${what} did not finish`);
      await new Promise((r) => setTimeout(r, 500));
    }
  };
  const finished = (p: PlanState) => p.running.length === 0 && p.targets.every((t) => t.last_run);
  const lastRun = async (id: string) => JSON.stringify((await command<PlanState[]>("sync_list_jobs")).find((x) => x.id === id)?.targets.map((t) => t.last_run));
  for (const p of [documents, sharedPlan, contracts, ...(PG ? [databasePlan] : [])]) await command("sync_run_job", { id: p.id, targetId: null });
  await runs(documents.id, finished, "the documents plan");
  await runs(sharedPlan.id, finished, "the shared-folder plan");
  await runs(contracts.id, finished, "the contracts plan");
  if (PG) await runs(databasePlan.id, finished, "the database plan");
  // A second snapshot of the contracts, after a new one was signed.
  writeFileSync(join(contractsDir, "maintenance-contract-2026.pdf"), pdfLike("Maintenance contract"));
  const firstContracts = await lastRun(contracts.id);
  await command("sync_run_job", { id: contracts.id, targetId: null });
  await runs(contracts.id, (p) => finished(p) && JSON.stringify(p.targets.map((t) => t.last_run)) !== firstContracts, "the second contracts run");

  // Connections that need no sign-in on save: the office NAS, its Nextcloud and the web host.
  for (const c of await command<{ id: string }[]>("sync_list_connections")) await command("sync_delete_connection", { id: c.id });
  for (const input of [
    { name: vi ? "NAS văn phòng" : "Office NAS", kind: { type: "smb", host: "nas.acme.example", port: 445, user: "backup", domain: "ACME" } },
    { name: "Nextcloud", kind: { type: "webdav", url: "https://cloud.acme.example/remote.php/dav/files/backup/", vendor: "nextcloud", user: "backup" } },
    { name: vi ? "Máy chủ web" : "Web host", kind: { type: "ftps", host: "ftp.acme.example", port: 21, user: "acme", implicit_tls: false } },
  ])
    await command("sync_save_connection", { input: { id: null, secret: "example-password-not-real", sign_in_id: null, ...input } }).catch((e) => console.warn(`guide-pictures: connection ${input.name}: ${String(e)}`));

  const answerFolder = async (path: string) => {
    await page.unroute("**/ipc/shell.dialog.open");
    await page.route("**/ipc/shell.dialog.open", (route) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(path) }));
  };
  /** Presses the dialog's first or last "Choose folder" and answers the folder picker with `path`. */
  const chooseFolder = async (path: string, which: "first" | "last") => {
    await answerFolder(path);
    await dialog().getByRole("button", { name: L("Choose folder"), exact: true })[which]().click();
  };
  const openPage = async () => {
    await go("/sync");
    await page.getByTestId("plan-card").first().waitFor({ timeout: 30_000 });
  };
  const tab = async (name: string) => {
    // A tab with a count ("Plans (3)") is found by the words before it.
    const words = L(name).split(" (")[0]!;
    await page.getByRole("tab", { name: new RegExp(`^${words.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}`) }).click();
  };
  const openTab = async (name: string) => {
    await openPage();
    await tab(name);
  };
  const card = (name: string) => page.getByTestId("plan-card").filter({ has: page.getByRole("heading", { name, exact: true }) });
  const choose = async (scope: Locator, label: string, option: string) => {
    await scope.getByRole("combobox", { name: L(label) }).click();
    await page.getByRole("option", { name: option, exact: true }).click();
  };
  // The plan editor is a tall dialog: a taller window shows more of it in each picture.
  const editorWindow = () => page.setViewportSize({ width: 1280, height: 1000 });
  const pageWindow = () => page.setViewportSize({ width: 1280, height: 800 });
  /** A folder of a bucket's folder list. */
  const folderEntry = (scope: Locator, name: string) => scope.getByRole("listitem").filter({ hasText: new RegExp(`^${name}$`) }).first();
  const newPlan = async (name: string) => {
    await editorWindow();
    await openPage();
    await page.getByRole("button", { name: L("New plan") }).first().click();
    await dialog().getByRole("textbox", { name: L("Plan name") }).fill(name);
  };
  const editorTop = () => dialog().locator(".MuiDialogContent-root").first().evaluate((e) => e.scrollTo({ top: 0 }));
  const newFolder = async (name: string) => {
    await dialog().getByRole("textbox", { name: L("New folder name") }).last().fill(name);
    await dialog().getByRole("button", { name: L("Add"), exact: true }).last().click();
  };
  /** The open destination of the plan editor: the first that offers the places to back up to. */
  const openDestination = () => dialog().getByRole("group", { name: L("Back up to") }).last();
  const toStorage = async (folder?: string) => {
    await openDestination().getByRole("button", { name: new RegExp(L("Object storage (S3)").replace(/[()]/g, "\\$&")) }).click();
    await choose(dialog(), "Bucket", BACKUPS);
    if (folder) await folderEntry(dialog(), folder).click();
  };

  await picture(lang, "backup", async () => {
    await openPage();
    await card(names.documents).getByText(L("Completed"), { exact: true }).first().waitFor({ timeout: 30_000 });
    await capture(page, lang, "backup");
  });
  await picture(lang, "backup-321", async () => {
    await openPage();
    const table = page.locator(".MuiPaper-root").filter({ has: page.getByRole("heading", { name: L("3-2-1 status"), exact: true }) }).first();
    await capture(page, lang, "backup-321", table, 8);
  });
  await picture(lang, "backup-plan-card", async () => {
    await openPage();
    const c = card(names.documents);
    await c.scrollIntoViewIfNeeded();
    await capture(page, lang, "backup-plan-card", c, 8);
  });
  await picture(lang, "connections", async () => {
    await openTab("Connections ({count})");
    await page.getByRole("button", { name: L("Add connection") }).waitFor();
    await capture(page, lang, "connections");
  });
  await picture(lang, "connection-sftp", async () => {
    await openTab("Connections ({count})");
    await page.getByRole("button", { name: L("Add connection") }).click();
    await choose(dialog(), "Type", L("SFTP server"));
    await dialog().getByRole("textbox", { name: L("Name"), exact: true }).fill(vi ? "Máy chủ tệp" : "File server");
    await dialog().getByRole("textbox", { name: L("Server address") }).fill("files.acme.example");
    await dialog().getByRole("textbox", { name: L("User name") }).fill("backup");
    // "Password" also names the sign-in choice beside "Private key".
    await dialog().locator('input[type="password"]').first().fill("example-password-not-real");
    await capture(page, lang, "connection-sftp", dialog());
    await closeDialogs();
  });
  await picture(lang, "connection-cloud", async () => {
    await openTab("Connections ({count})");
    await page.getByRole("button", { name: L("Add connection") }).click();
    await choose(dialog(), "Type", L("OneDrive / SharePoint"));
    await dialog().getByText(L("Sign in with {provider}", { provider: "Microsoft" })).first().waitFor();
    await capture(page, lang, "connection-cloud", dialog());
    await closeDialogs();
  });
  await picture(lang, "plan-new", async () => {
    await newPlan(vi ? "Ảnh sự kiện" : "Event photos");
    await chooseFolder(join(s.local, "Photos 2024"), "first");
    await dialog().getByText(join(s.local, "Photos 2024")).first().waitFor();
    await toStorage("documents");
    await editorTop();
    await capture(page, lang, "plan-new", dialog());
  });
  await picture(lang, "plan-destinations", async () => {
    await dialog().getByRole("button", { name: L("Add destination") }).click();
    await chooseFolder(usb, "last");
    await dialog().getByText(usb).first().waitFor();
    await choose(dialog(), "Schedule", L("Every week"));
    await dialog().getByRole("button", { name: L("Collapse destination {index}", { index: 2 }) }).click();
    await dialog().getByText(L("Back up to ({count} destination(s))", { count: 2 })).scrollIntoViewIfNeeded();
    await dialog().getByRole("button", { name: L("Add destination") }).scrollIntoViewIfNeeded();
    await page.mouse.move(0, 0); // no tile under the pointer
    await capture(page, lang, "plan-destinations", dialog());
  });
  await picture(lang, "plan-options", async () => {
    await dialog().getByRole("button", { name: L("More options") }).click();
    await dialog().getByRole("textbox", { name: L("Command to run first (optional)") }).fill("systemctl stop acme-sync");
    await dialog().getByText(L("Ransomware guard"), { exact: true }).scrollIntoViewIfNeeded();
    await capture(page, lang, "plan-options", dialog());
  });
  await closeDialogs();
  await picture(lang, "plan-database", async () => {
    await newPlan(vi ? "CSDL bán hàng" : "Sales database");
    await dialog().getByRole("button", { name: "SQL Server" }).click();
    await dialog().getByText(L("Database connection")).first().waitFor();
    await dialog().getByRole("textbox", { name: L("Server (host or host\\instance)") }).fill("SQLSRV01");
    await dialog().getByRole("textbox", { name: L("User"), exact: true }).fill("backup");
    await dialog().getByLabel(L("Password")).first().fill("example-password-not-real");
    await dialog().getByRole("textbox", { name: L("Folder SQL Server writes backups to") }).fill("D:\\SQLBackup");
    await dialog().getByRole("textbox", { name: L("Same folder from this computer (optional)") }).fill("\\\\SQLSRV01\\SQLBackup");
    await editorTop();
    await capture(page, lang, "plan-database", dialog());
  });
  await closeDialogs();
  // A database plan on the test PostgreSQL server: the check lists its databases, one is picked.
  await picture(lang, "plan-database-destination", async () => {
    await newPlan(vi ? "CSDL cửa hàng trực tuyến" : "Web shop database");
    await dialog().getByRole("button", { name: "PostgreSQL" }).click();
    await dialog().getByText(L("Database connection")).first().waitFor();
    if (PG) {
      await dialog().getByRole("textbox", { name: L("Server"), exact: true }).fill(PG.host);
      await dialog().getByRole("textbox", { name: L("Port"), exact: true }).fill(String(PG.port));
      await choose(dialog(), "SSL / TLS", L("Required"));
      await dialog().getByRole("textbox", { name: L("User"), exact: true }).fill(PG.user);
      await dialog().getByLabel(L("Password")).first().fill(PG.password);
      const check = dialog().getByRole("button", { name: L("Check connection") });
      await check.click();
      // The check's own line beside its button: its answer, or its refusal.
      const line = check.locator("xpath=..");
      await line.getByRole("status").or(line.getByRole("alert")).first().waitFor({ timeout: 60_000 });
      if (await line.getByRole("alert").count()) throw new Error(`the database check failed: ${await line.getByRole("alert").textContent()}`);
      const databases = dialog().getByRole("combobox", { name: L("Databases") });
      await databases.click();
      await page.getByRole("option", { name: "webshop", exact: true }).click();
      await page.keyboard.press("Escape");
    }
    await toStorage();
    await dialog().getByText(L("Encrypted snapshots (recommended for databases)")).first().click();
    await newFolder("webshop");
    // A change of the source clears the check's answer: checked again, it shows beside its button.
    if (PG) {
      const check = dialog().getByRole("button", { name: L("Check connection") });
      await check.click();
      await check.locator("xpath=..").getByRole("status").waitFor({ timeout: 60_000 });
    }
    // Taller than the editor's other pictures: the sign-in, the databases and the whole destination.
    await page.setViewportSize({ width: 1280, height: 1180 });
    await dialog().getByRole("textbox", { name: L("User"), exact: true }).evaluate((e) => {
      e.scrollIntoView({ block: "start" });
      e.closest(".MuiDialogContent-root")?.scrollBy(0, -20); // the field's label too
    });
    await capture(page, lang, "plan-database-destination", dialog());
  });
  await closeDialogs();
  await pageWindow();

  // The encrypted plan's card asks for its key file after the first run; the key is then saved
  // to a "USB stick", for the import on another computer.
  await picture(lang, "save-key", async () => {
    await openPage();
    const c = card(names.contracts);
    await c.getByRole("button", { name: L("Save key file") }).waitFor({ timeout: 30_000 });
    await c.scrollIntoViewIfNeeded();
    await capture(page, lang, "save-key", c, 8);
  });
  const repositories = await command<{ id: string; name: string }[]>("backup_list_repositories");
  const repository = repositories[0];
  if (repository) await command("backup_save_key_file", { repositoryId: repository.id, path: keyFile });
  else console.warn("guide-pictures: the contracts plan made no encrypted backup");

  // A ransomware-like change in the shared folder: letters renamed and scrambled, a ransom note.
  for (let i = 0; i < LETTERS / 2; i++) {
    const name = join(shared, "Letters", `letter-${String(i + 1).padStart(3, "0")}.txt`);
    rmSync(name);
    writeFileSync(`${name}.locked`, Buffer.from(Array.from({ length: 1500 }, (_, j) => (j * 7919 + i * 104729) % 256)));
  }
  writeFileSync(join(shared, "HOW-TO-RECOVER-FILES.txt"), "Your files are encrypted.");
  await command("sync_run_job", { id: sharedPlan.id, targetId: null });
  await runs(sharedPlan.id, (p) => p.running.length === 0 && p.targets.some((t) => t.blocked), "the guarded run");
  await picture(lang, "guard", async () => {
    await editorWindow();
    await openPage();
    await card(names.shared).getByRole("button", { name: L("Review") }).click();
    await dialog().getByRole("table", { name: L("Planned changes") }).waitFor();
    await capture(page, lang, "guard", dialog());
    await closeDialogs();
    await pageWindow();
  });
  await picture(lang, "backup-history", async () => {
    await openTab("History");
    await page.getByTestId("history-run").first().waitFor();
    await capture(page, lang, "backup-history");
  });
  await picture(lang, "restore-tab", async () => {
    await openTab("Restore");
    await page.getByRole("button", { name: L("Import key file") }).waitFor();
    await capture(page, lang, "restore-tab");
  });
  await picture(lang, "restore-download", async () => {
    await editorWindow();
    await openTab("Restore");
    await page.getByRole("button", { name: L("Restore or download") }).click();
    await choose(dialog(), "Bucket", BACKUPS);
    await dialog().getByRole("radio", { name: L("The files as they were at a point in time (before ransomware or a mistake)") }).check();
    const yesterday = new Date(Date.now() - 86_400_000);
    const pad = (n: number) => String(n).padStart(2, "0");
    await dialog().getByLabel(L("Point in time"), { exact: true }).fill(`${yesterday.getFullYear()}-${pad(yesterday.getMonth() + 1)}-${pad(yesterday.getDate())}T09:00`);
    await chooseFolder(join(root, "USB drive", "Restored"), "last");
    await capture(page, lang, "restore-download", dialog());
    await closeDialogs();
    await pageWindow();
  });
  await picture(lang, "restore-encrypted", async () => {
    await editorWindow();
    await openTab("Restore");
    await page.getByRole("button", { name: L("Restore an encrypted backup") }).first().click();
    const chosen = dialog().getByRole("combobox", { name: L("Encrypted backup") });
    if (!(await chosen.textContent())?.trim()) {
      await chosen.click();
      await page.getByRole("option").first().click();
    }
    await dialog().getByRole("radio").first().waitFor({ timeout: 60_000 });
    await dialog().getByRole("radio").first().check();
    await answerFolder(join(root, "Restored contracts"));
    await dialog().getByRole("button", { name: L("Choose folder"), exact: true }).click();
    await dialog().getByText(join(root, "Restored contracts")).first().waitFor();
    await capture(page, lang, "restore-encrypted", dialog());
    await closeDialogs();
    await pageWindow();
  });
  await picture(lang, "import-key", async () => {
    await openTab("Restore");
    await page.getByRole("button", { name: L("Import key file") }).click();
    await answerFolder(keyFile);
    await dialog().getByRole("button", { name: L("Choose key file…") }).click();
    await dialog().getByText(L("Key fingerprint")).first().waitFor({ timeout: 30_000 });
    await capture(page, lang, "import-key", dialog());
    await closeDialogs();
  });
  // The reception's computer reports to the same folder: a program of its own, with one plan run.
  const reception = await startProgram({ prefix: `quelt-guide-pictures-${lang}-reception-` });
  await (async () => {
    const rc = <T>(name: string, args: object = {}) => reception.command<T>(name, args);
    const profile = (await rc<{ id: string }>("add_profile", {
      profile: { name: vi ? "Văn phòng" : "Office", credential_type: { type: "CustomEndpoint", endpoint_url: S3!.endpoint, access_key_id: s.office.key, secret_access_key: s.office.secret }, region: S3!.region, path_style: true, is_default: false },
    })).id;
    const copy = join(root, "Reception copy");
    rmSync(copy, { recursive: true, force: true });
    mkdirSync(copy, { recursive: true });
    const own = await rc<PlanState>("sync_save_job", {
      id: null, sourceSecret: null,
      spec: plan(vi ? "Hồ sơ khách hàng" : "Customer files", { kind: "local", path: join(s.local, "Photos 2024") }, [target({ kind: "storage", profile_id: profile, bucket: BACKUPS, prefix: "reception/" }, { kind: "daily", hour: 19, minute: 0 }), target({ kind: "local", path: copy }, { kind: "weekly", weekday: 4, hour: 17, minute: 0 })]),
    });
    await rc("sync_run_job", { id: own.id, targetId: null });
    for (let end = Date.now() + 180_000; ; ) {
      const p = (await rc<PlanState[]>("sync_list_jobs")).find((x) => x.id === own.id);
      if (p && finished(p)) break;
      if (Date.now() > end) throw new Error("the reception's plan did not finish");
      await new Promise((r) => setTimeout(r, 500));
    }
    await rc("backup_save_reporting", { place: { profile_id: profile, bucket: BACKUPS, prefix: `${REPORTS[lang]}/` }, machineName: vi ? "MAY-LE-TAN" : "RECEPTION-PC" });
    await rc("reports_publish_now");
  })()
    .catch((e) => console.warn(`guide-pictures: the reception's report: ${String(e)}`))
    .finally(() => reception.stop());
  await picture(lang, "reports", async () => {
    await openTab("Central reports");
    await choose(page.locator("main"), "Bucket", BACKUPS);
    await folderEntry(page.locator("main"), REPORTS[lang]).click();
    await page.getByRole("textbox", { name: L("This computer in the reports") }).fill(vi ? "MAY-KE-TOAN" : "ACCOUNTS-PC");
    await page.getByRole("button", { name: L("Turn on central reports") }).click();
    await page.getByText(L("This computer reported to the central folder")).first().waitFor({ timeout: 60_000 });
    await page.getByRole("button", { name: L("Load the overview") }).click();
    await page.getByTestId("machine-report").nth(1).waitFor({ timeout: 60_000 });
    // The toast of the report would cover the last computer.
    await page.getByText(L("This computer reported to the central folder")).first().waitFor({ state: "detached", timeout: 30_000 }).catch(() => undefined);
    await page.getByRole("heading", { name: L("All computers") }).evaluate((e) => e.scrollIntoView({ block: "start" }));
    await capture(page, lang, "reports");
  });
  await page.unroute("**/ipc/shell.dialog.open");
  await page.route("**/ipc/shell.dialog.open", (route) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(s.local) }));
}

/**
 * A plan of KVM virtual machines on the image test server, listed by its stand-in virsh. The
 * product's build hides the server-image forms, so this picture comes from the test-only dialog
 * host, whose build shows them (the guide shows the section only where the forms are shown too).
 */
async function planImages(browser: Browser, program: RunningProgram, lang: Lang, L: BackupScene["L"]) {
  if (!IMAGE) throw new Error("the image test server is not running (it needs root)");
  const vi = lang === "vi";
  kvmMachines();
  const name = vi ? "Máy chủ KVM" : "KVM host";
  await program.command("sync_save_connection", { input: { id: null, name, kind: { type: "sftp", host: IMAGE.host, port: IMAGE.port, user: IMAGE.user }, secret: IMAGE.password, sign_in_id: null } });
  const connections = await program.command<object[]>("sync_list_connections");
  const host: DialogHost = await buildDialogHost(browser, program);
  const page = await host.open({ locale: vi ? "vi-VN" : "en-US", dark: false });
  const before = shown;
  shown = page;
  try {
    await page.setViewportSize({ width: 1280, height: 1000 });
    await openDialog(page, "PlanEditorDialog", { connections, plans: [] });
    const dialog = page.getByRole("dialog").last();
    await dialog.getByRole("textbox", { name: L("Plan name") }).fill(vi ? "Máy ảo văn phòng" : "Office virtual machines");
    await dialog.getByRole("button", { name: L("KVM / libvirt VMs") }).click();
    await dialog.getByRole("combobox", { name: L("KVM host (SSH)") }).click();
    await page.getByRole("option").filter({ hasText: name }).first().click();
    await dialog.getByRole("button", { name: L("List virtual machines") }).click();
    const machines = dialog.getByRole("combobox", { name: L("Virtual machines") });
    await machines.click();
    for (const vm of ["web01", "mail01", "erp01"]) await page.getByRole("option").filter({ hasText: new RegExp(`^${vm}(?![0-9])`) }).first().click();
    await page.keyboard.press("Escape");
    await dialog.getByRole("button", { name: new RegExp(L("Object storage (S3)").replace(/[()]/g, "\\$&")) }).last().click();
    await dialog.getByRole("combobox", { name: L("Bucket") }).click();
    await page.getByRole("option", { name: BACKUPS, exact: true }).click();
    await dialog.getByRole("textbox", { name: L("New folder name") }).last().fill("servers");
    await dialog.getByRole("button", { name: L("Add"), exact: true }).last().click();
    await dialog.getByText(L("Servers and virtual machines (packed as qcow2 images)"), { exact: true }).evaluate((e) => e.scrollIntoView({ block: "start" }));
    await capture(page, lang, "plan-images", dialog);
  } finally {
    shown = before;
    await page.context().close();
    host.dispose();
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
  shown = page;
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

    // Backup & recovery: the office's plans, run for real by the program against a folder of this
    // computer, a "USB drive" folder and a backup bucket of the gateway.
    await backupPictures({ page, lang, L, command, go, dialog, closeDialogs, officeS3, officeId, office, local });
    await picture(lang, "plan-images", () => planImages(browser, program, lang, L));

    await picture(lang, "home", async () => {
      await go("/");
      await page.getByText(L("Your backups")).first().waitFor();
      await capture(page, lang, "home");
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
