// The plan editor and the connection views against the real program, the real gateway and the
// test sshd: a folder plan to the gateway made through the editor (a refused save first), saved
// and run; an SFTP connection tested, saved with its host keys' fingerprints shown and compared
// with the server's, one of another host key removed from the review. Each view is mounted by
// the test-only host (e2e/host) with real props. Screenshots of every view in both languages and
// themes at 1280×800 and 800×600 go to build/e2e-shots (editor-*).

import { createHash } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import { translate } from "../src/lib/i18n";
import { type DialogHost, buildDialogHost, openDialog } from "./support/dialogHost";
import { addGatewayProfile } from "./support/gateway";
import { type RunningProgram, S3, choosePopupItem, SHOTS, VARIANTS, launchBrowser, settled, startProgram } from "./support/program";

const SFTP = process.env.SFTP_PORT && process.env.SFTP_PASSWORD
  ? { host: process.env.SFTP_HOST ?? "127.0.0.1", port: process.env.SFTP_PORT, otherPort: process.env.SFTP_OTHER_KEY_PORT!, user: process.env.SFTP_USER!, password: process.env.SFTP_PASSWORD, knownHostsFile: process.env.SFTP_KNOWN_HOSTS ?? "" }
  : null;
const PENDING = "This command is not available yet.";
const stamp = `${Date.now().toString(36)}${Math.floor(Math.random() * 1e4)}`;
const bucket = `qd-editor-${stamp}`;

let program: RunningProgram;
let browser: Browser;
let host: DialogHost;
let profileId = "";
const work = mkdtempSync(join(tmpdir(), "quelt-editor-e2e-"));
const sourceDir = join(work, "Documents");

const poll = <T>(probe: () => T | Promise<T>) => expect.poll(probe, { timeout: 60_000, interval: 250 });
const command = <T>(name: string, args: object = {}) => program.command<T>(name, args);
const tr = (locale: string) => (key: string, values?: Record<string, string | number>) => translate(locale.startsWith("vi") ? "vi" : "en", key, values);

/** "{type} SHA256:{unpadded base64}" of each line of the server's known-hosts file, as ssh-keygen -l shows them. */
const serverFingerprints = () =>
  (existsSync(SFTP!.knownHostsFile) ? readFileSync(SFTP!.knownHostsFile, "utf8") : "")
    .split("\n")
    .map((l) => l.trim().split(/\s+/))
    .filter((f) => f.length >= 3 && !f[0]!.startsWith("#"))
    .map((f) => `${f[1]} SHA256:${createHash("sha256").update(Buffer.from(f[2]!, "base64")).digest("base64").replace(/=+$/, "")}`);

/** Answers the desktop's folder and file dialogs with `path`, as a person choosing it would. */
async function answerDialogs(page: Page, path: () => string) {
  await page.unroute("**/ipc/shell.dialog.open");
  await page.route("**/ipc/shell.dialog.open", (r) => r.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(path()) }));
}

async function pick(page: Page, label: string, option: string) {
  await page.getByRole("combobox", { name: label }).click();
  await choosePopupItem(page.getByRole("option", { name: option, exact: true }));
}

const events = (page: Page) => page.evaluate(() => window.hostEvents);

/** A page of the host whose every wait ends within a generous limit. */
async function openHost(variant: (typeof VARIANTS)[number]): Promise<Page> {
  const page = await host.open(variant);
  page.setDefaultTimeout(45_000);
  return page;
}

async function mount(page: Page, name: string, props: object) {
  await page.evaluate(([n, p]) => window.hostOpen(n as string, p as Record<string, unknown>), [name, props] as const);
}

