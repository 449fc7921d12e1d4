// The backup page's longer flows, as a person does them, against the real headless program and
// the real servers of scripts/servers.sh:
//   - an encrypted plan of a folder into a bucket of the gateway, made in the editor, run, its key
//     file saved through the page's save dialog, then restored from its snapshot on the Restore
//     tab into an empty folder, the files compared;
//   - a PostgreSQL plan: the database form checked against the test PostgreSQL, saved, run, and
//     its run shown as completed in the history;
//   - the server-image forms of the dialog host (its build turns the server-image switch on):
//     KVM machines and LVM volumes listed from the image test server (sshd with stand-in virsh
//     and LVM tools), and a collector paired by its code with the stand-in collector, then chosen
//     from the collector list with its disks read.
// Screenshots of each flow's states in both languages and themes, 1280×800 and 800×600, go to
// build/e2e-shots/flows-*.

import { spawn, spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, relative } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import type { Browser, BrowserContext, Locator, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import { translate } from "../src/lib/i18n";
import { startStandinCollector, standinMissing, stopProcessGroup, type StandinCollector } from "./support/collector";
import { type DialogHost, buildDialogHost, openDialog } from "./support/dialogHost";
import { addGatewayProfile } from "./support/gateway";
import { type OpenedPage, type RunningProgram, S3, choosePopupItem, SHOTS, VARIANTS, launchBrowser, openBackupPage, settled, startProgram, waitFor } from "./support/program";

const env = (name: string) => process.env[name] ?? "";
const REQUIRED = env("QUELT_REQUIRE_SERVERS") === "1";
const SECRETS = env("QUELT_SECRET_SERVICE") === "1";
const PG = env("PG_PORT") && env("PG_PASSWORD") ? { host: env("PG_HOST") || "127.0.0.1", port: env("PG_PORT"), user: env("PG_USER"), password: env("PG_PASSWORD"), bin: env("PG_BIN") } : null;
const IMAGE = env("IMAGE_PORT") && env("IMAGE_HOST")
  ? { host: env("IMAGE_HOST_NAME") || "127.0.0.1", port: Number(env("IMAGE_PORT")), user: env("IMAGE_PW_USER"), password: env("IMAGE_PASSWORD"), root: env("IMAGE_HOST"), group: env("IMAGE_LVM_GROUP"), work: env("IMAGE_WORK") }
  : null;
const SFTP = env("SFTP_PORT") && env("SFTP_PASSWORD") ? { host: env("SFTP_HOST") || "127.0.0.1", port: Number(env("SFTP_PORT")), user: env("SFTP_USER"), password: env("SFTP_PASSWORD") } : null;
const STANDIN_MISSING = standinMissing();
const PENDING = "This command is not available yet.";
/** A plan's run on a loaded machine waits for a run permit and its engine: a generous limit. */
const RUN_WAIT_MS = 300_000;

/** The stand-in cloud (tests/images/standin_openstack.py) in a folder of its own: https Keystone, Nova and Glance on loopback. */
interface StandinCloud { authUrl: string; caFile: string; fingerprint: string; credential: string; secret: string; stop(): Promise<void> }
function startStandinCloud(switches: string[], dir: string): Promise<StandinCloud> {
  mkdirSync(dir, { recursive: true });
  const script = fileURLToPath(new URL("../../tests/images/standin_openstack.py", import.meta.url));
  const child = spawn("/usr/bin/python3", [script, "--dir", dir, ...switches], { detached: true, stdio: ["ignore", "pipe", "inherit"] });
  const stop = () => stopProcessGroup(child);
  return new Promise((resolve, reject) => {
    child.once("exit", (code) => reject(new Error(`the stand-in cloud ended (exit ${code})`)));
    createInterface({ input: child.stdout! }).on("line", (line) => {
      if (!line.includes('"event": "ready"')) return;
      const ready = JSON.parse(line) as { port: number; ca_file: string; fingerprint: string; credential: string; secret: string };
      resolve({ authUrl: `https://127.0.0.1:${ready.port}/identity/`, caFile: ready.ca_file, fingerprint: ready.fingerprint, credential: ready.credential, secret: ready.secret, stop });
    });
  });
}

/** Skips what a missing server keeps from running, or fails it under QUELT_REQUIRE_SERVERS=1. */
function needs(what: string, missing: boolean): boolean {
  if (missing && REQUIRED) throw new Error(`${what} is required (QUELT_REQUIRE_SERVERS=1) but not running here`);
  if (missing) console.warn(`skipped: ${what} is not running here`);
  return !missing;
}

const stamp = `${Date.now().toString(36)}${Math.floor(Math.random() * 1e4)}`;
const bucket = `qd-flows-${stamp}`;
const database = `qd_flows_${stamp}`;
const work = mkdtempSync(join(tmpdir(), "quelt-flows-e2e-"));
const sourceDir = join(work, "Contracts");

let program: RunningProgram;
let browser: Browser;
let profileId = "";
/** What the next desktop folder or file dialog answers. */
let dialogAnswer = "";

const command = <T>(name: string, args: object = {}) => program.command<T>(name, args);
const tr = (locale: string) => (key: string, values?: Record<string, string | number>) => translate(locale.startsWith("vi") ? "vi" : "en", key, values);
const t = tr("en-US");
const poll = <T>(probe: () => T | Promise<T>, timeout = 60_000) => expect.poll(probe, { timeout, interval: 300 });

interface Target { id: string; engine: string }
interface Plan { id: string; spec: { name: string; targets: Target[] }; targets: { target_id: string; last_run?: { status: string; message: string } | null }[] }
interface Run { id: string; job_id?: string | null; status: string; message: string; name: string }
interface Repository { id: string; name: string; key_saved_at?: number | null; plans: string[] }

/** A page of the program in a fresh context whose desktop dialogs answer `dialogAnswer`. */
const openPage = (locale = "en-US", dark = false, viewport = { width: 1280, height: 900 }): Promise<OpenedPage> =>
  openBackupPage(browser, program, { locale, dark, viewport, prepare: answerDialogs });

/** The desktop's file and folder dialogs, answered as a person choosing `dialogAnswer` would. */
async function answerDialogs(context: BrowserContext) {
  for (const name of ["open", "save"])
    await context.route(`**/ipc/shell.dialog.${name}`, (r) => r.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(dialogAnswer) }));
}

