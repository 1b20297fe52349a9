// Drives the page's waiting jobs in Debian's chromium through playwright-core.
//   node webui_wait_browser.js PAGE_URL ARTIFACT_DIR
// The service stands in: job 41 held (hostile name, 3 attempts, an error),
// 42 uncertain, 43 held but gone by the time it is released.
// Exits 0 when every check holds; prints the failed check otherwise.
"use strict";

const path = require("path");
const { check, waitText: waitFor, notOnOneLine, withPage, keepScreens, run } = require("./browser_common");

const [url, artifacts] = process.argv.slice(2);
const HOSTILE_DOC = "<img src=x onerror=\"window.__pwned=1\">周报 & \"终稿\".pdf";
const HOSTILE_ERROR = "<b>连接被对方重置</b>";
const WAIT = { timeout: 20000 };

async function waitText(page, sel, text) {
  await waitFor(page, sel, text, WAIT);
}

async function rows(page) {
  return page.locator("#waiting tr").allInnerTexts();
}

async function main() {
  await withPage({ width: 1000, height: 1100 }, async page => {
    const requests = [];
    page.on("request", r => requests.push(r.method() + " " + new URL(r.url()).pathname));
    const pageErrors = [];
    page.on("pageerror", e => pageErrors.push(String(e)));

    await page.goto(url);
    await waitText(page, "#machine", "测试 Mac");
    await page.locator("#waitCard").waitFor({ state: "visible", ...WAIT });
    check((await page.locator("#waitCard h2").innerText()).trim() === "等待中的作业", "section heading");

    // The section sits under the remote printers' card.
    const order = await page.evaluate(() => {
      const cards = [...document.querySelectorAll(".card")];
      return [cards.indexOf(document.getElementById("remotes").closest(".card")),
              cards.indexOf(document.getElementById("waitCard"))];
    });
    check(order[1] === order[0] + 1, "waiting jobs right under the printers: " + order);

    // One row per job, oldest first, with the state in words.
    let r = await rows(page);
    check(r.length === 3, "three rows: " + r);
    check(r[0].includes(HOSTILE_DOC), "hostile document name shown literally: " + r[0]);
    check(r[0].includes("前台激光") && r[0].includes("1.5 KB") && r[0].includes("2025-03-07 09:05:00"),
          "printer, size and since: " + r[0]);
    check(r[0].includes("共享端恢复后自动打印"), "held in words");
    check(r[0].includes("已尝试 3 次"), "attempts");
    check(r[0].includes(HOSTILE_ERROR), "error shown literally");
    check(r[1].includes("合同.pdf") && r[1].includes("可能已经打印，请确认后再打一次或删除"), "uncertain in words: " + r[1]);
    check(r[2].startsWith("—"), "a job without a name shows a dash: " + r[2]);
    check(!r[2].includes("已尝试"), "no attempts line before the first attempt");
    check(await page.locator("#waiting img, #waiting b, #waiting script").count() === 0, "no injected elements");
    const since = await notOnOneLine(page, "#waiting tr > td:nth-child(4)");
    check(since.length === 0, "waiting since on one line: " + since.join("; "));

    await keepScreens(page, artifacts, "webui-waiting");

    // Release the held job: it leaves the list at the refresh.
    await page.click("#waiting button[data-act='release'][data-job='41']");
    await waitText(page, "#waitMsg", "已放行");
    await page.waitForFunction(() => document.querySelectorAll("#waiting tr").length === 2, null, WAIT);

    // A job that went away meanwhile: the service's answer is shown, and
    // the refresh drops the stale row.
    await page.click("#waiting button[data-act='release'][data-job='43']");
    await waitText(page, "#waitMsg", "找不到这个等待中的作业，请刷新页面");
    check(await page.locator("#waitMsg.bad").count() === 1, "error in the failure colour");
    await page.waitForFunction(() => document.querySelectorAll("#waiting tr").length === 1, null, WAIT);

    // Cancel asks first; declining sends nothing.
    let asked = "";
    page.once("dialog", d => { asked = d.message(); d.dismiss(); });
    await page.click("#waiting button[data-act='cancel'][data-job='42']");
    check(asked.startsWith("删除等待中的作业「合同.pdf」？"), "confirmation: " + asked);
    await page.evaluate(() => fetch("/api/state").then(x => x.text()));
    check(!requests.includes("POST /api/cancel"), "declined cancel sent nothing");
    check((await rows(page)).length === 1, "declined cancel keeps the row");

    page.once("dialog", d => d.accept());
    await page.click("#waiting button[data-act='cancel'][data-job='42']");
    await waitText(page, "#waitMsg", "已删除。");
    // The last job gone: the section hides.
    await page.locator("#waitCard").waitFor({ state: "hidden", ...WAIT });
    check(requests.filter(x => x === "POST /api/cancel").length === 1, "one cancel sent");

    check(pageErrors.length === 0, "page errors: " + pageErrors);
    check(await page.evaluate(() => window.__pwned === undefined), "no injected script ran");
    console.log("waiting job checks passed");
  });
}

run(main);