async function snap(page: Page, name: string, variant: (typeof VARIANTS)[number]) {
  const tag = `${variant.locale.slice(0, 2)}-${variant.dark ? "dark" : "light"}`;
  for (const [w, h] of [[1280, 800], [800, 600]] as const) {
    await page.setViewportSize({ width: w, height: h });
    await settled(page);
    await page.screenshot({ path: join(SHOTS, `editor-${name}-${tag}-${w}x${h}.png`) });
  }
  await page.setViewportSize({ width: 1280, height: 800 });
}

beforeAll(async () => {
  if (!S3) return;
  mkdirSync(join(sourceDir, "letters"), { recursive: true });
  writeFileSync(join(sourceDir, "budget.csv"), "a,b\n1,2\n");
  writeFileSync(join(sourceDir, "letters", "hello.txt"), "hello");
  mkdirSync(SHOTS, { recursive: true });
  // The sync engine's S3 client fails with "unable to load custom CA bundle" when AWS_CA_BUNDLE
  // is set (as some build machines do); the gateway speaks plain http, so it goes.
  program = await startProgram({ prefix: "quelt-editor-e2e-", extraEnv: { AWS_CA_BUNDLE: undefined } });
  browser = await launchBrowser();
  profileId = await addGatewayProfile(program);
  await command("create_bucket", { bucketName: bucket, region: S3.region, expectedProfileId: profileId });
  host = await buildDialogHost(browser, program, inject("dialogHostDir"));
}, 300_000);

afterAll(async () => {
  if (program && profileId) {
    for (const job of await command<{ id: string }[]>("sync_list_jobs").catch(() => [])) await command("sync_delete_job", { id: job.id }).catch(() => undefined);
    for (const c of await command<{ id: string }[]>("sync_list_connections").catch(() => [])) await command("sync_delete_connection", { id: c.id }).catch(() => undefined);
    const listed = await command<{ objects: { key: string }[] }>("list_objects", { bucketName: bucket, bucketRegion: S3!.region, prefix: null, delimiter: "", continuationToken: null, bypassCache: true, expectedProfileId: profileId }).catch(() => ({ objects: [] }));
    if (listed.objects.length) await command("delete_objects", { bucketName: bucket, bucketRegion: S3!.region, keys: listed.objects.map((o) => o.key), expectedProfileId: profileId }).catch(() => undefined);
    await command("delete_bucket", { bucketName: bucket, bucketRegion: S3!.region, confirmation: bucket, expectedProfileId: profileId }).catch(() => undefined);
  }
  host?.dispose();
  await browser?.close();
  await program?.stop();
  rmSync(work, { recursive: true, force: true });
});

interface Plan { id: string; spec: { name: string; source: { kind: string; path?: string }; targets: { destination: Record<string, string>; schedule: { kind: string } }[]; exclude: string[] }; targets: { last_run?: { status: string; message: string } | null }[] }

