// The "Backup & recovery" page against the real headless program: folder plans run by rclone
// from a fixture folder, the ransomware guard stopping a damaged source and released on the
// page, progress, cancel, pause, delete and the history, in English and Vietnamese; central
// reports and the CSV export against the gateway when it runs. Screenshots of every tab and
// dialog in both languages and themes go to build/e2e-shots/backup-*.

import { existsSync, mkdirSync, readFileSync, readdirSync, renameSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Browser, BrowserContext, Locator, Page, Route } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { viDictionary } from "../src/lib/dictionary";
import { addGatewayProfile } from "./support/gateway";
import { type RunningProgram, S3, choosePopupItem, VARIANTS, emitFromPage, launchBrowser, shots, startProgram, waitFor } from "./support/program";

type Lang = "en" | "vi";
const tr = (lang: Lang, key: string, values: Record<string, string | number> = {}) =>
  (lang === "vi" ? (viDictionary[key] ?? key) : key).replace(/\{(\w+)\}/g, (w, k: string) => (k in values ? String(values[k]) : w));

let program: RunningProgram;
let browser: Browser;
let profileId = "";
let reportsBucket = "";
const FILES = 100;

interface Plan { id: string; spec: { name: string; targets: { id: string }[] }; targets: { target_id: string; blocked?: unknown; last_run?: { status: string } | null }[]; running: { run_id: string }[] }
interface Run { id: string; job_id?: string | null; status: string; trigger: string }

const command = <T>(name: string, args: object = {}) => program.command<T>(name, args);

const dir = (name: string) => join(program.home, "fixture", name);
const schedule = { kind: "daily", hour: 2, minute: 0 };
const retention = { last: 0, daily: 0, weekly: 0, monthly: 0, yearly: 0 };
function folderPlan(name: string, source: string, destination: string, over: object = {}) {
  return {
    name,
    source: { kind: "local", path: source },
    targets: [{ id: "", destination: { kind: "local", path: destination }, schedule, engine: "files", mode: "mirror", skip_existing: false, retention, keep: 0, bandwidth_kib: 0 }],
    include: [], exclude: [], guard: { max_changed_percent: 20, max_changed_files: 10 }, data_kind: "business_data", before_command: "", use_vss: false,
    ...over,
  };
}
const savePlan = (spec: object) => command<Plan>("sync_save_job", { id: null, spec, sourceSecret: null });
const plans = () => command<Plan[]>("sync_list_jobs");

async function openPage(lang: Lang, viewport = { width: 1280, height: 900 }): Promise<{ context: BrowserContext; page: Page; problems: string[] }> {
  const context = await browser.newContext({ locale: lang === "vi" ? "vi-VN" : "en-US", viewport });
  const page = await context.newPage();
  const problems: string[] = [];
  page.on("pageerror", (e) => problems.push(e.message));
  await page.goto(program.url);
  await page.goto(`${program.origin}/sync`);
  return { context, page, problems };
}

const card = (page: Page, name: string) => page.getByTestId("plan-card").filter({ has: page.getByRole("heading", { name }) });
// The screenshots' views find things by text and test id, the same in every language.
const shotCard = (page: Page, name: string) => page.getByTestId("plan-card").filter({ hasText: name });
const button = (scope: Page | Locator, text: RegExp) => scope.locator("button", { hasText: text });
// The narrow window's closed drawer stays in the page as a hidden dialog: only the shown one counts.
const openDialog = (page: Page) => page.locator('[role="dialog"]:visible');

beforeAll(async () => {
  program = await startProgram({ prefix: "quelt-backup-e2e-" });
  browser = await launchBrowser();
  mkdirSync(join(dir("office"), "docs"), { recursive: true });
  for (let i = 0; i < FILES; i++) writeFileSync(join(dir("office"), "docs", `letter${String(i).padStart(4, "0")}.txt`), `Letter ${i}\n`.repeat(40));
  mkdirSync(dir("usb"), { recursive: true });
  mkdirSync(dir("slow"), { recursive: true });
  writeFileSync(join(dir("slow"), "a.txt"), "a");
  // A local destination that does not exist is a drive not connected: the run is skipped at once.
  mkdirSync(dir("slow-copy"), { recursive: true });
  if (S3) {
    profileId = await addGatewayProfile(program);
    reportsBucket = `backup-e2e-${Date.now().toString(36)}`;
    try {
      await command("create_bucket", { bucketName: reportsBucket, region: S3.region, expectedProfileId: profileId });
    } catch (e) {
      console.warn(`The gateway could not create a bucket, so the central-report test skips: ${String(e)}`);
      reportsBucket = "";
    }
  }
}, 120_000);

