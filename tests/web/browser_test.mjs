// The head's web page in headless Chromium, against pantilt-onvifd and pantiltd on the simulated
// head (started by web_test.sh). Each step checks the page and, where it moves, the head's own
// trace. Figures (first load, poll-to-page latency) are printed as a JSON line "figures: ...".
import { execFileSync } from "node:child_process";
import { connect } from "node:net";
import { readFileSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import puppeteer from "puppeteer-core";

const require = createRequire(import.meta.url);
const url = process.env.PANTILT_WEB_URL;
const shots = process.env.PANTILT_SHOTS;
const benchSeconds = Number(process.env.PANTILT_BENCH_SECONDS || 5);
const axeSource = readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");

let failures = 0;
function check(ok, what) {
  console.log(`${ok ? "ok" : "FAIL"}: ${what}`);
  if (!ok) failures++;
  return ok;
}
// A GET on a connection of its own (fetch would reuse one it keeps): its status, or "refused"
// when the connection is closed without an answer.
function freshRequest(port, host, path) {
  return rawRequest(port, host, `GET ${path} HTTP/1.1\r\nHost: ${host}\r\nConnection: close\r\n\r\n`);
}

// These bytes as a request on a connection of their own: the answer's status, or "refused".
function rawRequest(port, host, bytes) {
  return new Promise((resolve) => {
    const sock = connect(port, host);
    let data = "";
    sock.on("data", (d) => { data += d; });
    sock.on("error", () => {});
    sock.on("close", () => {
      const m = /^HTTP\/1\.1 (\d+)/.exec(data);
      resolve(m ? Number(m[1]) : "refused");
    });
    sock.write(bytes);
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The controller's XACTUAL of an axis, read from the simulated head through pantiltd's
// register interface: the head's own count, not what the page was told.
function headCount(axis) {
  const out = execFileSync("gdbus", ["call", "--address", process.env.PANTILT_BUS, "-d", "org.halvern.PanTilt1",
    "-o", `/org/halvern/PanTilt1/${axis === 0 ? "pan" : "tilt"}`, "-m", "org.halvern.PanTilt1.Registers.ReadRegister", "0x21"],
  { encoding: "utf8" });
  const m = /\(uint32 (\d+),\)/.exec(out);
  return m ? Number(m[1]) | 0 : NaN;
}

async function text(page, id) {
  return page.$eval(`#${id}`, (e) => e.textContent);
}

// Waits until the element's text matches the pattern (a RegExp: the page's policy forbids eval).
async function waitText(page, id, pattern, ms, what) {
  try {
    await page.waitForFunction((id, src) => new RegExp(src).test(document.getElementById(id).textContent),
      { timeout: ms, polling: 20 }, id, pattern.source);
    return true;
  } catch (e) {
    return check(false, `${what} (${id} shows "${await text(page, id)}")`);
  }
}

// The screen point of a direction on the dial (0° up, clockwise) or an angle on the gauge.
async function dialPoint(page, deg) {
  return page.$eval("#dial", (svg, deg) => {
    const p = svg.createSVGPoint();
    const a = (deg * Math.PI) / 180;
    p.x = 80 * Math.sin(a); p.y = -80 * Math.cos(a);
    const s = p.matrixTransform(svg.getScreenCTM());
    return { x: s.x, y: s.y };
  }, deg);
}

async function click(page, deg) {
  const p = await dialPoint(page, deg);
  await page.mouse.click(p.x, p.y);
}

async function panAtRest(page, ms) {
  return waitText(page, "pan-status", /at rest/, ms, "pan comes to rest");
}

// A request of the page's own origin, as a script on it would send it.
async function pageFetch(page, path, body, withToken) {
  return page.evaluate(async (path, body, withToken) => {
    const s = await (await fetch("/api/session")).json();
    const headers = { "Content-Type": "application/x-www-form-urlencoded" };
    if (withToken === true) headers["X-CSRF-Token"] = s.csrf;
    if (typeof withToken === "string") headers["X-CSRF-Token"] = withToken;
    const r = await fetch(path, { method: "POST", headers, body });
    return { status: r.status, body: await r.text() };
  }, path, body, withToken);
}

async function login(browser, user, password) {
  const context = await browser.createBrowserContext();
  const page = await context.newPage();
  await page.setViewport({ width: 1100, height: 1500 });
  const problems = [];
  // Refusals the test provokes (401 before login, 403) are not problems; a script error or a
  // policy report is.
  page.on("console", (m) => {
    if (m.type() === "error" && !/status of 40[13]/.test(m.text())) problems.push(m.text());
  });
  page.on("pageerror", (e) => problems.push(String(e)));
  const response = await page.goto(url, { waitUntil: "load" });
  const load = await page.evaluate(() => {
    const n = performance.getEntriesByType("navigation")[0];
    return n.loadEventEnd - n.startTime;
  });
  await page.waitForSelector("#login:not([hidden])", { timeout: 5000 });
  await page.type("#user", user);
  await page.type("#password", password);
  await page.click("#login-form button[type=submit]");
  await page.waitForSelector("#page:not([hidden])", { timeout: 5000 });
  await waitText(page, "state", /^ready$/, 5000, "the live state arrives");
  return { page, context, load, problems, headers: response.headers() };
}

const browser = await puppeteer.launch({
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
});
const figures = {};
try {
  // ---- the listener's own rules, over plain HTTP ----
  const tried = Date.now();
  const badPassword = await fetch(`${url}api/login`, { method: "POST", body: new URLSearchParams({ user: "op", password: "wrong" }) });
  const took = Date.now() - tried;
  check(badPassword.status === 401 && !badPassword.headers.get("set-cookie") && took >= 900,
    `a wrong password: 401 and no cookie, after a second (${badPassword.status}, ${took} ms)`);
  const big = await fetch(`${url}api/login`, { method: "POST", headers: { "Content-Type": "application/x-www-form-urlencoded" },
    body: "x=" + "a".repeat(20000) });
  check(big.status === 413, `a body above 16 KiB: 413 (${big.status})`);
  const anon = await fetch(`${url}api/move`, { method: "POST", body: new URLSearchParams({ axis: "pan", deg: "10" }) });
  check(anon.status === 401, `a move without a login: 401 (${anon.status})`);
  const foreign = await fetch(`${url}api/login`, { method: "POST", headers: { Origin: "http://elsewhere.example" },
    body: new URLSearchParams({ user: "op", password: process.env.PANTILT_OP_PASSWORD }) });
  check(foreign.status === 403, `a login posted from another site: 403 (${foreign.status})`);

  // ---- framing: the gateway's HTTP front refuses what a strict server refuses ----
  {
    const port = Number(new URL(url).port);
    const login = "user=op&password=x";
    const framing = [
      ["an unknown transfer coding", 501, `POST /api/login HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n`],
      ["a chunked body", 411, `POST /api/login HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n${login.length.toString(16)}\r\n${login}\r\n0\r\n\r\n`],
      ["a space before the colon", 400, `POST /api/login HTTP/1.1\r\nHost: h\r\nContent-Length : ${login.length}\r\n\r\n${login}`],
      ["a header field over 8 KiB", 431, `GET /api/session HTTP/1.1\r\nHost: h\r\nX-Long: ${"a".repeat(9000)}\r\n\r\n`],
      ["a well-formed request", 401, `GET /api/session HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n`],
    ];
    for (const [what, expected, bytes] of framing) {
      const status = await rawRequest(port, "127.0.0.1", bytes);
      check(status === expected, `${what}: ${expected} (${status})`);
    }
  }

  // ---- connections: at most 16 at once from one peer, and each must finish a request within 10 s ----
  const target = new URL(url);
  const idle = [];
  let closed = 0;
  for (let i = 0; i < 70; i++) {
    const sock = connect(Number(target.port), target.hostname);
    sock.on("close", () => { closed++; });
    sock.on("error", () => {});
    sock.resume(); // flowing, so that the end of a closed connection is seen
    idle.push(sock);
  }
  await sleep(1000);
  // (fetch's own kept connections from the requests above take some of the 16)
  check(closed >= 70 - 16 && closed < 70, `beyond 16 connections from one peer refused (${closed} of 70 closed at once)`);
  const whileFull = await freshRequest(Number(target.port), target.hostname, "/api/session");
  check(whileFull === "refused", `no room for the peer while its silent connections are open (${whileFull})`);
  const deadline = Date.now() + 14000;
  while (closed < 70 && Date.now() < deadline) await sleep(100);
  check(closed === 70, `silent connections closed after the request time (${closed} of 70)`);
  const after = await freshRequest(Number(target.port), target.hostname, "/api/session");
  check(after === 401, `the listener answers a new connection again (${after})`);

  // ---- log in, look, and the page's rules ----
  const op = await login(browser, "op", process.env.PANTILT_OP_PASSWORD);
  const page = op.page;
  figures.first_load_ms = op.load;
  check(/script-src 'self'/.test(op.headers["content-security-policy"] || "") &&
    !/unsafe-inline/.test(op.headers["content-security-policy"]), "Content-Security-Policy without inline script");
  const cookies = await page.cookies();
  const c = cookies.find((k) => k.name === "pantilt_session");
  check(c && c.httpOnly && c.secure && c.sameSite === "Strict", "session cookie Secure, HttpOnly, SameSite=Strict");
  check((await text(page, "who-text")).includes("Operator"), "logged in as Operator");
  await page.screenshot({ path: `${shots}/web-healthy.png`, fullPage: true });

  await page.evaluate(axeSource);
  const axe = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ["violations"] });
    return r.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.length }));
  });
  const serious = axe.filter((v) => v.impact === "serious" || v.impact === "critical");
  figures.axe_violations = axe;
  check(serious.length === 0, `axe-core: no serious or critical violation (${JSON.stringify(axe)})`);

  // ---- at rest, the time of the last poll still advances ----
  const poll1 = await text(page, "last-poll");
  await sleep(2200);
  const poll2 = await text(page, "last-poll");
  check(poll1 !== poll2 && !/late|not on the bus/.test(poll2), `the last poll's time advances at rest (${poll1} -> ${poll2})`);

  // ---- click the dial at 90° ----
  await click(page, 90);
  await waitText(page, "pan-deg", /^90\.0°$/, 10000, "pan reaches 90° on the page");
  await panAtRest(page, 5000);
  check(headCount(0) === 57600, `the head's controller has pan at 57600 (${headCount(0)})`);
  check((await text(page, "pan-pos")) === "57600", "the page shows 57600 microsteps");

  // ---- hold the right arrow, release ----
  const before = headCount(0);
  await page.keyboard.down("ArrowRight");
  await waitText(page, "pan-status", /moving/, 3000, "pan runs while the arrow is held");
  await sleep(400);
  await page.screenshot({ path: `${shots}/web-moving.png`, fullPage: true });
  await page.keyboard.up("ArrowRight");
  await panAtRest(page, 3000);
  const held = headCount(0);
  check(held > before + 5000, `pan ran forward while held (${before} -> ${held})`);
  await sleep(700);
  check(headCount(0) === held, "pan stays stopped after the release");

  // ---- Escape during a held move ----
  await page.keyboard.down("ArrowRight");
  await waitText(page, "pan-status", /moving/, 3000, "pan runs again");
  await page.keyboard.press("Escape");
  await panAtRest(page, 3000);
  const escaped = headCount(0);
  await sleep(700);
  check(headCount(0) === escaped, "Escape stopped the move, the held key did not restart it");
  await page.keyboard.up("ArrowRight");

  // ---- the dead-man: a held move nobody renews stops by itself ----
  const t0 = Date.now();
  const jog = await pageFetch(page, "/api/jog", "axis=pan&dir=%2B", true);
  check(jog.status === 200, `one jog request accepted (${jog.status})`);
  await waitText(page, "pan-status", /moving/, 3000, "the unrenewed move starts");
  await panAtRest(page, 4000);
  figures.dead_man_stop_ms = Date.now() - t0;
  check(figures.dead_man_stop_ms < 3000, `the unrenewed move stopped after ${figures.dead_man_stop_ms} ms`);

  // ---- lost steps: the slip on the first leg shows when the pan next passes its flag ----
  const pos = Number(await text(page, "pan-pos"));
  check(pos > 20000 && pos < 115200, `pan between the flag and half a turn (${pos}), so 0° is reached downward`);
  await click(page, 0);
  const shown = await waitText(page, "reason", /PAN/, 15000, "the finding's reason appears");
  if (shown) {
    const f = await page.evaluate(() => window.pantiltPage.stats());
    figures.finding_delay_ms = f.findingDelay;
    check(f.findingDelay < 1000, `the finding reached the page ${f.findingDelay.toFixed(1)} ms after its poll`);
    // the chart draws on the next animation frame: its marker follows within the second
    await page.waitForSelector("#chart .finding-mark text", { timeout: 1000 }).catch(() => {});
    const label = await page.$eval("#chart .finding-mark text", (e) => e.textContent).catch(() => "");
    check(/^1 PAN /.test(label), `a labelled marker on the chart ("${label}")`);
    const listed = await page.$eval("#findings li", (e) => e.textContent).catch(() => "");
    check(/PAN .*out of range|PAN .*usteps off/.test(listed), `the finding listed in words ("${listed}")`);
  }
  await panAtRest(page, 8000);
  await page.screenshot({ path: `${shots}/web-finding.png`, fullPage: true });

  // ---- CSRF: a move without the token, and with a wrong one, is refused; nothing moves ----
  const still = headCount(0);
  const noToken = await pageFetch(page, "/api/move", "axis=pan&deg=45", false);
  const wrong = await pageFetch(page, "/api/move", "axis=pan&deg=45", "0".repeat(64));
  check(noToken.status === 403 && wrong.status === 403, `moves without the CSRF token refused (${noToken.status}, ${wrong.status})`);
  await sleep(500);
  check(headCount(0) === still, "and the head did not move");

  // ---- the diagnosis and the trace ----
  await page.click("#diagnose");
  await waitText(page, "verdict", /^Verdict:/, 5000, "the diagnosis has a verdict");
  const rows = await page.$$eval("#diagnosis-table tbody tr", (r) => r.length);
  check(rows > 10, `the diagnosis table (${rows} rows)`);
  const csv = await page.evaluate(async () => (await fetch("/api/trace.csv")).text());
  const lines = csv.trimEnd().split("\n");
  check(lines[0] === "time_s,axis,pos,status,motion,latch,event" && lines.length > 20 &&
    csv.includes('"finding: PAN'), `the trace CSV (${lines.length} lines, with the finding)`);
  writeFileSync(`${shots}/web-trace.csv`, csv);

  // ---- a User sees but may not move, and the server refuses ----
  const viewer = await login(browser, "viewer", process.env.PANTILT_VIEWER_PASSWORD);
  check(await viewer.page.$eval("body", (b) => b.classList.contains("viewer")), "the User's page has no controls");
  check(!(await viewer.page.$eval("#stop", (b) => b.offsetParent !== null)), "the Stop button is not shown to a User");
  const seen = headCount(0);
  await click(viewer.page, 45);
  const refused = await pageFetch(viewer.page, "/api/move", "axis=pan&deg=45", true);
  check(refused.status === 403, `the server refuses a User's move (${refused.status} ${refused.body})`);
  const refusedJog = await pageFetch(viewer.page, "/api/jog", "axis=pan&dir=%2B", true);
  check(refusedJog.status === 403, `and a User's held move (${refusedJog.status})`);
  await sleep(500);
  check(headCount(0) === seen, "nothing moved for the User");
  check(viewer.problems.length === 0 && op.problems.length === 0,
    `no script errors or CSP reports (${JSON.stringify(op.problems.concat(viewer.problems))})`);
  await viewer.context.close();

  // ---- updates at the poll rate, poll to page ----
  await page.evaluate(() => window.pantiltPage.resetStats());
  await page.keyboard.down("ArrowLeft");
  await sleep(benchSeconds * 1000);
  const s = await page.evaluate(() => window.pantiltPage.stats());
  await page.keyboard.up("ArrowLeft");
  await panAtRest(page, 3000);
  Object.assign(figures, { run_seconds: benchSeconds, updates: s.count, update_p50_ms: s.p50, update_p95_ms: s.p95,
    update_max_ms: s.max, update_p95_first_fifth_ms: s.p95First, update_p95_last_fifth_ms: s.p95Last });
  // generous: the figures give the real rate; under a loaded machine the service polls late
  check(s.count >= benchSeconds * 20 * 0.5, `updates at the poll rate (${s.count} in ${benchSeconds} s at 20 Hz)`);
  check(s.outOfOrder === 0, "updates in order");
  check(s.p95 < 500, `poll to page p95 ${s.p95.toFixed(1)} ms (generous bound here; see the figures)`);

  // ---- an Operator may not re-reference; an Administrator manages presets and homes ----
  check(!(await page.$eval("#home", (b) => b.offsetParent !== null)), "no homing button for an Operator");
  const opHome = await pageFetch(page, "/api/home", "", true);
  check(opHome.status === 403, `the server refuses an Operator's homing (${opHome.status})`);
  const admin = await login(browser, "admin", process.env.PANTILT_ADMIN_PASSWORD);
  const ap = admin.page;
  await ap.type("#preset-name", "door");
  await ap.click("#preset-form button[type=submit]");
  await waitText(ap, "presets", /^door: pan /, 5000, "the saved preset is listed");
  const saved = headCount(0);
  await waitText(page, "presets", /^door: /, 3000, "the Operator's page lists the new preset too");
  await click(ap, -45);
  await waitText(ap, "pan-deg", /^-45\.0°$/, 10000, "pan at -45°");
  await panAtRest(ap, 5000);
  await page.click(".preset-go");
  await waitText(page, "pan-status", /moving/, 3000, "the Operator's Go starts the move");
  await panAtRest(page, 10000);
  check(headCount(0) === saved, `Go reached the preset (${headCount(0)} = ${saved})`);
  await ap.click(".preset-remove");
  await waitText(ap, "presets", /^$/, 3000, "the preset is removed");
  check(await ap.$eval("#no-presets", (e) => !e.hidden), "and the list says so");

  await ap.click("#home");
  check(await ap.$eval("#home-dialog", (d) => d.open), "homing asks for a confirmation");
  await ap.click("#home-dialog button[value=cancel]");
  await sleep(300);
  check((await text(ap, "state")) === "ready", "cancelled: no homing");
  await ap.click("#home");
  await ap.click("#home-confirm");
  await waitText(ap, "state", /^homing$/, 5000, "confirmed: homing runs");
  await waitText(ap, "state", /^ready$/, 60000, "homing ends");
  await waitText(ap, "reason", /^$/, 5000, "homing cleared the error");
  check(admin.problems.length === 0, `no script errors for the Administrator (${JSON.stringify(admin.problems)})`);
} catch (e) {
  check(false, `unexpected: ${e.stack || e}`);
} finally {
  await browser.close();
}
console.log(`figures: ${JSON.stringify(figures)}`);
process.exit(failures ? 1 : 0);