async function pick(scope: Page | Locator, page: Page, label: string, option: string | RegExp) {
  await scope.getByRole("combobox", { name: label }).click();
  await choosePopupItem(page.getByRole("option", { name: option }).first());
}

const card = (page: Page, name: string) => page.getByTestId("plan-card").filter({ has: page.getByRole("heading", { name, exact: true }) });

/** The SHA-256 of each file below `root`, by path from it. */
function tree(root: string): Record<string, string> {
  const out: Record<string, string> = {};
  const walk = (dir: string) => {
    for (const name of readdirSync(dir)) {
      const path = join(dir, name);
      if (statSync(path).isDirectory()) walk(path);
      else out[relative(root, path)] = createHash("sha256").update(readFileSync(path)).digest("hex");
    }
  };
  walk(root);
  return out;
}

/** The plan's last run of its one destination once it ended, "failed: …" when it failed. */
async function outcome(planId: string) {
  const run = (await command<Plan[]>("sync_list_jobs")).find((p) => p.id === planId)?.targets[0]?.last_run;
  return run?.status === "failed" ? `failed: ${run.message}` : run?.status;
}

/** One screenshot per language and theme, 1280×800 and 800×600, of a fresh page after `prepare`. */
async function shotsOf(name: string, prepare: (page: Page, t: ReturnType<typeof tr>) => Promise<void>) {
  mkdirSync(SHOTS, { recursive: true });
  for (const variant of VARIANTS) {
    const { context, page } = await openPage(variant.locale, variant.dark, { width: 1280, height: 800 });
    try {
      await prepare(page, tr(variant.locale));
      await snap(page, name, variant);
    } finally {
      await context.close();
    }
  }
}

async function snap(page: Page, name: string, variant: (typeof VARIANTS)[number]) {
  mkdirSync(SHOTS, { recursive: true });
  const tag = `${variant.locale.slice(0, 2)}-${variant.dark ? "dark" : "light"}`;
  for (const [w, h] of [[1280, 800], [800, 600]] as const) {
    await page.setViewportSize({ width: w, height: h });
    await settled(page);
    await page.screenshot({ path: join(SHOTS, `flows-${name}-${tag}-${w}x${h}.png`) });
  }
  await page.setViewportSize({ width: 1280, height: 800 });
}

/** No answer of the program, anywhere on the page, says that a command is missing. */
async function noPendingAnswer(page: Page) {
  for (const text of [PENDING, translate("vi", PENDING)]) expect(await page.getByText(text).count()).toBe(0);
}

beforeAll(async () => {
  mkdirSync(join(sourceDir, "2026", "Q4"), { recursive: true });
  writeFileSync(join(sourceDir, "index.txt"), "Contracts of the year\n");
  writeFileSync(join(sourceDir, "2026", "Q4", "lease.txt"), "Lease, signed 2026-10-21\n".repeat(200));
  writeFileSync(join(sourceDir, "2026", "scan.bin"), Buffer.from(Array.from({ length: 70_000 }, (_, i) => (i * 7919) % 251)));
  // The sync engine's S3 client fails with "unable to load custom CA bundle" when AWS_CA_BUNDLE
  // is set (as some build machines do); the gateway speaks plain http, so it goes.
  program = await startProgram({ prefix: "quelt-flows-e2e-", extraEnv: { AWS_CA_BUNDLE: undefined } });
  browser = await launchBrowser();
  if (S3) {
    profileId = await addGatewayProfile(program);
    await command("create_bucket", { bucketName: bucket, region: S3.region, expectedProfileId: profileId });
  }
}, 120_000);

