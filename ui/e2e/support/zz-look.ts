import { startProgram, launchBrowser } from "./program";
const program = await startProgram({ prefix: "quelt-look-" });
const browser = await launchBrowser();
try {
  const profile = await program.command<{ id: string }>("add_profile", { profile: { name: "Gateway", credential_type: { type: "CustomEndpoint", endpoint_url: process.env.S3_ENDPOINT, access_key_id: process.env.S3_ACCESS_KEY, secret_access_key: process.env.S3_SECRET_KEY }, region: "us-east-1", path_style: true, is_default: true } });
  await program.command("set_active_profile", { id: profile.id });
  for (const [locale, dark] of [["en-US", false], ["vi-VN", true]] as const) {
    const ctx = await browser.newContext({ locale, colorScheme: dark ? "dark" : "light", viewport: { width: 1280, height: 800 } });
    const page = await ctx.newPage();
    page.on("pageerror", (e) => console.log("pageerror", e.message));
    page.on("console", (m) => m.type() === "error" && console.log("console", m.text()));
    await page.goto(program.url);
    await page.evaluate((d) => localStorage.setItem("quelt-data-app-v2", JSON.stringify({ state: { themeMode: d ? "dark" : "light" }, version: 0 })), dark);
    await page.reload();
    await page.getByTestId("profile-switcher").waitFor({ timeout: 30000 });
    await page.evaluate(() => { history.pushState({}, "", "/bucket?name=quelt-no-such&region=us-east-1"); dispatchEvent(new PopStateEvent("popstate")); });
    await page.waitForTimeout(8000);
    await page.screenshot({ path: `/tmp/uib/missing-${locale}.png` });
    await page.evaluate(() => { history.pushState({}, "", "/bucket"); dispatchEvent(new PopStateEvent("popstate")); });
    await page.waitForTimeout(1500);
    await page.screenshot({ path: `/tmp/uib/invalid-${locale}.png` });
    await ctx.close();
  }
} finally { await browser.close(); await program.stop(); }
