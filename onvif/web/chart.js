// The strip chart of the last 60 s, drawn as `pantilt plot` draws a trace: one panel per axis,
// the position in blue, the endless pan unwrapped (no jump where it passes ±180°), findings as
// red crosses labelled with their number and text, tick labels that differ.
// The drawing is as wide as its box in CSS pixels (a unit of the SVG is a pixel), so that its
// labels keep their size on a phone instead of shrinking with the picture.

const NS = "http://www.w3.org/2000/svg";
const WINDOW_S = 60;
const LEFT = 52, RIGHT_MARGIN = 14;

function el(name, attrs, text) {
  const e = document.createElementNS(NS, name);
  for (const k in attrs) e.setAttribute(k, attrs[k]);
  if (text !== undefined) e.textContent = text;
  return e;
}

// A round step (1, 2, 5 times a power of ten; in degrees also 15, 30, 45, 90) that gives at
// least four labelled ticks.
function tickStep(span) {
  const steps = [0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 30, 45, 90, 180];
  let best = steps[0];
  for (const s of steps) if (span / s >= 4) best = s;
  return best;
}

function shorten(text, most) {
  if (text.length <= most) return text;
  let cut = text.lastIndexOf(" ", most - 1);
  if (cut < (most * 2) / 3) cut = most - 1;
  return text.slice(0, cut).trimEnd() + "…";
}

class Chart {
  // svg: the <svg>; plot: the group drawn into.
  constructor(svg, plot) {
    this.svg = svg;
    this.plot = plot;
    this.samples = [[], []]; // {t (s), deg (drawn), gap (a new line begins here)}
    this.findings = [];      // {n, axis, t, deg, text}
    this.unwrap = [null, null];
    this.pending = false;
    this.broken = false;
    this.width = 800;
  }

  // One poll of both axes: t in seconds (the poll's wall clock), degrees as the page shows.
  push(t, degs) {
    if (this.latest !== undefined && t < this.latest) return; // an older poll, late
    for (let a = 0; a < 2; a++) {
      let d = degs[a];
      if (a === 0) {
        const u = this.unwrap[0];
        if (u !== null) {
          let diff = d - u.raw;
          diff -= 360 * Math.round(diff / 360);
          d = u.drawn + diff;
        }
        this.unwrap[0] = { raw: degs[0], drawn: d };
      }
      const s = this.samples[a];
      if (!this.broken && s.length && s[s.length - 1].t === t && s[s.length - 1].deg === d) continue;
      s.push({ t, deg: d, gap: this.broken });
      while (s.length > 2 && s[1].t < t - WINDOW_S) s.shift();
    }
    this.broken = false;
    this.latest = t;
  }

  // The polls stop (the service left): the next sample begins a line of its own, so that
  // nothing is drawn over the time nobody measured.
  gap() {
    this.broken = true;
  }

  sampleCount() {
    return this.samples[0].length + this.samples[1].length;
  }

  // The drawn value of an axis at the latest sample (a finding is marked where the axis is).
  drawnNow(axis) {
    const s = this.samples[axis];
    return s.length ? s[s.length - 1].deg : 0;
  }

  addFinding(n, axis, t, deg, text) {
    const d = typeof deg === "number" && isFinite(deg) ? this.drawnAt(axis, deg) : this.drawnNow(axis);
    this.findings.push({ n, axis, t, deg: d, text });
  }

  // A degree reading of an axis where the chart draws it (pan unwrapped near its latest).
  drawnAt(axis, deg) {
    if (axis !== 0 || this.unwrap[0] === null) return deg;
    let diff = deg - this.unwrap[0].raw;
    diff -= 360 * Math.round(diff / 360);
    return this.unwrap[0].drawn + diff;
  }

  clearFindings() {
    this.findings = [];
  }

  // The width of the box in CSS pixels: a new width redraws.
  resize(width) {
    const w = Math.max(280, Math.round(width));
    if (w === this.width) return;
    this.width = w;
    this.schedule();
  }

  schedule() {
    if (this.pending) return;
    this.pending = true;
    requestAnimationFrame(() => {
      this.pending = false;
      this.render();
    });
  }