afterAll(async () => {
  if (program && profileId) {
    for (const job of await command<{ id: string }[]>("sync_list_jobs").catch(() => [])) await command("sync_delete_job", { id: job.id }).catch(() => undefined);
    const listed = await command<{ objects: { key: string }[] }>("list_objects", { bucketName: bucket, bucketRegion: S3!.region, prefix: null, delimiter: "", continuationToken: null, bypassCache: true, expectedProfileId: profileId }).catch(() => ({ objects: [] }));
    for (let i = 0; i < listed.objects.length; i += 500)
      await command("delete_objects", { bucketName: bucket, bucketRegion: S3!.region, keys: listed.objects.slice(i, i + 500).map((o) => o.key), expectedProfileId: profileId }).catch(() => undefined);
    await command("delete_bucket", { bucketName: bucket, bucketRegion: S3!.region, confirmation: bucket, expectedProfileId: profileId }).catch(() => undefined);
  }
  if (PG) psql(`DROP DATABASE IF EXISTS ${database}`, "postgres");
  await browser?.close();
  await program?.stop();
  rmSync(work, { recursive: true, force: true });
});

describe("an encrypted plan into the gateway", () => {
  it("is made in the editor, runs, saves its key file, and restores its snapshot into an empty folder", { timeout: 900_000 }, async () => {
    if (!needs("the gateway", !S3) || !needs("the Secret Service (the key of an encrypted backup is kept there)", !SECRETS)) return;
    const name = "Contracts, encrypted";
    const { context, page, problems } = await openPage();
    await page.getByRole("button", { name: t("New plan") }).first().click();
    const dialog = page.getByRole("dialog");
    await dialog.getByRole("heading", { name: t("New backup plan") }).waitFor();
    await dialog.getByLabel(t("Plan name")).fill(name);
    dialogAnswer = sourceDir;
    await dialog.getByRole("button", { name: t("Choose folder"), exact: true }).click();
    await dialog.getByText(sourceDir, { exact: true }).waitFor();
    await pick(dialog, page, t("Bucket"), bucket);
    await dialog.getByLabel(t("New folder name")).fill("vault");
    await dialog.getByLabel(t("New folder name")).press("Enter");
    await dialog.getByRole("navigation", { name: t("Object storage folder") }).getByRole("button", { name: "vault", exact: true }).waitFor();
    await dialog.getByRole("radio", { name: new RegExp(`^${t("Encrypted snapshots")}`) }).check();
    await dialog.getByText(t("After the first run, save the key file (.queltkey) and keep it offline. Without it the backup cannot be restored on another computer, and Quelt Cloud cannot recover it.")).waitFor();
    await poll(() => dialog.locator("#plan-blocker").count()).toBe(0);
    await dialog.getByRole("button", { name: t("Create plan"), exact: true }).click();
    await page.getByText(t("{name} saved", { name })).waitFor();
    const plan = (await command<Plan[]>("sync_list_jobs")).find((p) => p.spec.name === name)!;
    expect(plan.spec.targets.map((x) => x.engine)).toEqual(["encrypted"]);

    // The first run makes the encrypted backup and its key; the card then asks for the key file.
    const planCard = card(page, name);
    await planCard.getByRole("button", { name: t("Run now") }).click();
    await page.getByText(t("{name}: started", { name })).waitFor();
    await poll(() => outcome(plan.id), RUN_WAIT_MS).toBe("completed");
    await planCard.getByText(t("Completed"), { exact: true }).waitFor();
    const reminder = planCard.getByRole("alert").filter({
      hasText: t("Save the key file of the encrypted backup in {place} and keep it offline. Without it the backup cannot be restored on another computer.", { place: `Gateway › ${bucket}/vault/` }),
    });
    await reminder.waitFor();
    await snap(page, "encrypted-key-reminder", VARIANTS[0]);

    // The key file goes where the save dialog points; the reminder goes once it is saved.
    const keyFolder = join(work, "keys");
    mkdirSync(keyFolder, { mode: 0o700 });
    dialogAnswer = join(keyFolder, "contracts.queltkey");
    await reminder.getByRole("button", { name: t("Save key file") }).click();
    await page.getByText(t("Key file saved. Keep it offline, apart from this computer.")).waitFor();
    await reminder.waitFor({ state: "detached" });
    expect(existsSync(dialogAnswer)).toBe(true);
    // It holds the key: readable by its owner only.
    expect(statSync(dialogAnswer).mode & 0o077).toBe(0);
    const repository = (await command<Repository[]>("backup_list_repositories")).find((r) => r.plans.includes(name))!;
    expect(repository.key_saved_at).toBeGreaterThan(0);
    const summary = await command<{ name: string; fingerprint: string }>("backup_read_key_file", { path: dialogAnswer });
    expect(summary.name).toBe(repository.name);

    // The restore: the snapshot of that run, into an empty folder, the same files as the source.
    await page.getByRole("tab", { name: t("Restore") }).click();
    const box = page.getByTestId("repository").filter({ hasText: repository.name });
    await box.getByText(t("Key fingerprint")).waitFor();
    await snap(page, "restore-tab", VARIANTS[0]);
    await box.getByRole("button", { name: t("Restore"), exact: true }).click();
    const restore = page.getByRole("dialog").filter({ has: page.getByRole("heading", { name: t("Restore an encrypted backup") }) });
    await restore.getByRole("radio").first().waitFor({ timeout: 120_000 });
    expect(await restore.getByRole("radio").count()).toBe(1);
    expect(await restore.getByRole("radio").first().isChecked()).toBe(true);
    const into = join(work, "restored");
    mkdirSync(into);
    dialogAnswer = into;
    await restore.getByRole("button", { name: t("Choose folder"), exact: true }).click();
    await restore.getByText(into, { exact: true }).waitFor();
    await snap(page, "restore-dialog", VARIANTS[0]);
    await restore.getByRole("button", { name: t("Restore"), exact: true }).click();
    await page.getByText(t("Restore started. Follow it here and in History.")).waitFor();
    await restore.waitFor({ state: "detached" });
    const restored = await waitFor(
      "the restore's end",
      async () => (await command<Run[]>("sync_list_history", { jobId: null })).find((r) => !r.job_id && r.status !== "running"),
      RUN_WAIT_MS,
    );
    expect(restored.status, restored.message).toBe("completed");
    // Debian's restic 0.14 cannot restore a folder of a snapshot by itself: the back end then
    // picks it with "--include", and it lands below the target with its whole path.
    const landed = existsSync(join(into, sourceDir)) ? join(into, sourceDir) : into;
    expect(tree(landed)).toEqual(tree(sourceDir));
    await page.getByRole("tab", { name: t("History") }).click();
    await page.getByTestId("history-run").filter({ hasText: restored.name }).first().waitFor();
    await noPendingAnswer(page);
    expect(problems).toEqual([]);
    await context.close();

    await shotsOf("encrypted-plan", async (p, tt) => {
      await card(p, name).getByText(tt("Completed"), { exact: true }).waitFor();
    });
    await shotsOf("encrypted-restore", async (p, tt) => {
      await p.getByRole("tab", { name: tt("Restore") }).click();
      await p.getByTestId("repository").first().getByRole("button", { name: tt("Restore"), exact: true }).click();
      await p.getByRole("dialog").getByRole("radio").first().waitFor({ timeout: 120_000 });
    });
  });
});

