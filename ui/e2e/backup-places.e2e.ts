// Where the backup page's folder pickers and connection tests send a person, against the real
// headless program and the real servers of scripts/servers.sh:
//   - an encrypted backup's folder (config, data, index, keys, snapshots) in a bucket of the
//     gateway and on the SFTP server opens as one entry that says what it is, in "Restore or
//     download" and in the plan editor's destination;
//   - testing a new SFTP connection to a closed port, to a name that does not resolve and with a
//     wrong password says what is wrong, in the page's language.
// Screenshots of each state in both languages and themes, 1280×800 and 800×600, go to
// build/e2e-shots/places-*.

import { chownSync, mkdirSync, mkdtempSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, Locator, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { translate } from "../src/lib/i18n";
import { addGatewayProfile } from "./support/gateway";
import { type OpenedPage, type RunningProgram, S3, choosePopupItem, SHOTS, VARIANTS, launchBrowser, openBackupPage, settled, startProgram } from "./support/program";

const env = (name: string) => process.env[name] ?? "";
const SFTP = env("SFTP_PORT") && env("SFTP_PASSWORD") && env("SFTP_HOME")
  ? { host: env("SFTP_HOST") || "127.0.0.1", port: env("SFTP_PORT"), user: env("SFTP_USER"), password: env("SFTP_PASSWORD"), home: env("SFTP_HOME") }
  : null;
type Variant = (typeof VARIANTS)[number];
type T = (key: string, values?: Record<string, string | number>) => string;
const tr = (locale: string): T => (key, values) => translate(locale.startsWith("vi") ? "vi" : "en", key, values);
const INSIDE = "This folder holds an encrypted backup (its config file and the data, index, keys and snapshots folders). Its files open only by restoring a snapshot; nothing is written inside it.";

const stamp = `${Date.now().toString(36)}${Math.floor(Math.random() * 1e4)}`;
const bucket = `qd-places-${stamp}`;
// Other suites list the SFTP home beside this one and leave out names of the form "{word}-{digits}…".
const vault = `vault-${process.pid}${stamp}`;
const work = mkdtempSync(join(tmpdir(), "quelt-places-e2e-"));

let program: RunningProgram;
let browser: Browser;
let profileId = "";
let connectionId = "";
const command = <R>(name: string, args: object = {}) => program.command<R>(name, args);

const openPage = (variant: Variant): Promise<OpenedPage> =>
  openBackupPage(browser, program, { locale: variant.locale, dark: variant.dark, viewport: { width: 1280, height: 800 } });

async function snap(page: Page, name: string, variant: Variant, shown: Locator) {
  mkdirSync(SHOTS, { recursive: true });
  const tag = `${variant.locale.slice(0, 2)}-${variant.dark ? "dark" : "light"}`;
  for (const [w, h] of [[1280, 800], [800, 600]] as const) {
    await page.setViewportSize({ width: w, height: h });
    await settled(page);
    await shown.scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(SHOTS, `places-${name}-${tag}-${w}x${h}.png`) });
  }
}

/** Runs `view` on a fresh page of every language and theme, with a screenshot of what it shows. */
async function inEveryVariant(name: string, view: (page: Page, t: T) => Promise<Locator>) {
  for (const variant of VARIANTS) {
    const { context, page, problems } = await openPage(variant);
    try {
      const shown = await view(page, tr(variant.locale));
      await snap(page, name, variant, shown);
      expect(problems).toEqual([]);
    } finally {
      await context.close();
    }
  }
}

beforeAll(async () => {
  program = await startProgram({ prefix: "quelt-places-e2e-", extraEnv: { AWS_CA_BUNDLE: undefined } });
  browser = await launchBrowser();
  if (S3) {
    profileId = await addGatewayProfile(program);
    await command("create_bucket", { bucketName: bucket, region: S3.region, expectedProfileId: profileId });
    // An encrypted backup's layout as restic leaves it in a bucket, beside a plain folder.
    const file = join(work, "piece");
    writeFileSync(file, "x");
    for (const key of ["vault/config", "vault/data/00/piece", "vault/index/piece", "vault/keys/piece", "vault/snapshots/piece", "office/letter.txt"])
      await command("put_object", { bucketName: bucket, bucketRegion: S3.region, key, localPath: file, expectedProfileId: profileId });
  }
  if (SFTP) {
    const owner = statSync(SFTP.home);
    for (const part of ["", "data", "index", "keys", "snapshots"]) {
      const path = join(SFTP.home, vault, part);
      mkdirSync(path, { recursive: true });
      chownSync(path, owner.uid, owner.gid);
    }
    writeFileSync(join(SFTP.home, vault, "config"), "x");
    const saved = await command<{ id: string }>("sync_save_connection", {
      input: { id: null, name: "Office server", kind: { type: "sftp", host: SFTP.host, port: Number(SFTP.port), user: SFTP.user }, secret: SFTP.password, sign_in_id: null },
    });
    connectionId = saved.id;
  }
}, 120_000);

