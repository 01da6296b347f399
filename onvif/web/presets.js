// The presets (the gateway's own, as its ONVIF clients see them), a card each.
import { $, button } from "./dom.js";
import { session, command, get } from "./api.js";
import { live, mayMoveNow, speed } from "./live.js";
import { setTarget } from "./instruments.js";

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
    go.disabled = !live.running;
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

export function showPresets(list) {
  const ul = $("presets");
  ul.textContent = "";
  $("no-presets").hidden = list.length > 0;
  for (const p of list) ul.appendChild(presetCard(p));
}

export async function loadPresets() {
  const r = await get("/api/presets");
  if (r.ok) showPresets(await r.json());
}

$("preset-form").addEventListener("submit", async (ev) => {
  ev.preventDefault();
  if (await command("/api/preset/save", { name: $("preset-name").value })) $("preset-name").value = "";
});