afterAll(async () => {
  await browser?.close();
  await program?.stop();
});

describe("backup page", () => {
  it("replaces /jobs by /sync without a history entry, and shows the empty page with every list loaded", async () => {
    const { context, page, problems } = await openPage("en");
    const before = await page.evaluate(() => history.length);
    await page.goto(`${program.origin}/jobs`);
    await page.waitForURL(/\/sync$/);
    expect(await page.evaluate(() => history.length)).toBe(before + 1);
    await page.getByRole("heading", { name: "Backup & recovery" }).waitFor();
    await page.getByText("No backup plans yet").waitFor();
    await page.getByRole("tab", { name: "Plans (0)" }).waitFor();
    // Every list loads: no load error on an empty store.
    expect(await page.getByTestId("load-error").count()).toBe(0);
    await page.getByRole("tab", { name: "History" }).click();
    await page.getByText("No runs yet.").waitFor();
    expect(problems).toEqual([]);
    await context.close();
  });

  it("runs a folder plan, shows it in the 3-2-1 table and the history, in both languages", async () => {
    const saved = await savePlan(folderPlan("Office files", dir("office"), dir("usb")));
    for (const lang of ["en", "vi"] as Lang[]) {
      const { context, page, problems } = await openPage(lang);
      const office = card(page, "Office files");
      await office.waitFor();
      await page.getByRole("heading", { name: tr(lang, "3-2-1 status") }).waitFor();
      if (lang === "en") {
        await office.getByText("Not run yet.").waitFor();
        await office.getByRole("button", { name: "Run now" }).click();
        await page.getByText("Office files: started").waitFor();
        // The run's end reaches the page through "sync-changed".
        await office.getByText("Completed", { exact: true }).waitFor({ timeout: 90_000 });
        expect(readdirSync(join(dir("usb"), "docs"))).toHaveLength(FILES);
      } else {
        await office.getByText(tr(lang, "Completed"), { exact: true }).waitFor();
        await page.getByRole("heading", { name: tr(lang, "Backup & recovery") }).waitFor();
      }
      await page.getByRole("img", { name: tr(lang, "{label}: yes", { label: tr(lang, "Backed up recently") }) }).waitFor();
      await office.getByRole("button", { name: tr(lang, "History") }).click();
      await page.getByText(tr(lang, "Plan: {name}", { name: "Office files" })).waitFor();
      const run = page.getByTestId("history-run").first();
      await run.getByText(tr(lang, "Run by hand"), { exact: false }).waitFor();
      await run.getByText(tr(lang, "{copied} copied ({size}) · {archived} kept in archive or as old versions · {deleted} deleted", { copied: FILES, size: "", archived: 0, deleted: 0 }).split(" (")[0]!).waitFor();
      expect(problems).toEqual([]);
      await context.close();
    }
    expect(saved.spec.targets[0]!.id).not.toBe("");
  }, 300_000);

  it("stops a ransomware-like change, shows the review, and continues once the user ticks the box", async () => {
    const docs = join(dir("office"), "docs");
    for (let i = 0; i < FILES * 0.4; i++) {
      const name = join(docs, `letter${String(i).padStart(4, "0")}.txt`);
      renameSync(name, `${name}.lockbit`);
      writeFileSync(`${name}.lockbit`, Buffer.from(Array.from({ length: 1500 }, (_, j) => (j * 7919 + i * 104729) % 256)));
    }
    writeFileSync(join(docs, "!!!README!!!.txt"), "Your files are encrypted.");
    const { context, page, problems } = await openPage("en");
    const office = card(page, "Office files");
    await office.getByRole("button", { name: "Run now" }).click();
    await office.getByText(/Stopped by the ransomware guard .*Nothing was written/).waitFor({ timeout: 90_000 });
    expect(existsSync(join(docs.replace(dir("office"), dir("usb")), "letter0000.txt"))).toBe(true);
    await shotsOf({ "plans-blocked": async (p) => {
      await button(shotCard(p, "Office files"), /^(Review|Xem xét)$/).waitFor({ timeout: 30_000 });
    } });
    await office.getByRole("button", { name: "Review" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByText("Stopped: Office files").waitFor();
    await dialog.getByRole("table", { name: "Planned changes" }).waitFor();
    const go = dialog.getByRole("button", { name: "Continue with these changes" });
    expect(await go.isDisabled()).toBe(true);
    await shotsOf({ "guard-review": async (p) => {
      await button(shotCard(p, "Office files"), /^(Review|Xem xét)$/).click();
      await openDialog(p).waitFor();
    } });
    await dialog.getByRole("checkbox", { name: "I checked these files" }).check();
    expect(await go.isEnabled()).toBe(true);
    await go.click();
    await page.getByText("Continuing the run").waitFor();
    await waitFor("the approved run", async () => (await command<Run[]>("sync_list_history", { jobId: null })).find((r) => r.trigger === "approved" && r.status === "completed"), 90_000);
    await page.getByRole("tab", { name: "History" }).click();
    await page.getByText("Approved after review", { exact: false }).first().waitFor({ timeout: 30_000 });
    // The stopped run keeps its guard report.
    const stopped = page.getByTestId("history-run").filter({ hasText: "Stopped by the ransomware guard" }).first();
    await stopped.getByRole("button", { name: "Show details" }).click();
    await stopped.getByText("Ransomware guard", { exact: true }).waitFor();
    await stopped.getByText("!!!README!!!.txt", { exact: false }).first().waitFor();
    expect(problems).toEqual([]);
    await context.close();
  }, 600_000);

  it("shows a running destination's progress, cancels it, pauses, resumes and deletes a plan", async () => {
    await savePlan(folderPlan("Slow plan", dir("slow"), dir("slow-copy"), { before_command: "sleep 300" }));
    const { context, page, problems } = await openPage("en");
    const slow = card(page, "Slow plan");
    await slow.getByRole("button", { name: "Run now" }).click();
    await slow.getByRole("button", { name: "Cancel run", exact: true }).waitFor({ timeout: 30_000 });
    const running = await waitFor("the running run", async () => (await plans()).find((p) => p.spec.name === "Slow plan")?.running[0]);
    await emitFromPage(page, "sync-progress", { job_id: "x", run_id: running.run_id, phase: "Copying", bytes: 512 * 1024, total_bytes: 1024 * 1024, transfers: 3, total_transfers: 8, speed: 2048 });
    await slow.getByTestId("progress-caption").getByText("Copying · 512.0 KB of 1.0 MB · 3 of 8 files · 2.0 KB/s").waitFor();
    await shotsOf({ "plans-running": async (p) => {
      await button(shotCard(p, "Slow plan"), /^(Cancel run|Huỷ lần chạy)$/).waitFor();
    } });
    await slow.getByRole("button", { name: "Cancel run", exact: true }).click();
    await slow.getByText("Cancelled", { exact: true }).waitFor({ timeout: 60_000 });

    await slow.getByRole("button", { name: "Pause" }).click();
    await slow.getByText("Paused", { exact: true }).waitFor();
    await slow.getByText("No run scheduled").waitFor();
    await slow.getByRole("button", { name: "Resume" }).click();
    await slow.getByRole("button", { name: "Pause" }).waitFor();

    await slow.getByRole("button", { name: "Delete" }).click();
    const confirm = page.getByRole("dialog");
    await confirm.getByText("Delete Slow plan and its schedule? No files are deleted, here or in object storage.").waitFor();
    await shotsOf({ "delete-confirm": async (p) => {
      await button(shotCard(p, "Slow plan"), /^(Delete|Xoá)$/).click();
      await openDialog(p).waitFor();
    } });
    await confirm.getByRole("button", { name: "Keep" }).click();
    await slow.waitFor();
    await slow.getByRole("button", { name: "Delete" }).click();
    await page.getByRole("dialog").getByRole("button", { name: "Delete" }).click();
    await page.getByText("Deleted", { exact: true }).waitFor();
    await slow.waitFor({ state: "detached" });
    expect((await plans()).map((p) => p.spec.name)).toEqual(["Office files"]);
    expect(problems).toEqual([]);
    await context.close();
  }, 600_000);

  // The browser's time field writes the time as the browser's own language does ("11:00 PM"),
  // whatever the page's language: the editor's "At" reads "23:00" like the schedule's text. The
  // bucket list answers only after the time is edited, as on a busy machine: the bucket it picks
  // must not undo the edit (it put back "02:00").
  it("writes a schedule's time as the page does, not as the browser's locale", async () => {
    const { context, page, problems } = await openPage("en");
    let heldList: (route: Route) => void = () => undefined;
    const bucketList = new Promise<Route>((resolve) => (heldList = resolve));
    await page.route("**/ipc/list_destination_buckets", (route) => heldList(route));
    await page.getByRole("button", { name: "VI", exact: true }).click();
    await page.getByRole("button", { name: tr("vi", "New plan") }).first().click();
    const dialog = page.getByRole("dialog");
    const at = dialog.getByRole("textbox", { name: tr("vi", "At"), exact: true });
    expect(await at.inputValue()).toBe("02:00");
    await at.fill("23:00");
    await (await bucketList).continue();
    await dialog.getByRole("navigation", { name: tr("vi", "Object storage folder") }).waitFor();
    expect(await at.inputValue()).toBe("23:00");
    // What the eye and a screen reader get: hours and minutes, no AM/PM part.
    const { nodes } = await (await context.newCDPSession(page)).send("Accessibility.getFullAXTree");
    const clockParts = nodes.filter((n) => !n.ignored && /(^|\s)(AM|PM)(\/|\s|$)/.test(String(n.name?.value ?? "")));
    expect(clockParts.map((n) => `${n.role?.value}: ${n.name?.value}`)).toEqual([]);
    // A time that does not read as one is marked while typed and dropped when the field is left.
    await at.fill("25:00");
    await dialog.getByText(tr("vi", "Enter the time as hours and minutes, such as 23:00.")).waitFor();
    await at.blur();
    expect(await at.inputValue()).toBe("23:00");
    await dialog.getByRole("button", { name: tr("vi", "Collapse destination {index}", { index: 1 }) }).click();
    await dialog.getByText(tr("vi", "Daily at {time}", { time: "23:00" })).waitFor();
    // The collapsed row's edit button holds the focus the collapse button had, so Esc reaches the
    // dialog (focus left on the page's body made it a race with the dialog's focus trap).
    const edit = dialog.getByRole("button", { name: tr("vi", "Edit destination {index}", { index: 1 }) });
    expect(await edit.evaluate((el) => el === document.activeElement)).toBe(true);
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    expect(problems).toEqual([]);
    await context.close();
  });

  // At 1024 px the table ran past its box: its last column was cut mid-word behind a scroll bar
  // too faint to see. It makes its own plan, so it also runs alone.
  it("fits the 3-2-1 table into the page's column at 1024 and 800 px in both languages", async () => {
    mkdirSync(dir("fit-copy"), { recursive: true });
    const saved = await savePlan(folderPlan("Quarterly accounts of the finance department", dir("slow"), dir("fit-copy")));
    try {
      await command("sync_run_job", { id: saved.id, targetId: null });
      await waitFor("the plan's run", async () => (await plans()).find((p) => p.id === saved.id)?.targets[0]?.last_run?.status === "completed", 90_000);
      for (const lang of ["en", "vi"] as Lang[])
        for (const viewport of [{ width: 1024, height: 768 }, { width: 800, height: 600 }]) {
          const { context, page, problems } = await openPage(lang, viewport);
          const table = page.getByRole("table", { name: tr(lang, "3-2-1 status") });
          const row = table.locator("tbody tr:not([aria-hidden])").filter({ hasText: "Quarterly accounts" });
          await row.locator("td").last().getByText(tr(lang, "just now")).or(row.locator("td").last().getByText(/\d/)).waitFor();
          const fit = await table.evaluate((el) => {
            const box = el.parentElement!;
            const cells = [...el.querySelectorAll("th, td")].filter((c) => c.getBoundingClientRect().width > 0);
            return {
              spare: box.clientWidth - box.scrollWidth,
              cut: cells.filter((c) => c.getBoundingClientRect().right > box.getBoundingClientRect().right + 1 || c.scrollWidth > c.clientWidth + 1).map((c) => c.textContent),
            };
          });
          expect(fit, `${lang} at ${viewport.width} px`).toEqual({ spare: expect.any(Number), cut: [] });
          expect(fit.spare, `${lang} at ${viewport.width} px`).toBeGreaterThanOrEqual(0);
          expect(problems).toEqual([]);
          await context.close();
        }
    } finally {
      await command("sync_delete_job", { id: saved.id });
    }
  }, 300_000);

  it.skipIf(!S3)("turns central reports on, loads the overview and exports it as CSV", async () => {
    if (!reportsBucket) return;
    // A plan of two destinations is one plan in the overview, each destination shown where it is.
    const two = folderPlan("Two drives", dir("office"), dir("usb-a"));
    const twice = await savePlan({ ...two, targets: [two.targets[0], { ...two.targets[0], destination: { kind: "local", path: dir("usb-b") } }] });
    const planCount = (await plans()).length;
    const { context, page, problems } = await openPage("en");
    await page.getByRole("tab", { name: "Central reports" }).click();
    await page.getByRole("combobox", { name: "Bucket" }).click();
    await choosePopupItem(page.getByRole("option", { name: reportsBucket }));
    await page.getByRole("button", { name: "Turn on central reports" }).click();
    await page.getByText("This computer reported to the central folder").waitFor({ timeout: 60_000 });
    await page.getByRole("button", { name: "Turn off" }).waitFor();
    await page.getByRole("button", { name: "Load the overview" }).click();
    const machine = page.getByTestId("machine-report").first();
    await machine.waitFor({ timeout: 60_000 });
    await machine.getByText(new RegExp(`^${planCount} plan\\(s\\) · `)).waitFor();
    await machine.getByRole("button", { name: "Show details" }).click();
    await machine.getByText("Office files", { exact: true }).waitFor();
    for (const drive of ["usb-a", "usb-b"]) await machine.getByText(new RegExp(`→ ${dir(drive).replace(/[.*+?^${}()|[\]\\]/g, "\\$&")} · `)).waitFor();
    expect(await machine.getByText(/ → \/ · /).count()).toBe(0);
    const csvPath = join(program.home, "overview.csv");
    await page.route("**/ipc/shell.dialog.save", (route) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(csvPath) }));
    await page.getByRole("button", { name: "Export CSV" }).click();
    await page.getByText("Overview saved").waitFor();
    const csv = readFileSync(csvPath, "utf8");
    expect(csv.startsWith("\uFEFF\"Computer\",\"Last report\",\"Plan\"")).toBe(true);
    expect(csv).toContain('"Office files","business_data","files"');
    expect(csv.endsWith("\r\n")).toBe(true);
    await shotsOf({ "reports": async (p) => {
      await p.locator('[role="tab"]', { hasText: /^(Central reports|Báo cáo tập trung)$/ }).click();
      await button(p, /^(Load the overview|Tải bảng tổng quan)$/).click();
      const report = p.getByTestId("machine-report").first();
      await report.waitFor({ timeout: 60_000 });
      await report.scrollIntoViewIfNeeded();
    } });
    await page.getByRole("button", { name: "Turn off" }).click();
    await page.getByText("Central reports turned off on this computer").waitFor();
    expect(problems).toEqual([]);
    await context.close();
    await command("sync_delete_job", { id: twice.id });
  }, 600_000);

  it("takes screenshots of every tab and the restore dialogs", async () => {
    const tab = (en: string, vi = viDictionary[en] ?? en) => async (p: Page) => {
      const shown = p.locator('[role="tab"]', { hasText: new RegExp(`^(${en}|${vi})`) });
      await shown.click();
      await shown.and(p.locator('[aria-selected="true"]')).waitFor();
    };
    await shotsOf({
      plans: async (p) => void (await shotCard(p, "Office files").waitFor()),
      history: tab("History"),
      restore: tab("Restore"),
      connections: tab("Connections", "Kết nối"),
      "reports-off": tab("Central reports"),
      "restore-storage": async (p) => {
        await tab("Restore")(p);
        await button(p, /^(Restore or download|Khôi phục hoặc tải xuống)$/).click();
        await openDialog(p).waitFor();
        await p.locator('input[type="radio"]').nth(1).check();
      },
      "import-key": async (p) => {
        await tab("Restore")(p);
        await button(p, /^(Import key file|Nhập tệp khoá)$/).click();
        await openDialog(p).waitFor();
      },
    });
  }, 900_000);

  // A long list draws only what is near the window: every plan and every destination row must
  // still be reachable by scrolling, the table keeps its full height, and a mark's tooltip (made
  // on the first hover) still shows. It makes its own plans, so it also runs alone.
  it("reaches every plan of a long list by scrolling, and shows a mark's tooltip on hover", async () => {
    const LONG = 40;
    const added: string[] = [];
    const three = (spec: ReturnType<typeof folderPlan>) => ({ ...spec, targets: [0, 1, 2].map((n) => ({ ...spec.targets[0]!, destination: { kind: "local", path: dir(`long-${n}`) } })) });
    for (let n = 0; n < 3; n++) mkdirSync(dir(`long-${n}`), { recursive: true });
    for (let i = 0; i < LONG; i++) added.push((await savePlan(three(folderPlan(`Long list ${String(i).padStart(2, "0")}`, dir("slow"), dir("long-0"))))).id);
    const total = (await plans()).length;
    const rows = (await plans()).reduce((n, p) => n + p.spec.targets.length, 0);
    const { context, page, problems } = await openPage("en", { width: 1280, height: 800 });
    // Scrolls the page from its top, as a person does with the wheel, until `name`'s card is drawn.
    const scrollToCard = async (name: string) => {
      await page.evaluate(() => void (document.querySelector("main")!.scrollTop = 0));
      await page.mouse.move(640, 500);
      for (let i = 0; i < 60 && (await card(page, name).count()) === 0; i++) {
        await page.mouse.wheel(0, 1200);
        await page.waitForTimeout(150);
      }
      return card(page, name);
    };
    try {
      await page.getByRole("tab", { name: `Plans (${total})` }).waitFor();
      const table = page.getByRole("table", { name: "3-2-1 status" });
      await table.locator("tbody tr:not([aria-hidden])").first().waitFor();
      expect(await table.getAttribute("aria-rowcount")).toBe(String(rows + 1));
      const drawn = await table.locator("tbody tr:not([aria-hidden])").count();
      expect(drawn).toBeGreaterThan(5);
      expect(drawn).toBeLessThan(rows);
      expect(await page.getByTestId("plan-card").count()).toBeLessThan(total);
      // The table stands at its full height: drawn rows plus the space of those not drawn.
      const height = await table.locator("tbody").evaluate((b) => b.getBoundingClientRect().height);
      expect(height).toBeGreaterThan(rows * 40);

      const mark = page.getByRole("img", { name: /^Backed up recently: (yes|no)$/ }).first();
      await mark.hover();
      await page.getByRole("tooltip", { name: "Backed up recently" }).waitFor();

      // The first and the last plan of the list, each reached by scrolling; a card opens the editor.
      for (const name of ["Long list 00", `Long list ${String(LONG - 1).padStart(2, "0")}`]) {
        await (await scrollToCard(name)).getByRole("button", { name: "Edit" }).click();
        await page.getByRole("dialog").getByRole("heading", { name: `Edit ${name}` }).waitFor();
        await page.keyboard.press("Escape");
        await page.getByRole("dialog").waitFor({ state: "detached" });
      }
      // The table's last row, drawn once it comes into view.
      await page.evaluate(() => {
        const main = document.querySelector("main")!;
        const table = document.querySelector('table[aria-label="3-2-1 status"]')!;
        main.scrollTop += table.getBoundingClientRect().bottom - main.getBoundingClientRect().bottom;
      });
      await table.locator(`tbody tr[aria-rowindex="${rows + 1}"]`).waitFor();
      expect(problems).toEqual([]);
    } finally {
      await context.close();
      for (const id of added) await command("sync_delete_job", { id });
    }
  }, 300_000);
});

/**
 * A screenshot of each view in every language and theme at 1280×800 and 800×600, after its
 * `prepare`: one tour of the views at both sizes per language and theme.
 */
async function shotsOf(views: Record<string, (page: Page) => Promise<void>>) {
  const sizes = [{ width: 1280, height: 800 }, { width: 800, height: 600 }];
  const tour = Object.entries(views).flatMap(([name, prepare]) => sizes.map((viewport) => ({
    name: `backup-${name}-${viewport.width}`,
    viewport,
    prepare: async (page: Page) => {
      await page.locator('[role="tab"]').first().waitFor();
      await prepare(page);
    },
  })));
  // A loaded machine can miss a page load; one more try of that view, then the failure stands.
  for (const variant of VARIANTS) await shots(browser, `${program.origin}/sync?token=${program.token}`, tour, { ...variant, attempts: 2 });
}
