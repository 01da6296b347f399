// Lighthouse on the head's web page, logged in, in Debian's Chromium: accessibility and best
// practices at 1280×800 (desktop) and at 390×844 (a phone, emulated), each to score 100. The
// page is served by the gateway that lighthouse_test.py started; each report is saved (HTML and
// JSON) in PANTILT_REPORTS, and every audit that costs points is printed with what it found.
// Environment: PANTILT_WEB_URL, PANTILT_COOKIE (the session's "name=value"), PANTILT_REPORTS,
// CHROMIUM (default /usr/bin/chromium).
import { writeFileSync } from "node:fs";
import lighthouse from "lighthouse";
import puppeteer from "puppeteer-core";

const url = process.env.PANTILT_WEB_URL;
const cookie = process.env.PANTILT_COOKIE;
const reports = process.env.PANTILT_REPORTS;
const RUN_MS = 90000; // one Lighthouse run gives up after this long

const sizes = [
  { name: "desktop", formFactor: "desktop",
    screenEmulation: { mobile: false, width: 1280, height: 800, deviceScaleFactor: 1, disabled: false } },
  { name: "phone", formFactor: "mobile",
    screenEmulation: { mobile: true, width: 390, height: 844, deviceScaleFactor: 3, disabled: false } },
];
const categories = ["accessibility", "best-practices"];

// What an audit found, in a line or a few: the first items of its details.
function found(audit) {
  const items = (audit.details && audit.details.items) || [];
  return items.slice(0, 5).map((item) => {
    const node = item.node || {};
    const where = node.selector || node.snippet || item.source?.url || item.url || "";
    const raw = item.description || item.value || node.explanation || "";
    const what = (typeof raw === "string" ? raw : JSON.stringify(raw)).replace(/\s*\n\s*/g, " ");
    return `      ${where}${what ? `: ${what}` : ""}`;
  });
}

function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${what}: no result after ${ms} ms`)), ms); }),
  ]).finally(() => clearTimeout(timer));
}

const args = ["--disable-gpu", "--disable-dev-shm-usage"];
if (process.getuid && process.getuid() === 0) args.push("--no-sandbox"); // root has no sandbox
const browser = await puppeteer.launch({
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  headless: true,
  args,
});
let failures = 0;
const scores = {};
try {
  const port = Number(new URL(browser.wsEndpoint()).port);
  // The session as Lighthouse will send it: the page's own question, who is logged in, is
  // answered (else the audits would judge the login form alone).
  {
    const page = await browser.newPage();
    await page.setExtraHTTPHeaders({ Cookie: cookie });
    const session = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/session", { timeout: 10000 });
    await page.goto(url, { waitUntil: "load", timeout: 10000 });
    const status = (await session).status();
    console.log(`${status === 200 ? "ok" : "FAIL"}: the page's session is logged in (${status})`);
    if (status !== 200) failures++;
    await page.close();
  }
  for (const size of sizes) {
    const flags = {
      port,
      output: ["html", "json"],
      logLevel: "error",
      onlyCategories: categories,
      formFactor: size.formFactor,
      screenEmulation: size.screenEmulation,
      emulatedUserAgent: false,
      throttlingMethod: "provided",
      disableFullPageScreenshot: true,
      // The page keeps its event stream open, so the network never falls quiet: the load
      // event and a short wait are enough.
      maxWaitForLoad: 15000,
      extraHeaders: { Cookie: cookie },
    };
    const result = await withTimeout(lighthouse(url, flags), RUN_MS, `Lighthouse at ${size.name}`);
    const { lhr, report } = result;
    writeFileSync(`${reports}/lighthouse-${size.name}.html`, report[0]);
    writeFileSync(`${reports}/lighthouse-${size.name}.json`, report[1]);
    if (lhr.runtimeError) {
      console.log(`FAIL: ${size.name}: ${lhr.runtimeError.code}: ${lhr.runtimeError.message}`);
      failures++;
    }
    for (const id of categories) {
      const category = lhr.categories[id];
      const score = category.score === null ? null : Math.round(category.score * 100);
      scores[`${size.name}_${id}`] = score;
      const ok = score === 100;
      console.log(`${ok ? "ok" : "FAIL"}: ${size.name} ${category.title} ${score}`);
      if (!ok) failures++;
      for (const ref of category.auditRefs) {
        const audit = lhr.audits[ref.id];
        if (ref.weight === 0 || audit.score === null || audit.score === 1) continue;
        console.log(`    ${ref.id} (${audit.score}): ${audit.title}`);
        for (const line of found(audit)) console.log(line);
      }
    }
    if (lhr.finalDisplayedUrl !== url) {
      console.log(`FAIL: ${size.name}: the page ended at ${lhr.finalDisplayedUrl}, not ${url}`);
      failures++;
    }
  }
} catch (e) {
  console.log(`FAIL: ${e.message}`);
  failures++;
} finally {
  await browser.close();
}
console.log(`scores: ${JSON.stringify(scores)}`);
process.exit(failures === 0 ? 0 : 1);
