// The head's web page: login, the live state from the gateway's event stream, the picture and
// the controls. This module only wires the page's parts together; each lives in its own module,
// and imports go one way: dom, api, live and chart at the bottom, then picture, login,
// instruments, pad, diagnosis, findings, presets and stats, then the stream, then this.
import { $ } from "./dom.js";
import { setSession, command } from "./api.js";
import { live } from "./live.js";
import { Chart } from "./chart.js";
import { showDevice, startPicture } from "./picture.js";
import { showLogin, loadSession, setUpLogin } from "./login.js";
import { setUpInstruments, drawDial, drawGauge, drawTargets } from "./instruments.js";
import { stopAllJogs, setUpSpeed } from "./pad.js";
import { loadPresets } from "./presets.js";
import { figures, resetFigures } from "./stats.js";
import { setRunning, connect, disconnect } from "./stream.js";

function start(s) {
  setSession(s);
  $("login").hidden = true;
  $("page").hidden = false;
  $("who").hidden = false;
  $("who-text").textContent = `${s.user} (${s.level})`;
  document.body.classList.toggle("viewer", !s.may_move);
  document.body.classList.toggle("no-manage", !s.may_manage);
  showDevice(s.device);
  startPicture(s.picture);
  setUpSpeed(s.speed);
  $("presets-section").hidden = !s.presets;
  if (s.presets) loadPresets();
  if (!live.chart) {
    const chart = new Chart($("chart"), $("chart-plot"));
    live.chart = chart;
    const box = $("chart-box");
    new ResizeObserver(() => chart.resize(box.clientWidth)).observe(box);
  }
  live.chart.resize($("chart-box").clientWidth);
  live.running = true;
  setRunning(s.service_running);
  setUpInstruments();
  drawDial();
  drawGauge();
  drawTargets();
  live.chart.render();
  connect();
}

setUpLogin(start);

$("logout").addEventListener("click", async () => {
  stopAllJogs(false);
  await command("/api/logout");
  disconnect();
  setSession(null);
  showLogin("Logged out.");
});

window.pantiltPage = {
  stats: figures,
  resetStats: resetFigures,
  chartLayout: () => live.chart && live.chart.layout,
  chartSamples: () => (live.chart ? live.chart.sampleCount() : 0),
};

loadSession(start);