afterAll(async () => {
  if (program && profileId) {
    const listed = await command<{ objects: { key: string }[] }>("list_objects", { bucketName: bucket, bucketRegion: S3!.region, prefix: null, delimiter: "", continuationToken: null, bypassCache: true, expectedProfileId: profileId }).catch(() => ({ objects: [] }));
    if (listed.objects.length > 0) await command("delete_objects", { bucketName: bucket, bucketRegion: S3!.region, keys: listed.objects.map((o) => o.key), expectedProfileId: profileId }).catch(() => undefined);
    await command("delete_bucket", { bucketName: bucket, bucketRegion: S3!.region, confirmation: bucket, expectedProfileId: profileId }).catch(() => undefined);
  }
  if (program && connectionId) await command("sync_delete_connection", { id: connectionId }).catch(() => undefined);
  if (SFTP) rmSync(join(SFTP.home, vault), { recursive: true, force: true });
  await browser?.close();
  await program?.stop();
  rmSync(work, { recursive: true, force: true });
});

describe("an encrypted backup's folder", () => {
  it.skipIf(!S3)("is one entry in Restore or download, beside plain folders to open", { timeout: 300_000 }, async () => {
    await inEveryVariant("restore-storage-encrypted", async (page, t) => {
      await page.getByRole("tab", { name: t("Restore") }).click();
      await page.getByRole("button", { name: t("Restore or download") }).click();
      const dialog = page.getByRole("dialog");
      await dialog.getByRole("combobox", { name: t("Bucket") }).click();
      await choosePopupItem(page.getByRole("option", { name: bucket }));
      const folders = dialog.getByRole("list", { name: t("Folders") });
      await folders.getByText("office", { exact: true }).waitFor();
      await folders.getByText("vault", { exact: true }).click();
      const entry = dialog.getByTestId("encrypted-backup-entry");
      await entry.getByText(t(INSIDE)).waitFor();
      // Its inside is not offered: the one entry, and no folder of it to open.
      expect(await folders.getByRole("listitem").count()).toBe(1);
      for (const inner of ["data", "index", "keys", "snapshots"]) expect(await folders.getByText(inner, { exact: true }).count()).toBe(0);
      return entry;
    });
  });

  it.skipIf(!SFTP)("is one entry in the plan editor's server destination, with no new folder to add inside it", { timeout: 300_000 }, async () => {
    await inEveryVariant("editor-sftp-encrypted", async (page, t) => {
      // The editor offers the connections the page has loaded: wait until it knows the one saved,
      // or the Server tile may be chosen while the list is still empty.
      await page.getByRole("tab", { name: t("Connections ({count})", { count: 1 }) }).waitFor();
      await page.getByRole("button", { name: t("New plan") }).first().click();
      const dialog = page.getByRole("dialog");
      const destination = dialog.getByTestId("destination-editor");
      if ((await destination.count()) === 0) await dialog.getByRole("button", { name: t("Edit destination {index}", { index: 1 }) }).click();
      await destination.getByRole("button", { name: new RegExp(`^${t("Server")}`) }).click();
      const select = destination.getByRole("combobox", { name: t("Connection") });
      if (!((await select.textContent()) ?? "").includes("Office server")) {
        await select.click();
        await choosePopupItem(page.getByRole("option", { name: /^Office server/ }));
      }
      const folders = destination.getByRole("list", { name: t("Folders") });
      await folders.getByText(vault, { exact: true }).click();
      const entry = destination.getByTestId("encrypted-backup-entry");
      await entry.getByText(t(INSIDE)).waitFor();
      expect(await folders.getByRole("listitem").count()).toBe(1);
      expect(await destination.getByLabel(t("New folder name")).count()).toBe(0);
      return entry;
    });
  });
});

describe.skipIf(!SFTP)("testing a new SFTP connection", () => {
  const cases: [string, (t: T) => { host: string; port: string; password: string }, (t: T) => RegExp][] = [
    ["closed-port", () => ({ host: SFTP!.host, port: "1", password: "pw" }), (t) => new RegExp(`^${escape(t("The server {host} did not answer on port {port}. Check the name and the port, and that the server is running.", { host: SFTP!.host, port: 1 }))}$`)],
    ["unknown-host", () => ({ host: "no-such-host.invalid", port: SFTP!.port, password: "pw" }), (t) => new RegExp(`^${escape(t("The server name {host} does not resolve to an address. Check the name.", { host: "no-such-host.invalid" }))}$`)],
    ["wrong-password", () => ({ host: SFTP!.host, port: SFTP!.port, password: "not-the-password" }), (t) => new RegExp(`^${escape(t("The server refused the sign-in: check the user name and the password or key."))} Opening / failed: .*unable to authenticate`)],
  ];
  it.each(cases)("says what is wrong: %s", { timeout: 300_000 }, async (name, input, expected) => {
    await inEveryVariant(`connection-${name}`, async (page, t) => {
      await page.getByRole("tab", { name: t("Connections ({count})", { count: 1 }) }).click();
      await page.getByRole("button", { name: t("Add connection") }).click();
      const dialog = page.getByRole("dialog");
      const { host, port, password } = input(t);
      await dialog.getByLabel(t("Server address")).fill(host);
      await dialog.getByLabel(t("Port")).fill(port);
      await dialog.getByLabel(t("User name")).fill(SFTP!.user);
      await dialog.locator('input[type="password"]').fill(password);
      await dialog.getByRole("button", { name: t("Test"), exact: true }).click();
      const alert = dialog.getByRole("alert").filter({ hasNotText: t("Testing…") }).last();
      await expect.poll(() => alert.textContent(), { timeout: 120_000, interval: 300 }).toMatch(expected(t));
      return alert;
    });
  });
});

function escape(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}
