// Drives the web UI page in Debian's chromium through playwright-core.
//   node webui_browser.js PAGE_URL ARTIFACT_DIR WORK_DIR
// Exits 0 when every check holds; prints the failed check otherwise.
"use strict";

const path = require("path");
const { check, waitText: waitFor, notOnOneLine, withPage, keepScreens, run } = require("./browser_common");

const [url, artifacts] = process.argv.slice(2);
const HOSTILE = "<img src=x onerror=\"window.__pwned=1\">\"'&amp;";
const HOSTILE_HOST = "<script>window.__pwned=2</script>PC";
const HOSTILE_STATUS = "<b onmouseover=\"window.__pwned=3\">就绪</b>";
const HOSTILE_ERROR = "<i>卡纸</i> & \"破损\"";
const WAIT = { timeout: 20000 };

async function textOf(page, sel) {
  return (await page.locator(sel).innerText()).trim();
}

async function waitText(page, sel, text) {
  await waitFor(page, sel, text, WAIT);
}

async function main() {
  await withPage({ width: 1000, height: 1400 }, async page => {
    const requests = [];
    page.on("request", r => requests.push(r.method() + " " + new URL(r.url()).pathname));
    const pageErrors = [];
    page.on("pageerror", e => pageErrors.push(String(e)));

    await page.goto(url);
    await waitText(page, "#machine", "测试 Mac");

    // Heading and status card.
    check(await page.title() === "Dazozazu", "title");
    check((await textOf(page, "h1")).includes("Dazozazu（Mac 版）"), "heading");
    check(await textOf(page, "#version") === "1.0.0", "version");
    check(await textOf(page, "#lan") === "192.168.1.5", "LAN addresses");

    // No ZeroTier address: "未连接" and the card, although ZeroTier is installed.
    check(await textOf(page, "#zt") === "未连接", "ZeroTier value");
    check(await page.locator("#ztCard").isVisible(), "ZeroTier card visible");

    // Hostile texts stay text.
    const remotesText = await page.locator("#remotes").innerText();
    check(remotesText.includes(HOSTILE), "printer name shown literally");
    check(remotesText.includes(HOSTILE_HOST), "host name shown literally");
    check(remotesText.includes("系统里的打印队列不见了，请删除后重新添加"), "lost queue message");
    check(await page.locator("#remotes img, #remotes script, #remotes b img").count() === 0, "no injected elements");

    // The job table: outgoing jobs only, with the page's formats.
    const jobs = await page.locator("#jobs").innerText();
    check(jobs.includes("1.5 KB") && jobs.includes("999 毫秒"), "first job size and time: " + jobs);
    check(jobs.includes("2.0 KB") && jobs.includes("1.5 秒"), "second job size and time");
    check(!jobs.includes("INCOMING-JOB"), "incoming job hidden");
    check(jobs.includes(HOSTILE_ERROR), "error text shown literally");
    check(await page.locator("#jobs td[title]").getAttribute("title") === HOSTILE_ERROR, "error tooltip");
    check(await page.locator("#jobs i").count() === 0, "no markup from the error");
    // A time keeps its date and its clock on one line, in both job tables.
    await waitText(page, "#shareJobs", "INCOMING-JOB");
    for (const table of ["#jobs", "#shareJobs"]) {
      const bad = await notOnOneLine(page, table + " tr > td:first-child");
      check(bad.length === 0, "times on one line in " + table + ": " + bad.join("; "));
    }

    // The first state lists remotes, so each is pinged; the status arrives.
    await waitText(page, "#remotes", "· 127.0.0.1 · ");
    check((await page.locator("#remotes").innerText()).includes(HOSTILE_STATUS), "ping status literal");
    check(await page.locator("#remotes b[onmouseover]").count() === 0, "no markup from the status");

    // Search with the typed fields.
    await page.fill("#extra", "127.0.0.1，10.0.0.5");
    await page.fill("#key", "k3y");
    await page.click("#scanBtn");
    await waitText(page, "#scanMsg", "搜到 2 台电脑。");
    check(await page.locator("#scanBtn").isEnabled(), "search button enabled again");
    const hosts = await page.locator("#hosts").innerText();
    check(hosts.includes(HOSTILE_HOST), "found host name literal");
    check(hosts.includes("127.0.0.1 · 版本 2.3.0"), "address and version");
    check(hosts.includes("这台电脑设了访问口令，请在上面填写口令后重新搜索。"), "locked host message");
    check(await page.locator("#hosts script, #hosts img").count() === 0, "no markup in the host list");
    // The already added printer shows "已添加"; the other one can be added.
    check(await page.locator("#nm-0-0").count() === 0, "added printer has no field");
    check(await page.locator("#nm-0-1").inputValue() === "Color", "name field prefilled");

    await keepScreens(page, artifacts, "webui-page");

    // Add: the line then shows "已添加".
    await page.fill("#nm-0-1", "我的打印机");
    await page.click("#hosts button[data-host='0'][data-printer='1']");
    await waitText(page, "#scanMsg", "已添加「我的打印机」。现在可以在任何软件的打印对话框里选它了。");
    await page.waitForFunction(() => !document.querySelector("#nm-0-1"), null, WAIT);
    const lines = await page.locator("#hosts .printer").allInnerTexts();
    check(lines.length === 2 && lines.every(l => l.includes("已添加")), "both printers now added: " + lines);

    // Test page.
    await page.click("#remotes button[data-act='test'][data-id='r1']");
    await waitText(page, "#remoteMsg", "测试页已送出，请到办公室打印机取纸。结果见下面的打印记录。");

    // A pinned remote shows its identity's short form; another computer
    // showed a new one: the trust asks with both, and only then stores it.
    const pinned = await page.locator("#remotes tr", { hasText: "Pinned" }).innerText();
    check(pinned.includes("身份 aaaa:aaaa:aaaa:aaaa"), "identity short form: " + pinned);
    check(pinned.includes("对方电脑的身份变了，作业没有发出"), "identity changed: " + pinned);
    check(!remotesText.split("Pinned")[0].includes("身份 "), "no identity on plain remotes");
    let trustAsked = "";
    page.once("dialog", d => { trustAsked = d.message(); d.dismiss(); });
    await page.click("#remotes button[data-act='trust'][data-id='r3']");
    check(trustAsked.includes("原来的身份：aaaa:aaaa:aaaa:aaaa") && trustAsked.includes("现在的身份：1234:5678:90ab:cdef"),
      "trust confirmation: " + trustAsked);
    await page.evaluate(() => fetch("/api/state").then(r => r.text()));
    check(requests.filter(r => r.endsWith("/api/trust")).length === 0, "cancelled trust sent nothing");
    page.once("dialog", d => d.accept());
    await page.click("#remotes button[data-act='trust'][data-id='r3']");
    await waitText(page, "#remoteMsg", "已信任新的身份 1234:5678:90ab:cdef");
    await waitText(page, "#remotes", "身份 1234:5678:90ab:cdef");
    check(!(await page.locator("#remotes").innerText()).includes("对方电脑的身份变了"), "identity change gone");

    // Remove, first cancelled: nothing is sent.
    let asked = "";
    page.once("dialog", d => { asked = d.message(); d.dismiss(); });
    const before = requests.filter(r => r.endsWith("/api/remove")).length;
    await page.click("#remotes button[data-act='remove'][data-id='r1']");
    check(asked === "删除远程打印机「" + HOSTILE + "」？\n只删除这台 Mac 上的，不影响办公室电脑。", "confirmation: " + asked);
    // A state refresh round trip proves the click's handler has finished.
    await page.evaluate(() => fetch("/api/state").then(r => r.text()));
    check(requests.filter(r => r.endsWith("/api/remove")).length === before, "cancelled remove sent nothing");

    page.once("dialog", d => d.accept());
    await page.click("#remotes button[data-act='remove'][data-id='r1']");
    await waitText(page, "#remoteMsg", "已删除。");
    check(requests.filter(r => r === "POST /api/remove").length === 1, "one remove sent");

    // Every request went to the service itself.
    const outside = requests.filter(r => !/^(GET|POST) \/(api\/\w+|icon\.png|favicon\.ico)?$/.test(r));
    check(outside.length === 0, "unexpected requests: " + outside);
    check(pageErrors.length === 0, "page errors: " + pageErrors);
    check(await page.evaluate(() => window.__pwned === undefined), "no injected script ran");
    console.log("page checks passed");
  });
}

run(main);
