// The head's web page in headless Chromium, against pantilt-onvifd and pantiltd on the simulated
// head (started by web_test.sh). Each step checks the page and, where it moves, the head's own
// trace. Figures (first load, poll-to-page latency) are printed as a JSON line "figures: ...".
// In each state (at rest, moving, with a finding, the service gone, a User's page) the page is
// looked at on a laptop's screen and on a phone's: Stop within reach, axe-core without a
// violation, labels of a readable size, and a screenshot <size>-<state>.png in PANTILT_SHOTS.
import { execFileSync, spawn } from "node:child_process";
import { connect } from "node:net";
import { openSync, readFileSync, writeFileSync } from "node:fs";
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
    sock.setTimeout(15000, () => sock.destroy()); // a server that never answers nor closes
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
function headRegister(axis, register) {
  const out = execFileSync("gdbus", ["call", "--address", process.env.PANTILT_BUS, "-d", "org.halvern.PanTilt1",
    "-o", `/org/halvern/PanTilt1/${axis === 0 ? "pan" : "tilt"}`, "-m", "org.halvern.PanTilt1.Registers.ReadRegister", register],
  { encoding: "utf8", timeout: 5000 });
  const m = /\(uint32 (\d+),\)/.exec(out);
  return m ? Number(m[1]) | 0 : NaN;
}
const headCount = (axis) => headRegister(axis, "0x21");
// VMAX: the speed the controller was given for the run under way.
const headSpeed = (axis) => headRegister(axis, "0x27");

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
    // near the rim: a pixel of rounding there is a third of a degree
    p.x = 95 * Math.sin(a); p.y = -95 * Math.cos(a);
    const s = p.matrixTransform(svg.getScreenCTM());
    return { x: Math.round(s.x), y: Math.round(s.y) };
  }, deg);
}

// A click where a technician would make it: the element scrolled to the middle of the screen
// first, clear of the bar that holds Stop.
async function tap(page, selector) {
  await page.$eval(selector, (e) => e.scrollIntoView({ block: "center", behavior: "instant" }));
  await page.click(selector);
}

async function click(page, deg) {
  await page.$eval("#dial", (e) => e.scrollIntoView({ block: "center", behavior: "instant" }));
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

// The two screens a technician brings: a laptop and a phone.
const SIZES = [{ name: "1280x800", width: 1280, height: 800 }, { name: "390x844", width: 390, height: 844 }];

// Two animation frames: the layout of a new size, and what the page drew into it, are done.
async function settled(page) {
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

// Stop is inside the screen and nothing covers its middle (a click there reaches it).
async function stopInView(page, what) {
  const b = await page.$eval("#stop", (e) => {
    const r = e.getBoundingClientRect();
    const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
    return { x: r.x, y: r.y, right: r.right, bottom: r.bottom, w: innerWidth, h: innerHeight,
      reached: hit === e || e.contains(hit), shown: e.offsetParent !== null };
  });
  return check(b.shown && b.reached && b.x >= 0 && b.y >= 0 && b.right <= b.w && b.bottom <= b.h,
    `${what}: Stop within the screen (${Math.round(b.x)},${Math.round(b.y)}..${Math.round(b.right)},${Math.round(b.bottom)} ` +
    `of ${b.w}x${b.h}${b.reached ? "" : ", covered"})`);
}

// axe-core's rules on the page as it stands: no violation at all.
async function axeClean(page, what) {
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.evaluate(axeSource);
  const found = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ["violations"] });
    return r.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.map((n) => n.target.join(" ")).slice(0, 3) }));
  });
  return check(found.length === 0, `${what}: axe-core finds nothing (${JSON.stringify(found)})`);
}

// The chart's smallest label as drawn on the screen, in CSS pixels.
async function smallestChartLabel(page) {
  return page.$eval("#chart", (svg) => {
    const scale = svg.getBoundingClientRect().width / svg.viewBox.baseVal.width;
    let least = Infinity;
    for (const t of svg.querySelectorAll("text")) least = Math.min(least, parseFloat(getComputedStyle(t).fontSize) * scale);
    return least;
  });
}

