// The bucket page's object and import dialogs against the real program (its test build, which
// may also reach loopback web servers) and the real gateway: each dialog mounted by the
// test-only host (e2e/host) with real props, its effect checked on the gateway with awscli.
// The flows run once in English (light) and once in Vietnamese (dark); the other two variants
// get screenshots of every dialog. Screenshots go to build/e2e-shots.

import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { type Server, createServer } from "node:http";
import { type AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import { translate } from "../src/lib/i18n";
import { type DialogHost, buildDialogHost, openDialog } from "./support/dialogHost";
import { type RunningProgram, S3, choosePopupItem, SHOTS, WEBTEST_BINARY, launchBrowser, settled, startProgram } from "./support/program";
import { S3Client } from "./support/s3";

const CHECK_OK = "Anonymous HEAD request succeeded. Access may differ for other users or change later.";
const CHECK_403 = "Anonymous HEAD returned HTTP 403. Access is not confirmed; some hosts do not support HEAD.";
const SECOND = process.env.S3_ACCESS_KEY_2 ? { key: process.env.S3_ACCESS_KEY_2, secret: process.env.S3_SECRET_KEY_2! } : null;
const run = S3 && SECOND ? describe : describe.skip;
const stamp = `${Date.now().toString(36)}${Math.floor(Math.random() * 1e4)}`;
const bucketA = `qd-dlg-a-${stamp}`;
const bucketV = `qd-dlg-v-${stamp}`;
const bucketB = `qd-dlg-b-${stamp}`;

let program: RunningProgram;
let browser: Browser;
let host: DialogHost;
let web: Server;
let webOrigin = "";
let profileA = "";
let profileB = "";
/** Why the gateway could not be prepared (it answers but never creates a bucket, say); the flows then fail with it. */
let gatewayProblem: string | null = null;
const work = mkdtempSync(join(tmpdir(), "quelt-dialogs-e2e-"));

/** awscli against the gateway as the first user, or the second with `second`. */
function aws(args: string[], options: { second?: boolean; input?: string } = {}): string {
  const who = options.second ? SECOND! : { key: S3!.key, secret: S3!.secret };
  return execFileSync("aws", ["--endpoint-url", S3!.endpoint, "--region", S3!.region, "--cli-connect-timeout", "10", "--cli-read-timeout", "90", ...args], {
    env: { ...process.env, AWS_ACCESS_KEY_ID: who.key, AWS_SECRET_ACCESS_KEY: who.secret, AWS_EC2_METADATA_DISABLED: "true", AWS_MAX_ATTEMPTS: "1", AWS_RETRY_MODE: "standard", AWS_CONFIG_FILE: "/dev/null", AWS_SHARED_CREDENTIALS_FILE: "/dev/null" },
    input: options.input,
    encoding: "utf8",
  });
}
const s3api = (args: string[], second = false) => JSON.parse(aws(["s3api", ...args, "--output", "json"], { second }) || "null");
function put(bucket: string, key: string, body: string, second = false) {
  const file = join(work, "body.tmp");
  writeFileSync(file, body);
  aws(["s3api", "put-object", "--bucket", bucket, "--key", key, "--body", file], { second });
}
const read = (bucket: string, key: string) => aws(["s3", "cp", `s3://${bucket}/${key}`, "-"]);
const keysUnder = (bucket: string, prefix: string): string[] =>
  ((s3api(["list-objects-v2", "--bucket", bucket, "--prefix", prefix]) ?? {}).Contents ?? []).map((o: { Key: string }) => o.Key).sort();
const publicRead = (bucket: string, key: string) =>
  (s3api(["get-object-acl", "--bucket", bucket, "--key", key]).Grants as { Grantee: { URI?: string }; Permission: string }[]).some(
    (g) => g.Grantee.URI?.endsWith("/AllUsers") && g.Permission === "READ",
  );

// The buckets are made, filled and removed through the tests' own S3 client (awscli starts a
// Python process per call, minutes of a loaded machine's time); awscli stays the independent
// reader of what the dialogs did.
const client = (second = false) => new S3Client({ endpoint: S3!.endpoint, region: S3!.region, ...(second ? SECOND! : { key: S3!.key, secret: S3!.secret }) });

async function emptyBucket(bucket: string, second = false) {
  try {
    await client(second).removeVersionedBucket(bucket);
  } catch (e) {
    console.error(`could not remove ${bucket}:`, e);
  }
}

/** Waits until the transfer queue has jobs and none of them is still running; answers them. */
async function transfersSettled(atLeast: number): Promise<{ status: unknown; key?: string }[]> {
  for (let i = 0; i < 600; i++) {
    const jobs = await program.command<{ status: unknown; is_group_root?: boolean }[]>("list_transfers");
    if (jobs.length >= atLeast && jobs.every((j) => j.status !== "Pending" && j.status !== "InProgress")) return jobs;
    await new Promise((r) => setTimeout(r, 200));
  }
  throw new Error("the transfers did not settle within two minutes");
}
const clearTransfers = () => program.command("clear_completed_transfers");

const shot = (page: Page, name: string, v: { locale: string; dark: boolean }) =>
  settled(page).then(() => page.screenshot({ path: join(SHOTS, `dialog-${name}-${v.locale}-${v.dark ? "dark" : "light"}.png`) }));
const closed = (page: Page) => page.waitForFunction(() => window.hostEvents.includes("closed"));

beforeAll(async () => {
  if (!S3 || !SECOND) return;
  mkdirSync(SHOTS, { recursive: true });
  program = await startProgram({ prefix: "quelt-dialogs-e2e-", binary: WEBTEST_BINARY });
  const profile = (name: string, key: string, secret: string) => ({
    name, credential_type: { type: "CustomEndpoint", endpoint_url: S3!.endpoint, access_key_id: key, secret_access_key: secret },
    region: S3!.region, path_style: true, is_default: false,
  });
  profileA = (await program.command<{ id: string }>("add_profile", { profile: profile("Gateway main", S3.key, S3.secret) })).id;
  profileB = (await program.command<{ id: string }>("add_profile", { profile: profile("Gateway second user", SECOND.key, SECOND.secret) })).id;
  await program.command("set_active_profile", { id: profileA });

  try {
    const [first, second] = [client(), client(true)];
    await first.createBucket(bucketA);
    await first.createBucket(bucketV);
    await first.enableVersioning(bucketV);
    await second.createBucket(bucketB);
    for (const lang of ["en", "vi"]) {
      await first.put(bucketA, `${lang}/docs/readme.txt`, `readme of ${lang}`);
      await first.put(bucketA, `${lang}/docs/sub/b.txt`, "b");
      await first.put(bucketA, `${lang}/docs-other/x.txt`, "sibling");
      await first.put(bucketV, `${lang}-v.txt`, "first contents");
      await first.put(bucketV, `${lang}-v.txt`, "second contents");
      await second.put(bucketB, `${lang}/share/one.txt`, "one");
      await second.put(bucketB, `${lang}/share/two.txt`, "two");
    }
  } catch (e) {
    gatewayProblem = `the gateway could not be prepared: ${(e as Error).message.trim()}`;
  }

  web = createServer((req, res) => {
    if (req.url === "/dl/a%20b.txt") {
      res.writeHead(200, { "Content-Type": "text/plain", "Content-Length": "8" });
      res.end("web body");
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise<void>((r) => web.listen(0, "127.0.0.1", r));
  webOrigin = `http://127.0.0.1:${(web.address() as AddressInfo).port}`;

  browser = await launchBrowser();
  host = await buildDialogHost(browser, program, inject("dialogHostDir"));
}, 180_000);

afterAll(async () => {
  host?.dispose();
  await browser?.close();
  await program?.stop();
  web?.close();
  if (S3 && SECOND && !gatewayProblem) {
    await emptyBucket(bucketA);
    await emptyBucket(bucketV);
    await emptyBucket(bucketB, true);
  }
  rmSync(work, { recursive: true, force: true });
}, 120_000);

const FLOW_VARIANTS = [
  { locale: "en-US", dark: false, lang: "en" },
  { locale: "vi-VN", dark: true, lang: "vi" },
] as const;

run.each(FLOW_VARIANTS)("the object dialogs in $locale", (v) => {
  const L = (key: string, values?: Record<string, string | number>) => translate(v.lang, key, values);
  const readme = `${v.lang}/docs/readme.txt`;

  it("changes the content type in the properties dialog", { timeout: 180_000 }, async () => {
    if (gatewayProblem) throw new Error(gatewayProblem);
    const page = await host.open(v);
    await openDialog(page, "PropertiesDialog", { bucket: bucketA, region: S3!.region, objectKey: readme });
    await page.getByRole("combobox", { name: L("Object Content-Type") }).waitFor();
    await shot(page, "properties", v);
    await page.getByRole("tab", { name: L("Metadata") }).click();
    await page.getByText(L("No user metadata found.")).waitFor();
    await page.getByRole("tab", { name: L("General") }).click();
    await page.getByRole("combobox", { name: L("Object Content-Type") }).fill("application/json");
    await page.getByRole("button", { name: L("Save Content-Type") }).click();
    await page.getByText(L("Content-Type updated")).waitFor();
    expect(s3api(["head-object", "--bucket", bucketA, "--key", readme]).ContentType).toBe("application/json");
    await page.context().close();
  });

  it("makes a file public, and a folder public after a second question naming its objects, leaving the sibling prefix alone", { timeout: 180_000 }, async () => {
    if (gatewayProblem) throw new Error(gatewayProblem);
    const page = await host.open(v);
    await openDialog(page, "PermissionsDialog", { bucket: bucketA, region: S3!.region, objectKey: readme, isFolder: false });
    await page.getByRole("combobox", { name: L("New permissions") }).click();
    await choosePopupItem(page.getByRole("option", { name: L("Public read"), exact: true }));
    await shot(page, "permissions", v);
    await page.getByRole("button", { name: L("Save"), exact: true }).click();
    await page.getByText(L("Updated permissions for {count} object.", { count: 1 })).waitFor();
    expect(publicRead(bucketA, readme)).toBe(true);
    await page.context().close();

    const folder = await host.open(v);
    // The folder is given without its "/": the dialog must not touch "docs-other/".
    await openDialog(folder, "PermissionsDialog", { bucket: bucketA, region: S3!.region, objectKey: `${v.lang}/docs`, isFolder: true });
    await folder.getByText(L("The grants shown are from one object in this folder. Saving applies the selected ACL to {count} objects under this folder.", { count: 2 })).waitFor();
    await folder.getByRole("combobox", { name: L("New permissions") }).click();
    await choosePopupItem(folder.getByRole("option", { name: L("Public read"), exact: true }));
    await folder.getByRole("button", { name: L("Save"), exact: true }).click();
    const apply = folder.getByRole("button", { name: L("Apply to {count} objects", { count: 2 }) });
    await apply.waitFor();
    await shot(folder, "permissions-folder-confirm", v);
    await apply.click();
    await folder.getByText(L("Updated permissions for {count} objects.", { count: 2 })).waitFor();
    expect(publicRead(bucketA, `${v.lang}/docs/sub/b.txt`)).toBe(true);
    expect(publicRead(bucketA, `${v.lang}/docs-other/x.txt`)).toBe(false);
    await folder.context().close();
  });

  it("restores an older version through the version history", { timeout: 180_000 }, async () => {
    if (gatewayProblem) throw new Error(gatewayProblem);
    const key = `${v.lang}-v.txt`;
    const versions = (s3api(["list-object-versions", "--bucket", bucketV, "--prefix", key]).Versions as { VersionId: string; IsLatest: boolean }[]);
    const older = versions.find((x) => !x.IsLatest)!.VersionId;

    const page = await host.open(v);
    // Opened on a folder prefix, it waits for an exact key.
    await openDialog(page, "VersionHistoryDialog", { bucket: bucketV, region: S3!.region, profileId: profileA, initialKey: `${v.lang}/` });
    await expect(page.getByRole("button", { name: L("Load history") }).isVisible()).resolves.toBe(true);
    expect(await page.getByRole("table").count()).toBe(0);
    await page.getByRole("textbox", { name: L("Exact object key") }).fill(key);
    await page.getByRole("textbox", { name: L("Exact object key") }).press("Enter");
    const select = page.getByRole("button", { name: L("Select version {id}", { id: older }) });
    await select.click();
    await page.getByLabel(L("Create a new current version from the selected contents. Existing versions and delete markers will not be deleted.")).check();
    await shot(page, "versions", v);
    await clearTransfers();
    await page.getByRole("button", { name: L("Restore selected version") }).click();
    await closed(page);
    await transfersSettled(1);
    expect(read(bucketV, key)).toBe("first contents");
    await page.context().close();
  });

  it("refuses a lifetime beyond seven days and makes a presigned link that fetches the object", { timeout: 180_000 }, async () => {
    const page = await host.open(v);
    await openDialog(page, "PresignedUrlDialog", { bucket: bucketA, region: S3!.region, objectKey: readme });
    await page.getByRole("combobox", { name: L("URL Expires In") }).click();
    await choosePopupItem(page.getByRole("option", { name: L("Custom") }));
    await page.getByRole("spinbutton", { name: L("Custom Duration") }).fill("604801");
    await page.getByRole("combobox", { name: L("Unit") }).click();
    await choosePopupItem(page.getByRole("option", { name: L("Seconds") }));
    await page.getByRole("button", { name: L("Generate URL") }).click();
    await page.getByText(L("Expiry cannot exceed 7 days (604800 seconds) for most AWS credential types")).waitFor();
    if (gatewayProblem) throw new Error(gatewayProblem);
    await page.getByRole("spinbutton", { name: L("Custom Duration") }).fill("900");
    await page.getByRole("button", { name: L("Generate URL") }).click();
    const field = page.getByRole("textbox", { name: L("Presigned URL") });
    await field.waitFor();
    await page.getByText(L("Requested lifetime: {duration}", { duration: L("{count} minutes", { count: 15 }) })).waitFor();
    await shot(page, "presigned", v);
    const url = await field.inputValue();
    const answer = await fetch(url);
    expect(answer.status).toBe(200);
    expect(await answer.text()).toBe(`readme of ${v.lang}`);
    await page.context().close();
  });

  it("builds the selected files' public links, checks a public and a private one, and copies both", { timeout: 180_000 }, async () => {
    if (gatewayProblem) throw new Error(gatewayProblem);
    // A space and a plus in the name: each segment is encoded, the slashes stay.
    const shared = `${v.lang}/pub/a b+c.txt`;
    const hidden = `${v.lang}/pub/private.txt`;
    put(bucketA, shared, "open");
    aws(["s3api", "put-object-acl", "--bucket", bucketA, "--key", shared, "--acl", "public-read"]);
    put(bucketA, hidden, "closed");
    const links = [`${S3!.endpoint}/${bucketA}/${v.lang}/pub/a%20b%2Bc.txt`, `${S3!.endpoint}/${bucketA}/${v.lang}/pub/private.txt`];

    const page = await host.open(v);
    await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: program.origin });
    await openDialog(page, "PublicUrlsDialog", { bucket: bucketA, region: S3!.region, keys: [shared, hidden], profileId: profileA });
    const field = (n: number) => page.getByRole("textbox", { name: L("Public URL {number}", { number: n }) });
    await field(1).waitFor();
    expect([await field(1).inputValue(), await field(2).inputValue()]).toEqual(links);
    const copy = page.getByRole("button", { name: L("Copy {count} URLs", { count: 2 }) });
    expect(await copy.isEnabled()).toBe(true);

    // The private object's 403 is an answer, not a success.
    const checks = page.getByRole("button", { name: L("Check access") });
    await checks.nth(0).click();
    await page.locator(".MuiAlert-colorSuccess", { hasText: CHECK_OK }).waitFor();
    await checks.nth(1).click();
    await page.locator(".MuiAlert-colorWarning", { hasText: CHECK_403 }).waitFor();
    expect(await page.getByText(CHECK_OK).count()).toBe(1);
    await shot(page, "public-urls", v);

    await copy.click();
    await page.getByRole("button", { name: L("Copied") }).waitFor();
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(links.join("\n"));
    await page.context().close();
  });

  it("copies a folder of the second user's profile into this profile's bucket", { timeout: 180_000 }, async () => {
    if (gatewayProblem) throw new Error(gatewayProblem);
    const page = await host.open(v);
    await openDialog(page, "CrossProfileCopyDialog", {
      items: [{ profileId: profileB, bucket: bucketB, region: S3!.region, key: `${v.lang}/share/`, isFolder: true }],
      destination: { bucket: bucketA, region: S3!.region, prefix: `${v.lang}/copied/` },
    });
    await page.getByText(L("From: {name}", { name: "Gateway second user" })).waitFor();
    await shot(page, "cross-copy", v);
    await clearTransfers();
    await page.getByRole("button", { name: L("Copy to destination") }).click();
    await closed(page);
    expect(await page.evaluate(() => window.hostEvents)).toContain("queued:2");
    await transfersSettled(2);
    expect(keysUnder(bucketA, `${v.lang}/copied/`)).toEqual([`${v.lang}/copied/share/one.txt`, `${v.lang}/copied/share/two.txt`]);
    expect(read(bucketA, `${v.lang}/copied/share/two.txt`)).toBe("two");
    await page.context().close();
  });

  it("imports a web file after the duplicate row is removed", { timeout: 180_000 }, async () => {
    const page = await host.open(v);
    await openDialog(page, "UrlImportDialog", { view: { bucket: bucketA, region: S3!.region, prefix: `${v.lang}/web/` } });
    const link = `${webOrigin}/dl/a%20b.txt`;
    await page.getByRole("textbox", { name: L("Source URLs") }).fill(`${link}\n${link}`);
    await page.getByRole("button", { name: L("Add links") }).click();
    await expect(page.getByText(L("Duplicate destination path. Rename or remove this entry.")).count()).resolves.toBe(2);
    expect(await page.getByRole("button", { name: L("Import files") }).isDisabled()).toBe(true);
    await page.getByRole("button", { name: L("Configure {name}", { name: "a b.txt" }) }).first().click();
    await shot(page, "url-import", v);
    await page.getByRole("button", { name: L("Remove {name} from import", { name: "a b.txt" }) }).nth(1).click();
    if (gatewayProblem) throw new Error(gatewayProblem);
    await clearTransfers();
    await page.getByRole("button", { name: L("Import files") }).click();
    await closed(page);
    await transfersSettled(1);
    expect(read(bucketA, `${v.lang}/web/a b.txt`)).toBe("web body");
    await page.context().close();
  });

  it("previews and starts a folder sync, and forgets the preview on a pattern change", { timeout: 180_000 }, async () => {
    if (gatewayProblem) throw new Error(gatewayProblem);
    const folder = join(work, `sync-${v.lang}`);
    mkdirSync(join(folder, "sub"), { recursive: true });
    writeFileSync(join(folder, "one.txt"), "1");
    writeFileSync(join(folder, "sub", "two.txt"), "22");
    writeFileSync(join(folder, "skip.log"), "log");
    const page = await host.open(v);
    await page.evaluate((f) => (window.hostFolder = f), folder);
    await openDialog(page, "FolderSyncDialog", { view: { bucket: bucketA, region: S3!.region, prefix: `${v.lang}/sync/` } });
    await page.getByRole("button", { name: L("Choose folder") }).click();
    await page.getByText(folder).waitFor();
    const summary = (n: number) =>
      L("{new} new, {changed} changed, {unverified} unverified, {unchanged} unchanged, {filtered} filtered, {skipped} skipped. Upload: {size}.", {
        new: n, changed: 0, unverified: 0, unchanged: 0, filtered: 3 - n, skipped: 0, size: n === 3 ? "6.0 B" : "3.0 B",
      });
    await page.getByRole("button", { name: L("Preview changes") }).click();
    await page.getByText(summary(3)).waitFor();
    // Editing a pattern forgets the preview: nothing can start until a new one is made.
    await page.getByRole("textbox", { name: L("Exclude patterns") }).fill("*.log");
    expect(await page.getByText(summary(3)).count()).toBe(0);
    expect(await page.getByRole("button", { name: L("Start sync") }).isDisabled()).toBe(true);
    await page.getByRole("button", { name: L("Preview changes") }).click();
    await page.getByText(summary(2)).waitFor();
    await shot(page, "folder-sync", v);
    await clearTransfers();
    await page.getByRole("button", { name: L("Start sync") }).click();
    await closed(page);
    await transfersSettled(2);
    expect(keysUnder(bucketA, `${v.lang}/sync/`)).toEqual([`${v.lang}/sync/one.txt`, `${v.lang}/sync/sub/two.txt`]);
    await page.context().close();

  });

  it("shows the refusal of the backup side when the sync is saved as a plan", { timeout: 180_000 }, async () => {
    const folder = join(work, `plan-${v.lang}`);
    mkdirSync(folder, { recursive: true });
    const again = await host.open(v);
    await again.evaluate((f) => (window.hostFolder = f), folder);
    await openDialog(again, "FolderSyncDialog", { view: { bucket: bucketA, region: S3!.region, prefix: `${v.lang}/sync/` } });
    await again.getByRole("button", { name: L("Choose folder") }).click();
    await again.getByRole("button", { name: L("Save as a backup plan…") }).click();
    // The connections load; with no plan editor mounted in this window the dialog says so.
    await again.getByText(L("The backup plan editor is not available in this window.")).waitFor();
    await shot(again, "folder-sync-plan-refused", v);
    await again.context().close();
  });
});

const GALLERY_VARIANTS = [
  { locale: "en-US", dark: true, lang: "en" },
  { locale: "vi-VN", dark: false, lang: "vi" },
] as const;

run("every object dialog in the other theme of each language", () => {
  it.each(GALLERY_VARIANTS)("$locale", { timeout: 300_000 }, async (v) => {
    const L = (key: string, values?: Record<string, string | number>) => translate(v.lang, key, values);
    const readme = `${v.lang}/docs/readme.txt`;
    const cases: [string, string, object, (p: Page) => Promise<unknown>][] = [
      ["properties", "PropertiesDialog", { bucket: bucketA, region: S3!.region, objectKey: readme }, (p) => p.getByRole("combobox", { name: L("Object Content-Type") }).waitFor()],
      ["permissions", "PermissionsDialog", { bucket: bucketA, region: S3!.region, objectKey: `${v.lang}/docs/`, isFolder: true }, (p) => p.getByRole("combobox", { name: L("New permissions") }).waitFor()],
      ["versions", "VersionHistoryDialog", { bucket: bucketV, region: S3!.region, profileId: profileA, initialKey: `${v.lang}-v.txt` }, (p) => p.getByRole("table").waitFor()],
      ["presigned", "PresignedUrlDialog", { bucket: bucketA, region: S3!.region, objectKey: readme }, (p) => p.getByRole("button", { name: L("Generate URL") }).waitFor()],
      ["public-urls", "PublicUrlsDialog", { bucket: bucketA, region: S3!.region, keys: [readme, `${v.lang}/docs/sub/b.txt`], profileId: profileA }, (p) => p.getByRole("textbox", { name: L("Public URL {number}", { number: 2 }) }).waitFor()],
      ["cross-copy", "CrossProfileCopyDialog", { items: Array.from({ length: 7 }, (_, i) => ({ profileId: profileB, bucket: bucketB, region: S3!.region, key: `${v.lang}/share/${i}.txt`, isFolder: false })), destination: { bucket: bucketA, region: S3!.region, prefix: "" } }, (p) => p.getByText(L("And {count} more selected items.", { count: 2 })).waitFor()],
      ["url-import", "UrlImportDialog", { view: { bucket: bucketA, region: S3!.region, prefix: "in/" } }, async (p) => {
        await p.getByRole("textbox", { name: L("Source URLs") }).fill("https://example.com/files/report%202024.pdf\nftp://example.com/x");
        await p.getByRole("button", { name: L("Add links") }).click();
        await p.getByText(L("Use an HTTP or HTTPS URL without embedded credentials.")).waitFor();
      }],
      ["folder-sync", "FolderSyncDialog", { view: { bucket: bucketA, region: S3!.region, prefix: "sync/" } }, (p) => p.getByText(L("No local folder selected")).waitFor()],
    ];
    for (const [name, dialog, props, ready] of cases) {
      const page = await host.open(v);
      await openDialog(page, dialog, props);
      // Loaded, or failed when the gateway could not be prepared: either state is shot.
      await Promise.race([ready(page), page.getByRole("alert").first().waitFor()]);
      await shot(page, name, v);
      await page.context().close();
    }
  });
});
