// The web page itself in headless Chromium, following the head for run_web_bench.py: it logs
// in (a form post of the page's own origin, as the login form sends it), loads the page, and
// once the live state has arrived empties the page's own poll-to-page figures and prints
// "ready". On a line "stats" on its stdin it prints "stats {...}" (the page's count, p50, p95
// and max of the time from pantiltd's poll to the page's handling of the state) and ends.
// Environment: PANTILT_WEB_URL, PANTILT_USER, PANTILT_PASSWORD, PANTILT_NODE_DIR (where
// puppeteer-core is installed, e.g. the browser test's folder), CHROMIUM.
import { createRequire } from "node:module";
import { createInterface } from "node:readline";

const require = createRequire(`${process.env.PANTILT_NODE_DIR}/`);
const puppeteer = require("puppeteer-core");
const url = process.env.PANTILT_WEB_URL;

const args = ["--disable-gpu", "--disable-dev-shm-usage"];
if (process.getuid && process.getuid() === 0) args.push("--no-sandbox"); // root has no sandbox
const browser = await puppeteer.launch({
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  headless: true,
  args,
});
let rc = 0;
try {
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 800 });
  await page.goto(url, { waitUntil: "load", timeout: 10000 });
  const status = await page.evaluate(async (user, password) => {
    const r = await fetch("/api/login", {
      method: "POST",
      headers: { "Content-Type": "application/x-www-form-urlencoded" },
      body: new URLSearchParams({ user, password }),
    });
    return r.status;
  }, process.env.PANTILT_USER, process.env.PANTILT_PASSWORD);
  if (status !== 200) throw new Error(`login: ${status}`);
  await page.goto(url, { waitUntil: "load", timeout: 10000 });
  await page.waitForFunction(() => window.pantiltPage && document.getElementById("state") &&
    document.getElementById("state").textContent === "ready", { timeout: 10000, polling: 50 });
  await page.evaluate(() => window.pantiltPage.resetStats());
  console.log("ready");
  const lines = createInterface({ input: process.stdin });
  for await (const line of lines) {
    if (line.trim() !== "stats") continue;
    const s = await page.evaluate(() => window.pantiltPage.stats());
    console.log(`stats ${JSON.stringify({ count: s.count, p50: s.p50, p95: s.p95, max: s.max, out_of_order: s.outOfOrder })}`);
    break;
  }
} catch (e) {
  console.log(`failed: ${e.message}`);
  rc = 1;
} finally {
  await browser.close();
}
process.exit(rc);