  render() {
    const plot = this.plot;
    while (plot.firstChild) plot.removeChild(plot.firstChild);
    const W = this.width, narrow = W < 560;
    const RIGHT = W - RIGHT_MARGIN;
    const panelH = narrow ? 120 : 140;
    const top0 = narrow ? 40 : 26;
    const panels = [{ top: top0, bottom: top0 + panelH }, { top: top0 + panelH + 42, bottom: top0 + 2 * panelH + 42 }];
    const H = panels[1].bottom + 22;
    this.svg.setAttribute("viewBox", `0 0 ${W} ${H}`);
    this.svg.setAttribute("height", H);
    const t1 = this.latest !== undefined ? this.latest : Date.now() / 1000;
    const t0 = t1 - WINDOW_S;
    const x = (t) => LEFT + ((t - t0) / WINDOW_S) * (RIGHT - LEFT);
    const every = RIGHT - LEFT < 420 ? 20 : 10;
    const labelChars = Math.max(14, Math.min(40, Math.floor((RIGHT - LEFT) / 9)));
    this.layout = [];
    ["pan", "tilt"].forEach((name, a) => {
      const p = panels[a];
      const pts = this.samples[a].filter((s) => s.t >= t0 - 1);
      let lo = Infinity, hi = -Infinity;
      for (const s of pts) { lo = Math.min(lo, s.deg); hi = Math.max(hi, s.deg); }
      for (const f of this.findings) if (f.axis === a && f.t >= t0) { lo = Math.min(lo, f.deg); hi = Math.max(hi, f.deg); }
      if (!isFinite(lo)) { lo = 0; hi = 0; }
      if (hi - lo < 4) { const m = (lo + hi) / 2; lo = m - 2; hi = m + 2; }
      const span = hi - lo;
      lo -= span * 0.1; hi += span * 0.25;
      const y = (d) => p.bottom - ((d - lo) / (hi - lo)) * (p.bottom - p.top);
      this.layout[a] = { t0, t1, lo, hi, top: p.top, bottom: p.bottom, left: LEFT, right: RIGHT };
      const step = tickStep((hi - lo) * (narrow ? 0.75 : 1));
      const decimals = step < 1 ? 1 : 0;
      for (let v = Math.ceil(lo / step) * step; v <= hi; v += step) {
        plot.appendChild(el("line", { class: "grid", x1: LEFT, x2: RIGHT, y1: y(v), y2: y(v) }));
        plot.appendChild(el("text", { class: "axis-label", x: LEFT - 6, y: y(v) + 4, "text-anchor": "end" },
          (Math.abs(v) < 1e-9 ? 0 : v).toFixed(decimals) + "°"));
      }
      for (let s = 0; s <= WINDOW_S; s += every) {
        const tx = x(t0 + s);
        plot.appendChild(el("line", { class: "grid", x1: tx, x2: tx, y1: p.top, y2: p.bottom }));
        plot.appendChild(el("text", { class: "axis-label", x: tx, y: p.bottom + 15,
          "text-anchor": s === 0 ? "start" : s === WINDOW_S ? "end" : "middle" },
        s === WINDOW_S ? "now" : `−${WINDOW_S - s} s`));
      }
      plot.appendChild(el("rect", { class: "frame", x: LEFT, y: p.top, width: RIGHT - LEFT, height: p.bottom - p.top }));
      plot.appendChild(el("text", { class: "panel-title", x: LEFT, y: p.top - 7 },
        a === 0 ? "pan (degrees, unwrapped)" : "tilt (degrees)"));
      // one line per stretch the service was measured
      let line = [];
      const flush = () => {
        if (line.length) plot.appendChild(el("polyline", { class: "pos", points: line.join(" ") }));
        line = [];
      };
      for (const s of pts) {
        if (s.gap) flush();
        line.push(`${x(Math.max(s.t, t0)).toFixed(1)},${y(s.deg).toFixed(1)}`);
      }
      flush();
      let nth = 0;
      for (const f of this.findings) {
        if (f.axis !== a || f.t < t0) continue;
        const fx = x(f.t), fy = y(f.deg);
        const g = el("g", { class: "finding-mark", "data-n": f.n });
        g.appendChild(el("line", { class: "finding", x1: fx - 6, y1: fy - 6, x2: fx + 6, y2: fy + 6 }));
        g.appendChild(el("line", { class: "finding", x1: fx - 6, y1: fy + 6, x2: fx + 6, y2: fy - 6 }));
        let ly = fy - 14 - 14 * (nth++ % 3);
        if (ly < p.top + 12) ly = fy + 20;
        const right = fx > LEFT + 0.6 * (RIGHT - LEFT);
        g.appendChild(el("text", { class: "finding-label", x: fx, y: ly, "text-anchor": right ? "end" : "start" },
          `${f.n} ${shorten(f.text, labelChars)}`));
        plot.appendChild(g);
      }
    });
    if (narrow) {
      plot.appendChild(el("text", { class: "legend", x: LEFT, y: 13 }, "blue: position · red ×: finding"));
    } else {
      plot.appendChild(el("text", { class: "legend", x: RIGHT, y: 13, "text-anchor": "end" },
        "blue: position · red ×: finding (numbered as in the list)"));
    }
  }
}

export { Chart, shorten, tickStep };
