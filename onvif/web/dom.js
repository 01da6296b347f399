// The small helpers every part of the page builds its elements and words with.

export const AXES = ["pan", "tilt"];
const NS = "http://www.w3.org/2000/svg";

export const $ = (id) => document.getElementById(id);

export function svgEl(name, attrs, text) {
  const e = document.createElementNS(NS, name);
  for (const k in attrs) e.setAttribute(k, attrs[k]);
  if (text !== undefined) e.textContent = text;
  return e;
}

export function button(text, cls, label, onClick) {
  const b = document.createElement("button");
  b.type = "button";
  b.textContent = text;
  if (cls) b.className = cls;
  if (label) b.setAttribute("aria-label", label);
  b.addEventListener("click", onClick);
  return b;
}

export function axisWord(axis) {
  return { pan: "Pan", tilt: "Tilt", head: "Head" }[axis] || String(axis);
}

export function fmtDeg(d) { return `${d.toFixed(1)}°`; }

export function fmtTime(ms) {
  return new Date(ms).toLocaleTimeString("en-GB", { hour12: false });
}
