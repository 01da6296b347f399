// The diagnosis: the verdict and what fails, in words; the raw readings on request.
import { $, AXES, axisWord } from "./dom.js";
import { get } from "./api.js";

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

export async function runDiagnosis() {
  $("verdict").textContent = "asking pantiltd…";
  $("verdict").className = "";
  $("diagnosis").scrollIntoView({ block: "nearest" });
  const r = await get("/api/diagnose");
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
