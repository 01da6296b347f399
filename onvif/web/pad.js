// The pad: moves held for as long as a button or an arrow key is (renewed before pantiltd's
// jog timeout runs out), the speed, Stop and Escape, and the question before homing.
import { $, AXES } from "./dom.js";
import { session, post, command, notice } from "./api.js";
import { mayMoveNow, speed } from "./live.js";
import { dropTarget, clearTargets } from "./instruments.js";

const jogs = { pan: null, tilt: null };

function renewMs() { return Math.max(50, Math.floor(session.jog_timeout_ms / 3)); }

function startJog(axis, dir) {
  if (!mayMoveNow()) return;
  const j = jogs[axis];
  if (j && j.dir === dir) return;
  if (j) clearInterval(j.timer);
  dropTarget(axis);
  const send = () => post("/api/jog", { axis, dir, speed: speed() })
    .catch((e) => { notice(`jog: ${e.message}`, true); stopJog(axis, false); });
  jogs[axis] = { dir, timer: setInterval(send, renewMs()) };
  document.querySelectorAll(`.jog[data-axis="${axis}"][data-dir="${dir}"]`).forEach((b) => b.classList.add("held"));
  send();
}

function stopJog(axis, tell = true) {
  const j = jogs[axis];
  if (!j) return;
  clearInterval(j.timer);
  jogs[axis] = null;
  document.querySelectorAll(`.jog[data-axis="${axis}"]`).forEach((b) => b.classList.remove("held"));
  if (tell) command("/api/stop", { axis });
}

export function stopAllJogs(tell) {
  for (const a of AXES) stopJog(a, false);
  if (tell) command("/api/stop", {});
}

document.querySelectorAll(".jog").forEach((b) => {
  const axis = b.dataset.axis, dir = b.dataset.dir;
  b.addEventListener("pointerdown", (e) => { b.setPointerCapture(e.pointerId); startJog(axis, dir); });
  for (const ev of ["pointerup", "pointercancel", "lostpointercapture"]) b.addEventListener(ev, () => stopJog(axis));
  b.addEventListener("keydown", (e) => {
    if ((e.key === " " || e.key === "Enter") && !e.repeat) { e.preventDefault(); startJog(axis, dir); }
  });
  b.addEventListener("keyup", (e) => { if (e.key === " " || e.key === "Enter") stopJog(axis); });
});

// The arrow keys move the head only while the pad has the focus; anywhere else they scroll.
const KEYS = { ArrowLeft: ["pan", "-"], ArrowRight: ["pan", "+"], ArrowUp: ["tilt", "+"], ArrowDown: ["tilt", "-"] };
$("pad").addEventListener("keydown", (e) => {
  const k = KEYS[e.key];
  if (!k) return;
  e.preventDefault();
  if (!e.repeat) startJog(k[0], k[1]);
});
document.addEventListener("keyup", (e) => {
  const k = KEYS[e.key];
  if (k && jogs[k[0]] && jogs[k[0]].dir === k[1]) stopJog(k[0]);
});
$("pad").addEventListener("focusout", (e) => {
  if (!$("pad").contains(e.relatedTarget) && (jogs.pan || jogs.tilt)) stopAllJogs(true);
});
document.addEventListener("keydown", (e) => {
  if (e.key === "Escape" && session && !$("page").hidden) {
    stopAllJogs(true);
    clearTargets();
    if ($("home-dialog").open) $("home-dialog").close("cancel");
  }
});
window.addEventListener("blur", () => { if (jogs.pan || jogs.tilt) stopAllJogs(true); });
document.addEventListener("visibilitychange", () => { if (document.hidden && (jogs.pan || jogs.tilt)) stopAllJogs(true); });

$("stop").addEventListener("click", () => { stopAllJogs(true); clearTargets(); });

// The speed's range and first value as the gateway configures them.
export function setUpSpeed(sp) {
  sp = sp || { min_percent: 1, max_percent: 100, default_percent: 100 };
  $("speed").min = sp.min_percent; $("speed").max = sp.max_percent; $("speed").value = sp.default_percent;
  $("speed-out").textContent = `${$("speed").value} %`;
}

$("speed").addEventListener("input", () => { $("speed-out").textContent = `${speed()} %`; });

// The question before homing leaves the page live (not modal): Stop stays in reach.
export function openHome() {
  const d = $("home-dialog");
  d.returnValue = "";
  if (!d.open) d.show();
  d.querySelector("button[value=cancel]").focus();
}
$("home").addEventListener("click", openHome);
$("home-dialog").addEventListener("close", () => {
  if ($("home-dialog").returnValue === "home") {
    notice("homing…");
    command("/api/home");
  }
});