describe.skipIf(!S3)("the plan editor", () => {
  for (const variant of [VARIANTS[0], VARIANTS[3]]) {
    const t = tr(variant.locale);
    it(`creates a folder plan to the gateway, after a refused save (${variant.locale})`, { timeout: 480_000 }, async () => {
      const page = await openHost(variant);
      let chosen = join(work, "missing-folder");
      await answerDialogs(page, () => chosen);
      const name = `Documents ${variant.locale}`;
      await openDialog(page, "PlanEditorDialog", { connections: [], plans: [] });
      const dialog = page.getByRole("dialog");
      await dialog.getByRole("heading", { name: t("New backup plan") }).waitFor();
      const create = dialog.getByRole("button", { name: t("Create plan"), exact: true });
      // The first problem is named on the warning button, in order, and keeps the plan from saving.
      await poll(() => dialog.locator("#plan-blocker").textContent()).toBe(t("Give the plan a name."));
      expect(await create.isDisabled()).toBe(true);
      await dialog.getByLabel(t("Plan name")).fill(name);
      await poll(() => dialog.locator("#plan-blocker").textContent()).toBe(t("Choose the folder to back up."));
      expect(await dialog.getByRole("button", { name: t("Folder on this computer") }).first().getAttribute("aria-pressed")).toBe("true");
      await dialog.getByRole("button", { name: t("Choose folder"), exact: true }).click();
      await dialog.getByText(chosen).waitFor();
      // The destination: the active profile's storage, then the bucket and a new folder in it.
      await pick(page, t("Bucket"), bucket);
      await dialog.getByLabel(t("New folder name")).fill(`/plan-${variant.locale}/`);
      await dialog.getByLabel(t("New folder name")).press("Enter");
      await dialog.getByRole("navigation", { name: t("Object storage folder") }).getByRole("button", { name: `plan-${variant.locale}`, exact: true }).waitFor();
      await poll(() => dialog.locator("#plan-blocker").count()).toBe(0);
      // The back end refuses a folder that does not exist; the dialog keeps everything typed.
      await create.click();
      await dialog.getByRole("alert").filter({ hasText: chosen }).waitFor();
      expect(await dialog.getByLabel(t("Plan name")).inputValue()).toBe(name);
      expect(await events(page)).not.toContain("closed");
      await snap(page, "save-error", variant);
      chosen = sourceDir;
      await dialog.getByRole("button", { name: t("Choose folder"), exact: true }).click();
      await dialog.getByText(sourceDir, { exact: true }).waitFor();
      await create.click();
      await poll(async () => (await events(page)).find((e) => e.startsWith("saved:"))).toBeTruthy();
      const id = (await events(page)).find((e) => e.startsWith("saved:"))!.slice(6);

      const plan = (await command<Plan[]>("sync_list_jobs")).find((p) => p.id === id)!;
      expect(plan.spec).toMatchObject({ name, source: { kind: "local", path: sourceDir }, exclude: ["*.tmp", "~$*", ".DS_Store", "Thumbs.db", "desktop.ini"] });
      expect(plan.spec.targets).toHaveLength(1);
      expect(plan.spec.targets[0]).toMatchObject({ destination: { kind: "storage", profile_id: profileId, bucket, prefix: `plan-${variant.locale}/` }, schedule: { kind: "daily" } });
      await page.context().close();

      // The plan runs as saved: the files land in the chosen folder of the bucket.
      await command("sync_run_job", { id, targetId: null });
      const outcome = async () => {
        const run = (await command<Plan[]>("sync_list_jobs")).find((p) => p.id === id)?.targets[0]?.last_run;
        return run?.status === "failed" ? `failed: ${run.message}` : run?.status;
      };
      // A run waits for a run permit and the sync engine on a shared machine: a generous limit.
      await expect.poll(outcome, { timeout: 300_000, interval: 500 }).toBe("completed");
      const listed = await command<{ objects: { key: string }[] }>("list_objects", { bucketName: bucket, bucketRegion: S3!.region, prefix: `plan-${variant.locale}/`, delimiter: "", continuationToken: null, bypassCache: true, expectedProfileId: profileId });
      expect(listed.objects.map((o) => o.key).sort()).toEqual([`plan-${variant.locale}/budget.csv`, `plan-${variant.locale}/letters/hello.txt`]);
    });
  }

  it("edits a saved plan: a second destination, a database source that the check cannot reach yet", { timeout: 120_000 }, async () => {
    const t = tr("en-US");
    const plan = (await command<(Plan & Record<string, unknown>)[]>("sync_list_jobs"))[0]!;
    const page = await openHost(VARIANTS[0]);
    await openDialog(page, "PlanEditorDialog", { plan, connections: [], plans: [plan] });
    const dialog = page.getByRole("dialog");
    await dialog.getByRole("heading", { name: t("Edit {name}", { name: plan.spec.name }) }).waitFor();
    // Editing starts collapsed, with the source as a line and "Change source".
    expect(await dialog.getByTestId("destination-editor").count()).toBe(0);
    await snap(page, "edit", VARIANTS[0]);
    await dialog.getByRole("button", { name: t("Add destination") }).click();
    const added = dialog.getByTestId("destination-editor");
    await added.getByText(t("Choose the folder on this computer.")).first().waitFor();
    await poll(() => dialog.locator("#plan-blocker").textContent()).toBe(t("Destination {index}: {problem}", { index: 2, problem: t("Choose the folder on this computer.") }));
    expect(await dialog.getByRole("combobox", { name: t("Schedule") }).textContent()).toBe(t("Every week"));
    await dialog.getByRole("button", { name: t("Remove destination {index}", { index: 2 }) }).click();
    await poll(() => dialog.locator("#plan-blocker").count()).toBe(0);
    await dialog.getByRole("button", { name: t("Change source") }).click();
    await dialog.getByRole("button", { name: "PostgreSQL" }).click();
    await dialog.getByText(t("Database connection")).waitFor();
    expect(await dialog.getByLabel(t("Port")).inputValue()).toBe("5432");
    await dialog.getByLabel(t("Server"), { exact: true }).fill("db.example");
    // No such server: the check's refusal shows in the form.
    await dialog.getByRole("button", { name: t("Check connection") }).click();
    await answered(dialog.getByRole("alert"));
    await poll(() => dialog.locator("#plan-blocker").textContent()).toBe(t("Enter the database user."));
    // Cancel drops every change.
    await dialog.getByRole("button", { name: t("Cancel") }).click();
    expect((await command<Plan[]>("sync_list_jobs")).find((p) => p.id === plan.id)!.spec.source.kind).toBe("local");
    await page.context().close();
  });
});