// One state of the page on both screens: Stop (where the level has it) in reach at the top and
// scrolled to the bottom, the chart's labels readable, no axe violation, and a screenshot.
async function lookAt(page, state, { stop = true } = {}) {
  for (const size of SIZES) {
    await page.setViewport(size);
    await page.evaluate(() => window.scrollTo(0, 0));
    await settled(page);
    const what = `${size.name} ${state}`;
    if (stop) {
      await stopInView(page, what);
      await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
      await settled(page);
      await stopInView(page, `${what}, scrolled to the bottom`);
      await page.evaluate(() => window.scrollTo(0, 0));
      await settled(page);
    }
    const wide = await page.evaluate(() => document.documentElement.scrollWidth - innerWidth);
    check(wide <= 0, `${what}: nothing wider than the screen (${wide} px over)`);
    const least = await smallestChartLabel(page);
    check(least >= 11, `${what}: the chart's labels at least 11 px (${least.toFixed(1)} px)`);
    await axeClean(page, what);
    await page.screenshot({ path: `${shots}/${size.name}-${state}.png` });
  }
  await page.setViewport(SIZES[0]);
  await page.evaluate(() => window.scrollTo(0, 0));
  await settled(page);
}

// Waits for a condition in the page (a function of the page's own), true when it came in time.
async function waitPage(page, fn, ms, what, ...args) {
  try {
    await page.waitForFunction(fn, { timeout: ms, polling: 20 }, ...args);
    return true;
  } catch (e) {
    return check(false, what);
  }
}

// The rows of the page's trace CSV after its setup lines.
async function traceRows(page) {
  const csv = await page.evaluate(async () => (await fetch("/api/trace.csv")).text());
  const lines = csv.trimEnd().split("\n").slice(1);
  return { setup: lines.filter((l) => l.includes("setup")), rows: lines.filter((l) => !l.includes("setup")) };
}

// Holds an arrow key with the pad's button under it focused (the pad takes arrows only then).
async function holdArrow(page, key) {
  await page.focus("#pad .jog");
  await page.keyboard.down(key);
}

