// What the page tests share: Debian's chromium, headless, through
// playwright-core in a fresh profile; a check that names what failed; and
// waiting for an element's text.
"use strict";

const fs = require("fs");
const os = require("os");
const path = require("path");
const { chromium } = require("playwright-core");

function check(cond, what) {
  if (!cond) throw new Error("check failed: " + what);
}

// Waits until the element `sel` holds `text`.
async function waitText(page, sel, text, wait) {
  await page.waitForFunction(([s, t]) => {
    const el = document.querySelector(s);
    return el && el.textContent.includes(t);
  }, [sel, text], wait);
}

// The cells of `sel` whose text does not sit on one line within the cell:
// each as "TEXT: N lines" or "TEXT: wider than its column". None when the
// page has no such cell at all (so that a check of it cannot pass empty).
async function notOnOneLine(page, sel) {
  return page.evaluate(s => {
    const cells = [...document.querySelectorAll(s)];
    if (cells.length === 0) return ["no cell " + s];
    const bad = [];
    for (const td of cells) {
      const range = document.createRange();
      range.selectNodeContents(td);
      const lines = new Set([...range.getClientRects()].map(r => Math.round(r.top))).size;
      if (lines !== 1) bad.push(td.textContent + ": " + lines + " lines");
      else if (td.scrollWidth > td.clientWidth) bad.push(td.textContent + ": wider than its column");
    }
    return bad;
  }, sel);
}

// Runs body(page) in a browser of its own; the browser and its profile are
// gone afterwards, whatever the body did.
async function withPage(viewport, body) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "webui-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
    ],
    viewport,
  });
  try {
    const page = context.pages()[0] || await context.newPage();
    return await body(page);
  } finally {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

// Keeps what a person would see for a later look: the whole page as
// NAME.png and each visible card on its own as NAME-card-ID.png (the card's
// id, or its place on the page), in the folder `artifacts`.
async function keepScreens(page, artifacts, name) {
  await page.screenshot({ path: path.join(artifacts, name + ".png"), fullPage: true });
  const cards = page.locator(".card");
  const n = await cards.count();
  for (let i = 0; i < n; i++) {
    const card = cards.nth(i);
    if (!(await card.isVisible())) continue;
    const id = (await card.getAttribute("id")) || String(i + 1);
    await card.screenshot({ path: path.join(artifacts, name + "-card-" + id + ".png") });
  }
}

// Runs a test's main; exit status 1 with the failure on standard error.
function run(main) {
  main().catch(e => {
    console.error(e && e.stack ? e.stack : String(e));
    process.exit(1);
  });
}

module.exports = { check, waitText, notOnOneLine, withPage, keepScreens, run };
