// The instruments: the pan dial and the upright tilt gauge, the marks of where a move is going,
// and, for those who may move, the instruments as sliders (a click or the arrow keys) and the
// Go-to form.
import { $, AXES, svgEl } from "./dom.js";
import { session, command } from "./api.js";
import { live, mayMoveNow, speed } from "./live.js";
import { tickStep } from "./chart.js";

const targets = { pan: null, tilt: null }; // {deg, seenMoving} of a move the page asked for

function polar(r, deg) {
  const a = (deg * Math.PI) / 180;
  return [r * Math.sin(a), -r * Math.cos(a)];
}

function panEndless() { return session.pan_min_deg <= -180 && session.pan_max_deg >= 180; }

export function drawDial() {
  const g = $("dial-ticks");
  g.textContent = "";
  for (let d = -180; d < 180; d += 15) {
    const [x1, y1] = polar(d % 90 === 0 ? 84 : 92, d);
    const [x2, y2] = polar(100, d);
    g.appendChild(svgEl("line", { x1, y1, x2, y2, class: "tick" }));
  }
  for (const d of [0, 90, 180, -90]) {
    const [x, y] = polar(71, d);
    g.appendChild(svgEl("text", { x, y, class: "tick-label" }, d === 180 ? "±180°" : `${d}°`));
  }
  if (!panEndless()) {
    for (const d of [session.pan_min_deg, session.pan_max_deg]) {
      const [x1, y1] = polar(78, d);
      const [x2, y2] = polar(100, d);
      g.appendChild(svgEl("line", { x1, y1, x2, y2, class: "limit" }));
    }
  }
}

// The tilt gauge stands upright: up is up, its travel between the two limits, a margin
// beyond each shaded.
const GAUGE = { top: 24, bottom: 196, track: [58, 76] };

function gaugeScale() {
  const lo = session.tilt_min_deg, hi = session.tilt_max_deg;
  const m = Math.max(1, (hi - lo) * 0.08);
  return { lo, hi, loS: lo - m, hiS: hi + m };
}

function gaugeY(deg) {
  const s = gaugeScale();
  const d = Math.min(s.hiS, Math.max(s.loS, deg));
  return GAUGE.bottom - ((d - s.loS) / (s.hiS - s.loS)) * (GAUGE.bottom - GAUGE.top);
}

function gaugeDeg(y) {
  const s = gaugeScale();
  const d = s.loS + ((GAUGE.bottom - y) / (GAUGE.bottom - GAUGE.top)) * (s.hiS - s.loS);
  return Math.min(s.hi, Math.max(s.lo, d));
}

function gaugePointer(y) {
  const [l, r] = GAUGE.track;
  return `98,${y - 7} ${r + 3},${y - 1.5} ${l},${y - 1.5} ${l},${y + 1.5} ${r + 3},${y + 1.5} 98,${y + 7}`;
}

export function drawGauge() {
  const g = $("gauge-ticks");
  g.textContent = "";
  const s = gaugeScale();
  const [l, r] = GAUGE.track;
  g.appendChild(svgEl("rect", { class: "track", x: l, y: GAUGE.top, width: r - l, height: GAUGE.bottom - GAUGE.top }));
  g.appendChild(svgEl("rect", { class: "beyond", x: l + 1, y: GAUGE.top + 1, width: r - l - 2, height: gaugeY(s.hi) - GAUGE.top - 1 }));
  g.appendChild(svgEl("rect", { class: "beyond", x: l + 1, y: gaugeY(s.lo), width: r - l - 2, height: GAUGE.bottom - gaugeY(s.lo) - 1 }));
  const step = tickStep(s.hi - s.lo);
  for (let d = Math.ceil(s.lo / step) * step; d <= s.hi + 1e-9; d += step) {
    const y = gaugeY(d);
    g.appendChild(svgEl("line", { class: "tick", x1: l - 12, y1: y, x2: l, y2: y }));
    g.appendChild(svgEl("text", { class: "tick-label", x: l - 30, y }, `${Math.abs(d) < 1e-9 ? 0 : d}°`));
  }
  for (const [d, word] of [[s.hi, "limit"], [s.lo, "limit"]]) {
    const y = gaugeY(d);
    g.appendChild(svgEl("line", { class: "limit", x1: l - 4, y1: y, x2: r + 4, y2: y }));
    g.appendChild(svgEl("text", { class: "limit-label", x: 102, y: y + (d === s.hi ? -4 : 12) }, word));
  }
  g.appendChild(svgEl("text", { class: "up-label", x: (l + r) / 2, y: 13 }, "▲ up"));
  g.appendChild(svgEl("text", { class: "up-label", x: (l + r) / 2, y: 213 }, "▼ down"));
}

export function drawTargets() {
  const t = $("dial-target");
  if (targets.pan) {
    const [x2, y2] = polar(92, targets.pan.deg);
    t.setAttribute("x2", x2); t.setAttribute("y2", y2);
  }
  t.setAttribute("visibility", targets.pan ? "visible" : "hidden");
  const g = $("gauge-target");
  if (targets.tilt) g.setAttribute("points", gaugePointer(gaugeY(targets.tilt.deg)));
  g.setAttribute("visibility", targets.tilt ? "visible" : "hidden");
}

export function setTarget(axis, deg) {
  targets[axis] = { deg, seenMoving: false };
  drawTargets();
}

// A held move goes no place in particular: the axis's mark goes.
export function dropTarget(axis) {
  targets[axis] = null;
  drawTargets();
}

export function clearTargets() {
  targets.pan = targets.tilt = null;
  drawTargets();
}

