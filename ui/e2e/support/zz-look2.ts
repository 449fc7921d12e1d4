// Scratch look at the page with the listing answered by Playwright (the gateway is down).
import { startProgram, launchBrowser } from "./program";
const N = 100_000;
const objs = Array.from({ length: N }, (_, i) => ({ key: `item-${String(i).padStart(6, "0")}.txt`, last_modified: new Date(1.7e12 + i * 60000).toISOString().replace(".000", ""), size: i === 54321 ? 4096 : 1 + (i % 997), storage_class: "STANDARD" }));
const work = [
  { key: "notes.txt", last_modified: "2026-12-01T10:00:00Z", size: 11, storage_class: "STANDARD" },
  { key: "wide.svg", last_modified: "2026-12-02T10:00:00Z", size: 300, storage_class: "STANDARD" },
  { key: "report-with-a-very-long-name-that-should-be-cut-off-somewhere-in-the-middle-of-the-table.pdf", last_modified: "2026-12-02T10:00:00Z", size: 3_400_000, storage_class: "STANDARD" },
  { key: "zz.bin", last_modified: "2026-12-03T10:00:00Z", size: 4, storage_class: "STANDARD" },
];
const SVG = '<svg xmlns="http://www.w3.org/2000/svg" width="3200" height="2000"><rect width="3200" height="2000" fill="#3b82f6"/><circle cx="1600" cy="1000" r="700" fill="#f59e0b"/></svg>';
const program = await startProgram({ prefix: "quelt-look-" });
const browser = await launchBrowser();
try {
  const profile = await program.command<{ id: string }>("add_profile", { profile: { name: "Gateway", credential_type: { type: "CustomEndpoint", endpoint_url: "http://127.0.0.1:7400", access_key_id: "a", secret_access_key: "b" }, region: "us-east-1", path_style: true, is_default: true } });
  await program.command("set_active_profile", { id: profile.id });
  for (const [locale, dark] of [["en-US", false], ["en-US", true], ["vi-VN", false], ["vi-VN", true]] as const) {
    const tag = `${locale}-${dark ? "dark" : "light"}`;
    const ctx = await browser.newContext({ locale, colorScheme: dark ? "dark" : "light", viewport: { width: 1280, height: 800 } });
    const page = await ctx.newPage();
    page.on("pageerror", (e) => console.log("pageerror", e.message));
    await page.route("**/ipc/list_objects", async (r) => {
      const a = JSON.parse(r.request().postData() ?? "{}");
      let list = a.bucketName === "bulk" ? [...objs] : a.prefix === "docs/" ? [{ key: "docs/a.txt", last_modified: null, size: 6, storage_class: null }] : work;
      const prefixes = a.bucketName === "bulk" || a.prefix ? [] : ["docs/", "photos/"];
      if (a.sortField === "size") list.sort((x, y) => (a.sortDirection === "desc" ? y.size - x.size : x.size - y.size));
      const off = Number(a.continuationToken ?? 0);
      const page1 = list.slice(off, off + 1000);
      const next = off + 1000 < list.length ? String(off + 1000) : null;
      await r.fulfill({ contentType: "application/json", body: JSON.stringify({ objects: page1, common_prefixes: off ? [] : prefixes, next_continuation_token: next, is_truncated: !!next, prefix: a.prefix ?? "", bucket_region: "us-east-1" }) });
    });
    await page.route("**/ipc/get_object_metadata", (r) => { const a = JSON.parse(r.request().postData()!); return r.fulfill({ contentType: "application/json", body: JSON.stringify({ key: a.key, size: 11, content_type: a.key.endsWith(".svg") ? "image/svg+xml" : "text/plain", e_tag: '"e1"' }) }); });
    await page.route("**/ipc/get_object_content", (r) => r.fulfill({ contentType: "application/json", body: JSON.stringify({ content: "first line\nsecond line\n{\n  \"k\": 1\n}\n", e_tag: '"e1"', profile_id: profile.id }) }));
    await page.route("**/ipc/get_presigned_url", (r) => r.fulfill({ contentType: "application/json", body: JSON.stringify("http://127.0.0.1:7400/fake/wide.svg?X-Amz-Signature=1") }));
    await page.route("http://127.0.0.1:7400/fake/**", (r) => r.fulfill({ contentType: "image/svg+xml", body: SVG }));
    await page.goto(program.url);
    await page.evaluate((d) => localStorage.setItem("quelt-data-app-v2", JSON.stringify({ state: { themeMode: d ? "dark" : "light" }, version: 0 })), dark);
    await page.reload();
    await page.getByTestId("profile-switcher").waitFor({ timeout: 30000 });
    const go = (p: string) => page.evaluate((p) => { history.pushState({}, "", p); dispatchEvent(new PopStateEvent("popstate")); }, p);
    await go("/bucket?name=work&region=us-east-1");
    await page.locator('[data-key="notes.txt"]').waitFor();
    await page.locator('[data-key="notes.txt"] input[type=checkbox]').check();
    await page.waitForTimeout(500);
    await page.screenshot({ path: `/tmp/uib/page-${tag}.png` });
    await page.locator('[data-key="notes.txt"]').click({ button: "right" });
    await page.waitForTimeout(500);
    await page.screenshot({ path: `/tmp/uib/menu-${tag}.png` });
    await page.keyboard.press("Escape");
    await page.locator('[data-key="docs/"]').click({ button: "right" });
    await page.getByRole("menuitem").last().click();
    await page.waitForTimeout(500);
    await page.screenshot({ path: `/tmp/uib/delete-${tag}.png` });
    await page.keyboard.press("Escape");
    await page.waitForTimeout(300);
    await page.locator('[data-key="notes.txt"] button').nth(1).click();
    await page.locator(".cm-content").waitFor();
    await page.waitForTimeout(800);
    await page.screenshot({ path: `/tmp/uib/editor-${tag}.png` });
    await page.keyboard.press("Escape");
    await page.waitForTimeout(300);
    await page.locator('[data-key="wide.svg"] button').first().click();
    await page.getByTestId("image-viewer-picture").waitFor();
    await page.waitForTimeout(800);
    await page.screenshot({ path: `/tmp/uib/viewer-${tag}.png` });
    await page.keyboard.press("Escape");
    await go("/bucket?name=bulk&region=us-east-1");
    await page.locator('[data-key="item-000000.txt"]').waitFor();
    const sc = page.getByTestId("object-scroller");
    for (let i = 0; i < 3; i++) { await sc.evaluate((el) => (el.scrollTop = el.scrollHeight)); await page.waitForTimeout(700); }
    await page.screenshot({ path: `/tmp/uib/bulk-${tag}.png` });
    console.log(tag, "rows drawn", await page.locator('[role="row"][data-key]').count(), await page.getByText(/items visible|mục đang hiển thị/).textContent());
    await ctx.close();
  }
} finally { await browser.close(); await program.stop(); }
