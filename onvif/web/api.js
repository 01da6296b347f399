// Talking to the gateway: the session it gave at login (whose CSRF token goes with every POST),
// its requests, and the word in the Stop bar that tells how a command went.
import { $ } from "./dom.js";

export let session = null;

export function setSession(s) { session = s; }

export async function post(path, params) {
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

export function get(path) {
  return fetch(path, { credentials: "same-origin", cache: "no-store" });
}

// A word in the Stop bar; it goes after a while, so that it never tells of an old event as
// if it were new.
let noticeTimer = 0;
export function notice(text, isError) {
  const n = $("notice");
  n.textContent = text;
  n.className = isError ? "error" : "";
  clearTimeout(noticeTimer);
  noticeTimer = setTimeout(() => { n.textContent = ""; }, isError ? 30000 : 10000);
}

export async function command(path, params) {
  try {
    await post(path, params);
    return true;
  } catch (e) {
    notice(`${path.replace("/api/", "")}: ${e.message}`, true);
    return false;
  }
}
