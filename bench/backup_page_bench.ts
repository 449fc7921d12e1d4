// Browser benchmark of the "Backup & recovery" page against the real program: a plan store of
// 100 plans of 10 destinations each and 300 history records (bench/full_store.hpp, written by
// `sync_driver --write-store` before the program starts), two of the plans running (each waits in
// its before-command) and sending progress. Timed inside the page with performance.now() and
// animation frames:
//   - first full paint: from the route change to the frame that shows the list of 100 plans (the
//     plans tab counts them) with the window filled: the 3-2-1 table's rows reach its bottom;
//   - editor opened: from the click on a 10-destination plan's "Edit" (the cards scrolled to) to
//     the frame that shows the editor's title;
//   - frames while progress arrives: both runs' progress, 20 events a second each, for 6 s, the
//     two running plans' cards in view (at the end of the list).
// Also the channel's answer times of the page's listings, asked from here.
// Goals: first full paint < 500 ms, editor < 200 ms, no frame > 50 ms. Figures: bench/README.md.
//
// Run from ui/ (scripts/bench does), with QUELT_DATA_BIN naming the program and
// QUELT_SYNC_DRIVER the sync_driver of the same build:
//   ./node_modules/.bin/vite-node ../bench/backup_page_bench.ts

import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { BINARY, launchBrowser, startProgram } from "../ui/e2e/support/program";

const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 7);
const PLANS = 100;
const PROGRESS_SECONDS = 6;
const EVENTS_PER_SECOND = 20;
const DRIVER = process.env.QUELT_SYNC_DRIVER ?? join(BINARY, "..", "..", "bench", "sync_driver");

interface Plan { id: string; spec: { name: string }; running: { run_id: string }[] }

const summary = (values: number[]) => {
  const s = [...values].sort((a, b) => a - b);
  const at = (q: number) => s[Math.min(s.length - 1, Math.floor(s.length * q))]!;
  return { median: Math.round(at(0.5)), p95: Math.round(at(0.95)), worst: Math.round(s[s.length - 1]!), n: s.length };
};

