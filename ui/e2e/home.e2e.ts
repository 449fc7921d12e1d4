// The home page, the transfer pages, search, recent and favourites, the quick-upload dialog and
// the update banner against the real headless program and the real S3 gateway, once in English
// and once in Vietnamese, with screenshots of every view in both themes and both languages.

import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { viDictionary } from "../src/lib/dictionary";
import { type RunningProgram, choosePopupItem, type ShotView, S3, VARIANTS, emitFromPage, launchBrowser, secondStart as secondStartOf, shot, shots, waitFor } from "./support/program";

type Lang = "en" | "vi";
const tr = (lang: Lang, key: string, values: Record<string, string | number> = {}) =>
  (lang === "vi" ? (viDictionary[key] ?? key) : key).replace(/\{(\w+)\}/g, (w, k: string) => (k in values ? String(values[k]) : w));

let program: RunningProgram | undefined;
let browser: Browser | undefined;
let profileId = "";
const stamp = Date.now().toString(36);
const seeded = `home-e2e-${stamp}`;
const secondStart = (files: string[]) => secondStartOf(program!, files);
let gatewayWrites = false;
/** Every bucket the tests may have made, removed with its objects when the file ends. */
const ownBuckets = new Set<string>();

/** Waits generously: the machine is shared and may be slow. */
const poll = <T>(probe: () => T | Promise<T>) => expect.poll(probe, { timeout: 30_000, interval: 200 });

function command<T>(name: string, args: object = {}): Promise<T> {
  return program!.command<T>(name, args);
}

interface Job { id: string; key: string; status: unknown; transfer_type: string }
const allFinished = async () => {
  const jobs = await command<Job[]>("list_transfers");
  return jobs.length > 0 && jobs.every((j) => j.status === "Completed" || j.status === "Cancelled" || (typeof j.status === "object" && j.status !== null));
};

async function openPage(lang: Lang, path = "/"): Promise<{ context: BrowserContext; page: Page; problems: string[] }> {
  const context = await browser!.newContext({ locale: lang === "vi" ? "vi-VN" : "en-US", viewport: { width: 1280, height: 860 } });
  const page = await context.newPage();
  const problems: string[] = [];
  page.on("pageerror", (e) => problems.push(e.message));
  await page.goto(program!.url);
  if (path !== "/") await page.goto(`${program!.origin}${path}`);
  return { context, page, problems };
}

// A gateway user of this file's own where the servers have one: "searches every bucket" counts
// the buckets it sees, while the other files make and remove theirs at the same time.
const OWN_USER = process.env.S3_ACCESS_KEY_3 ? { key: process.env.S3_ACCESS_KEY_3, secret: process.env.S3_SECRET_KEY_3! } : { key: S3?.key, secret: S3?.secret };

beforeAll(async () => {
  if (!S3) return;
  const { startProgram } = await import("./support/program");
  program = await startProgram({ prefix: "quelt-home-e2e-" });
  browser = await launchBrowser();
  const profile = {
    name: "Gateway",
    credential_type: { type: "CustomEndpoint", endpoint_url: S3.endpoint, access_key_id: OWN_USER.key, secret_access_key: OWN_USER.secret },
    region: S3.region, path_style: true, is_default: false,
  };
  profileId = (await command<{ id: string }>("add_profile", { profile })).id;
  await command("set_active_profile", { id: profileId });
  // A gateway that cannot create buckets leaves only the views that need no objects to test.
  try {
    ownBuckets.add(seeded);
    await command("create_bucket", { bucketName: seeded, region: S3.region, expectedProfileId: profileId });
  } catch (e) {
    console.warn(`The gateway could not create a bucket, so the tests that need objects skip: ${String(e)}`);
    return;
  }
  const dir = join(program.home, "seed", "photos");
  mkdirSync(join(dir, "trip"), { recursive: true });
  for (const name of ["a.jpg", "b.jpg", "trip/c.jpg"]) writeFileSync(join(dir, name), "p".repeat(5000));
  writeFileSync(join(program.home, "seed", "quarterly-report.txt"), "r".repeat(300_000));
  await command("queue_folder_upload", { bucketName: seeded, bucketRegion: S3.region, prefix: "", localPath: dir, expectedProfileId: profileId });
  await command("queue_upload", { bucketName: seeded, bucketRegion: S3.region, key: "docs/quarterly-report.txt", localPath: join(program.home, "seed", "quarterly-report.txt"), totalBytes: 300_000, expectedProfileId: profileId });
  await waitFor("the seed uploads", allFinished);
  await command("queue_download", { bucketName: seeded, bucketRegion: S3.region, key: "docs/quarterly-report.txt", localPath: join(program.home, "report-copy.txt"), totalBytes: 300_000, overwrite: false, expectedProfileId: profileId });
  await command("queue_download", { bucketName: seeded, bucketRegion: S3.region, key: "docs/missing.txt", localPath: join(program.home, "missing.txt"), totalBytes: 10, overwrite: false, expectedProfileId: profileId });
  await waitFor("the seed downloads", allFinished);
  gatewayWrites = true;
}, 300_000);

