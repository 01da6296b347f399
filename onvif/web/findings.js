// What happened, in words, and what clears it: the advice beside each axis in error, and the
// findings pantiltd keeps, numbered as their marks on the chart are.
import { $, axisWord, button, fmtTime } from "./dom.js";
import { session } from "./api.js";
import { live } from "./live.js";
import { openHome } from "./pad.js";
import { runDiagnosis } from "./diagnosis.js";

let findings = []; // every finding shown, oldest first

// The button that clears a finding, for those who may press it; described by the sentence
// beside it.
let describedN = 0;
function actionButton(action, sentence) {
  let b = null;
  if (action === "home" && session.may_manage) {
    b = button("Home…", "action-home", "", openHome);
    b.disabled = !live.running;
  } else if (action === "diagnose") {
    b = button("Diagnose", "action-diagnose", "", runDiagnosis);
  }
  if (b) {
    if (!sentence.id) sentence.id = `said-${++describedN}`;
    b.setAttribute("aria-describedby", sentence.id);
  }
  return b;
}

// Redrawn only when it changes: a button replaced under the pointer would lose its click.
let adviceShown = "";
export function showAdvice(axes) {
  const key = JSON.stringify(axes.map((a) => [a.error, a.reason, a.advice]).concat([live.running]));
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

export function addFinding(f, quiet) {
  if (findings.some((g) => findingKey(g) === findingKey(f))) return;
  findings.push(f);
  const n = findings.length;
  live.chart.addFinding(n, f.axis === "tilt" ? 1 : 0, f.t_us / 1e6, f.deg, rawText(f));
  $("findings").appendChild(findingItem(f, n));
  $("no-findings").hidden = true;
  if (!quiet) live.chart.schedule();
}

// The findings pantiltd keeps: the list as it stands (after a reload, or pantiltd's return).
export function showFindings(list) {
  findings = [];
  live.chart.clearFindings();
  $("findings").textContent = "";
  for (const f of list || []) addFinding(f, true);
  $("no-findings").hidden = findings.length > 0;
  live.chart.schedule();
}
