// The strip chart of the last 60 s, drawn as `pantilt plot` draws a trace: one panel per axis,
// the position in blue, the endless pan unwrapped (no jump where it passes ±180°), findings as
// red crosses labelled with their number and text, tick labels that differ.
"use strict";

const PTChart = (() => {
  const NS = "http://www.w3.org/2000/svg";
  const WINDOW_S = 60;
  const W = 800, LEFT = 60, RIGHT = 780;
  const PANELS = [{ top: 24, bottom: 164 }, { top: 204, bottom: 344 }];
  const LABEL_CHARS = 34;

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
    constructor(svg) {
      this.svg = svg;
      this.samples = [[], []]; // {t (s), deg (drawn)}
      this.findings = [];      // {n, axis, t, deg, text}
      this.unwrap = [null, null];
      this.pending = false;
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
        if (s.length && s[s.length - 1].t === t && s[s.length - 1].deg === d) continue;
        s.push({ t, deg: d });
        while (s.length > 2 && s[1].t < t - WINDOW_S) s.shift();
      }
      this.latest = t;
    }

    // The drawn value of an axis at the latest sample (a finding is marked where the axis is).
    drawnNow(axis) {
      const s = this.samples[axis];
      return s.length ? s[s.length - 1].deg : 0;
    }

    addFinding(n, axis, t, text) {
      this.findings.push({ n, axis, t, deg: this.drawnNow(axis), text });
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
      const svg = this.svg;
      while (svg.firstChild) svg.removeChild(svg.firstChild);
      const t1 = this.latest !== undefined ? this.latest : Date.now() / 1000;
      const t0 = t1 - WINDOW_S;
      const x = (t) => LEFT + ((t - t0) / WINDOW_S) * (RIGHT - LEFT);
      this.layout = [];
      ["pan", "tilt"].forEach((name, a) => {
        const p = PANELS[a];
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
        const step = tickStep(hi - lo);
        const decimals = step < 1 ? 1 : 0;
        for (let v = Math.ceil(lo / step) * step; v <= hi; v += step) {
          svg.appendChild(el("line", { class: "grid", x1: LEFT, x2: RIGHT, y1: y(v), y2: y(v) }));
          svg.appendChild(el("text", { class: "axis-label", x: LEFT - 6, y: y(v) + 4, "text-anchor": "end" },
            (Math.abs(v) < 1e-9 ? 0 : v).toFixed(decimals) + "°"));
        }
        for (let s = 0; s <= WINDOW_S; s += 10) {
          const tx = x(t0 + s);
          svg.appendChild(el("line", { class: "grid", x1: tx, x2: tx, y1: p.top, y2: p.bottom }));
          svg.appendChild(el("text", { class: "axis-label", x: tx, y: p.bottom + 13, "text-anchor": "middle" },
            s === WINDOW_S ? "now" : `−${WINDOW_S - s} s`));
        }
        svg.appendChild(el("rect", { class: "frame", x: LEFT, y: p.top, width: RIGHT - LEFT, height: p.bottom - p.top }));
        svg.appendChild(el("text", { class: "panel-title", x: LEFT, y: p.top - 6 },
          a === 0 ? "pan (degrees, unwrapped)" : "tilt (degrees)"));
        if (pts.length) {
          const d = pts.map((s) => `${x(Math.max(s.t, t0)).toFixed(1)},${y(s.deg).toFixed(1)}`).join(" ");
          svg.appendChild(el("polyline", { class: "pos", points: d }));
        }
        let nth = 0;
        for (const f of this.findings) {
          if (f.axis !== a || f.t < t0) continue;
          const fx = x(f.t), fy = y(f.deg);
          const g = el("g", { class: "finding-mark", "data-n": f.n });
          g.appendChild(el("line", { class: "finding", x1: fx - 6, y1: fy - 6, x2: fx + 6, y2: fy + 6 }));
          g.appendChild(el("line", { class: "finding", x1: fx - 6, y1: fy + 6, x2: fx + 6, y2: fy - 6 }));
          let ly = fy - 14 - 13 * (nth++ % 3);
          if (ly < p.top + 10) ly = fy + 18;
          const right = fx > LEFT + 0.6 * (RIGHT - LEFT);
          g.appendChild(el("text", { class: "finding-label", x: fx, y: ly, "text-anchor": right ? "end" : "start" },
            `${f.n} ${shorten(f.text, LABEL_CHARS)}`));
          svg.appendChild(g);
        }
      });
      svg.appendChild(el("text", { class: "legend", x: RIGHT, y: 12, "text-anchor": "end" },
        "blue: position · red ×: finding (numbered as in the list)"));
    }
  }

  return { Chart, shorten, tickStep };
})();
