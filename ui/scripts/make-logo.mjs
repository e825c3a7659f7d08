// Draws the application logo (256 x 256, 8-bit RGBA PNG): a microphone outline on a
// short stand, crossed at mid-height by a row of rounded bars and dots like a sound
// wave, in a left-to-right gradient from blue to teal on a transparent background.
// Run with `node scripts/make-logo.mjs` to rewrite src/assets/logo.png.
import { writeFileSync } from 'node:fs';
import { deflateSync } from 'node:zlib';

const SIZE = 256;
const SAMPLES = 4;
const FROM = [0x2e, 0x9b, 0xe6];
const TO = [0x2d, 0xd4, 0xbf];

function segment(px, py, ax, ay, bx, by) {
  const dx = bx - ax;
  const dy = by - ay;
  const len2 = dx * dx + dy * dy;
  const t = len2 === 0 ? 0 : Math.max(0, Math.min(1, ((px - ax) * dx + (py - ay) * dy) / len2));
  return Math.hypot(px - (ax + t * dx), py - (ay + t * dy));
}

// The row of bars: x centre, half height (0 gives a dot).
const BARS = [
  [30, 0], [46, 8], [62, 20], [78, 34], [94, 14],
  [162, 14], [178, 34], [194, 20], [210, 8], [226, 0],
];
const WAVE_Y = 104;
const STROKE = 6; // half stroke width

function inside(px, py) {
  // microphone capsule outline: a stadium from y 40 to 150, 76 wide
  const capsule = segment(px, py, 128, 78, 128, 112) - 38;
  if (Math.abs(capsule) <= STROKE) return true;
  // stand: the lower half of a ring round the capsule
  if (py >= 112) {
    const ring = Math.abs(Math.hypot(px - 128, py - 112) - 60);
    if (ring <= STROKE) return true;
  }
  if (segment(px, py, 128, 172, 128, 204) <= STROKE) return true;
  if (segment(px, py, 98, 208, 158, 208) <= STROKE) return true;
  // the wave: rounded bars and dots, and three bars inside the capsule
  for (const [x, half] of BARS) {
    if (segment(px, py, x, WAVE_Y - half, x, WAVE_Y + half) <= 5) return true;
  }
  for (const [x, half] of [[112, 10], [128, 22], [144, 10]]) {
    if (segment(px, py, x, WAVE_Y - half, x, WAVE_Y + half) <= 5) return true;
  }
  return false;
}

const pixels = Buffer.alloc(SIZE * (SIZE * 4 + 1));
for (let y = 0; y < SIZE; y++) {
  const row = y * (SIZE * 4 + 1);
  pixels[row] = 0; // no filter
  for (let x = 0; x < SIZE; x++) {
    let hits = 0;
    for (let sy = 0; sy < SAMPLES; sy++) {
      for (let sx = 0; sx < SAMPLES; sx++) {
        if (inside(x + (sx + 0.5) / SAMPLES, y + (sy + 0.5) / SAMPLES)) hits++;
      }
    }
    const f = x / (SIZE - 1);
    const o = row + 1 + x * 4;
    for (let c = 0; c < 3; c++) pixels[o + c] = Math.round(FROM[c] + (TO[c] - FROM[c]) * f);
    pixels[o + 3] = Math.round((255 * hits) / (SAMPLES * SAMPLES));
  }
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'ascii');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

const ihdr = Buffer.alloc(13);
ihdr.writeUInt32BE(SIZE, 0);
ihdr.writeUInt32BE(SIZE, 4);
ihdr[8] = 8; // bit depth
ihdr[9] = 6; // RGBA
const png = Buffer.concat([
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
  chunk('IHDR', ihdr),
  chunk('IDAT', deflateSync(pixels, { level: 9 })),
  chunk('IEND', Buffer.alloc(0)),
]);
const out = new URL('../src/assets/logo.png', import.meta.url);
writeFileSync(out, png);
console.log(`wrote ${out.pathname} (${png.length} bytes)`);
