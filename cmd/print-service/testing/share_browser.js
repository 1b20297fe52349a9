// Drives the page's "共享本机打印机" section in Debian's chromium through
// playwright-core, against the real service:
//   node share_browser.js PAGE_URL ARTIFACT_DIR PRINTER
// Turns sharing on for PRINTER with a new key, finds this computer with the
// page's own search, then turns sharing off. Prints "KEY=<key>" once it has
// saved the key. Exits 0 when every check holds.
"use strict";

const path = require("path");
const { check, waitText: waitFor, withPage, keepScreens, run } = require("./browser_common");

const [url, artifacts, printer] = process.argv.slice(2);
const WAIT = { timeout: 30000 };

async function waitText(page, sel, text) {
  await waitFor(page, sel, text, WAIT);
}

async function main() {
  await withPage({ width: 1000, height: 1600 }, async page => {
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
    await keepScreens(page, artifacts, "share-page");

    // Off again.
    await page.uncheck("#shareOn");
    await page.click("#shareSave");
    await waitText(page, "#shareMsg", "已保存，共享已关闭。");
    check(pageErrors.length === 0, "page errors: " + pageErrors);
    console.log("page checks passed");
  });
}

run(main);