/** Empties and deletes a bucket of this run; one that is already gone is fine. */
async function removeBucket(name: string) {
  const region = S3!.region;
  for (;;) {
    const page = await command<{ objects: { key: string }[] }>("list_objects", { bucketName: name, bucketRegion: region, prefix: null, delimiter: "", continuationToken: null, bypassCache: true, expectedProfileId: profileId });
    if (page.objects.length === 0) break;
    await command("delete_objects", { bucketName: name, bucketRegion: region, keys: page.objects.map((o) => o.key), expectedProfileId: profileId });
  }
  await command("delete_bucket", { bucketName: name, bucketRegion: region, confirmation: name, expectedProfileId: profileId });
}

afterAll(async () => {
  if (program && profileId)
    for (const name of ownBuckets) await removeBucket(name).catch((e) => console.warn(`could not remove the test bucket ${name}: ${String(e)}`));
  await browser?.close();
  await program?.stop();
});

describe.skipIf(!S3)("the home, transfer, search and dialog pages", () => {
  for (const lang of ["en", "vi"] as const) {
    const L = (k: string, v?: Record<string, string | number>) => tr(lang, k, v);

    it(`manages buckets from the home page (${lang})`, { timeout: 180_000 }, async (ctx) => {
      if (!gatewayWrites) return ctx.skip();
      const { context, page, problems } = await openPage(lang);
      await page.getByRole("heading", { name: L("Store, share and back up your data in object storage") }).waitFor();
      // A new profile has no backup plans yet: the card invites to set one up.
      await page.getByText(L("No backups yet"), { exact: true }).waitFor();

      // Direct access records the path and opens the bucket route.
      await page.getByRole("textbox", { name: L("Bucket or folder address") }).fill(`s3://${seeded}/docs/`);
      await page.getByRole("button", { name: L("Go"), exact: true }).click();
      await page.waitForURL(/\/bucket\?name=/);
      expect(new URL(page.url()).searchParams.get("prefix")).toBe("docs/");
      await page.goto(`${program!.origin}/`);
      await page.getByRole("button", { name: `s3://${seeded}/docs/` }).waitFor();
      await page.getByRole("textbox", { name: L("Bucket or folder address") }).fill("s3://ab/x");
      await page.getByRole("button", { name: L("Go"), exact: true }).click();
      await page.getByText(L("Invalid S3 URI")).waitFor();

      await page.getByRole("button", { name: L("List All Buckets") }).click();
      const table = page.getByRole("table", { name: L("buckets table") });
      await table.getByText(seeded).waitFor();

      const made = `home-${lang}-${stamp}`;
      ownBuckets.add(made);
      await page.getByRole("button", { name: L("Create bucket") }).click();
      const dialog = page.getByRole("dialog");
      await dialog.getByLabel(L("Bucket name")).fill(made);
      await dialog.getByRole("button", { name: L("Create"), exact: true }).click();
      await dialog.waitFor({ state: "detached" });
      await table.getByText(made).waitFor();
      await poll(async () => (await command<{ name: string }[]>("list_buckets_with_regions")).some((b) => b.name === made)).toBe(true);

      await page.getByPlaceholder(L("Search buckets...")).fill(made.toUpperCase());
      await poll(() => table.getByRole("row").count()).toBe(2);

      // Policy: the confirm button waits for the exact name; an array is refused.
      const policy = JSON.stringify({ Version: "2012-10-17", Statement: [{ Effect: "Allow", Principal: "*", Action: "s3:GetObject", Resource: `arn:aws:s3:::${made}/*` }] });
      await page.getByRole("button", { name: L("Manage {name}", { name: made }) }).click();
      await choosePopupItem(page.getByRole("menuitem", { name: L("Edit bucket policy") }));
      const policyField = dialog.getByLabel(L("Policy JSON"));
      await poll(() => policyField.isEnabled()).toBe(true);
      await policyField.fill("[1]");
      const confirmField = dialog.getByLabel(L("Type the bucket name to confirm"));
      await confirmField.fill(made.slice(0, -1));
      await expect(dialog.getByRole("button", { name: L("Save policy") }).isDisabled()).resolves.toBe(true);
      await confirmField.fill(made);
      await dialog.getByRole("button", { name: L("Save policy") }).click();
      await dialog.getByText(L("Enter a valid JSON policy object.")).waitFor();
      await policyField.fill(policy);
      if (lang === "en") for (const v of VARIANTS) await shot(browser!, program!.url, "home-policy-dialog", { ...v, prepare: async (p) => {
        await p.goto(`${program!.origin}/?view=discovery`);
        await p.getByRole("button", { name: tr(v.locale === "vi-VN" ? "vi" : "en", "Manage {name}", { name: made }) }).click();
        await choosePopupItem(p.getByRole("menuitem").first());
        await p.getByRole("dialog").getByRole("textbox").first().waitFor();
      } });
      await dialog.getByRole("button", { name: L("Save policy") }).click();
      await dialog.waitFor({ state: "detached" });
      const saved = await command<string | null>("get_bucket_policy", { bucketName: made, bucketRegion: S3!.region, expectedProfileId: profileId });
      expect(JSON.parse(saved!)).toMatchObject({ Statement: [{ Action: "s3:GetObject" }] });

      await page.getByRole("button", { name: L("Manage {name}", { name: made }) }).click();
      await choosePopupItem(page.getByRole("menuitem", { name: L("Edit bucket policy") }));
      await poll(() => policyField.inputValue()).not.toBe("");
      await policyField.fill("");
      await confirmField.fill(made);
      await dialog.getByRole("button", { name: L("Remove policy") }).click();
      await dialog.waitFor({ state: "detached" });
      await expect(command("get_bucket_policy", { bucketName: made, bucketRegion: S3!.region, expectedProfileId: profileId })).resolves.toBeNull();

      await page.getByRole("button", { name: L("Manage {name}", { name: made }) }).click();
      await choosePopupItem(page.getByRole("menuitem", { name: L("Delete bucket") }));
      const del = dialog.getByRole("button", { name: L("Delete"), exact: true });
      await expect(del.isDisabled()).resolves.toBe(true);
      await confirmField.fill(made);
      await del.click();
      await dialog.waitFor({ state: "detached" });
      await poll(async () => (await command<{ name: string }[]>("list_buckets_with_regions")).some((b) => b.name === made)).toBe(false);
      ownBuckets.delete(made);
      await page.getByText(L("No buckets match your search")).waitFor();
      expect(problems).toEqual([]);
      await context.close();
    });

    it(`watches uploads and downloads on their pages (${lang})`, { timeout: 120_000 }, async (ctx) => {
      if (!gatewayWrites) return ctx.skip();
      const { context, page, problems } = await openPage(lang, "/uploads");
      await page.getByRole("heading", { name: L("Uploads") }).waitFor();
      const group = page.getByTestId("group-row").filter({ hasText: "photos" });
      await group.getByText(L("Completed")).waitFor();
      await group.getByText(L("{count} files", { count: 3 })).waitFor();
      await group.getByRole("button", { name: L("expand row") }).click();
      await page.locator('[data-testid="job-row"][data-key="photos/trip/c.jpg"]').waitFor();
      const single = page.locator('[data-testid="job-row"][data-key="docs/quarterly-report.txt"]');
      await expect(single.getAttribute("data-status")).resolves.toBe("Completed");
      await single.getByRole("button", { name: L("Open {name} in bucket", { name: "quarterly-report.txt" }) }).waitFor();
      // The seed's four uploads, and those of any hand-over an earlier test made.
      const uploads = (await command<Job[]>("list_transfers")).filter((j) => j.transfer_type === "Upload").length;
      expect(uploads).toBeGreaterThanOrEqual(4);
      await poll(() => page.getByTestId("transfer-summary").textContent()).toBe(L("{count} total uploads", { count: uploads }));

      await page.goto(`${program!.origin}/downloads`);
      const ok = page.locator('[data-testid="job-row"][data-key="docs/quarterly-report.txt"]');
      await poll(() => ok.getAttribute("data-status")).toBe("Completed");
      const bad = page.locator('[data-testid="job-row"][data-key="docs/missing.txt"]');
      await poll(() => bad.getAttribute("data-status")).toBe("Failed");
      await expect(bad.getByRole("button", { name: L("Retry") }).isEnabled()).resolves.toBe(true);
      await expect(ok.getByRole("button", { name: L("Retry") }).isDisabled()).resolves.toBe(true);
      await page.getByTestId("transfer-failures").getByText(L("failed")).waitFor();
      expect(problems).toEqual([]);
      await context.close();
    });

    it(`searches every bucket (${lang})`, { timeout: 120_000 }, async (ctx) => {
      if (!gatewayWrites) return ctx.skip();
      const { context, page, problems } = await openPage(lang, "/search?q=REPORT");
      const rows = page.getByTestId("search-row").filter({ hasText: seeded }).filter({ hasText: "quarterly-report.txt" });
      await rows.first().waitFor();
      const total = (await command<unknown[]>("list_buckets_with_regions")).length;
      await poll(() => page.getByTestId("search-status").textContent()).toMatch(new RegExp(`${total}`));
      await expect(rows.first().locator("mark").first().textContent()).resolves.toBe("report");
      await rows.first().getByRole("button", { name: L("Open the folder of {name}", { name: "quarterly-report.txt" }) }).click();
      await page.waitForURL(/\/bucket\?/);
      expect(new URL(page.url()).searchParams.get("prefix")).toBe("docs/");

      await page.goto(`${program!.origin}/search?q=no-such-object-${stamp}`);
      await page.getByText(L('No files match "{query}".', { query: `no-such-object-${stamp}` })).waitFor();
      expect(problems).toEqual([]);
      await context.close();
    });

    it(`opens recent places and favourites of the active profile only (${lang})`, { timeout: 120_000 }, async () => {
      const { context, page, problems } = await openPage(lang, "/recent");
      await page.getByRole("heading", { name: L("Recent"), level: 1 }).waitFor();
      const now = Date.now();
      await page.evaluate(([pid, bucket, ts]) => {
        const item = (key: string, name: string, isFolder: boolean, profileId = pid) => ({ key, name, bucket, region: "", profileId, isFolder, timestamp: ts });
        localStorage.setItem("quelt-data-history", JSON.stringify({
          version: 0,
          state: {
            recentPaths: [], recentPathEntries: [],
            recentItems: [item("docs/quarterly-report.txt", "quarterly-report.txt", false), item("photos/", "photos", true), item("x", "other profile", false, "someone-else")],
            favorites: [item("", bucket, true), item("photos/trip/", "trip", true)],
          },
        }));
      }, [profileId, seeded, now - 61 * 60_000] as const);
      await page.goto(`${program!.origin}/recent`);
      await page.getByRole("heading", { name: L("Recent"), level: 1 }).waitFor();
      const recent = page.getByTestId("history-row");
      await poll(() => recent.count()).toBe(2);
      await recent.first().getByText(L("{count} hour ago", { count: 1 })).waitFor();
      await recent.first().getByRole("button").first().click();
      await page.waitForURL(/\/bucket\?/);
      expect(new URL(page.url()).searchParams.get("prefix")).toBe("docs/");

      await page.goto(`${program!.origin}/favorites`);
      const favs = page.getByTestId("history-row");
      await poll(() => favs.count()).toBe(2);
      await page.getByRole("button", { name: L("Remove {name} from favorites", { name: "trip" }) }).click();
      await poll(() => favs.count()).toBe(1);
      await page.goto(`${program!.origin}/recent`);
      await page.getByRole("button", { name: L("Clear All") }).click();
      await page.getByText(L("No recent items")).waitFor();
      const kept = await page.evaluate(() => JSON.parse(localStorage.getItem("quelt-data-history")!).state.recentItems.map((i: { name: string }) => i.name));
      expect(kept).toEqual(["other profile"]);
      expect(problems).toEqual([]);
      await context.close();
    });

    it(`answers a quick-upload request from a second start (${lang})`, { timeout: 120_000 }, async () => {
      const { context, page, problems } = await openPage(lang);
      await page.getByRole("heading", { level: 1 }).first().waitFor();
      const dir = join(program!.home, `hand-over-${lang}`);
      mkdirSync(join(dir, "album"), { recursive: true });
      writeFileSync(join(dir, "note.txt"), "hello");
      writeFileSync(join(dir, "album", "pic.jpg"), "jpeg");
      await secondStart([join(dir, "note.txt"), join(dir, "album")]);
      const dialog = page.getByRole("dialog", { name: L("Upload with Quelt Secure Data") });
      await dialog.waitFor({ timeout: 30_000 });
      await dialog.getByTestId("quick-upload-counts").getByText(L("{files} and {folders}", { files: L("{count} file", { count: 1 }), folders: L("{count} folder", { count: 1 }) })).waitFor();
      if (!gatewayWrites) {
        // No bucket to upload to: the dialog says so, keeps "Upload" off, and "Cancel" drops the request.
        await dialog.getByText(L("No buckets in this profile")).waitFor();
        await expect(dialog.getByRole("button", { name: L("Upload"), exact: true }).isDisabled()).resolves.toBe(true);
        await dialog.getByRole("button", { name: L("Cancel"), exact: true }).click();
        await dialog.waitFor({ state: "detached" });
        await poll(() => command<unknown[]>("list_quick_upload_requests")).toEqual([]);
        expect(problems).toEqual([]);
        return context.close();
      }
      await dialog.getByRole("combobox", { name: L("Bucket") }).click();
      await choosePopupItem(page.getByRole("option", { name: seeded, exact: true }));
      await dialog.getByLabel(L("New folder")).fill(" ../x ");
      await dialog.getByRole("button", { name: L("Add") }).click();
      await expect(dialog.getByTestId("quick-upload-destination").textContent()).resolves.toBe(`s3://${seeded}/`);
      await dialog.getByLabel(L("New folder")).fill(` handed/${lang}/ `);
      await dialog.getByRole("button", { name: L("Add") }).click();
      await expect(dialog.getByTestId("quick-upload-destination").textContent()).resolves.toBe(`s3://${seeded}/handed/${lang}/`);
      await dialog.getByLabel(L("Pin this destination to the right-click menu")).uncheck();
      await dialog.getByRole("button", { name: L("Upload"), exact: true }).click();
      await dialog.waitFor({ state: "detached" });
      await page.getByText(L("{count} files queued", { count: 2 })).waitFor();
      await waitFor("the handed-over uploads", async () => {
        const jobs = await command<Job[]>("list_transfers");
        return jobs.filter((j) => j.key.startsWith(`handed/${lang}/`) && j.status === "Completed").length === 2;
      });
      expect((await command<Job[]>("list_transfers")).map((j) => j.key).filter((k) => k.startsWith(`handed/${lang}/`)).sort()).toEqual([`handed/${lang}/album/pic.jpg`, `handed/${lang}/note.txt`]);
      expect(await command<unknown[]>("list_pinned_destinations")).toEqual([]);
      expect(problems).toEqual([]);
      await context.close();
    });

    it(`shows an update that cannot install as a failure (${lang})`, { timeout: 60_000 }, async () => {
      const { context, page } = await openPage(lang);
      await page.getByRole("heading", { level: 1 }).first().waitFor();
      await emitFromPage(page, "update://changed", { phase: { state: "ready", version: "9.9.9", notes: "Faster uploads.\nFixes." }, install_when_idle: false, installed: null });
      const banner = page.getByTestId("update-banner");
      await banner.getByText(L("Version {version} of Quelt Secure Data is downloaded and ready.", { version: "9.9.9" })).waitFor();
      await banner.getByRole("button", { name: L("What's new") }).click();
      await page.getByRole("dialog").getByText("Faster uploads.").waitFor();
      await page.getByRole("dialog").getByRole("button", { name: L("Close"), exact: true }).last().click();
      await banner.getByRole("button", { name: L("Restart to update") }).click();
      await page.getByText(L("Update not installed")).waitFor();
      await banner.waitFor();
      await banner.getByRole("button", { name: L("Later") }).click();
      await banner.waitFor({ state: "detached" });
      await context.close();
    });
  }

  it("takes screenshots of every view in both themes and languages", { timeout: 900_000 }, async () => {
    const views: [string, string, (p: Page, lang: Lang) => Promise<void>][] = [
      ["home", "/", async (p, l) => void (await p.getByText(tr(l, "No backups yet"), { exact: true }).waitFor())],
      ["home-buckets", "/?view=discovery", async (p, l) =>
        void (await (gatewayWrites ? p.getByRole("table", { name: tr(l, "buckets table") }) : p.getByText(tr(l, "No Buckets Found"))).waitFor())],
      ["uploads", "/uploads", async (p) => {
        if (!gatewayWrites) return void (await p.getByRole("heading", { level: 3 }).waitFor());
        await p.getByTestId("group-row").first().click();
        await p.getByTestId("job-row").first().waitFor();
      }],
      ["downloads", "/downloads", async (p) => void (await (gatewayWrites ? p.getByTestId("job-row").first() : p.getByRole("heading", { level: 3 })).waitFor())],
      ["search", "/search?q=jpg", async (p) => void (await (gatewayWrites ? p.getByTestId("search-row").first() : p.getByTestId("search-status")).waitFor())],
      ["search-empty", "/search", async (p) => void (await p.getByRole("heading", { level: 1 }).waitFor())],
      ["recent-empty", "/recent", async (p) => void (await p.getByRole("heading", { level: 1 }).waitFor())],
      ["favorites", "/favorites", async (p) => {
        await p.evaluate(([pid, bucket]) => localStorage.setItem("quelt-data-history", JSON.stringify({ version: 0, state: {
          recentPaths: [], recentPathEntries: [], recentItems: [],
          favorites: [{ key: "", name: bucket, bucket, region: "", profileId: pid, isFolder: true }, { key: "photos/trip/", name: "trip", bucket, region: "", profileId: pid, isFolder: true },
            { key: "docs/quarterly-report.txt", name: "quarterly-report.txt", bucket, region: "", profileId: pid, isFolder: false }],
        } })), [profileId, seeded] as const);
        await p.reload();
        await p.getByTestId("history-row").first().waitFor();
      }],
      ["update-banner", "/", async (p) => {
        await emitFromPage(p, "update://changed", { phase: { state: "ready", version: "9.9.9", notes: "Notes" }, install_when_idle: false, installed: null });
        await p.getByTestId("update-banner").waitFor();
      }],
    ];
    for (const v of VARIANTS) {
      const lang: Lang = v.locale === "vi-VN" ? "vi" : "en";
      const tour: ShotView[] = views.map(([name, path, prepare]) => ({ name, prepare: async (p) => {
        if (path !== "/") await p.goto(`${program!.origin}${path}`);
        await prepare(p, lang);
      } }));
      tour.push({ name: "quick-upload", prepare: async (p) => {
        await p.getByRole("heading", { level: 1 }).first().waitFor();
        const file = join(program!.home, `shot-${v.locale}-${v.dark}.txt`);
        writeFileSync(file, "x");
        await secondStart([file]);
        await p.getByRole("dialog").getByRole("combobox").first().waitFor();
      } });
      await shots(browser!, program!.url, tour, v);
      const pending = await command<{ request_id: string }[]>("list_quick_upload_requests");
      for (const r of pending) await command("cancel_quick_upload", { requestId: r.request_id });
    }
  });
});
