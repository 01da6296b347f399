// The head's web page: login, the live state from the gateway's event stream, the picture and
// the controls.
"use strict";

(() => {
  const $ = (id) => document.getElementById(id);
  const NS = "http://www.w3.org/2000/svg";
  const AXES = ["pan", "tilt"];
  let session = null;
  let events = null;
  let chart = null;
  let running = true;        // pantiltd owns its name on the bus
  let lastDegs = null;
  let lastAxes = null;
  let findings = [];         // every finding shown, oldest first
  const targets = { pan: null, tilt: null }; // {deg, seenMoving} of a move the page asked for
  const jogs = { pan: null, tilt: null };
  const stats = { count: 0, latencies: [], lastPoll: 0, outOfOrder: 0 };

  function svgEl(name, attrs, text) {
    const e = document.createElementNS(NS, name);
    for (const k in attrs) e.setAttribute(k, attrs[k]);
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function button(text, cls, label, onClick) {
    const b = document.createElement("button");
    b.type = "button";
    b.textContent = text;
    if (cls) b.className = cls;
    if (label) b.setAttribute("aria-label", label);
    b.addEventListener("click", onClick);
    return b;
  }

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

  // A word in the Stop bar; it goes after a while, so that it never tells of an old event as
  // if it were new.
  let noticeTimer = 0;
  function notice(text, isError) {
    const n = $("notice");
    n.textContent = text;
    n.className = isError ? "error" : "";
    clearTimeout(noticeTimer);
    noticeTimer = setTimeout(() => { n.textContent = ""; }, isError ? 30000 : 10000);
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

  // The speed the operator chose, in percent of the configured speed of that kind of move.
  function speed() { return $("speed").value; }

  // ---- login -------------------------------------------------------------------------------
  function showLogin(message) {
    stopPicture();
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

  // ---- the device and its picture ----------------------------------------------------------
  function showDevice(d) {
    if (!d) return;
    if (d.name) { $("device-name").textContent = d.name; document.title = `${d.name}: pan/tilt head`; }
    $("device-model").textContent = [d.manufacturer, d.model].filter(Boolean).join(" ") || "–";
    $("device-firmware").textContent = d.firmware || "–";
    $("device-serial").textContent = d.serial || "–";
    $("device-facts").hidden = false;
  }

  // The gateway fetches the camera's still picture for the page (so that the page's policy
  // holds): a new one every second, one at a time.
  let pictureTimer = 0, pictureN = 0, pictureOn = false;

  function showPictureText(text) {
    $("picture-text").textContent = text;
    $("picture-placeholder").hidden = false;
    $("snapshot").hidden = true;
  }

  function pictureTick() {
    pictureTimer = 0;
    if (!pictureOn) return;
    if (document.hidden) { pictureTimer = setTimeout(pictureTick, 1000); return; }
    const began = performance.now();
    const img = new Image();
    const next = () => {
      if (pictureOn) pictureTimer = setTimeout(pictureTick, Math.max(0, 1000 - (performance.now() - began)));
    };
    img.onload = () => {
      if (!pictureOn) return;
      const old = $("snapshot");
      img.id = "snapshot";
      img.alt = old.alt;
      img.width = old.width; img.height = old.height;
      old.replaceWith(img);
      $("picture-placeholder").hidden = true;
      next();
    };
    img.onerror = () => { showPictureText("The camera gives no picture right now."); next(); };
    img.src = `/api/snapshot?n=${++pictureN}`;
  }

  function startPicture(p) {
    stopPicture();
    const uri = p && p.stream_uri ? p.stream_uri : "";
    $("stream-uri").textContent = uri;
    $("stream-line").hidden = !uri;
    if (p && p.snapshot) {
      showPictureText("Waiting for the camera's picture…");
      pictureOn = true;
      pictureTick();
    } else {
      showPictureText(uri ? "No still picture is configured; open the stream in a player."
        : "No still picture and no stream are configured.");
    }
  }

  function stopPicture() {
    pictureOn = false;
    if (pictureTimer) clearTimeout(pictureTimer);
    pictureTimer = 0;
  }

  // ---- the instruments ---------------------------------------------------------------------
  function polar(r, deg) {
    const a = (deg * Math.PI) / 180;
    return [r * Math.sin(a), -r * Math.cos(a)];
  }

  function panEndless() { return session.pan_min_deg <= -180 && session.pan_max_deg >= 180; }

  function drawDial() {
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

  function drawGauge() {
    const g = $("gauge-ticks");
    g.textContent = "";
    const s = gaugeScale();
    const [l, r] = GAUGE.track;
    g.appendChild(svgEl("rect", { class: "track", x: l, y: GAUGE.top, width: r - l, height: GAUGE.bottom - GAUGE.top }));
    g.appendChild(svgEl("rect", { class: "beyond", x: l + 1, y: GAUGE.top + 1, width: r - l - 2, height: gaugeY(s.hi) - GAUGE.top - 1 }));
    g.appendChild(svgEl("rect", { class: "beyond", x: l + 1, y: gaugeY(s.lo), width: r - l - 2, height: GAUGE.bottom - gaugeY(s.lo) - 1 }));
    const step = PTChart.tickStep(s.hi - s.lo);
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

  function drawTargets() {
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

  function setTarget(axis, deg) {
    targets[axis] = { deg, seenMoving: false };
    drawTargets();
  }

  function clearTargets() {
    targets.pan = targets.tilt = null;
    drawTargets();
  }

  function svgPoint(svg, ev) {
    const p = svg.createSVGPoint();
    p.x = ev.clientX; p.y = ev.clientY;
    return p.matrixTransform(svg.getScreenCTM().inverse());
  }

  function mayMoveNow() { return session && session.may_move && running; }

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
      const from = targets[axis] ? targets[axis].deg : lastDegs ? lastDegs[AXES.indexOf(axis)] : 0;
      const to = axis === "pan" ? wrapPan(from + step)
        : Math.min(session.tilt_max_deg, Math.max(session.tilt_min_deg, from + step));
      moveTo(axis, to);
      updateSliders();
    };
  }
  $("dial").addEventListener("keydown", sliderKeys("pan"));
  $("gauge").addEventListener("keydown", sliderKeys("tilt"));

  // What the instruments say to a screen reader: the position, and where a move is going.
  function updateSliders() {
    if (!session || !session.may_move || !lastDegs) return;
    AXES.forEach((axis, i) => {
      const svg = $(i === 0 ? "dial" : "gauge");
      const now = lastDegs[i];
      const t = targets[axis];
      svg.setAttribute("aria-valuenow", (t ? t.deg : now).toFixed(1));
      svg.setAttribute("aria-valuetext", `${now.toFixed(1)}°` + (t ? `, going to ${t.deg.toFixed(1)}°` : ""));
    });
  }

  // The instruments are sliders for those who may move, pictures for the others.
  function setUpInstruments() {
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
  }

  $("goto-form").addEventListener("submit", (ev) => {
    ev.preventDefault();
    const pan = $("goto-pan").value, tilt = $("goto-tilt").value;
    if (pan !== "") moveTo("pan", Number(pan));
    if (tilt !== "") moveTo("tilt", Number(tilt));
  });

  $("speed").addEventListener("input", () => { $("speed-out").textContent = `${speed()} %`; });

  // ---- whether pantiltd is there -----------------------------------------------------------
  const OFF_WHEN_GONE = "#pad .jog, #speed, #goto-form input, #goto-form button, #home, .preset-go, .action-home";

  function setRunning(on) {
    on = on !== false;
    if (on === running) return;
    running = on;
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
      chart.gap();
      $("state").textContent = "not running";
      $("state").className = "error";
      $("last-poll").textContent = "pantiltd is not on the bus";
      $("last-poll").className = "error";
    } else {
      $("state").className = "";
    }
  }

  // ---- the live state ----------------------------------------------------------------------
  function fmtDeg(d) { return `${d.toFixed(1)}°`; }
  function fmtTime(ms) {
    return new Date(ms).toLocaleTimeString("en-GB", { hour12: false });
  }

  function axisStatus(a) {
    const parts = [a.homed ? "homed" : "not homed", a.moving ? "moving" : "at rest"];
    if (a.error) parts.unshift("ERROR");
    return parts.join(", ");
  }

  // The button that clears a finding, for those who may press it; described by the sentence
  // beside it.
  let describedN = 0;
  function actionButton(action, sentence) {
    let b = null;
    if (action === "home" && session.may_manage) {
      b = button("Home…", "action-home", "", openHome);
      b.disabled = !running;
    } else if (action === "diagnose") {
      b = button("Diagnose", "action-diagnose", "", runDiagnosis);
    }
    if (b) {
      if (!sentence.id) sentence.id = `said-${++describedN}`;
      b.setAttribute("aria-describedby", sentence.id);
    }
    return b;
  }

  function axisWord(axis) {
    return { pan: "Pan", tilt: "Tilt", head: "Head" }[axis] || String(axis);
  }

  // Redrawn only when it changes: a button replaced under the pointer would lose its click.
  let adviceShown = "";
  function showAdvice(axes) {
    const key = JSON.stringify(axes.map((a) => [a.error, a.reason, a.advice]).concat([running]));
    if (key === adviceShown) return;
    adviceShown = key;
    const ul = $("advice");
    ul.textContent = "";
    axes.forEach((a) => {
      if (!a.error) return;
      const li = document.createElement("li");
      const p = document.createElement("p");
      p.className = "sentence";
      const sentence = a.advice && a.advice.sentence ? a.advice.sentence : "in error";
      p.textContent = `${axisWord(a.name)}: ${sentence}`;
      li.appendChild(p);
      const b = actionButton(a.advice ? a.advice.action : "none", p);
      if (b) li.appendChild(b);
      ul.appendChild(li);
    });
    const raw = axes.filter((a) => a.error && a.reason).map((a) => `${a.name}: ${a.reason}`);
    $("reason").textContent = raw.join("; ");
    $("attention").hidden = !axes.some((a) => a.error);
  }

  function onState(msg) {
    // whatever arrives while pantiltd is away is no reading of the head
    if (!running) return;
    const axes = msg.axes;
    lastAxes = axes;
    axes.forEach((a, i) => {
      const name = AXES[i];
      $(`${name}-deg`).textContent = fmtDeg(a.deg);
      $(`${name}-pos`).textContent = a.pos;
      const st = $(`${name}-status`);
      st.textContent = axisStatus(a);
      st.className = a.error ? "error" : "ok";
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
    $("state").textContent = msg.state;
    showAdvice(axes);
    const pollMs = msg.poll_us / 1000;
    showPoll(pollMs, false);
    const t = (pollMs > 0 ? pollMs : Date.now()) / 1000;
    lastDegs = [axes[0].deg, axes[1].deg];
    updateSliders();
    chart.push(t, lastDegs);
    if (msg.finding) {
      addFinding(msg.finding);
      stats.findingDelay = performance.timeOrigin + performance.now() - msg.finding.t_us / 1000;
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

  // ---- findings: what happened, in words, and what clears it -------------------------------
  function findingKey(f) { return `${f.t_us}|${f.axis}|${rawText(f)}`; }
  function rawText(f) { return String(f.text || "").replace(/^finding: /, ""); }

  function findingItem(f, n) {
    const li = document.createElement("li");
    li.dataset.n = n;
    const what = document.createElement("div");
    what.className = "what";
    const p = document.createElement("p");
    p.className = "sentence";
    p.textContent = `${n}. ${axisWord(f.axis)}: ${f.sentence || rawText(f)}`;
    const when = document.createElement("p");
    when.className = "when";
    when.textContent = fmtTime(f.t_us / 1000);
    const raw = document.createElement("p");
    raw.className = "raw";
    raw.textContent = rawText(f);
    what.append(p, when, raw);
    li.appendChild(what);
    const b = actionButton(f.action, p);
    if (b) li.appendChild(b);
    return li;
  }

  function addFinding(f, quiet) {
    if (findings.some((g) => findingKey(g) === findingKey(f))) return;
    findings.push(f);
    const n = findings.length;
    chart.addFinding(n, f.axis === "tilt" ? 1 : 0, f.t_us / 1e6, f.deg, rawText(f));
    $("findings").appendChild(findingItem(f, n));
    $("no-findings").hidden = true;
    if (!quiet) chart.schedule();
  }

  // The findings pantiltd keeps: the list as it stands (after a reload, or pantiltd's return).
  function showFindings(list) {
    findings = [];
    chart.clearFindings();
    $("findings").textContent = "";
    for (const f of list || []) addFinding(f, true);
    $("no-findings").hidden = findings.length > 0;
    chart.schedule();
  }

  // The time of pantiltd's last poll. A change carries the time of its own poll (at rest an old
  // one); the heartbeat carries the latest and tells when the service is late (no poll for 3 s).
  let pollShown = 0;
  function showPoll(pollMs, heartbeat) {
    const el = $("last-poll");
    if (!running) return;
    if (!(pollMs > 0) || (!heartbeat && pollMs <= pollShown)) return;
    pollShown = pollMs;
    const late = heartbeat && Date.now() - pollMs > 3000;
    el.textContent = fmtTime(pollMs) + `.${String(Math.floor(pollMs % 1000)).padStart(3, "0")}` +
      (late ? " (no poll since: the service is late)" : "");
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
    events.addEventListener("service", (e) => setRunning(JSON.parse(e.data).running));
    events.addEventListener("state", (e) => onState(JSON.parse(e.data)));
    events.addEventListener("findings", (e) => showFindings(JSON.parse(e.data).findings));
    events.addEventListener("presets", (e) => showPresets(JSON.parse(e.data)));
    events.addEventListener("poll", (e) => {
      const p = JSON.parse(e.data);
      if (p.service === false) setRunning(false);
      else if (p.service === true && !running) setRunning(true);
      showPoll(p.poll_us / 1000, true);
      // at rest the axes stay where the last change left them: the chart runs on
      if (running && p.service && p.poll_us > 0 && lastDegs) {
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
    if (!mayMoveNow()) return;
    const j = jogs[axis];
    if (j && j.dir === dir) return;
    if (j) clearInterval(j.timer);
    targets[axis] = null;
    drawTargets();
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

  // The question before homing leaves the page live (not modal): Stop stays in reach.
  function openHome() {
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

  // ---- presets (the gateway's own, as its ONVIF clients see them) ---------------------------
  function presetCard(p) {
    const li = document.createElement("li");
    li.className = "card";
    li.dataset.token = p.token;
    const h = document.createElement("h3");
    h.textContent = p.name;
    const where = document.createElement("p");
    where.className = "where";
    where.textContent = `pan ${p.pan_deg.toFixed(1)}°, tilt ${p.tilt_deg.toFixed(1)}°`;
    const buttons = document.createElement("div");
    buttons.className = "buttons";
    if (session.may_move) {
      const go = button("Go", "preset-go", `Go to the preset ${p.name}`, () => {
        if (!mayMoveNow()) return;
        setTarget("pan", p.pan_deg); setTarget("tilt", p.tilt_deg);
        command("/api/preset/go", { token: p.token, speed: speed() });
      });
      go.disabled = !running;
      buttons.appendChild(go);
    }
    if (session.may_manage) {
      buttons.appendChild(button("Rename", "preset-rename", `Rename the preset ${p.name}`, () => renameForm(li, p)));
      buttons.appendChild(button("Remove", "preset-remove", `Remove the preset ${p.name}`,
        () => command("/api/preset/remove", { token: p.token })));
    }
    li.append(h, where);
    if (buttons.childNodes.length) li.appendChild(buttons);
    return li;
  }

  function renameForm(li, p) {
    const form = document.createElement("form");
    form.className = "rename";
    const id = `rename-${p.token}`.replace(/[^A-Za-z0-9_-]/g, "_");
    const label = document.createElement("label");
    label.htmlFor = id;
    label.className = "visually-hidden";
    label.textContent = `New name for the preset ${p.name}`;
    const input = document.createElement("input");
    input.id = id; input.maxLength = 64; input.required = true; input.value = p.name;
    const save = document.createElement("button");
    save.type = "submit"; save.textContent = "Save";
    save.setAttribute("aria-label", `Save the new name of ${p.name}`);
    const cancel = button("Cancel", "", `Cancel: keep the name ${p.name}`, () => form.remove());
    form.append(label, input, save, cancel);
    form.addEventListener("submit", async (ev) => {
      ev.preventDefault();
      if (await command("/api/preset/rename", { token: p.token, name: input.value })) form.remove();
    });
    const old = li.querySelector("form.rename");
    if (old) old.remove();
    li.insertBefore(form, li.querySelector(".buttons"));
    input.focus();
    input.select();
  }

  function showPresets(list) {
    const ul = $("presets");
    ul.textContent = "";
    $("no-presets").hidden = list.length > 0;
    for (const p of list) ul.appendChild(presetCard(p));
  }

  async function loadPresets() {
    const r = await fetch("/api/presets", { credentials: "same-origin", cache: "no-store" });
    if (r.ok) showPresets(await r.json());
  }

  $("preset-form").addEventListener("submit", async (ev) => {
    ev.preventDefault();
    if (await command("/api/preset/save", { name: $("preset-name").value })) $("preset-name").value = "";
  });

  // ---- diagnosis: the verdict and what fails, in words; the raw readings on request ---------
  function valueText(key, v) {
    if (typeof v === "number" && /utc|time_us|_us$/i.test(key) && v > 1e14) return new Date(v / 1000).toISOString();
    if (typeof v === "boolean") return v ? "yes" : "no";
    if (Array.isArray(v)) return v.map((x) => (Array.isArray(x) ? x.join(": ") : String(x))).join("; ");
    if (v !== null && typeof v === "object") return Object.entries(v).map(([k, x]) => `${k} ${valueText(k, x)}`).join("; ");
    return String(v);
  }

  // Rows as the gateway gives them: a list of [axis, check, value] or {axis, check, value}, or
  // pantiltd's answer itself (an object per axis, and the head's figures).
  function rawRows(rows) {
    const out = [];
    if (Array.isArray(rows)) {
      for (const r of rows) {
        if (Array.isArray(r)) out.push([String(r[0]), String(r[1]), valueText(String(r[1]), r[2])]);
        else if (r && typeof r === "object") {
          const check = r.check || r.name || r.key || "";
          out.push([String(r.axis || "head"), String(check), valueText(String(check), r.value !== undefined ? r.value : r.detail)]);
        }
      }
      return out;
    }
    for (const [k, v] of Object.entries(rows || {})) {
      if (v && typeof v === "object" && !Array.isArray(v)) {
        for (const [key, value] of Object.entries(v)) {
          if (key === "Checks" && Array.isArray(value)) {
            for (const c of value) out.push([k, String(c[0]), c.slice(1).filter((x) => x !== "").join(": ")]);
          } else out.push([k, key, valueText(key, value)]);
        }
      } else out.push(["head", k, valueText(k, v)]);
    }
    return out;
  }

  // An older gateway answers pantiltd's readings alone: a verdict from its checks.
  function verdictOf(rows) {
    const failing = [];
    for (const axis of AXES) {
      const a = (rows || {})[axis] || {};
      if (Array.isArray(a.Checks)) for (const [check, result, detail] of a.Checks)
        if (/fault|fail|bad/i.test(result)) failing.push({ axis, check, level: "FAULT", sentence: `${check}: ${result}${detail ? ", " + detail : ""}` });
      if (a.ControllerAnswers === false) failing.push({ axis, check: "controller", level: "FAULT", sentence: "the controller does not answer" });
      if (a.Error === true) failing.push({ axis, check: "supervision", level: "FAULT", sentence: a.ErrorReason || "in error" });
    }
    return {
      verdict: failing.length ? { level: "FAULT", sentence: "a check fails" } : { level: "ok", sentence: "every check passes" },
      failing,
    };
  }

  async function runDiagnosis() {
    $("verdict").textContent = "asking pantiltd…";
    $("verdict").className = "";
    $("diagnosis").scrollIntoView({ block: "nearest" });
    const r = await fetch("/api/diagnose", { credentials: "same-origin", cache: "no-store" });
    let d = {};
    try { d = await r.json(); } catch (e) { d = { error: `${r.status} ${r.statusText}` }; }
    if (!r.ok) { $("verdict").textContent = `diagnosis: ${d.error}`; $("verdict").className = "error"; return; }
    const judged = d.verdict ? d : Object.assign({ rows: d }, verdictOf(d));
    const v = judged.verdict;
    const level = String(v.level || "").toLowerCase();
    $("verdict").textContent = `Verdict: ${level === "ok" ? "good" : level === "warning" ? "warning" : "fault"}: ${v.sentence || ""}`;
    $("verdict").className = level === "ok" ? "ok" : "error";
    const ul = $("failing");
    ul.textContent = "";
    for (const f of judged.failing || []) {
      const li = document.createElement("li");
      if (String(f.level).toLowerCase() === "warning") li.className = "warning";
      const p = document.createElement("p");
      p.textContent = `${axisWord(f.axis)}, ${f.check}: ${f.sentence}`;
      li.appendChild(p);
      ul.appendChild(li);
    }
    const body = $("diagnosis-table").querySelector("tbody");
    body.textContent = "";
    for (const row of rawRows(judged.rows)) {
      const tr = document.createElement("tr");
      for (const c of row) { const td = document.createElement("td"); td.textContent = c; tr.appendChild(td); }
      body.appendChild(tr);
    }
    $("diagnosis-details").hidden = false;
  }
  $("diagnose").addEventListener("click", runDiagnosis);

  // ---- start -------------------------------------------------------------------------------
  function start(s) {
    session = s;
    $("login").hidden = true;
    $("page").hidden = false;
    $("who").hidden = false;
    $("who-text").textContent = `${s.user} (${s.level})`;
    document.body.classList.toggle("viewer", !s.may_move);
    document.body.classList.toggle("no-manage", !s.may_manage);
    showDevice(s.device);
    startPicture(s.picture);
    const sp = s.speed || { min_percent: 1, max_percent: 100, default_percent: 100 };
    $("speed").min = sp.min_percent; $("speed").max = sp.max_percent; $("speed").value = sp.default_percent;
    $("speed-out").textContent = `${$("speed").value} %`;
    $("presets-section").hidden = !s.presets;
    if (s.presets) loadPresets();
    $("goto-pan").min = s.pan_min_deg; $("goto-pan").max = s.pan_max_deg;
    $("goto-tilt").min = s.tilt_min_deg; $("goto-tilt").max = s.tilt_max_deg;
    if (!chart) {
      chart = new PTChart.Chart($("chart"), $("chart-plot"));
      const box = $("chart-box");
      new ResizeObserver(() => chart.resize(box.clientWidth)).observe(box);
    }
    chart.resize($("chart-box").clientWidth);
    running = true;
    setRunning(s.service_running);
    setUpInstruments();
    drawDial();
    drawGauge();
    drawTargets();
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
    chartSamples: () => (chart ? chart.sampleCount() : 0),
  };

  loadSession();
})();
