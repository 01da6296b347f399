// A camera's still picture for the browser test: GET /snapshot.png answers a 640x360 PNG test
// card whose bar grows with every picture served, so that a refreshed picture differs from the
// last. POST /fail makes the camera answer 500 until POST /heal. It listens on 127.0.0.1 at a
// port of the system's choosing and prints "port N" once it does.
import { createServer } from "node:http";
import { deflateSync } from "node:zlib";

const W = 640, H = 360;
let served = 0;
let failing = false;

const crcTable = new Uint32Array(256).map((_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

// Colour bars over the top two thirds, a grey ramp, and a white bar as long as the count.
function picture(n) {
  const bars = [[192, 192, 192], [192, 192, 0], [0, 192, 192], [0, 192, 0], [192, 0, 192], [192, 0, 0], [0, 0, 192]];
  const raw = Buffer.alloc((W * 3 + 1) * H);
  for (let y = 0; y < H; y++) {
    const row = y * (W * 3 + 1);
    raw[row] = 0;
    for (let x = 0; x < W; x++) {
      let px;
      if (y < (H * 2) / 3) px = bars[Math.floor((x * bars.length) / W)];
      else if (y < H - 40) { const g = Math.floor((x * 255) / W); px = [g, g, g]; }
      else px = x < ((n * 40) % W) + 20 ? [255, 255, 255] : [16, 16, 16];
      raw.set(px, row + 1 + x * 3);
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(W, 0);
  ihdr.writeUInt32BE(H, 4);
  ihdr[8] = 8; ihdr[9] = 2; // 8 bits, RGB
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(raw)), chunk("IEND", Buffer.alloc(0))]);
}

const server = createServer((req, res) => {
  if (req.method === "POST" && (req.url === "/fail" || req.url === "/heal")) {
    failing = req.url === "/fail";
    res.writeHead(204).end();
  } else if (req.method === "GET" && req.url === "/count") {
    res.writeHead(200, { "Content-Type": "text/plain" }).end(String(served));
  } else if (req.method === "GET" && req.url === "/snapshot.png") {
    if (failing) { res.writeHead(500, { "Content-Type": "text/plain" }).end("sensor fault"); return; }
    served++;
    res.writeHead(200, { "Content-Type": "image/png" }).end(picture(served));
  } else {
    res.writeHead(404).end();
  }
});
server.listen(0, "127.0.0.1", () => console.log(`port ${server.address().port}`));
for (const s of ["SIGTERM", "SIGINT"]) process.on(s, () => server.close(() => process.exit(0)));