describe("a plan with three encrypted destinations", () => {
  // One plan backed up encrypted to a bucket, a folder of this computer and an SFTP server makes
  // three backups of the plan's name, each with its own key.
  it("says which destination each key reminder, save dialog and key file is for, and names every place in the restore dialog", { timeout: 900_000 }, async () => {
    if (!needs("the gateway", !S3) || !needs("the Secret Service (the keys of encrypted backups are kept there)", !SECRETS) || !needs("the test SFTP server", !SFTP)) return;
    const name = "Office documents";
    const serverFolder = `three-${stamp}`;
    const usb = join(work, "usb-three");
    mkdirSync(usb);
    const nas = await command<{ id: string }>("sync_save_connection", {
      input: { id: null, name: "Office NAS", kind: { type: "sftp", host: SFTP!.host, port: SFTP!.port, user: SFTP!.user }, secret: SFTP!.password, sign_in_id: null },
    });
    const encrypted = (destination: object) => ({
      id: "", destination, schedule: { kind: "manual" }, engine: "encrypted", mode: "copy", skip_existing: false,
      retention: { last: 3, daily: 0, weekly: 0, monthly: 0, yearly: 0 }, keep: 0, bandwidth_kib: 0,
    });
    const plan = await command<Plan>("sync_save_job", {
      id: null, sourceSecret: null,
      spec: {
        name, source: { kind: "local", path: sourceDir },
        targets: [encrypted({ kind: "storage", profile_id: profileId, bucket, prefix: "three/" }), encrypted({ kind: "local", path: usb }), encrypted({ kind: "connection", connection_id: nas.id, path: `/${serverFolder}` })],
        include: [], exclude: [], guard: { max_changed_percent: 20, max_changed_files: 10 }, data_kind: "business_data", before_command: "", use_vss: false,
      },
    });
    // The places as the page writes them, in the plan's order.
    const places = [`Gateway › ${bucket}/three/`, usb, `Office NAS: /${serverFolder}`];
    const ends = async () => {
      const targets = (await command<Plan[]>("sync_list_jobs")).find((p) => p.id === plan.id)!.targets;
      return targets.map((x) => (x.last_run?.status === "failed" ? `failed: ${x.last_run.message}` : (x.last_run?.status ?? "")));
    };
    try {
      const { context, page, problems } = await openPage();
      const planCard = card(page, name);
      await planCard.getByRole("button", { name: t("Run all now") }).click();
      await poll(ends, RUN_WAIT_MS).toEqual(["completed", "completed", "completed"]);
      const rows = planCard.getByTestId("destination-row");
      await poll(() => rows.getByText(t("Completed"), { exact: true }).count()).toBe(3);

      // Runs that have just ended read as the past, on the card and in the 3-2-1 table.
      const past = new RegExp(`^(${t("just now")}|\\d+ minutes? ago)$`);
      const table = page.getByRole("table", { name: t("3-2-1 status") });
      for (let i = 0; i < 3; i++) {
        expect(await rows.nth(i).getByRole("status").locator("p").last().textContent()).toMatch(past);
        expect(await table.locator("tbody tr:not([aria-hidden])").filter({ hasText: name }).nth(i).locator("td").last().textContent()).toMatch(past);
      }

      // One reminder per destination, each naming its place.
      const reminder = (place: string) => planCard.getByRole("alert").filter({
        hasText: t("Save the key file of the encrypted backup in {place} and keep it offline. Without it the backup cannot be restored on another computer.", { place }),
      });
      for (const place of places) await reminder(place).waitFor();
      await shotsOf("three-key-reminders", async (p) => {
        await card(p, name).getByRole("alert").nth(2).scrollIntoViewIfNeeded();
      });

      // Each save dialog names its destination and offers its own file name: all three saved
      // into one folder under the names offered, none overwrites another.
      const keys = join(work, "three-keys");
      mkdirSync(keys, { mode: 0o700 });
      const asked: { title: string; defaultPath: string }[] = [];
      await page.route("**/ipc/shell.dialog.save", async (route) => {
        const request = route.request().postDataJSON() as { title: string; defaultPath: string };
        asked.push(request);
        await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(join(keys, request.defaultPath)) });
      });
      for (const place of places) {
        await reminder(place).getByRole("button", { name: t("Save key file") }).click();
        await reminder(place).waitFor({ state: "detached" });
      }
      expect(asked.map((a) => a.title)).toEqual(places.map((place) => t("Save the key file of {name} ({place})", { name, place })));
      expect(asked[0]!.defaultPath).toContain(`${bucket}-three`);
      expect(asked[1]!.defaultPath).toContain("usb-three");
      expect(asked[2]!.defaultPath).toContain(`Office NAS-${serverFolder}`);
      const files = readdirSync(keys);
      expect(files.sort()).toEqual(asked.map((a) => a.defaultPath).sort());
      const repositories = (await command<(Repository & { fingerprint: string })[]>("backup_list_repositories")).filter((r) => r.plans.includes(name));
      const saved = await Promise.all(files.map((f) => command<{ fingerprint: string }>("backup_read_key_file", { path: join(keys, f) })));
      expect(saved.map((k) => k.fingerprint).sort()).toEqual(repositories.map((r) => r.fingerprint).sort());

      // The restore dialog names every place: the server's connection, the bucket's profile.
      await page.getByRole("tab", { name: t("Restore") }).click();
      await page.getByRole("button", { name: t("Restore an encrypted backup") }).click();
      const restore = page.getByRole("dialog").filter({ has: page.getByRole("heading", { name: t("Restore an encrypted backup") }) });
      await restore.getByRole("combobox", { name: t("Encrypted backup") }).click();
      await page.getByRole("option").first().waitFor();
      // The file's other tests leave encrypted backups of their own plans in the list.
      const ofThisPlan = (await page.getByRole("option").allTextContents()).filter((o) => o.startsWith(`${name} · `));
      expect(ofThisPlan.sort()).toEqual(places.map((place) => `${name} · ${place}`).sort());
      await snap(page, "three-restore-choice", VARIANTS[0]);
      await page.keyboard.press("Escape");
      await restore.getByRole("button", { name: t("Cancel") }).click();
      await restore.waitFor({ state: "detached" });

      // The connection a plan uses: the page says who uses it instead of asking to delete it,
      // and no error follows the user to the next page.
      await page.getByRole("tab", { name: t("Connections ({count})", { count: 1 }) }).click();
      await page.getByTestId("connection-box").filter({ hasText: "Office NAS" }).getByRole("button", { name: t("Delete") }).click();
      const used = page.getByRole("dialog");
      await used.getByText(t("Used by {plans}. Delete or change those plans first.", { plans: name })).waitFor();
      expect(await used.getByRole("button", { name: t("Delete"), exact: true }).count()).toBe(0);
      await snap(page, "connection-in-use", VARIANTS[0]);
      await used.getByRole("button", { name: t("Close"), exact: true }).click();
      await used.waitFor({ state: "detached" });
      expect((await command<{ id: string }[]>("sync_list_connections")).map((c) => c.id)).toContain(nas.id);
      await page.getByRole("tab", { name: t("Explorer"), exact: true }).click();
      await page.getByRole("heading", { name: t("Backup & recovery") }).waitFor({ state: "detached" });
      expect(await page.getByText(t("Used by {plans}. Delete or change those plans first.", { plans: name }).slice(0, 8)).count()).toBe(0);
      await noPendingAnswer(page);
      expect(problems).toEqual([]);
      await context.close();

      await shotsOf("three-restore", async (p, tt) => {
        await p.getByRole("tab", { name: tt("Restore") }).click();
        await p.getByRole("button", { name: tt("Restore an encrypted backup") }).click();
        await p.getByRole("dialog").getByRole("combobox", { name: tt("Encrypted backup") }).click();
        await p.getByRole("option").first().waitFor();
      });
      await shotsOf("connection-in-use", async (p, tt) => {
        await p.getByRole("tab", { name: tt("Connections ({count})", { count: 1 }) }).click();
        await p.getByTestId("connection-box").first().getByRole("button", { name: tt("Delete") }).click();
        await p.getByRole("dialog").waitFor();
      });
    } finally {
      await command("sync_delete_job", { id: plan.id }).catch(() => undefined);
      await command("sync_delete_connection", { id: nas.id }).catch(() => undefined);
      // The server's home is shared with the other suites, whose listings must not meet this backup.
      if (env("SFTP_HOME")) rmSync(join(env("SFTP_HOME"), serverFolder), { recursive: true, force: true });
    }
  });
});

