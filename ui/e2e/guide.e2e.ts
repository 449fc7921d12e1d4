// The user guide against the real headless program: every entry point opens the guide's one tab at
// its section, the place survives a change of language, the search finds Vietnamese sections typed
// without accents, links and pictures work, and screenshots of the page in both languages and
// themes (wide and narrow) go to build/e2e-shots.

import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { type RunningProgram, VARIANTS, emitFromPage, launchBrowser, shots, startProgram } from "./support/program";

let program: RunningProgram | undefined;
let browser: Browser | undefined;

const poll = <T>(probe: () => T | Promise<T>) => expect.poll(probe, { timeout: 30_000, interval: 200 });

beforeAll(async () => {
  program = await startProgram({ prefix: "quelt-guide-e2e-" });
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await program?.stop();
});

async function open(locale = "en-US", viewport = { width: 1280, height: 860 }) {
  const context = await browser!.newContext({ locale, viewport });
  const page = await context.newPage();
  const problems: string[] = [];
  page.on("pageerror", (e) => problems.push(e.message));
  await page.goto(program!.url);
  return { context, page, problems };
}

const sectionHeading = (page: Page) => page.locator("#guide-section-title");
const storedSection = (page: Page) => page.evaluate(() => JSON.parse(localStorage.getItem("quelt-data-guide") ?? "null")?.state?.section ?? null);
const guideTabs = (page: Page) => page.getByRole("tab").filter({ hasText: "Guide" }).count();