async function login(browser, user, password) {
  const context = await browser.createBrowserContext();
  const page = await context.newPage();
  page.setDefaultTimeout(10000);
  await page.setViewport(SIZES[0]);
  const problems = [];
  // Refusals the test provokes (401 before login, 403, 502 from the failing camera) are not
  // problems; a script error or a policy report is.
  page.on("console", (m) => {
    if (m.type() === "error" && !/status of (40[13]|502)/.test(m.text())) problems.push(m.text());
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
  await tap(page, "#login-form button[type=submit]");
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
let restarted = null, restartedExit = null;
// a time limit that ends this test ends the pantiltd it started too
process.on("SIGTERM", () => {
  if (restarted && restarted.exitCode === null) restarted.kill("SIGTERM");
  process.exit(1);
});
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

  // the device and its picture, as the session tells them
  const session = await page.evaluate(async () => (await fetch("/api/session")).json());
  const device = session.device || {};
  check(typeof device.model === "string" && device.model !== "" && (await text(page, "device-model")).includes(device.model) &&
    (await text(page, "device-firmware")) === device.firmware && (await text(page, "device-serial")) === device.serial,
  `the header names the device (${JSON.stringify(device)})`);
  // the camera's picture through the gateway, a new one every second; when the camera fails,
  // the placeholder says so and names the stream
  const picture = session.picture || {};
  const camera = async (path, method = "GET") => (await fetch(`${process.env.PANTILT_CAMERA}${path}`, { method })).text();
  const pictureN = () => page.evaluate(() => {
    const i = document.getElementById("snapshot");
    return !i.hidden && i.naturalWidth === 640 ? Number(new URL(i.src).searchParams.get("n")) : 0;
  });
  check(picture.snapshot === true && picture.stream_uri === "rtsp://127.0.0.1:8554/head",
    `the session offers the picture and the stream (${JSON.stringify(picture)})`);
  await waitPage(page, () => { const i = document.getElementById("snapshot"); return !i.hidden && i.naturalWidth === 640; },
    3000, "the camera's picture is shown");
  const firstPicture = await pictureN();
  const servedBefore = Number(await camera("/count"));
  await waitPage(page, (n) => { const i = document.getElementById("snapshot"); return Number(new URL(i.src).searchParams.get("n")) >= n + 2; },
    3500, "two newer pictures follow within 3.5 s", firstPicture);
  const servedAfter = Number(await camera("/count"));
  check(servedAfter > servedBefore, `the camera was asked again (${servedBefore} -> ${servedAfter})`);
  await camera("/fail", "POST");
  await waitPage(page, () => !document.getElementById("picture-placeholder").hidden &&
    /no picture right now/.test(document.getElementById("picture-text").textContent), 4000, "a failing camera is said so");
  check((await text(page, "stream-uri")) === picture.stream_uri, `and the placeholder names the stream ("${await text(page, "stream-uri")}")`);
  await camera("/heal", "POST");
  await waitPage(page, () => !document.getElementById("snapshot").hidden && document.getElementById("picture-placeholder").hidden,
    4000, "the picture is back once the camera is");
  await lookAt(page, "rest");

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
  check(await page.$eval("#dial-target", (e) => e.getAttribute("visibility") === "hidden"),
    "the dial's target mark is gone once the pan is there");

  // ---- the dial and the gauge are sliders: focus and arrow keys ----
  const dialRole = await page.$eval("#dial", (e) => ({ role: e.getAttribute("role"), tab: e.tabIndex, now: e.getAttribute("aria-valuenow") }));
  check(dialRole.role === "slider" && dialRole.tab === 0 && dialRole.now === "90.0", `the dial is a focusable slider at 90.0 (${JSON.stringify(dialRole)})`);
  await page.$eval("#dial", (e) => e.focus());
  await page.keyboard.press("ArrowLeft");
  await page.keyboard.press("ArrowLeft");
  await page.keyboard.press("ArrowDown");
  await waitText(page, "pan-deg", /^87\.0°$/, 10000, "three arrow steps on the dial take the pan to 87°");
  await panAtRest(page, 5000);
  check(headCount(0) === 57600 - 3 * 640, `the head's pan at 87° (${headCount(0)})`);
  await page.$eval("#gauge", (e) => e.focus());
  await page.keyboard.press("PageUp");
  await waitText(page, "tilt-deg", /^10\.0°$/, 10000, "Page Up on the tilt gauge takes the tilt to 10°");
  await waitText(page, "tilt-status", /at rest/, 5000, "tilt comes to rest");
  check(headCount(1) === 57600 + 10 * 640, `the head's tilt at 10° (${headCount(1)})`);
  check(await page.$eval("#gauge", (e) => e.getAttribute("aria-valuenow") === "10.0"), "the gauge's value is 10.0");

  // ---- the arrow keys move nothing while the focus is outside the pad; they scroll ----
  {
    await page.setViewport(SIZES[1]);
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.focus("#diagnose");
    await page.evaluate(() => { document.activeElement.blur(); window.scrollTo(0, 0); });
    const counts = [headCount(0), headCount(1)];
    await page.keyboard.down("ArrowDown");
    await sleep(300);
    await page.keyboard.up("ArrowDown");
    const scrolled = await page.evaluate(() => window.scrollY);
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("ArrowUp");
    await page.focus("#diagnose");
    await page.keyboard.press("ArrowLeft");
    await sleep(700);
    check(headCount(0) === counts[0] && headCount(1) === counts[1],
      `arrow keys outside the pad leave the head where it is (${counts} -> ${headCount(0)},${headCount(1)})`);
    check(scrolled > 0, `and the down arrow scrolls the page (${scrolled} px)`);
    await page.setViewport(SIZES[0]);
    await page.evaluate(() => window.scrollTo(0, 0));
  }

  // ---- hold the right arrow on the pad, release ----
  const before = headCount(0);
  await holdArrow(page, "ArrowRight");
  await waitText(page, "pan-status", /moving/, 3000, "pan runs while the arrow is held");
  await sleep(400);
  await page.keyboard.up("ArrowRight");
  await panAtRest(page, 3000);
  const held = headCount(0);
  check(held > before + 5000, `pan ran forward while held (${before} -> ${held})`);
  await sleep(700);
  check(headCount(0) === held, "pan stays stopped after the release");

  // ---- Escape during a held move ----
  await holdArrow(page, "ArrowRight");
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
    check(/PAN .*out of range|PAN .*usteps off/.test(listed), `the finding listed with its reading ("${listed}")`);
    check(/lost steps: the position is not trusted; home to clear/.test(listed),
      `the finding listed in words with what clears it ("${listed}")`);
    const advice = await text(page, "advice");
    check(/Pan: lost steps: .*home to clear/.test(advice), `the pan's error says what to do ("${advice}")`);
  }
  await panAtRest(page, 8000);
  await lookAt(page, "finding");

  // ---- a finding survives a reload: pantiltd's recent findings fill the list ----
  await page.reload({ waitUntil: "load" });
  await page.waitForSelector("#page:not([hidden])", { timeout: 5000 });
  await waitPage(page, () => /PAN .*(out of range|usteps off)/.test(document.getElementById("findings").textContent) &&
    /lost steps/.test(document.getElementById("findings").textContent),
  3000, `the finding is listed again after a reload ("${await text(page, "findings")}")`);
  await waitText(page, "pan-status", /ERROR/, 3000, "and the pan still shows its error");

  // ---- CSRF: a move without the token, and with a wrong one, is refused; nothing moves ----
  const still = headCount(0);
  const noToken = await pageFetch(page, "/api/move", "axis=pan&deg=45", false);
  const wrong = await pageFetch(page, "/api/move", "axis=pan&deg=45", "0".repeat(64));
  check(noToken.status === 403 && wrong.status === 403, `moves without the CSRF token refused (${noToken.status}, ${wrong.status})`);
  await sleep(500);
  check(headCount(0) === still, "and the head did not move");

  // ---- the diagnosis leads with its verdict; the raw rows wait behind "details" ----
  await tap(page, "#diagnose");
  await waitText(page, "verdict", /^Verdict:/, 5000, "the diagnosis has a verdict");
  const diag = await page.evaluate(async () => (await fetch("/api/diagnose")).json());
  const verdictText = await text(page, "verdict");
  check(diag.verdict && typeof diag.verdict.sentence === "string" && verdictText.includes(diag.verdict.sentence),
    `the verdict in words ("${verdictText}")`);
  const failing = await page.$$eval("#failing li", (l) => l.map((e) => e.textContent));
  check(Array.isArray(diag.failing) && failing.length === diag.failing.length &&
    diag.failing.every((f, i) => failing[i].includes(f.sentence)), `the failing checks in words (${JSON.stringify(failing)})`);
  const details = await page.$eval("#diagnosis-details", (d) => ({ open: d.open, summary: d.querySelector("summary").textContent,
    rows: d.querySelectorAll("tbody tr").length, hex: /0x[0-9a-f]{4,}/i.test(d.textContent), visible: d.querySelector("table").checkVisibility() }));
  check(!details.open && details.summary === "details" && !details.visible && details.rows > 10 && !details.hex,
    `the raw rows behind a closed "details" toggle, without hex (${JSON.stringify(details)})`);
  await tap(page, "#diagnosis-details summary");
  check(await page.$eval("#diagnosis-table", (t) => t.checkVisibility()), "the toggle opens the rows");
  const csv = await page.evaluate(async () => (await fetch("/api/trace.csv")).text());
  const lines = csv.trimEnd().split("\n");
  check(lines[0] === "time_s,axis,pos,status,motion,latch,event" && lines.length > 20 &&
    csv.includes('"finding: PAN'), `the trace CSV (${lines.length} lines, with the finding)`);
  writeFileSync(`${shots}/web-trace.csv`, csv);

  // ---- a User sees but may not move, and the server refuses ----
  const viewer = await login(browser, "viewer", process.env.PANTILT_VIEWER_PASSWORD);
  const vp = viewer.page;
  check(await vp.$eval("body", (b) => b.classList.contains("viewer")), "the User's page has no controls");
  check(!(await vp.$eval("#stop", (b) => b.offsetParent !== null)), "the Stop button is not shown to a User");
  const readOnly = await vp.evaluate(() => {
    const shown = (e) => e.offsetParent !== null || getComputedStyle(e).position === "fixed" && getComputedStyle(e).display !== "none";
    const controls = [...document.querySelectorAll("#page button, #page input, #page [tabindex]")].filter(shown)
      .map((e) => e.id || e.textContent.trim() || e.className);
    const orphans = [...document.querySelectorAll("#page label")].filter(shown)
      .filter((l) => !l.control || !shown(l.control)).map((l) => l.textContent);
    const hints = [...document.querySelectorAll("#page .hint, #page .may-move")].filter(shown).map((e) => e.textContent.trim());
    return { controls, orphans, hints, dial: document.getElementById("dial").getAttribute("role") };
  });
  check(readOnly.controls.every((c) => ["diagnose", "Diagnose"].includes(c)) && readOnly.orphans.length === 0 &&
    readOnly.hints.length === 0 && readOnly.dial === "img",
  `a User's page has readings only: no move controls, no label without its input, no hint (${JSON.stringify(readOnly)})`);
  await lookAt(vp, "user", { stop: false });
  const seen = headCount(0);
  await click(vp, 45);
  const refused = await pageFetch(vp, "/api/move", "axis=pan&deg=45", true);
  check(refused.status === 403, `the server refuses a User's move (${refused.status} ${refused.body})`);
  const refusedJog = await pageFetch(vp, "/api/jog", "axis=pan&dir=%2B", true);
  check(refusedJog.status === 403, `and a User's held move (${refusedJog.status})`);
  await sleep(500);
  check(headCount(0) === seen, "nothing moved for the User");
  check(viewer.problems.length === 0 && op.problems.length === 0,
    `no script errors or CSP reports (${JSON.stringify(op.problems.concat(viewer.problems))})`);
  await viewer.context.close();

  // ---- updates at the poll rate, poll to page ----
  await page.evaluate(() => window.pantiltPage.resetStats());
  await holdArrow(page, "ArrowLeft");
  await sleep(benchSeconds * 1000);
  const s = await page.evaluate(() => window.pantiltPage.stats());
  const fullSpeed = headSpeed(0);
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
  check((await page.$$(".preset-rename, .preset-remove, .action-home")).length === 0, "nor Rename, Remove or Home beside a finding");
  const opHome = await pageFetch(page, "/api/home", "", true);
  check(opHome.status === 403, `the server refuses an Operator's homing (${opHome.status})`);
  const admin = await login(browser, "admin", process.env.PANTILT_ADMIN_PASSWORD);
  const ap = admin.page;
  await ap.type("#preset-name", "door");
  await tap(ap, "#preset-form button[type=submit]");
  await waitText(ap, "presets", /^doorpan /, 5000, "the saved preset is listed as a card");
  const saved = headCount(0);
  await waitText(page, "presets", /^doorpan /, 3000, "the Operator's page lists the new preset too");
  const card = await ap.$eval("#presets .card", (c) => ({ name: c.querySelector("h3").textContent,
    where: c.querySelector(".where").textContent, buttons: [...c.querySelectorAll("button")].map((b) => b.textContent) }));
  check(card.name === "door" && /^pan -?\d+\.\d°, tilt -?\d+\.\d°$/.test(card.where) &&
    JSON.stringify(card.buttons) === JSON.stringify(["Go", "Rename", "Remove"]), `an Administrator's card (${JSON.stringify(card)})`);
  const opCard = await page.$$eval("#presets .card button", (b) => b.map((x) => x.textContent));
  check(JSON.stringify(opCard) === JSON.stringify(["Go"]), `an Operator's card has Go only (${JSON.stringify(opCard)})`);
  await tap(ap, ".preset-rename");
  await ap.waitForSelector("#presets form.rename input", { timeout: 2000 });
  await ap.evaluate(() => { document.querySelector("#presets form.rename input").value = ""; });
  await ap.type("#presets form.rename input", "gate");
  await tap(ap, "#presets form.rename button[type=submit]");
  await waitText(ap, "presets", /^gatepan /, 5000, "the renamed preset is listed with its new name");
  await waitText(page, "presets", /^gatepan /, 3000, "on the Operator's page too");
  await click(ap, -45);
  await waitText(ap, "pan-deg", /^-45\.0°$/, 10000, "pan at -45°");
  await panAtRest(ap, 5000);
  await tap(page, ".preset-go");
  await waitText(page, "pan-status", /moving/, 3000, "the Operator's Go starts the move");
  await panAtRest(page, 10000);
  check(headCount(0) === saved, `Go reached the preset (${headCount(0)} = ${saved})`);
  await tap(ap, ".preset-remove");
  await waitText(ap, "presets", /^$/, 3000, "the preset is removed");
  check(await ap.$eval("#no-presets", (e) => !e.hidden), "and the list says so");

  // the finding's Home is the Administrator's, beside the finding
  const action = await ap.$$eval("#findings .action-home", (b) => b.length);
  check(action >= 1, `the Administrator has Home beside the lost steps (${action})`);
  await tap(ap, action >= 1 ? "#findings .action-home" : "#home");
  check(await ap.$eval("#home-dialog", (d) => d.open), "homing asks for a confirmation");
  await stopInView(ap, "the homing question open");
  await tap(ap, "#home-dialog button[value=cancel]");
  await sleep(300);
  check((await text(ap, "state")) === "ready", "cancelled: no homing");
  await tap(ap, "#home");
  await tap(ap, "#home-confirm");
  await waitText(ap, "state", /^homing$/, 5000, "confirmed: homing runs");
  await waitText(ap, "state", /^ready$/, 60000, "homing ends");
  await waitText(ap, "reason", /^$/, 5000, "homing cleared the error");
  check(admin.problems.length === 0, `no script errors for the Administrator (${JSON.stringify(admin.problems)})`);
  await admin.context.close();

  // ---- moving at 40 %: a held arrow, Stop in reach, no target drawn ----
  await page.$eval("#speed", (e) => { e.value = "40"; e.dispatchEvent(new Event("input")); });
  check((await text(page, "speed-out")) === "40 %", `the speed reads 40 % (${await text(page, "speed-out")})`);
  // a click's target is marked until a held move takes the axis over
  await click(page, 150);
  check(await page.$eval("#dial-target", (e) => e.getAttribute("visibility") === "visible"), "a click marks its target on the dial");
  await holdArrow(page, "ArrowLeft");
  await waitText(page, "pan-status", /moving/, 3000, "pan runs while the arrow is held");
  // (the click's move, itself at 40 % of another speed, gives way to the held one)
  let partSpeed = headSpeed(0);
  for (const until = Date.now() + 3000; Math.abs(partSpeed / fullSpeed - 0.4) >= 0.02 && Date.now() < until; await sleep(50))
    partSpeed = headSpeed(0);
  check(Math.abs(partSpeed / fullSpeed - 0.4) < 0.02,
    `the controller runs the held move at 40 % of the full speed (VMAX ${partSpeed} of ${fullSpeed})`);
  check(await page.$eval("#dial-target", (e) => e.getAttribute("visibility") === "hidden"), "no target mark during a held move");
  await lookAt(page, "moving");
  await page.keyboard.up("ArrowLeft");
  await panAtRest(page, 3000);
  // Stop, clicked, ends a held move
  await holdArrow(page, "ArrowRight");
  await waitText(page, "pan-status", /moving/, 3000, "pan runs again");
  await tap(page, "#stop");
  await page.keyboard.up("ArrowRight");
  await panAtRest(page, 3000);
  const stopped = headCount(0);
  await sleep(700);
  check(headCount(0) === stopped, "Stop in the bar stopped the held move");

  // ---- pantiltd leaves the bus: the page says so, draws nothing, and comes back with it ----
  {
    const service = Number(process.env.PANTILT_SERVICE_PID);
    const trace = await traceRows(page);
    const killed = Date.now();
    process.kill(service, "SIGTERM");
    const said = await waitPage(page, () => !document.getElementById("service-gone").hidden &&
      /the head service is not running/i.test(document.getElementById("service-gone").textContent), 1000,
    "the page says the head service is not running within 1 s of its end");
    figures.service_gone_ms = Date.now() - killed;
    const samples = await page.evaluate(() => window.pantiltPage.chartSamples());
    if (said) {
      const off = await page.evaluate(() => ({
        jogs: [...document.querySelectorAll("#pad .jog")].every((b) => b.disabled),
        speed: document.getElementById("speed").disabled,
        dial: document.getElementById("dial").getAttribute("aria-disabled") === "true" && document.getElementById("dial").classList.contains("off"),
        gauge: document.getElementById("gauge").getAttribute("aria-disabled") === "true",
        stop: !document.getElementById("stop").disabled,
      }));
      check(off.jogs && off.speed && off.dial && off.gauge && off.stop,
        `the instruments and controls are off, Stop stays (${JSON.stringify(off)})`);
    }
    await lookAt(page, "service-gone");
    await sleep(1000);
    const samplesAway = await page.evaluate(() => window.pantiltPage.chartSamples());
    check(samplesAway === samples, `no new points on the chart while the service is away (${samples} -> ${samplesAway})`);
    // pantiltd's last words before it left are real (it stopped the axes); a row that puts an
    // axis where it never was (the proxies emptied as the name went) is not
    const away = await traceRows(page);
    const lastPos = (t, axis) => t.rows.filter((r) => r.split(",")[1] === axis && r.split(",")[2] !== "").map((r) => r.split(",")[2]).pop();
    for (const axis of ["pan", "tilt"]) {
      check(lastPos(away, axis) === lastPos(trace, axis),
        `the trace's last ${axis} row is still where the head stood (${lastPos(trace, axis)} -> ${lastPos(away, axis)})`);
    }
    check(JSON.stringify(away.setup) === JSON.stringify(trace.setup), `the trace keeps the head's geometry (${JSON.stringify(away.setup)})`);
    check((await text(page, "pan-deg")) !== "" && !/ERROR/.test(await text(page, "pan-status")) &&
      (await text(page, "pan-pos")) === String(stopped), `the last readings stay on the page (${await text(page, "pan-pos")})`);

    // it comes back
    restarted = spawn(process.env.PANTILTD, ["--address", process.env.PANTILT_BUS, "-c", process.env.PANTILT_KEYFILE], {
      env: { ...process.env, PANTILT_SIM_CONFIG: process.env.PANTILT_RESTART_SIM_CONFIG, PANTILT_SIM_CLOCK: "real",
        PANTILT_SIM_TRACE: process.env.PANTILT_RESTART_TRACE, LD_PRELOAD: process.env.PANTILT_PRELOAD },
      stdio: ["ignore", openSync(process.env.PANTILT_RESTART_LOG, "a"), openSync(process.env.PANTILT_RESTART_LOG, "a")],
    });
    restartedExit = new Promise((r) => restarted.on("exit", r));
    writeFileSync(process.env.PANTILT_RESTART_PIDFILE, `${restarted.pid}\n`);
    await waitPage(page, () => document.getElementById("service-gone").hidden, 30000, "the page sees the service back");
    await waitText(page, "state", /^ready$/, 30000, "the page shows the service ready again");
    const off = await page.evaluate(() => [...document.querySelectorAll("#pad .jog")].some((b) => b.disabled) ||
      document.getElementById("dial").classList.contains("off"));
    check(!off, "the controls are on again");
    const back = await page.evaluate(() => window.pantiltPage.chartSamples());
    await waitPage(page, (n) => window.pantiltPage.chartSamples() > n, 5000, "the chart records again", back);
    await click(page, 30);
    await waitText(page, "pan-deg", /^30\.0°$/, 15000, "a click on the dial moves the pan again");
    check(op.problems.length === 0, `no script errors for the Operator (${JSON.stringify(op.problems)})`);
  }
} catch (e) {
  check(false, `unexpected: ${e.stack || e}`);
} finally {
  await browser.close();
  // the pantiltd this test started ends with it
  if (restarted && restarted.exitCode === null) {
    restarted.kill("SIGTERM");
    const ended = await Promise.race([restartedExit, sleep(5000).then(() => "late")]);
    if (ended === "late") { restarted.kill("SIGKILL"); check(false, "the restarted pantiltd ended on SIGTERM"); }
  }
}
console.log(`figures: ${JSON.stringify(figures)}`);
process.exit(failures ? 1 : 0);