/** Runs SQL through the test server's psql (the password goes in the environment). */
function psql(sql: string, db: string) {
  const run = spawnSync(join(PG!.bin, "psql"), ["-h", PG!.host, "-p", PG!.port, "-U", PG!.user, "-d", db, "-v", "ON_ERROR_STOP=1", "-c", sql], {
    env: { ...process.env, PGPASSWORD: PG!.password, PGCONNECT_TIMEOUT: "20" }, encoding: "utf8",
  });
  if (run.status !== 0) throw new Error(`psql: ${run.stderr}`);
}

describe("a PostgreSQL plan", () => {
  it("checks the database form against the server, saves, runs, and shows the run in the history", { timeout: 600_000 }, async () => {
    if (!needs("the test PostgreSQL", !PG) || !needs("the Secret Service (the database password is kept there)", !SECRETS)) return;
    psql(`CREATE DATABASE ${database}`, "postgres");
    psql("CREATE TABLE invoice (id int PRIMARY KEY, customer text); INSERT INTO invoice VALUES (1, 'An Khang'), (2, 'Bình Minh');", database);
    const name = "Accounting database";
    const dumps = join(work, "dumps");
    mkdirSync(dumps);
    const { context, page, problems } = await openPage();
    await page.getByRole("button", { name: t("New plan") }).first().click();
    const dialog = page.getByRole("dialog");
    await dialog.getByLabel(t("Plan name")).fill(name);
    await dialog.getByRole("button", { name: "PostgreSQL" }).click();
    await dialog.getByText(t("Database connection")).waitFor();
    await dialog.getByLabel(t("Server"), { exact: true }).fill(PG!.host);
    await dialog.getByLabel(t("Port")).fill(PG!.port);
    await dialog.getByLabel(t("User"), { exact: true }).fill(PG!.user);
    await dialog.getByLabel(t("Password"), { exact: true }).fill(PG!.password);
    const check = dialog.getByRole("button", { name: t("Check connection") });
    await check.click();
    // The check's own answer: the server's version, the databases it found and the dump tool.
    const answer = dialog.getByRole("status").filter({ hasText: t("{count} database(s)", { count: 1 }).replace("1", "") });
    await answer.waitFor({ timeout: 90_000 });
    expect(await answer.textContent()).toMatch(/PostgreSQL/i);
    await snap(page, "database-checked", VARIANTS[0]);

    // Into a folder of this computer, as plain dump files.
    const destination = dialog.getByTestId("destination-editor");
    await destination.getByRole("button", { name: t("Folder on this computer") }).click();
    dialogAnswer = dumps;
    await destination.getByRole("button", { name: t("Choose folder"), exact: true }).click();
    await dialog.getByText(dumps, { exact: true }).waitFor();
    await dialog.getByRole("radio", { name: new RegExp(`^${t("Plain dump files")}`) }).check();
    await poll(() => dialog.locator("#plan-blocker").count()).toBe(0);
    await dialog.getByRole("button", { name: t("Create plan"), exact: true }).click();
    await page.getByText(t("{name} saved", { name })).waitFor();
    const plan = (await command<Plan[]>("sync_list_jobs")).find((p) => p.spec.name === name)!;

    const planCard = card(page, name);
    await planCard.getByRole("button", { name: t("Run now") }).click();
    await poll(() => outcome(plan.id), RUN_WAIT_MS).toBe("completed");
    await planCard.getByText(t("Completed"), { exact: true }).waitFor();
    // A dump of the database that was made, in its own folder.
    const files = Object.keys(tree(dumps));
    expect(files.some((f) => f.includes(database))).toBe(true);

    await planCard.getByRole("button", { name: t("History") }).click();
    await page.getByText(t("Plan: {name}", { name })).waitFor();
    const run = page.getByTestId("history-run").first();
    await run.getByText(t("Completed"), { exact: true }).waitFor();
    await noPendingAnswer(page);
    expect(problems).toEqual([]);
    await context.close();

    await shotsOf("database-history", async (p, tt) => {
      await card(p, name).getByRole("button", { name: tt("History") }).click();
      await p.getByTestId("history-run").first().waitFor();
    });
  });
});

