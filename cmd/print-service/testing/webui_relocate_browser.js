// Drives the page while the service looks for share hosts that moved.
//   node webui_relocate_browser.js PAGE_URL ARTIFACT_DIR WORK_DIR
// WORK_DIR/step tells the test's service side to go on: "2" means the
// search for 办公室 found it at a new address and the one for 仓库 found
// nothing. Exits 0 when every check holds; prints the failed check otherwise.
"use strict";

const fs = require("fs");
const path = require("path");
const { check, waitText: waitFor, withPage, keepScreens, run } = require("./browser_common");

const [url, artifacts, work] = process.argv.slice(2);
const WAIT = { timeout: 20000 };

async function row(page, id) {
  return (await page.locator("#remotes tr:has(button[data-id='" + id + "'])").innerText()).trim();
}

async function waitRow(page, id, text) {
  await page.waitForFunction(([i, t]) => {
    const b = document.querySelector("#remotes button[data-id='" + i + "']");
    return b && b.closest("tr").textContent.includes(t);
  }, [id, text], WAIT);
}

async function main() {
  await withPage({ width: 1000, height: 900 }, async page => {
    const pageErrors = [];
    page.on("pageerror", e => pageErrors.push(String(e)));
    const pings = [];
    page.on("request", r => { if (r.url().endsWith("/api/ping")) pings.push(r.postData()); });

    await page.goto(url);
    await waitFor(page, "#machine", "测试 Mac", WAIT);

    // Both hosts are offline and being looked for.
    await waitRow(page, "r1", "正在重新寻找「办公室」…");
    await waitRow(page, "r2", "正在重新寻找「仓库」…");
    check((await row(page, "r1")).includes("10.0.0.20"), "old address shown: " + await row(page, "r1"));
    check(!(await row(page, "r1")).includes("连不上办公室电脑"), "the search replaces the offline text");
    await keepScreens(page, artifacts, "webui-relocate-searching");

    fs.writeFileSync(path.join(work, "step"), "2");

    // 办公室 was found: its new address is in its line and pinged at once.
    await waitRow(page, "r1", "就绪 · 10.0.0.30 · ");
    const r1 = await row(page, "r1");
    check(r1.includes("HP LaserJet · 10.0.0.30"), "new address shown: " + r1);
    check(!r1.includes("10.0.0.20"), "old address gone: " + r1);
    check(!r1.includes("正在重新寻找"), "search text gone: " + r1);
    // 仓库 was not.
    await waitRow(page, "r2", "没找到「仓库」，它可能关机了");
    check(await page.locator("#remotes tr:has(button[data-id='r2']) .status .bad").count() === 1,
      "not found in the failure colour");
    check(pings.filter(p => p.includes("r1")).length >= 2, "r1 pinged again after its move: " + pings);
    await keepScreens(page, artifacts, "webui-relocate-result");

    check(pageErrors.length === 0, "page errors: " + pageErrors);
    console.log("relocation checks passed");
  });
}

run(main);