// The head's new state on the instruments: the needles, and a mark dropped once its move has
// ended (or a held move took over).
export function followAxes(axes) {
  axes.forEach((a, i) => {
    const name = AXES[i];
    const t = targets[name];
    if (t) {
      if (a.moving) t.seenMoving = true;
      else if (t.seenMoving || Math.abs(a.deg - t.deg) < 0.2) targets[name] = null;
    }
    if (a.jogging) targets[name] = null;
  });
  const [x2, y2] = polar(88, axes[0].deg);
  const needle = $("dial-needle");
  needle.setAttribute("x2", x2); needle.setAttribute("y2", y2);
  if (session) $("gauge-needle").setAttribute("points", gaugePointer(gaugeY(axes[1].deg)));
  drawTargets();
}

function svgPoint(svg, ev) {
  const p = svg.createSVGPoint();
  p.x = ev.clientX; p.y = ev.clientY;
  return p.matrixTransform(svg.getScreenCTM().inverse());
}

// A move of one axis to a degree reading; keys that repeat send the latest target at most
// every 150 ms.
const moveQueue = { pan: null, tilt: null };
function moveTo(axis, deg) {
  if (!mayMoveNow()) return;
  deg = Math.round(deg * 10) / 10;
  setTarget(axis, deg);
  const q = moveQueue[axis];
  if (q) { q.deg = deg; return; }
  moveQueue[axis] = { deg: null };
  command("/api/move", { axis, deg, speed: speed() });
  setTimeout(() => {
    const later = moveQueue[axis];
    moveQueue[axis] = null;
    if (later && later.deg !== null) moveTo(axis, later.deg);
  }, 150);
}

function wrapPan(d) {
  if (!panEndless()) return Math.min(session.pan_max_deg, Math.max(session.pan_min_deg, d));
  return ((((d + 180) % 360) + 360) % 360) - 180;
}

$("dial").addEventListener("click", (ev) => {
  if (!mayMoveNow()) return;
  const p = svgPoint($("dial"), ev);
  // to the whole degree: a pixel on the dial is most of one
  moveTo("pan", wrapPan(Math.round((Math.atan2(p.x, -p.y) * 180) / Math.PI)));
});

$("gauge").addEventListener("click", (ev) => {
  if (!mayMoveNow()) return;
  moveTo("tilt", Math.round(gaugeDeg(svgPoint($("gauge"), ev).y)));
});

// The dial and the gauge as sliders: an arrow key steps the axis by a degree (with Shift, or
// Page Up/Down, by ten), from where the last step aimed.
function sliderKeys(axis) {
  return (e) => {
    const steps = { ArrowRight: 1, ArrowUp: 1, ArrowLeft: -1, ArrowDown: -1, PageUp: 10, PageDown: -10 };
    let step = steps[e.key];
    if (step === undefined || !mayMoveNow()) return;
    e.preventDefault();
    if (e.shiftKey && Math.abs(step) === 1) step *= 10;
    const from = targets[axis] ? targets[axis].deg : live.degs ? live.degs[AXES.indexOf(axis)] : 0;
    const to = axis === "pan" ? wrapPan(from + step)
      : Math.min(session.tilt_max_deg, Math.max(session.tilt_min_deg, from + step));
    moveTo(axis, to);
    updateSliders();
  };
}
$("dial").addEventListener("keydown", sliderKeys("pan"));
$("gauge").addEventListener("keydown", sliderKeys("tilt"));

// What the instruments say to a screen reader: the position, and where a move is going.
export function updateSliders() {
  if (!session || !session.may_move || !live.degs) return;
  AXES.forEach((axis, i) => {
    const svg = $(i === 0 ? "dial" : "gauge");
    const now = live.degs[i];
    const t = targets[axis];
    svg.setAttribute("aria-valuenow", (t ? t.deg : now).toFixed(1));
    svg.setAttribute("aria-valuetext", `${now.toFixed(1)}°` + (t ? `, going to ${t.deg.toFixed(1)}°` : ""));
  });
}

// The instruments are sliders for those who may move, pictures for the others.
export function setUpInstruments() {
  const lim = { pan: [session.pan_min_deg, session.pan_max_deg], tilt: [session.tilt_min_deg, session.tilt_max_deg] };
  AXES.forEach((axis, i) => {
    const svg = $(i === 0 ? "dial" : "gauge");
    const name = i === 0 ? "Pan dial" : "Tilt gauge";
    for (const a of ["aria-valuenow", "aria-valuetext", "aria-valuemin", "aria-valuemax", "aria-orientation", "aria-disabled", "tabindex"])
      svg.removeAttribute(a);
    if (session.may_move) {
      svg.setAttribute("role", "slider");
      svg.setAttribute("tabindex", "0");
      svg.setAttribute("aria-label", `${name}: click, or use the arrow keys, to move the ${axis} there`);
      svg.setAttribute("aria-valuemin", lim[axis][0]);
      svg.setAttribute("aria-valuemax", lim[axis][1]);
      svg.setAttribute("aria-valuenow", "0");
      svg.setAttribute("aria-orientation", i === 0 ? "horizontal" : "vertical");
      svg.classList.add("may-click");
    } else {
      svg.setAttribute("role", "img");
      svg.setAttribute("aria-label", `${name}: the ${axis} position`);
      svg.classList.remove("may-click");
    }
  });
  $("goto-pan").min = session.pan_min_deg; $("goto-pan").max = session.pan_max_deg;
  $("goto-tilt").min = session.tilt_min_deg; $("goto-tilt").max = session.tilt_max_deg;
}

$("goto-form").addEventListener("submit", (ev) => {
  ev.preventDefault();
  const pan = $("goto-pan").value, tilt = $("goto-tilt").value;
  if (pan !== "") moveTo("pan", Number(pan));
  if (tilt !== "") moveTo("tilt", Number(tilt));
});