describe.skipIf(!S3 || !SFTP)("SFTP connections", () => {
  it("tests and saves a connection, shows its recorded host keys, and lists them on the connections tab", { timeout: 180_000 }, async () => {
    const t = tr("en-US");
    const page = await openHost(VARIANTS[1]);
    await openDialog(page, "ConnectionEditorDialog", {});
    const dialog = page.getByRole("dialog");
    await dialog.getByRole("heading", { name: t("Add a connection") }).waitFor();
    const save = dialog.getByRole("button", { name: t("Save"), exact: true });
    await dialog.getByText(t("Enter the server address.")).waitFor();
    expect(await save.isDisabled()).toBe(true);
    await dialog.getByLabel(t("Server address")).fill(SFTP!.host);
    await dialog.getByLabel(t("Port")).fill(SFTP!.port);
    await dialog.getByLabel(t("User name")).fill(SFTP!.user);
    await dialog.getByText(t("Enter the password.")).waitFor();
    await dialog.locator('input[type="password"]').fill(SFTP!.password!);
    await dialog.getByRole("button", { name: t("Test"), exact: true }).click();
    await poll(() => dialog.getByRole("alert").first().textContent()).toMatch(/^Connected\./);
    await save.click();
    // Before the connection is handed on, the review shows what the scan recorded.
    await page.getByRole("heading", { name: t("Check the server's host key") }).waitFor();
    const expected = serverFingerprints();
    expect(expected.length).toBeGreaterThan(0);
    const shown = await page.getByRole("list", { name: t("Host key fingerprints") }).getByRole("listitem").allTextContents();
    expect(shown.sort()).toEqual(expected.sort());
    await snap(page, "review", VARIANTS[1]);
    await page.getByRole("button", { name: t("Keep the connection") }).click();
    await poll(async () => (await events(page)).find((e) => e.startsWith("saved:"))).toBeTruthy();

    const list = await command<{ id: string; name: string; host_key_fingerprints: string[] }[]>("sync_list_connections");
    expect(list).toHaveLength(1);
    expect(list[0]).toMatchObject({ name: SFTP!.host });
    expect(list[0]!.host_key_fingerprints.sort()).toEqual(expected.sort());

    // The connections tab lists it with the same fingerprints and nothing missing.
    await mount(page, "ConnectionsTab", { connections: list });
    const box = page.getByTestId("connection-box");
    await box.getByText(`${SFTP!.user}@${SFTP!.host}:${SFTP!.port}`).waitFor();
    expect((await box.getByRole("listitem").allTextContents()).sort()).toEqual(expected.sort());
    expect(await box.getByText(t("Password or sign-in missing. Edit to enter it.")).count()).toBe(0);
    await page.context().close();
  });

  it("removes a connection whose host key the user does not recognise", { timeout: 120_000 }, async () => {
    const t = tr("vi-VN");
    const before = await command<{ id: string; host_key_fingerprints: string[] }[]>("sync_list_connections");
    const page = await openHost(VARIANTS[2]);
    await openDialog(page, "ConnectionEditorDialog", {});
    const dialog = page.getByRole("dialog");
    await dialog.getByLabel(t("Name"), { exact: true }).fill("Other key");
    await dialog.getByLabel(t("Server address")).fill(SFTP!.host);
    await dialog.getByLabel(t("Port")).fill(SFTP!.otherPort);
    await dialog.getByLabel(t("User name")).fill(SFTP!.user);
    await dialog.locator('input[type="password"]').fill(SFTP!.password!);
    await dialog.getByRole("button", { name: t("Save"), exact: true }).click();
    await page.getByRole("heading", { name: t("Check the server's host key") }).waitFor();
    const shown = await page.getByRole("list", { name: t("Host key fingerprints") }).getByRole("listitem").allTextContents();
    // Another server, another key: not one of the first server's.
    expect(shown.length).toBeGreaterThan(0);
    for (const f of shown) expect(serverFingerprints()).not.toContain(f);
    await snap(page, "review", VARIANTS[2]);
    await page.getByRole("button", { name: t("Not my server: remove the connection") }).click();
    await poll(() => events(page)).toContain("closed");
    expect((await command<{ id: string }[]>("sync_list_connections")).map((c) => c.id)).toEqual(before.map((c) => c.id));
    await page.context().close();
  });
});

