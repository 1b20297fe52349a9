// "再打一次" in the history, in Debian's chromium through playwright-core.
//   node webui_reprint_browser.js PAGE_URL ARTIFACT_DIR
// The service stands in: three jobs to 前台激光 that failed at the office
// printer; a.pdf's copy is kept and goes again, b.pdf's too but the print
// system refuses it, c.pdf has none.
// Exits 0 when every check holds; prints the failed check otherwise.
"use strict";

const { check, waitText, withPage, keepScreens, run } = require("./browser_common");

const [url, artifacts] = process.argv.slice(2);
const WAIT = { timeout: 20000 };

// The result cell of each row, by document: its text and its buttons.
async function cells(page) {
  return page.evaluate(() => {
    const out = {};
    for (const tr of document.querySelectorAll("#jobs tr")) {
      const td = tr.querySelectorAll("td");
      out[td[2].innerText] = {
        text: td[5].innerText,
        cls: td[5].className,
        buttons: [...td[5].querySelectorAll("button")].map(b => b.innerText),
      };
    }
    return out;
  });
}

function row(page, doc) {
  return page.locator("#jobs tr", { has: page.locator("td", { hasText: doc }) });
}

async function main() {
  await withPage({ width: 1000, height: 900 }, async page => {
    const pageErrors = [];
    page.on("pageerror", e => pageErrors.push(String(e)));
    const posts = [];
    page.on("request", r => {
      if (r.url().endsWith("/api/reprint")) posts.push(r.postData());
    });

    await page.goto(url);
    await waitText(page, "#machine", "测试 Mac", WAIT);
    await page.waitForFunction(() => document.querySelectorAll("#jobs tr").length === 3, null, WAIT);

    let got = await cells(page);
    for (const doc of ["a.pdf", "b.pdf"]) {
      check(got[doc].text.startsWith("打印失败: 卡纸"), doc + " says " + JSON.stringify(got[doc].text));
      check(got[doc].cls === "bad", doc + " is red: " + got[doc].cls);
      check(JSON.stringify(got[doc].buttons) === JSON.stringify(["再打一次"]), doc + " offers 再打一次: " + got[doc].buttons);
    }
    check(got["c.pdf"].buttons.length === 0, "c.pdf has no copy: no button");
    check(got["c.pdf"].text.trim() === "打印失败: 卡纸", "c.pdf says " + JSON.stringify(got["c.pdf"].text));

    // Sent again: the page says so, and the line no longer offers it.
    await row(page, "a.pdf").locator("button").click();
    await waitText(page, "#jobMsg", "已重新发送，正在送往办公室电脑。", WAIT);
    check(await page.locator("#jobMsg").getAttribute("class") === "msg ok", "the message is green");
    await page.waitForFunction(() => {
      for (const tr of document.querySelectorAll("#jobs tr")) {
        const td = tr.querySelectorAll("td");
        if (td[2].innerText === "a.pdf") return td[5].innerText.includes("已再打一次") && !td[5].querySelector("button");
      }
      return false;
    }, null, WAIT);

    // Refused: the reason in red, the button stays for another try.
    await row(page, "b.pdf").locator("button").click();
    await waitText(page, "#jobMsg", "再打一次失败: 交回本机队列失败: lp: 打印系统不在", WAIT);
    check(await page.locator("#jobMsg").getAttribute("class") === "msg bad", "the refusal is red");
    got = await cells(page);
    check(got["b.pdf"].buttons.length === 1, "b.pdf still offers it");

    check(posts.length === 2, "two requests: " + JSON.stringify(posts));
    check(posts[0] === JSON.stringify({ token: "a".repeat(32) }), "a.pdf's token: " + posts[0]);
    check(posts[1] === JSON.stringify({ token: "b".repeat(32) }), "b.pdf's token: " + posts[1]);
    await keepScreens(page, artifacts, "webui-reprint");
    check(pageErrors.length === 0, "page errors: " + pageErrors);
    console.log("reprint checks passed");
  });
}

run(main);
