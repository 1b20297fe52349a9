// Drives the page's "共享本机打印机" section in Debian's chromium through
// playwright-core, against the real service:
//   node share_browser.js PAGE_URL ARTIFACT_DIR PRINTER
// Turns sharing on for PRINTER with a new key, finds this computer with the
// page's own search, then turns sharing off. Prints "KEY=<key>" once it has
// saved the key. Exits 0 when every check holds.
"use strict";

const fs = require("fs");
const os = require("os");
const path = require("path");
const { chromium } = require("playwright-core");

const [url, artifacts, printer] = process.argv.slice(2);
const WAIT = { timeout: 30000 };

function check(cond, what) {
  if (!cond) throw new Error("check failed: " + what);
}

async function waitText(page, sel, text) {
  await page.waitForFunction(([s, t]) => {
    const el = document.querySelector(s);
    return el && el.textContent.includes(t);
  }, [sel, text], WAIT);
}

async function main() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "share-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
    ],
    viewport: { width: 1000, height: 1600 },
  });
  try {
    const page = context.pages()[0] || await context.newPage();
    const pageErrors = [];
    page.on("pageerror", e => pageErrors.push(String(e)));
    const box = "#sharePrinters input[data-share-name='" + printer + "']";

    await page.goto(url);
    await page.waitForSelector(box, WAIT);
    check(!(await page.locator("#shareOn").isChecked()), "sharing starts off");
    check(await page.locator("#sharePort").inputValue() === "9640", "default port");

    // On, one printer, a new key: shown once in clear.
    await page.check("#shareOn");
    await page.check(box);
    await page.click("#shareGen");
    const key = await page.locator("#shareKey").inputValue();
    check(/^[A-Za-z0-9]{16}$/.test(key), "generated key: " + key);
    check(await page.locator("#shareKey").getAttribute("type") === "text", "new key visible");
    await page.click("#shareSave");
    await waitText(page, "#shareMsg", "已保存，几秒后开始共享。");
    console.log("KEY=" + key);
    // After saving the key is gone from the page; the field is masked again.
    check(await page.locator("#shareKey").inputValue() === "", "key field emptied");
    check(await page.locator("#shareKey").getAttribute("type") === "password", "key field masked");
    check((await page.locator("#shareKey").getAttribute("placeholder")).includes("已设口令"), "key set");
    check(await page.locator(box).isChecked(), "printer stays ticked");

    // The page's own search finds this computer's share host with the key.
    await page.fill("#extra", "127.0.0.1");
    await page.fill("#key", key);
    let hosts = "";
    for (let i = 0; i < 20 && !hosts.includes(printer); i++) {
      await page.click("#scanBtn");
      await page.waitForFunction(() => document.querySelector("#scanMsg").textContent !== "", null, WAIT);
      await page.waitForFunction(() => !document.querySelector("#scanBtn").disabled, null, WAIT);
      hosts = await page.locator("#hosts").innerText();
      if (!hosts.includes(printer)) await page.waitForTimeout(500);
    }
    check(hosts.includes(printer), "search finds the shared printer: " + hosts);
    await page.screenshot({ path: path.join(artifacts, "share-page.png"), fullPage: true });

    // Off again.
    await page.uncheck("#shareOn");
    await page.click("#shareSave");
    await waitText(page, "#shareMsg", "已保存，共享已关闭。");
    check(pageErrors.length === 0, "page errors: " + pageErrors);
    console.log("page checks passed");
  } finally {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

main().catch(e => {
  console.error(e && e.stack ? e.stack : String(e));
  process.exit(1);
});
