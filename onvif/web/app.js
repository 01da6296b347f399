// The head's web page: login, the live state from the gateway's event stream, and the controls.
"use strict";

(() => {
  const $ = (id) => document.getElementById(id);
  const AXES = ["pan", "tilt"];
  let session = null;
  let events = null;
  let chart = null;
  let findingCount = 0;
  let lastDegs = null;
  const jogs = { pan: null, tilt: null };
  const stats = { count: 0, latencies: [], lastPoll: 0, outOfOrder: 0 };

  // ---- talking to the gateway --------------------------------------------------------------
  async function post(path, params) {
    const headers = { "Content-Type": "application/x-www-form-urlencoded" };
    if (session) headers["X-CSRF-Token"] = session.csrf;
    const r = await fetch(path, {
      method: "POST", headers, body: new URLSearchParams(params || {}).toString(),
      credentials: "same-origin", cache: "no-store",
    });
    let body = {};
    try { body = await r.json(); } catch (e) { body = {}; }
    if (!r.ok) throw new Error(body.error || `${r.status} ${r.statusText}`);
    return body;
  }

  function notice(text, isError) {
    const n = $("notice");
    n.textContent = text;
    n.className = isError ? "error" : "";
  }

  async function command(path, params) {
    try {
      await post(path, params);
      return true;
    } catch (e) {
      notice(`${path.replace("/api/", "")}: ${e.message}`, true);
      return false;
    }
  }

  // ---- login -------------------------------------------------------------------------------
  function showLogin(message) {
    $("page").hidden = true;
    $("who").hidden = true;
    $("login").hidden = false;
    $("login-error").textContent = message || "";
    $("user").focus();
  }

  async function loadSession() {
    const r = await fetch("/api/session", { credentials: "same-origin", cache: "no-store" });
    if (r.status === 401) return showLogin("");
    if (!r.ok) return showLogin(`The gateway answered ${r.status}.`);
    start(await r.json());
  }

  $("login-form").addEventListener("submit", async (ev) => {
    ev.preventDefault();
    session = null;
    try {
      const s = await post("/api/login", { user: $("user").value, password: $("password").value });
      $("password").value = "";
      start(s);
    } catch (e) {
      showLogin(e.message);
    }
  });

  $("logout").addEventListener("click", async () => {
    stopAllJogs(false);
    await command("/api/logout");
    if (events) events.close();
    session = null;
    showLogin("Logged out.");
  });

  // ---- the instruments ---------------------------------------------------------------------
  function polar(r, deg) {
    const a = (deg * Math.PI) / 180;
    return [r * Math.sin(a), -r * Math.cos(a)];
  }

  function drawDial() {
    const g = $("dial-ticks");
    g.textContent = "";
    for (let d = -180; d < 180; d += 15) {
      const [x1, y1] = polar(d % 90 === 0 ? 84 : 92, d);
      const [x2, y2] = polar(100, d);
      const l = document.createElementNS("http://www.w3.org/2000/svg", "line");
      Object.entries({ x1, y1, x2, y2, class: "tick" }).forEach(([k, v]) => l.setAttribute(k, v));
      g.appendChild(l);
    }
    for (const d of [0, 90, 180, -90]) {
      const [x, y] = polar(72, d);
      const t = document.createElementNS("http://www.w3.org/2000/svg", "text");
      t.setAttribute("x", x); t.setAttribute("y", y); t.setAttribute("class", "tick-label");
      t.textContent = d === 180 ? "±180°" : `${d}°`;
      g.appendChild(t);
    }
  }

  // Tilt on the gauge: its travel from the left (lowest) over the top to the right (highest).
  function gaugeAngle(deg) {
    const f = (deg - session.tilt_min_deg) / (session.tilt_max_deg - session.tilt_min_deg);
    return Math.PI * (1 - Math.min(1, Math.max(0, f)));
  }

  function drawGauge() {
    const g = $("gauge-ticks");
    g.textContent = "";
    const lo = session.tilt_min_deg, hi = session.tilt_max_deg;
    const step = PTChart.tickStep(hi - lo) * 1;
    for (let d = Math.ceil(lo / step) * step; d <= hi + 1e-9; d += step) {
      const a = gaugeAngle(d);
      const l = document.createElementNS("http://www.w3.org/2000/svg", "line");
      Object.entries({ x1: 88 * Math.cos(a), y1: -88 * Math.sin(a), x2: 100 * Math.cos(a), y2: -100 * Math.sin(a), class: "tick" })
        .forEach(([k, v]) => l.setAttribute(k, v));
      g.appendChild(l);
      const t = document.createElementNS("http://www.w3.org/2000/svg", "text");
      t.setAttribute("x", 74 * Math.cos(a)); t.setAttribute("y", Math.min(-8, -74 * Math.sin(a)));
      t.setAttribute("class", "tick-label");
      t.textContent = `${d}°`;
      g.appendChild(t);
    }
  }

  function svgPoint(svg, ev) {
    const p = svg.createSVGPoint();
    p.x = ev.clientX; p.y = ev.clientY;
    return p.matrixTransform(svg.getScreenCTM().inverse());
  }

  $("dial").addEventListener("click", (ev) => {
    if (!session || !session.may_move) return;
    const p = svgPoint($("dial"), ev);
    const deg = Math.round((Math.atan2(p.x, -p.y) * 180) / Math.PI * 10) / 10;
    const target = $("dial-target");
    const [x2, y2] = polar(92, deg);
    target.setAttribute("x2", x2); target.setAttribute("y2", y2); target.hidden = false;
    command("/api/move", { axis: "pan", deg });
  });

  $("gauge").addEventListener("click", (ev) => {
    if (!session || !session.may_move) return;
    const p = svgPoint($("gauge"), ev);
    const a = Math.min(Math.PI, Math.max(0, Math.atan2(-p.y, p.x)));
    const lo = session.tilt_min_deg, hi = session.tilt_max_deg;
    const deg = Math.round((lo + (1 - a / Math.PI) * (hi - lo)) * 10) / 10;
    command("/api/move", { axis: "tilt", deg });
  });

  $("goto-form").addEventListener("submit", (ev) => {
    ev.preventDefault();
    const pan = $("goto-pan").value, tilt = $("goto-tilt").value;
    if (pan !== "") command("/api/move", { axis: "pan", deg: pan });
    if (tilt !== "") command("/api/move", { axis: "tilt", deg: tilt });
  });

  // ---- the live state ----------------------------------------------------------------------
  function fmtDeg(d) { return `${d.toFixed(1)}°`; }

  function axisStatus(a) {
    const parts = [a.homed ? "homed" : "not homed", a.moving ? "moving" : "at rest"];
    if (a.error) parts.push("ERROR");
    return parts.join(", ");
  }

  function onState(msg) {
    const axes = msg.axes;
    axes.forEach((a, i) => {
      const name = AXES[i];
      $(`${name}-deg`).textContent = fmtDeg(a.deg);
      $(`${name}-pos`).textContent = a.pos;
      const st = $(`${name}-status`);
      st.textContent = axisStatus(a);
      st.className = a.error ? "error" : "ok";
    });
    const [x2, y2] = polar(88, axes[0].deg);
    const needle = $("dial-needle");
    needle.setAttribute("x2", x2); needle.setAttribute("y2", y2);
    if (session) {
      const ga = gaugeAngle(axes[1].deg);
      const gn = $("gauge-needle");
      gn.setAttribute("x2", 88 * Math.cos(ga)); gn.setAttribute("y2", -88 * Math.sin(ga));
    }
    $("state").textContent = msg.state;
    const reasons = axes.filter((a) => a.error && a.reason).map((a, i) => `${a.name}: ${a.reason}`);
    const errored = axes.filter((a) => a.error && !a.reason).map((a) => `${a.name}: in error`);
    $("reason").textContent = reasons.concat(errored).join("; ");
    const pollMs = msg.poll_us / 1000;
    showPoll(pollMs, true);
    const t = (pollMs > 0 ? pollMs : Date.now()) / 1000;
    lastDegs = [axes[0].deg, axes[1].deg];
    chart.push(t, lastDegs);
    if (msg.finding) {
      findingCount++;
      const f = msg.finding;
      chart.addFinding(findingCount, f.axis === "tilt" ? 1 : 0, f.t_us / 1e6, f.text.replace(/^finding: /, ""));
      const li = document.createElement("li");
      li.textContent = `${new Date(f.t_us / 1000).toLocaleTimeString(undefined, { hour12: false })} ${f.axis}: ${f.text.replace(/^finding: /, "")}`;
      $("findings").appendChild(li);
      stats.findingDelay = performance.timeOrigin + performance.now() - f.t_us / 1000;
    }
    chart.schedule();
    // from the poll to the page, measured on the page's clock (the state sent on connecting
    // is the last poll's, however old)
    if (pollMs > 0 && !msg.initial) {
      const now = performance.timeOrigin + performance.now();
      if (pollMs < stats.lastPoll) stats.outOfOrder++;
      stats.lastPoll = pollMs;
      stats.count++;
      stats.latencies.push(now - pollMs);
      if (stats.latencies.length > 20000) stats.latencies.shift();
      if (stats.count % 20 === 0) showStats();
    }
  }

  // The time of pantiltd's last poll; late when the service has not polled for 3 s.
  function showPoll(pollMs, service) {
    const el = $("last-poll");
    if (!service) {
      el.textContent = "pantiltd is not on the bus";
      el.className = "error";
      return;
    }
    if (!(pollMs > 0)) return;
    const late = Date.now() - pollMs > 3000;
    el.textContent = new Date(pollMs).toLocaleTimeString(undefined, { hour12: false }) +
      `.${String(Math.floor(pollMs % 1000)).padStart(3, "0")}` + (late ? " (no poll since: the service is late)" : "");
    el.className = late ? "error" : "";
  }

  function percentile(values, p) {
    if (!values.length) return NaN;
    const s = values.slice().sort((a, b) => a - b);
    return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
  }

  function showStats() {
    $("stats").textContent = `updates: ${stats.count}, poll to page p50 ${percentile(stats.latencies, 50).toFixed(1)} ms, ` +
      `p95 ${percentile(stats.latencies, 95).toFixed(1)} ms`;
  }

  function connect() {
    if (events) events.close();
    events = new EventSource("/api/events");
    events.addEventListener("state", (e) => onState(JSON.parse(e.data)));
    events.addEventListener("presets", (e) => showPresets(JSON.parse(e.data)));
    events.addEventListener("poll", (e) => {
      const p = JSON.parse(e.data);
      showPoll(p.poll_us / 1000, p.service);
      // at rest the axes stay where the last change left them: the chart runs on
      if (p.service && p.poll_us > 0 && lastDegs) {
        chart.push(p.poll_us / 1e6, lastDegs);
        chart.schedule();
      }
    });
    events.addEventListener("notice", (e) => notice(JSON.parse(e.data).text, /failed/.test(e.data)));
    events.onerror = () => {
      if (events.readyState === EventSource.CLOSED) fetch("/api/session", { credentials: "same-origin" })
        .then((r) => { if (r.status === 401) showLogin("Your login has ended."); else setTimeout(connect, 1000); });
    };
  }

  // ---- held moves --------------------------------------------------------------------------
  function renewMs() { return Math.max(50, Math.floor(session.jog_timeout_ms / 3)); }

  function startJog(axis, dir) {
    if (!session || !session.may_move) return;
    const j = jogs[axis];
    if (j && j.dir === dir) return;
    if (j) clearInterval(j.timer);
    const send = () => post("/api/jog", { axis, dir }).catch((e) => { notice(`jog: ${e.message}`, true); stopJog(axis, false); });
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

  function stopAllJogs(tell) {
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
    b.addEventListener("blur", () => stopJog(axis));
  });

  const KEYS = { ArrowLeft: ["pan", "-"], ArrowRight: ["pan", "+"], ArrowUp: ["tilt", "+"], ArrowDown: ["tilt", "-"] };

  function typing(e) {
    const t = e.target;
    return t && (t.tagName === "INPUT" || t.tagName === "TEXTAREA" || t.tagName === "SELECT");
  }

  document.addEventListener("keydown", (e) => {
    if (!session || $("page").hidden) return;
    if (e.key === "Escape") { stopAllJogs(true); return; }
    const k = KEYS[e.key];
    if (!k || typing(e)) return;
    e.preventDefault();
    if (!e.repeat) startJog(k[0], k[1]);
  });
  document.addEventListener("keyup", (e) => {
    const k = KEYS[e.key];
    if (k && jogs[k[0]] && jogs[k[0]].dir === k[1]) stopJog(k[0]);
  });
  window.addEventListener("blur", () => { if (jogs.pan || jogs.tilt) stopAllJogs(true); });
  document.addEventListener("visibilitychange", () => { if (document.hidden && (jogs.pan || jogs.tilt)) stopAllJogs(true); });

  $("stop").addEventListener("click", () => stopAllJogs(true));

  $("home").addEventListener("click", () => { $("home-dialog").returnValue = ""; $("home-dialog").showModal(); });
  $("home-dialog").addEventListener("close", () => {
    if ($("home-dialog").returnValue === "home") {
      notice("homing…");
      command("/api/home");
    }
  });

  // ---- presets (the gateway's own, as its ONVIF clients see them) ---------------------------
  function showPresets(list) {
    const ul = $("presets");
    ul.textContent = "";
    $("no-presets").hidden = list.length > 0;
    for (const p of list) {
      const li = document.createElement("li");
      li.append(`${p.name}: pan ${p.pan_deg.toFixed(1)}°, tilt ${p.tilt_deg.toFixed(1)}° `);
      const go = document.createElement("button");
      go.type = "button"; go.className = "preset-go"; go.textContent = "Go";
      go.setAttribute("aria-label", `Go to the preset ${p.name}`);
      go.addEventListener("click", () => command("/api/preset/go", { token: p.token }));
      li.appendChild(go);
      if (session.may_manage) {
        const rm = document.createElement("button");
        rm.type = "button"; rm.className = "preset-remove"; rm.textContent = "Remove";
        rm.setAttribute("aria-label", `Remove the preset ${p.name}`);
        rm.addEventListener("click", () => command("/api/preset/remove", { token: p.token }));
        li.append(" ", rm);
      }
      ul.appendChild(li);
    }
  }

  async function loadPresets() {
    const r = await fetch("/api/presets", { credentials: "same-origin", cache: "no-store" });
    if (r.ok) showPresets(await r.json());
  }

  $("preset-form").addEventListener("submit", async (ev) => {
    ev.preventDefault();
    if (await command("/api/preset/save", { name: $("preset-name").value })) $("preset-name").value = "";
  });

  // ---- diagnosis ---------------------------------------------------------------------------
  function valueText(v) {
    if (typeof v === "number" && Number.isInteger(v) && v > 255) return `${v} (0x${v.toString(16)})`;
    if (Array.isArray(v)) return v.map((x) => (Array.isArray(x) ? x.join(": ") : String(x))).join("; ");
    return String(v);
  }

  $("diagnose").addEventListener("click", async () => {
    $("verdict").textContent = "asking pantiltd…";
    const r = await fetch("/api/diagnose", { credentials: "same-origin", cache: "no-store" });
    const d = await r.json();
    if (!r.ok) { $("verdict").textContent = `diagnosis: ${d.error}`; return; }
    const body = $("diagnosis-table").querySelector("tbody");
    body.textContent = "";
    const faults = [];
    const row = (axis, key, value) => {
      const tr = document.createElement("tr");
      for (const c of [axis, key, value]) { const td = document.createElement("td"); td.textContent = c; tr.appendChild(td); }
      body.appendChild(tr);
    };
    for (const axis of AXES) {
      const a = d[axis] || {};
      if (Array.isArray(a.Checks)) {
        for (const [check, result, detail] of a.Checks) {
          row(axis, check, `${result}${detail ? ": " + detail : ""}`);
          if (/fault|fail|bad/i.test(result)) faults.push(`${axis} ${check}`);
        }
      }
      for (const [k, v] of Object.entries(a)) if (k !== "Checks") row(axis, k, valueText(v));
      if (a.ControllerAnswers === false) faults.push(`${axis}: the controller does not answer`);
      if (a.Error === true) faults.push(`${axis}: ${a.ErrorReason || "in error"}`);
    }
    for (const [k, v] of Object.entries(d)) if (!AXES.includes(k)) row("head", k, valueText(v));
    $("diagnosis-table").hidden = false;
    $("verdict").textContent = faults.length ? `Verdict: fault — ${faults.join("; ")}` : "Verdict: good";
    $("verdict").className = faults.length ? "error" : "ok";
  });

  // ---- start -------------------------------------------------------------------------------
  function start(s) {
    session = s;
    $("login").hidden = true;
    $("page").hidden = false;
    $("who").hidden = false;
    $("who-text").textContent = `${s.user} (${s.level})`;
    document.body.classList.toggle("viewer", !s.may_move);
    document.body.classList.toggle("no-manage", !s.may_manage);
    $("presets-section").hidden = !s.presets;
    if (s.presets) loadPresets();
    $("goto-tilt").min = s.tilt_min_deg;
    $("goto-tilt").max = s.tilt_max_deg;
    if (!chart) chart = new PTChart.Chart($("chart-plot"));
    drawDial();
    drawGauge();
    chart.render();
    connect();
  }

  window.pantiltPage = {
    stats: () => {
      const l = stats.latencies, fifth = Math.max(1, Math.floor(l.length / 5));
      return { count: stats.count, outOfOrder: stats.outOfOrder, p50: percentile(l, 50), p95: percentile(l, 95),
        max: l.reduce((m, v) => Math.max(m, v), 0), p95First: percentile(l.slice(0, fifth), 95),
        p95Last: percentile(l.slice(-fifth), 95), findingDelay: stats.findingDelay };
    },
    resetStats: () => { stats.count = 0; stats.latencies = []; stats.outOfOrder = 0; },
    chartLayout: () => chart && chart.layout,
  };

  loadSession();
})();
