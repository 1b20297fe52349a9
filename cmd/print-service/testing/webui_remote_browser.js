// Reads the history's result column in Debian's chromium through
// playwright-core.
//   node webui_remote_browser.js PAGE_URL ARTIFACT_DIR
// The service stands in: ten jobs to 前台激光, each named after what the
// office computer tells of it (none.pdf: nothing).
// Exits 0 when every check holds; prints the failed check otherwise.
"use strict";

const { check, waitText, withPage, keepScreens, run } = require("./browser_common");

const [url, artifacts] = process.argv.slice(2);
const WAIT = { timeout: 20000 };

async function main() {
  await withPage({ width: 1000, height: 1400 }, async page => {
    const pageErrors = [];
    page.on("pageerror", e => pageErrors.push(String(e)));

    await page.goto(url);
    await waitText(page, "#machine", "测试 Mac", WAIT);
    await page.waitForFunction(() => document.querySelectorAll("#jobs tr").length === 10, null, WAIT);

    // Each row's result cell: its words and its class, by document.
    const cells = await page.evaluate(() => {
      const out = {};
      for (const tr of document.querySelectorAll("#jobs tr")) {
        const td = tr.querySelectorAll("td");
        out[td[2].innerText] = { text: td[5].innerText, cls: td[5].className };
      }
      return out;
    });
    const want = {
      "none.pdf": ["成功", "ok"],
      "pending.pdf": ["在办公室电脑排队", "muted"],
      "held.pdf": ["在办公室电脑排队", "muted"],
      "processing.pdf": ["正在打印", ""],
      "completed.pdf": ["已打印（3 页）", "ok"],
      "nopages.pdf": ["已打印", "ok"],
      "aborted.pdf": ["打印失败: <b onmouseover=\"window.__pwned=1\">卡纸</b>", "bad"],
      "canceled.pdf": ["已在办公室电脑上取消", "muted"],
      "needed.pdf": ["办公室打印机缺纸，作业在等", "bad"],
      "empty.pdf": ["办公室打印机缺纸，作业在等", "bad"],
    };
    for (const [doc, [text, cls]] of Object.entries(want)) {
      const got = cells[doc];
      check(got !== undefined, "a row for " + doc);
      check(got.text.trim() === text, doc + " says " + JSON.stringify(got.text) + ", not " + JSON.stringify(text));
      check(got.cls === cls, doc + " in class " + JSON.stringify(cls) + ": " + JSON.stringify(got.cls));
    }
    check(!cells["completed.pdf"].text.includes("旧的错误"), "a completed job's message is not shown");
    check(await page.locator("#jobs b, #jobs i").count() === 0, "no injected elements");

    // The printer's newest job waits for paper: its line says so.
    await waitText(page, "#remotes", "办公室打印机缺纸", WAIT);

    await keepScreens(page, artifacts, "webui-remote-jobs");
    check(pageErrors.length === 0, "page errors: " + pageErrors);
    check(await page.evaluate(() => window.__pwned === undefined), "no injected script ran");
    console.log("remote job checks passed");
  });
}

run(main);
