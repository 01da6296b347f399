// Login: the form while there is no session, and the session the gateway gives for a cookie
// already held.
import { $ } from "./dom.js";
import { post, get, setSession } from "./api.js";
import { stopPicture } from "./picture.js";

export function showLogin(message) {
  stopPicture();
  $("page").hidden = true;
  $("who").hidden = true;
  $("login").hidden = false;
  $("login-error").textContent = message || "";
  $("user").focus();
}

// start(session) shows the page for the session.
export async function loadSession(start) {
  const r = await get("/api/session");
  if (r.status === 401) return showLogin("");
  if (!r.ok) return showLogin(`The gateway answered ${r.status}.`);
  start(await r.json());
}

export function setUpLogin(start) {
  $("login-form").addEventListener("submit", async (ev) => {
    ev.preventDefault();
    setSession(null);
    try {
      const s = await post("/api/login", { user: $("user").value, password: $("password").value });
      $("password").value = "";
      start(s);
    } catch (e) {
      showLogin(e.message);
    }
  });
}