describe.skipIf(!S3)("screenshots of the editor's views", () => {
  it("takes every view in both languages and themes", { timeout: 600_000 }, async () => {
    const connections = await command<unknown[]>("sync_list_connections");
    const plans = await command<Plan[]>("sync_list_jobs");
    for (const variant of VARIANTS) {
      const t = tr(variant.locale);
      const page = await openHost(variant);
      await page.setViewportSize({ width: 1280, height: 800 });
      await answerDialogs(page, () => sourceDir);
      await openDialog(page, "PlanEditorDialog", { connections, plans });
      const dialog = page.getByRole("dialog");
      await dialog.locator("#plan-blocker").waitFor();
      await snap(page, "new", variant);
      await pick(page, t("Bucket"), bucket);
      await dialog.getByRole("list", { name: t("Folders") }).or(dialog.getByText(t("No folders here. The job uses this location, or add a folder."))).first().waitFor();
      await snap(page, "destination", variant);
      await dialog.getByRole("button", { name: t("More options") }).click();
      await dialog.getByLabel(t("Skip these files")).scrollIntoViewIfNeeded();
      await snap(page, "more-options", variant);
      await dialog.getByLabel(t("Stop above (files)")).scrollIntoViewIfNeeded();
      await snap(page, "guard", variant);
      await dialog.getByRole("button", { name: "SFTP" }).first().click();
      await dialog.getByRole("combobox", { name: t("Connection") }).first().scrollIntoViewIfNeeded();
      await snap(page, "sftp-source", variant);
      await dialog.getByRole("button", { name: "MySQL / MariaDB" }).click();
      // A loopback port where nothing listens: the check is refused at once (a name that does
      // not resolve can keep the resolver, and so the check, busy for a minute).
      await dialog.getByLabel(t("Server"), { exact: true }).fill("127.0.0.1");
      await dialog.getByLabel(t("Port")).fill("9");
      const check = dialog.getByRole("button", { name: t("Check connection") });
      await check.click();
      await poll(() => check.isEnabled()).toBe(true);
      await answered(dialog.getByRole("alert"));
      await dialog.getByRole("button", { name: t("Check connection") }).scrollIntoViewIfNeeded();
      await snap(page, "database", variant);
      await dialog.getByRole("button", { name: t("Cancel") }).click();

      await openDialog(page, "ConnectionEditorDialog", {});
      await page.getByRole("dialog").getByText(t("Enter the server address.")).waitFor();
      await snap(page, "connection-new", variant);
      await pick(page, t("Type"), t("OneDrive / SharePoint"));
      await snap(page, "connection-onedrive", variant);
      await page.getByRole("dialog").getByRole("button", { name: t("Cancel") }).click();
      if (connections.length > 0) {
        await openDialog(page, "ConnectionEditorDialog", { connection: connections[0] });
        await page.getByRole("dialog").getByText(t("Recorded host keys")).waitFor();
        await snap(page, "connection-edit", variant);
        await page.getByRole("dialog").getByRole("button", { name: t("Cancel") }).click();
      }
      await mount(page, "ConnectionsTab", { connections: [] });
      await page.getByRole("button", { name: t("Add connection") }).waitFor();
      await snap(page, "connections-empty", variant);
      if (connections.length > 0) {
        await mount(page, "ConnectionsTab", { connections });
        await page.getByTestId("connection-box").first().waitFor();
        await snap(page, "connections", variant);
      }
      await page.context().close();
    }
  });
});

