// The gateway's event stream: the head's state as it changes, the heartbeat of pantiltd's
// polls, findings, presets and notices; and whether pantiltd is on the bus at all.
import { $, AXES, fmtDeg, fmtTime } from "./dom.js";
import { session, notice } from "./api.js";
import { live } from "./live.js";
import { showLogin } from "./login.js";
import { clearTargets, followAxes, updateSliders } from "./instruments.js";
import { stopAllJogs } from "./pad.js";
import { showAdvice, addFinding, showFindings } from "./findings.js";
import { showPresets } from "./presets.js";
import { recordFinding, recordPoll } from "./stats.js";

let events = null;

// ---- whether pantiltd is there -------------------------------------------------------------
const OFF_WHEN_GONE = "#pad .jog, #speed, #goto-form input, #goto-form button, #home, .preset-go, .action-home";

export function setRunning(on) {
  on = on !== false;
  if (on === live.running) return;
  live.running = on;
  $("service-gone").hidden = on;
  document.body.classList.toggle("service-gone", !on);
  document.querySelectorAll(OFF_WHEN_GONE).forEach((e) => { e.disabled = !on; });
  for (const id of ["dial", "gauge"]) {
    $(id).classList.toggle("off", !on);
    if (on) $(id).removeAttribute("aria-disabled");
    else if (session && session.may_move) $(id).setAttribute("aria-disabled", "true");
  }
  if (!on) {
    stopAllJogs(false);
    clearTargets();
    live.chart.gap();
    $("state").textContent = "not running";
    $("state").className = "error";
    $("last-poll").textContent = "pantiltd is not on the bus";
    $("last-poll").className = "error";
  } else {
    $("state").className = "";
  }
}

// ---- the live state --------------------------------------------------------------------------
function axisStatus(a) {
  const parts = [a.homed ? "homed" : "not homed", a.moving ? "moving" : "at rest"];
  if (a.error) parts.unshift("ERROR");
  return parts.join(", ");
}

function onState(msg) {
  // whatever arrives while pantiltd is away is no reading of the head
  if (!live.running) return;
  const axes = msg.axes;
  axes.forEach((a, i) => {
    const name = AXES[i];
    $(`${name}-deg`).textContent = fmtDeg(a.deg);
    $(`${name}-pos`).textContent = a.pos;
    const st = $(`${name}-status`);
    st.textContent = axisStatus(a);
    st.className = a.error ? "error" : "ok";
  });
  followAxes(axes);
  $("state").textContent = msg.state;
  showAdvice(axes);
  const pollMs = msg.poll_us / 1000;
  showPoll(pollMs, false);
  const t = (pollMs > 0 ? pollMs : Date.now()) / 1000;
  live.degs = [axes[0].deg, axes[1].deg];
  updateSliders();
  live.chart.push(t, live.degs);
  if (msg.finding) {
    addFinding(msg.finding);
    recordFinding(msg.finding);
  }
  live.chart.schedule();
  // from the poll to the page (the state sent on connecting is the last poll's, however old)
  if (pollMs > 0 && !msg.initial) recordPoll(pollMs);
}

// The time of pantiltd's last poll. A change carries the time of its own poll (at rest an old
// one); the heartbeat carries the latest and tells when the service is late (no poll for 3 s).
let pollShown = 0;
function showPoll(pollMs, heartbeat) {
  const el = $("last-poll");
  if (!live.running) return;
  if (!(pollMs > 0) || (!heartbeat && pollMs <= pollShown)) return;
  pollShown = pollMs;
  const late = heartbeat && Date.now() - pollMs > 3000;
  el.textContent = fmtTime(pollMs) + `.${String(Math.floor(pollMs % 1000)).padStart(3, "0")}` +
    (late ? " (no poll since: the service is late)" : "");
  el.className = late ? "error" : "";
}

export function connect() {
  if (events) events.close();
  events = new EventSource("/api/events");
  events.addEventListener("service", (e) => setRunning(JSON.parse(e.data).running));
  events.addEventListener("state", (e) => onState(JSON.parse(e.data)));
  events.addEventListener("findings", (e) => showFindings(JSON.parse(e.data).findings));
  events.addEventListener("presets", (e) => showPresets(JSON.parse(e.data)));
  events.addEventListener("poll", (e) => {
    const p = JSON.parse(e.data);
    if (p.service === false) setRunning(false);
    else if (p.service === true && !live.running) setRunning(true);
    showPoll(p.poll_us / 1000, true);
    // at rest the axes stay where the last change left them: the chart runs on
    if (live.running && p.service && p.poll_us > 0 && live.degs) {
      live.chart.push(p.poll_us / 1e6, live.degs);
      live.chart.schedule();
    }
  });
  events.addEventListener("notice", (e) => notice(JSON.parse(e.data).text, /failed/.test(e.data)));
  events.onerror = () => {
    if (events.readyState === EventSource.CLOSED) fetch("/api/session", { credentials: "same-origin" })
      .then((r) => { if (r.status === 401) showLogin("Your login has ended."); else setTimeout(connect, 1000); });
  };
}

export function disconnect() {
  if (events) events.close();
}