describe("the user guide", () => {
  it("opens from every entry point at its section, always in the one guide tab", { timeout: 180_000 }, async () => {
    const { context, page, problems } = await open();
    // Home without a profile: "Read the user guide" opens the connection section.
    await page.getByRole("button", { name: "Read the user guide" }).click();
    await poll(() => new URL(page.url()).pathname).toBe("/guide");
    await poll(() => sectionHeading(page).textContent()).toBe("1.3 Connect Quelt Object Storage");
    await expect(storedSection(page)).resolves.toBe("connect");

    // The settings page's help button opens "settings" and stores it, so F1 later opens it too.
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    await page.getByRole("heading", { name: "Settings", level: 1 }).waitFor();
    await page.getByRole("button", { name: "Open the guide" }).click();
    await poll(() => sectionHeading(page).textContent()).toBe("7.1 Settings, section by section");
    await expect(storedSection(page)).resolves.toBe("settings");
    await page.getByRole("button", { name: "Home", exact: true }).click();
    await page.getByRole("heading", { level: 1 }).first().waitFor();
    await page.keyboard.press("F1");
    await poll(() => sectionHeading(page).textContent()).toBe("7.1 Settings, section by section");

    // A section chosen in the contents is where the sidebar's entry, highlighted here, opens next.
    await page.getByRole("navigation", { name: "Contents" }).getByRole("button", { name: /Buckets$/ }).click();
    await poll(() => sectionHeading(page).textContent()).toBe("2.2 Buckets");
    const sidebarGuide = page.getByRole("button", { name: "Guide", exact: true });
    await poll(() => sidebarGuide.getAttribute("class")).toContain("Mui-selected");
    await page.getByRole("button", { name: "Home", exact: true }).click();
    await poll(() => sidebarGuide.getAttribute("class")).not.toContain("Mui-selected");
    await sidebarGuide.click();
    await poll(() => sectionHeading(page).textContent()).toBe("2.2 Buckets");

    // The backup page's help button opens the backup overview.
    await page.getByRole("button", { name: "Backup", exact: true }).click();
    await page.getByRole("heading", { name: "Backup & recovery", level: 1 }).waitFor();
    await page.getByRole("button", { name: "Open the guide" }).click();
    await poll(() => sectionHeading(page).textContent()).toBe("6.1 3-2-1 backup at a glance");
    await expect(storedSection(page)).resolves.toBe("backup-overview");
    await expect(guideTabs(page)).resolves.toBe(1);

    // The Help menu's guide item reaches the page as the event "open-guide".
    await page.evaluate(() => localStorage.setItem("quelt-data-guide", JSON.stringify({ state: { section: "encrypted" }, version: 0 })));
    await page.reload();
    await page.getByRole("button", { name: "Home", exact: true }).click();
    await page.getByRole("heading", { level: 1 }).first().waitFor();
    await emitFromPage(page, "open-guide");
    await poll(() => sectionHeading(page).textContent()).toBe("6.10 Encrypted backups and the key file");
    await expect(guideTabs(page)).resolves.toBe(1);

    // The welcome screen of a page that needs a profile offers the guide as well.
    await page.goto(`${program!.origin}/recent`);
    await page.getByRole("button", { name: "Connect Account" }).waitFor();
    await page.getByRole("button", { name: "Read the user guide" }).click();
    await poll(() => sectionHeading(page).textContent()).toBe("1.3 Connect Quelt Object Storage");
    await expect(guideTabs(page)).resolves.toBe(1);
    expect(problems).toEqual([]);
    await context.close();
  });

  it("shows a pasted query's results from the top, however far the contents were scrolled", { timeout: 120_000 }, async () => {
    const { context, page, problems } = await open();
    await page.goto(`${program!.origin}/guide`);
    const nav = page.getByRole("navigation", { name: "Contents" });
    await nav.getByRole("list").first().waitFor();
    // Far down the contents, as after reading a later section.
    await nav.evaluate((el) => void (el.scrollTop = el.scrollHeight));
    await poll(() => nav.evaluate((el) => el.scrollTop)).toBeGreaterThan(500);
    // Pasted: the whole query arrives at once.
    await page.getByRole("textbox", { name: "Search the guide" }).fill("backup");
    const best = nav.getByRole("list").getByRole("button").first();
    await best.waitFor();
    // The results are longer than the column, so the column could have stayed where it was.
    expect(await nav.evaluate((el) => el.scrollHeight > el.clientHeight + 500)).toBe(true);
    await poll(() => nav.evaluate((el) => el.scrollTop)).toBe(0);
    const [column, result] = [await nav.boundingBox(), await best.boundingBox()];
    expect(result!.y).toBeGreaterThanOrEqual(column!.y);
    expect(result!.y + result!.height).toBeLessThanOrEqual(column!.y + column!.height);
    expect(problems).toEqual([]);
    await context.close();
  });

  it("keeps the section across a change of language and shows button names in that language", { timeout: 120_000 }, async () => {
    const { context, page, problems } = await open();
    await page.evaluate(() => localStorage.setItem("quelt-data-guide", JSON.stringify({ state: { section: "encrypted" }, version: 0 })));
    await page.goto(`${program!.origin}/guide`);
    await poll(() => sectionHeading(page).textContent()).toBe("6.10 Encrypted backups and the key file");
    await page.getByRole("button", { name: "VI", exact: true }).click();
    await poll(() => sectionHeading(page).textContent()).toBe("6.10 Sao lưu mã hoá và tệp khoá");
    await page.getByRole("heading", { name: "Hướng dẫn sử dụng", level: 1 }).waitFor();

    // Framed labels show the dictionary's Vietnamese names.
    await page.getByRole("navigation", { name: "Mục lục" }).getByRole("button", { name: /Kết nối Quelt Object Storage$/ }).click();
    const labels = await page.locator("article [data-guide=ui]").allTextContents();
    expect(labels).toContain("Kết nối tài khoản");
    expect(labels).not.toContain("Connect Account");

    // A link in the text opens its section; the previous and next buttons follow the document.
    await page.locator("article").getByRole("link", { name: "Chia sẻ liên kết" }).click();
    await poll(() => sectionHeading(page).textContent()).toBe("4.8 Chia sẻ liên kết");
    await page.getByRole("navigation", { name: "Mục trước và mục sau" }).getByRole("button", { name: /Tiếp/ }).click();
    await poll(() => sectionHeading(page).textContent()).toBe("4.9 Quyền truy cập");
    await page.getByRole("button", { name: "EN", exact: true }).click();
    await poll(() => sectionHeading(page).textContent()).toBe("4.9 Permissions");
    expect(problems).toEqual([]);
    await context.close();
  });

  it("finds a Vietnamese section typed without accents, and shows the contents for a blank query", { timeout: 120_000 }, async () => {
    const { context, page, problems } = await open("vi-VN");
    await page.goto(`${program!.origin}/guide`);
    const nav = page.getByRole("navigation", { name: "Mục lục" });
    const search = nav.getByRole("textbox", { name: "Tìm trong hướng dẫn" });
    await search.fill("lich su phien ban");
    await nav.getByText(/^\d+ kết quả$/).waitFor();
    // The section with every word in its title comes first.
    await expect(nav.getByRole("list").getByRole("button").first().textContent()).resolves.toMatch(/^4\.7 Lịch sử phiên bản/);
    await nav.getByRole("list").getByRole("button").first().click();
    await poll(() => sectionHeading(page).textContent()).toBe("4.7 Lịch sử phiên bản");

    // A button cited in the text is found by its Vietnamese name.
    await search.fill("ghim dich nay");
    await nav.getByRole("button", { name: /3\.6 Tải lên bằng chuột phải/ }).waitFor();
    await search.fill("zzqx");
    await nav.getByText('Không có mục nào khớp "zzqx".').waitFor();
    await search.fill("   ");
    await nav.getByText("1. Bắt đầu").waitFor();
    await expect(nav.getByText("0 kết quả").count()).resolves.toBe(0);
    await search.fill("bucket");
    await nav.getByRole("button", { name: "Xoá", exact: true }).click();
    await expect(search.inputValue()).resolves.toBe("");
    expect(problems).toEqual([]);
    await context.close();
  });

  it("shows the first section for an id the document lacks, and leaves the stored id alone", { timeout: 60_000 }, async () => {
    const { context, page } = await open();
    await page.evaluate(() => localStorage.setItem("quelt-data-guide", JSON.stringify({ state: { section: "backup-images" }, version: 0 })));
    await page.goto(`${program!.origin}/guide`);
    await poll(() => sectionHeading(page).textContent()).toBe("1.1 What Quelt Secure Data does");
    await expect(storedSection(page)).resolves.toBe("backup-images");
    await context.close();
  });

  it("opens a picture full size and closes it with Escape and its button", { timeout: 60_000 }, async () => {
    const { context, page } = await open();
    await page.evaluate(() => localStorage.setItem("quelt-data-guide", JSON.stringify({ state: { section: "about" }, version: 0 })));
    await page.goto(`${program!.origin}/guide`);
    const picture = page.locator("article figure img").first();
    await picture.scrollIntoViewIfNeeded();
    await poll(() => picture.evaluate((img: HTMLImageElement) => img.complete && img.naturalWidth)).toBeGreaterThan(0);
    await picture.click();
    const viewer = page.getByRole("dialog", { name: "The user guide in the app" });
    await viewer.waitFor();
    await page.keyboard.press("Escape");
    await viewer.waitFor({ state: "detached" });
    await picture.click();
    await viewer.getByRole("button", { name: "Close" }).click();
    await viewer.waitFor({ state: "detached" });
    await context.close();
  });

  it("makes screenshots of the guide page in both languages and themes, wide and narrow", { timeout: 600_000 }, async () => {
    const toSection = (id: string) => async (p: Page) => {
      await p.evaluate((s) => localStorage.setItem("quelt-data-guide", JSON.stringify({ state: { section: s }, version: 0 })), id);
      await p.goto(`${program!.origin}/guide`);
      await p.locator("#guide-section-title").waitFor();
    };
    for (const v of VARIANTS) {
      await shots(browser!, program!.url, [
        { name: "guide-files", prepare: toSection("file-menu") },
        { name: "guide-callouts", prepare: toSection("encrypted") },
        { name: "guide-backup", prepare: toSection("backup-overview") },
        {
          name: "guide-search",
          prepare: async (p) => {
            await toSection("versions")(p);
            await p.getByRole("textbox").last().fill(v.locale === "vi-VN" ? "phien ban" : "version");
          },
        },
        {
          name: "guide-narrow",
          viewport: { width: 640, height: 900 },
          prepare: async (p) => {
            await toSection("shortcuts")(p);
            await p.getByRole("button", { name: v.locale === "vi-VN" ? "Mục lục" : "Contents" }).click();
          },
        },
      ], v);
    }
  });
});