// The server-image forms, shown by the test host's build (the product hides them), against
// servers that refuse them: every list, read, installation and pairing shows its answer where the
// user acted (backup-flows.e2e.ts runs them against the image test server and the stand-in).
describe.skipIf(!S3)("server-image sources and the collector dialogs", () => {
  it("shows the SSH, OpenStack and collector forms and the add-a-server dialog, each refusal where it was asked", { timeout: 600_000 }, async () => {
    const connections = await command<{ id: string; kind: { type: string } }[]>("sync_list_connections");
    const sftp = connections.some((c) => c.kind.type === "sftp");
    for (const variant of VARIANTS) {
      const t = tr(variant.locale);
      const pending = dialogText(t);
      const page = await openHost(variant);
      await openDialog(page, "PlanEditorDialog", { connections, plans: [] });
      const dialog = page.getByRole("dialog");
      await dialog.getByLabel(t("Plan name")).fill("Servers");

      await dialog.getByRole("button", { name: t("KVM / libvirt VMs") }).click();
      expect(await dialog.getByLabel(t("Temporary folder on the server")).inputValue()).toBe("/var/tmp/quelt-data");
      expect(await dialog.getByLabel(t("Run the commands with sudo")).isChecked()).toBe(true);
      const list = dialog.getByRole("button", { name: t("List virtual machines") });
      expect(await list.isDisabled()).toBe(!sftp);
      if (sftp) {
        // The SFTP test server runs no libvirt: the listing's refusal shows where it was asked.
        await list.click();
        await answered(dialog.getByRole("alert"));
      }
      await list.scrollIntoViewIfNeeded();
      await snap(page, "image-kvm", variant);

      // OpenStack lists only with the address, the credential id and a secret.
      await dialog.getByRole("button", { name: t("OpenStack instances") }).click();
      const instances = dialog.getByRole("button", { name: t("List instances") });
      expect(await instances.isDisabled()).toBe(true);
      await dialog.getByLabel(t("Identity (Keystone) address")).fill(" https://keystone.example:5000/v3 ");
      await dialog.getByLabel(t("Application credential ID")).fill("cred");
      expect(await instances.isDisabled()).toBe(true);
      await dialog.getByLabel(t("Application credential secret")).fill("s3cret");
      // No such identity service: the sign-in's failure shows where it was asked.
      await instances.click();
      await answered(dialog.getByRole("alert"));
      expect(await dialog.getByLabel(t("Identity (Keystone) address")).inputValue()).toBe("https://keystone.example:5000/v3");
      await instances.scrollIntoViewIfNeeded();
      await snap(page, "image-openstack", variant);

      // The collector: no paired server yet, so the plan names that first.
      await dialog.getByRole("button", { name: t("Server with Quelt Secure Data Collector") }).click();
      await dialog.getByText(t("Pair a server first: install the collector over SSH, or enter the code it shows.")).waitFor();
      await poll(() => dialog.locator("#plan-blocker").textContent()).toBe(t("Choose the server, or add one with Quelt Secure Data Collector."));
      expect(await dialog.getByRole("button", { name: t("Check the server") }).isDisabled()).toBe(true);
      await snap(page, "image-collector", variant);

      await pick(page, t("Server (Quelt Secure Data Collector)"), t("Add a server…"));
      const add = page.getByRole("dialog").filter({ has: page.getByRole("heading", { name: t("Add a server with Quelt Secure Data Collector") }) });
      await add.waitFor();
      const ssh = add.getByRole("tab", { name: t("Install over SSH (Linux)") });
      expect(await ssh.getAttribute("aria-selected")).toBe(String(sftp));
      if (sftp) {
        // The installation's own answer (the build's download or the server's refusal), never
        // that the command is missing.
        await add.getByRole("button", { name: t("Install and pair") }).click();
        await answered(add.getByRole("alert"));
        expect(await pending(add.getByRole("alert")).count()).toBe(0);
        await snap(page, "collector-ssh", variant);
        await add.getByRole("tab", { name: t("Pairing code") }).click();
        expect(await add.getByRole("alert").count()).toBe(0);
      }
      // The one-line installers when the program knows its release storage and key; else what to run.
      await add
        .getByText(t("Copy the quelt-data-collector program to the server and run: sudo ./quelt-data-collector install"))
        .or(add.getByText(t("Linux"), { exact: true }))
        .first()
        .waitFor();
      const pair = add.getByRole("button", { name: t("Pair"), exact: true });
      expect(await add.getByLabel(t("Collector port")).inputValue()).toBe("19644");
      await add.getByLabel(t("Server address")).fill(" 10.0.0.12 ");
      await add.getByLabel(t("Pairing code")).fill("abcd-efgh jklm-npq");
      expect(await pair.isDisabled()).toBe(true);
      await add.getByLabel(t("Pairing code")).fill("abcd-efgh jklm-npqr");
      expect(await add.getByLabel(t("Pairing code")).inputValue()).toBe("ABCD-EFGH JKLM-NPQR");
      expect(await pair.isDisabled()).toBe(false);
      await add.getByLabel(t("Collector port")).fill("1023");
      expect(await pair.isDisabled()).toBe(true);
      await add.getByLabel(t("Collector port")).fill("19644");
      // Nothing answers at that address: the pairing's failure shows in the dialog.
      await pair.click();
      await answered(add.getByRole("alert"));
      await snap(page, "collector-code", variant);
      await add.getByRole("button", { name: t("Cancel") }).click();
      await add.waitFor({ state: "detached" });
      await dialog.getByRole("button", { name: t("Cancel") }).click();
      await page.context().close();
    }
  });
});

/** Any answer shown in `scope` (a refusal of a real command); an unreachable address takes its 15 s. */
const answered = (scope: ReturnType<Page["getByRole"]>) => scope.first().waitFor({ timeout: 60_000 });
/** The "not available yet" answer, in the page's language or as the program sent it: never expected. */
const dialogText = (t: (k: string) => string) => (scope: ReturnType<Page["getByRole"]>) => scope.filter({ hasText: t(PENDING) }).or(scope.filter({ hasText: PENDING })).first();