async function main() {
  const work = mkdtempSync(join(tmpdir(), "quelt-backup-bench-"));
  const data = join(work, "data");
  mkdirSync(join(data, "vn.quelt.securedata"), { recursive: true, mode: 0o700 });
  execFileSync(DRIVER, ["--write-store", join(data, "vn.quelt.securedata", "sync.json")]);
  const program = await startProgram({ prefix: "quelt-backup-bench-", extraEnv: { XDG_DATA_HOME: data } });
  const browser = await launchBrowser();
  try {
    const stored = await program.command<Plan[]>("sync_list_jobs");
    if (stored.length !== PLANS) throw new Error(`the store holds ${stored.length} plans, not ${PLANS}`);
    // Two plans of the store make way for two that really run: each waits in its before-command,
    // so its run stays open while the progress is sent.
    for (const p of stored.slice(0, 2)) await program.command("sync_delete_job", { id: p.id });
    const running: string[] = [];
    for (const n of [1, 2]) {
      const source = join(work, `running-${n}`);
      mkdirSync(join(source), { recursive: true });
      mkdirSync(join(work, `copy-${n}`), { recursive: true });
      writeFileSync(join(source, "a.txt"), "a");
      const spec = {
        name: `Running plan ${n}`, source: { kind: "local", path: source },
        targets: [{ id: "", destination: { kind: "local", path: join(work, `copy-${n}`) }, schedule: { kind: "daily", hour: 2, minute: 0 }, engine: "files", mode: "copy", skip_existing: false, retention: { last: 0, daily: 0, weekly: 0, monthly: 0, yearly: 0 }, keep: 0, bandwidth_kib: 0 }],
        include: [], exclude: [], guard: { max_changed_percent: 20, max_changed_files: 10 }, data_kind: "business_data", before_command: "sleep 600", use_vss: false,
      };
      const saved = await program.command<{ id: string }>("sync_save_job", { id: null, spec, sourceSecret: null });
      await program.command("sync_run_job", { id: saved.id, targetId: null });
      for (let i = 0; ; i++) {
        const run = (await program.command<Plan[]>("sync_list_jobs")).find((p) => p.id === saved.id)?.running[0];
        if (run) {
          running.push(run.run_id);
          break;
        }
        if (i > 200) throw new Error("the running plan's run did not start");
        await new Promise((r) => setTimeout(r, 150));
      }
    }

    // The listings the page asks for, each answered through the channel.
    const listings: Record<string, number[]> = {};
    for (const name of ["sync_list_jobs", "sync_list_connections", "backup_list_repositories", "sync_list_history", "backup_get_settings"]) {
      listings[name] = [];
      for (let i = 0; i < ROUNDS; i++) {
        const t0 = performance.now();
        await program.command(name, name === "sync_list_history" ? { jobId: null } : {});
        listings[name]!.push(performance.now() - t0);
      }
    }

    const page = await (await browser.newContext({ viewport: { width: 1280, height: 800 } })).newPage();
    await page.goto(program.url);
    await page.getByTestId("profile-switcher").or(page.getByRole("heading", { level: 1 })).first().waitFor({ timeout: 30_000 });
    const go = (path: string) =>
      page.evaluate((p) => {
        history.pushState({}, "", p);
        dispatchEvent(new PopStateEvent("popstate"));
      }, path);

    const paint: number[] = [];
    for (let round = 0; round < ROUNDS; round++) {
      // The page is left for good first (the route's change may wait for the next page), so each
      // round measures a fresh visit.
      await go("/settings");
      await page.waitForFunction(() => document.querySelector('table[aria-label="3-2-1 status"]') === null, null, { timeout: 60_000 });
      await page.waitForTimeout(400);
      paint.push(
        await page.evaluate(async (plans) => {
          const t0 = performance.now();
          history.pushState({}, "", "/sync");
          dispatchEvent(new PopStateEvent("popstate"));
          const shown = () => {
            const tab = [...document.querySelectorAll('[role="tab"]')].some((t) => t.textContent === `Plans (${plans})`);
            const rows = document.querySelectorAll('table[aria-label="3-2-1 status"] tbody tr:not([aria-hidden])');
            const main = document.querySelector("main");
            const last = rows[rows.length - 1];
            return tab && main !== null && last !== undefined && last.getBoundingClientRect().bottom >= main.getBoundingClientRect().bottom;
          };
          for (;;) {
            await new Promise((r) => requestAnimationFrame(r));
            if (shown()) return performance.now() - t0;
            if (performance.now() - t0 > 30_000) throw new Error(`the plan list is not shown after 30 s; the page shows: ${(document.querySelector("main")?.textContent ?? "").slice(0, 400)}`);
          }
        }, PLANS),
      );
    }

    // Down to the cards, under the 3-2-1 table, as a person scrolls.
    const scrollBy = (where: "cards" | "end") =>
      page.evaluate((to) => {
        const main = document.querySelector("main")!;
        if (to === "end") main.scrollTop = main.scrollHeight;
        else main.scrollTop += document.querySelector('table[aria-label="3-2-1 status"]')!.getBoundingClientRect().bottom - main.getBoundingClientRect().top;
      }, where);
    await scrollBy("cards");
    await page.locator('[data-testid="plan-card"] button', { hasText: /^Edit$/ }).first().waitFor({ timeout: 30_000 });
    const editor: number[] = [];
    for (let round = 0; round < ROUNDS; round++) {
      editor.push(
        await page.evaluate(async (index) => {
          // A plan that is not running (a running one cannot be edited).
          const edits = [...document.querySelectorAll('[data-testid="plan-card"] button')].filter((b) => b.textContent?.trim() === "Edit" && !(b as HTMLButtonElement).disabled) as HTMLButtonElement[];
          const edit = edits[index % edits.length];
          if (!edit) throw new Error("no plan card with an Edit button");
          const t0 = performance.now();
          edit.click();
          for (;;) {
            await new Promise((r) => requestAnimationFrame(r));
            const title = document.querySelector('[role="dialog"] h2');
            if (title?.textContent?.startsWith("Edit ")) return performance.now() - t0;
            if (performance.now() - t0 > 10_000) throw new Error("the editor did not open within 10 s");
          }
        }, 10 + round),
      );
      await page.keyboard.press("Escape");
      await page.locator('[role="dialog"]').waitFor({ state: "detached", timeout: 10_000 });
    }

    // Progress of both runs through the program's event channel, as the copy step sends it, with
    // their cards (the last two plans) in view.
    await scrollBy("end");
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="plan-card"] [role="progressbar"]').length >= 2, null, { timeout: 30_000 });
    const frames = await page.evaluate(
      async ([runs, seconds, rate]) => {
        const token = sessionStorage.getItem("quelt-data.channel-token");
        const ws = new WebSocket(`${location.origin.replace("http", "ws")}/ipc/events?token=${token}`);
        await new Promise((r) => (ws.onopen = r));
        const total = 64 * 1024 * 1024;
        let sent = 0;
        const timer = setInterval(() => {
          sent++;
          for (const run of runs)
            ws.send(JSON.stringify({ event: "sync-progress", payload: { job_id: "", run_id: run, phase: "Copying", bytes: Math.min(total, sent * 65_536), total_bytes: total, transfers: sent % 50, total_transfers: 50, speed: 1_310_720 } }));
        }, 1000 / rate);
        const times: number[] = [];
        let last = performance.now();
        const end = last + seconds * 1000;
        while (performance.now() < end) {
          await new Promise((r) => requestAnimationFrame(r));
          const now = performance.now();
          times.push(now - last);
          last = now;
        }
        clearInterval(timer);
        ws.close();
        return times;
      },
      [running, PROGRESS_SECONDS, EVENTS_PER_SECOND] as const,
    );
    const shown = await page.getByTestId("progress-caption").count();
    if (shown < 2) throw new Error(`${shown} progress lines shown, not 2`);

    const load = execFileSync("cat", ["/proc/loadavg"]).toString().trim();
    console.log(`backup page, ${PLANS} plans of 10 destinations, 300 history records, 2 running; load ${load}`);
    console.table({
      "first full paint ms (goal < 500)": summary(paint),
      "editor opened ms (goal < 200)": summary(editor),
      "frame ms while progress arrives (goal < 50)": summary(frames),
      ...Object.fromEntries(Object.entries(listings).map(([name, times]) => [`${name} ms`, summary(times)])),
    });
  } finally {
    await browser.close();
    await program.stop();
    rmSync(work, { recursive: true, force: true });
  }
}

await main();
