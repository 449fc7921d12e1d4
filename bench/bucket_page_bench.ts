// Browser benchmark of the bucket page against the real program and gateway: opening the
// 95,000-object bucket until the first rows are drawn, a sort by size until its first row is
// drawn, and the frame times while scrolling. Figures go to bench/README.md.
//
// Run from ui/ with the gateway's variables exported (scripts/servers.sh):
//   ./node_modules/.bin/vite-node ../bench/bucket_page_bench.ts
// Goals: first rows < 1 s, sort by size < 1.5 s, frames while scrolling < 50 ms.

import { BULK_BUCKET, BULK_LARGEST, S3Client, ensureBulkBucket } from "../ui/e2e/support/s3";
import { S3, launchBrowser, startProgram } from "../ui/e2e/support/program";

const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 3);

async function main() {
  if (!S3) throw new Error("S3_ENDPOINT is not set: source scripts/servers.sh and run servers_start first");
  await ensureBulkBucket(new S3Client(S3));
  const program = await startProgram({ prefix: "quelt-bucket-bench-" });
  const browser = await launchBrowser();
  try {
    const profile = await program.command<{ id: string }>("add_profile", {
      profile: { name: "Bench", credential_type: { type: "CustomEndpoint", endpoint_url: S3.endpoint, access_key_id: S3.key, secret_access_key: S3.secret }, region: S3.region, path_style: true, is_default: true },
    });
    await program.command("set_active_profile", { id: profile.id });
    const page = await (await browser.newContext({ viewport: { width: 1280, height: 800 } })).newPage();
    await page.goto(program.url);
    await page.getByTestId("profile-switcher").waitFor({ timeout: 30_000 });
    const route = `/bucket?name=${BULK_BUCKET}&region=${S3.region}`;
    const results: { round: number; firstRowsMs: number; sortBySizeMs: number; frameMaxMs: number; frameP95Ms: number; frameMedianMs: number }[] = [];

    for (let round = 1; round <= ROUNDS; round++) {
      await page.evaluate(() => {
        history.pushState({}, "", "/");
        dispatchEvent(new PopStateEvent("popstate"));
      });
      await page.waitForTimeout(300);
      // Timed inside the page: from the navigation to the frame that shows the first row.
      const firstRowsMs = await page.evaluate(async (path) => {
        const t0 = performance.now();
        history.pushState({}, "", path);
        dispatchEvent(new PopStateEvent("popstate"));
        for (;;) {
          await new Promise((r) => requestAnimationFrame(r));
          if (document.querySelector('[role="row"][data-key="item-000000.txt"]')) return performance.now() - t0;
        }
      }, route);
      const sortBySizeMs = await page.evaluate(async (largest) => {
        const header = [...document.querySelectorAll('[role="columnheader"]')].find((h) => h.textContent?.startsWith("Size")) as HTMLElement;
        const t0 = performance.now();
        header.click();
        for (;;) {
          await new Promise((r) => requestAnimationFrame(r));
          const first = document.querySelector('[role="row"][data-key]');
          if (first?.getAttribute("data-key") === largest) return performance.now() - t0;
        }
      }, BULK_LARGEST);
      // Scroll 600 px a frame for 240 frames (pages load as the end comes near) and keep each frame's time.
      const frames = await page.evaluate(async () => {
        const scroller = document.querySelector('[data-testid="object-scroller"]') as HTMLElement;
        const times: number[] = [];
        let last = performance.now();
        for (let i = 0; i < 240; i++) {
          scroller.scrollTop += 600;
          await new Promise((r) => requestAnimationFrame(r));
          const now = performance.now();
          times.push(now - last);
          last = now;
        }
        return times;
      });
      const sorted = [...frames].sort((a, b) => a - b);
      results.push({
        round,
        firstRowsMs: Math.round(firstRowsMs),
        sortBySizeMs: Math.round(sortBySizeMs),
        frameMaxMs: Math.round(sorted[sorted.length - 1]!),
        frameP95Ms: Math.round(sorted[Math.floor(sorted.length * 0.95)]!),
        frameMedianMs: Math.round(sorted[Math.floor(sorted.length / 2)]!),
      });
      // Back to name order for the next round.
      await page.evaluate(() => {
        const header = [...document.querySelectorAll('[role="columnheader"]')].find((h) => h.textContent?.startsWith("Name")) as HTMLElement;
        header.click();
      });
      await page.locator('[role="row"][data-key="item-000000.txt"]').waitFor({ timeout: 120_000 });
    }
    console.table(results);
  } finally {
    await browser.close();
    await program.stop();
  }
}

await main();
