// The device's facts and the camera's picture. The gateway fetches the camera's still picture
// for the page (so that the page's policy holds): a new one every second, one at a time.
import { $ } from "./dom.js";

export function showDevice(d) {
  if (!d) return;
  if (d.name) { $("device-name").textContent = d.name; document.title = `${d.name}: pan/tilt head`; }
  $("device-model").textContent = [d.manufacturer, d.model].filter(Boolean).join(" ") || "–";
  $("device-firmware").textContent = d.firmware || "–";
  $("device-serial").textContent = d.serial || "–";
  $("device-facts").hidden = false;
}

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

export function startPicture(p) {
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

export function stopPicture() {
  pictureOn = false;
  if (pictureTimer) clearTimeout(pictureTimer);
  pictureTimer = 0;
}