/** The listing's answer: its count, or the refusal (which fails the test with its text). */
async function listingAnswered(dialog: Locator) {
  const status = dialog.getByRole("status").filter({ hasText: /\d/ });
  await status.or(dialog.getByRole("alert")).first().waitFor({ timeout: 120_000 });
  expect(await dialog.getByRole("alert").allTextContents()).toEqual([]);
  await status.waitFor();
}

describe("the server-image forms with the switch on", () => {
  let host: DialogHost;
  let connection: { id: string } & Record<string, unknown>;
  let standin: StandinCollector | null = null;
  const machine = `vm${stamp}`;
  const volume = `lv${stamp}`;

  beforeAll(async () => {
    if (!S3) return;
    host = await buildDialogHost(browser, program, inject("dialogHostDir"));
    if (!IMAGE) return;
    // A running virtual machine of the stand-in virsh and a logical volume of the stand-in LVM.
    const domain = join(IMAGE.root, "domains", machine);
    mkdirSync(domain, { recursive: true });
    chmodSync(domain, 0o777);
    const disk = join(IMAGE.root, "images", `${machine}-vda.raw`);
    mkdirSync(join(IMAGE.root, "images"), { recursive: true });
    writeFileSync(disk, Buffer.alloc(4096, 7));
    writeFileSync(join(domain, "state"), "running\n");
    writeFileSync(join(domain, "xml"), `<domain type='kvm'><name>${machine}</name></domain>\n`);
    writeFileSync(join(domain, "disks"), `file vda ${disk}\n`);
    for (const f of ["state", "xml", "disks"]) chmodSync(join(domain, f), 0o666);
    mkdirSync(join(IMAGE.root, "lvm", IMAGE.group), { recursive: true });
    writeFileSync(join(IMAGE.root, "lvm", IMAGE.group, volume), Buffer.alloc(4096, 3));
    chmodSync(join(IMAGE.root, "lvm", IMAGE.group, volume), 0o666);
    const saved = await command<{ id: string }>("sync_save_connection", {
      input: { id: null, name: "KVM host", kind: { type: "sftp", host: IMAGE.host, port: IMAGE.port, user: IMAGE.user }, secret: IMAGE.password, sign_in_id: null },
    });
    connection = (await command<({ id: string } & Record<string, unknown>)[]>("sync_list_connections")).find((c) => c.id === saved.id)!;
  }, 300_000);

  afterAll(async () => {
    await standin?.stop();
    if (IMAGE) {
      rmSync(join(IMAGE.root, "domains", machine), { recursive: true, force: true });
      rmSync(join(IMAGE.root, "images", `${machine}-vda.raw`), { force: true });
      rmSync(join(IMAGE.root, "lvm", IMAGE.group, volume), { force: true });
    }
    if (connection) await command("sync_delete_connection", { id: connection.id }).catch(() => undefined);
    host?.dispose();
  });

  it("lists the KVM host's machines and the Linux server's volumes over SSH", { timeout: 600_000 }, async () => {
    if (!needs("the gateway", !S3) || !needs("the image test server", !IMAGE)) return;
    for (const variant of VARIANTS) {
      const tt = tr(variant.locale);
      const page = await host.open(variant);
      page.setDefaultTimeout(45_000);
      await openDialog(page, "PlanEditorDialog", { connections: [connection], plans: [] });
      const dialog = page.getByRole("dialog");
      await dialog.getByLabel(tt("Plan name")).fill("Servers");

      await dialog.getByRole("button", { name: tt("KVM / libvirt VMs") }).click();
      await pick(dialog, page, tt("KVM host (SSH)"), /KVM host/);
      // The test account has no sudo: the stand-ins run as that user.
      await dialog.getByLabel(tt("Run the commands with sudo")).uncheck();
      await dialog.getByRole("button", { name: tt("List virtual machines") }).click();
      await listingAnswered(dialog);
      const machines = dialog.getByRole("combobox", { name: tt("Virtual machines") });
      await machines.click();
      const listed = page.getByRole("option", { name: new RegExp(`^${machine}`) });
      await listed.waitFor();
      expect(await listed.textContent()).toContain("running");
      await snap(page, "image-kvm-listed", variant);
      await listed.click();
      await page.keyboard.press("Escape");
      await dialog.getByRole("button", { name: machine, exact: true }).or(dialog.getByText(machine, { exact: true })).first().waitFor();

      await dialog.getByRole("button").filter({ hasText: tt("LVM volumes over SSH") }).click();
      await dialog.getByLabel(tt("Run the commands with sudo")).uncheck();
      await dialog.getByRole("button", { name: tt("List volumes") }).click();
      await listingAnswered(dialog);
      await dialog.getByRole("combobox", { name: tt("Volumes (group/volume)") }).click();
      await page.getByRole("option", { name: new RegExp(`^${IMAGE!.group}/${volume}`) }).waitFor();
      await snap(page, "image-lvm-listed", variant);
      await page.keyboard.press("Escape");
      await noPendingAnswer(page);
      await page.context().close();
    }
  });

  it("lists the instances of an OpenStack with a private CA by its CA file, and of a self-signed one by its fingerprint", { timeout: 600_000 }, async () => {
    if (!needs("the gateway", !S3) || !needs("openssl (the stand-in cloud makes its certificates with it)", spawnSync("sh", ["-c", "command -v openssl"]).status !== 0)) return;
    const clouds = await Promise.all([startStandinCloud([], join(work, "cloud-ca")), startStandinCloud(["--self-signed"], join(work, "cloud-pinned"))]);
    const [withCa, selfSigned] = clouds;
    try {
      for (const variant of VARIANTS) {
        const tt = tr(variant.locale);
        const page = await host.open(variant);
        page.setDefaultTimeout(45_000);
        await openDialog(page, "PlanEditorDialog", { connections: [], plans: [] });
        const dialog = page.getByRole("dialog");
        await dialog.getByLabel(tt("Plan name")).fill("Cloud");
        await dialog.getByRole("button", { name: tt("OpenStack instances") }).click();
        const list = dialog.getByRole("button", { name: tt("List instances") });
        const address = dialog.getByLabel(tt("Identity (Keystone) address"));
        const listed = async () => {
          await list.click();
          await listingAnswered(dialog);
          await dialog.getByRole("combobox", { name: tt("Instances") }).click();
          await page.getByRole("option", { name: /^web-01/ }).first().waitFor();
          await page.keyboard.press("Escape");
        };
        await address.fill(withCa!.authUrl);
        await dialog.getByLabel(tt("Application credential ID")).fill(withCa!.credential);
        await dialog.getByLabel(tt("Application credential secret")).fill(withCa!.secret);

        // The cloud's own CA, named by its file on this computer.
        const caFile = dialog.getByLabel(tt("CA file (optional)"));
        await caFile.fill("ca.pem");
        await dialog.getByText(tt("Enter the CA file as a full path, or leave it empty.")).waitFor();
        expect(await list.isDisabled()).toBe(true);
        await caFile.fill(withCa!.caFile);
        await listed();

        // A self-signed certificate: refused while nothing trusts it, listed once it is pinned.
        await caFile.fill("");
        await address.fill(selfSigned!.authUrl);
        await list.click();
        await dialog.getByRole("alert").waitFor({ timeout: 120_000 });
        const pin = dialog.getByLabel(tt("Certificate fingerprint (SHA-256, optional)"));
        await pin.fill(selfSigned!.fingerprint.slice(0, 40));
        await dialog.getByText(tt("The certificate fingerprint must be 64 hexadecimal digits (SHA-256).")).waitFor();
        expect(await list.isDisabled()).toBe(true);
        await snap(page, "image-openstack-bad-pin", variant);
        await pin.fill(selfSigned!.fingerprint.toUpperCase().match(/../g)!.join(":"));
        await listed();
        expect(await pin.inputValue()).toBe(selfSigned!.fingerprint.toUpperCase().match(/../g)!.join(":"));
        await list.scrollIntoViewIfNeeded();
        await snap(page, "image-openstack-pinned", variant);
        await noPendingAnswer(page);
        await page.context().close();
      }
    } finally {
      await Promise.all(clouds.map((c) => c.stop()));
    }
  });

  it("pairs a collector by its code, then offers it in the collector list with its disks", { timeout: 600_000 }, async () => {
    if (!needs("the gateway", !S3) || !needs("the stand-in collector", STANDIN_MISSING !== null) || !needs("the Secret Service (the collector identity is kept there)", !SECRETS)) return;
    const disk = join(work, "standin-disk.raw");
    writeFileSync(disk, Buffer.alloc(1 << 20, 100));
    writeFileSync(join(work, "collector-id"), "flows-collector");
    standin = await startStandinCollector(["--collector-id-file", join(work, "collector-id"), "--disk", `sda=${disk}`, "--hostname", "db-server"], work);
    for (const [i, variant] of VARIANTS.entries()) {
      const tt = tr(variant.locale);
      const page = await host.open(variant);
      page.setDefaultTimeout(45_000);
      await openDialog(page, "PlanEditorDialog", { connections: [connection].filter(Boolean), plans: [] });
      const dialog = page.getByRole("dialog").first();
      await dialog.getByLabel(tt("Plan name")).fill("Database server");
      await dialog.getByRole("button", { name: tt("Server with Quelt Secure Data Collector") }).click();
      if (i === 0) {
        // The first pairing, through the dialog: the code the collector shows.
        await pick(dialog, page, tt("Server (Quelt Secure Data Collector)"), tt("Add a server…"));
        const add = page.getByRole("dialog").filter({ has: page.getByRole("heading", { name: tt("Add a server with Quelt Secure Data Collector") }) });
        await add.waitFor();
        await add.getByRole("tab", { name: tt("Pairing code") }).click();
        await add.getByLabel(tt("Server address")).fill("127.0.0.1");
        await add.getByLabel(tt("Collector port")).fill(String(standin.port));
        await add.getByLabel(tt("Pairing code")).fill(standin.code);
        await add.getByRole("button", { name: tt("Pair"), exact: true }).click();
        await add.getByText(tt("Paired with {name}", { name: "db-server" })).waitFor({ timeout: 90_000 });
        await snap(page, "collector-paired", variant);
        const paired = await command<{ id: string; name: string; fingerprint: string }[]>("collector_list");
        expect(paired.map((c) => [c.name, c.fingerprint])).toEqual([["db-server", standin.fingerprint]]);
        await add.getByRole("button", { name: tt("Use this server") }).click();
        await add.waitFor({ state: "detached" });
      } else {
        // Paired once, it is in the list of every later plan.
        await pick(dialog, page, tt("Server (Quelt Secure Data Collector)"), /db-server/);
      }
      expect(await dialog.getByRole("combobox", { name: tt("Server (Quelt Secure Data Collector)") }).textContent()).toContain("db-server");
      // The collector's disks, read from it.
      const disk = dialog.getByTestId("collector-disk").filter({ hasText: "sda" });
      await disk.waitFor({ timeout: 90_000 });
      await disk.scrollIntoViewIfNeeded();
      await snap(page, "collector-disks", variant);
      await noPendingAnswer(page);
      await page.context().close();
    }
  });
});
