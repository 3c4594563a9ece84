// Writes public/favicon.ico: the program's logo (a blue disc with a white lens and handle, the
// design the desktop program draws for its window icon) at 16, 32 and 48 pixels, each a PNG inside
// the icon file. Run it again only when the design changes: `node scripts/make_favicon.mjs`.
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';

function logo(size) {
  const px = Buffer.alloc(size * size * 4);
  const k = size / 32;
  for (let y = 0; y < size; y++) {
    for (let x = 0; x < size; x++) {
      const fx = (x + 0.5) / k;
      const fy = (y + 0.5) / k;
      const at = (y * size + x) * 4;
      if (Math.hypot(fx - 16, fy - 16) > 15.5) continue;
      px.set([0x1b, 0x75, 0xd0, 0xff], at);
      const lens = Math.hypot(fx - 13.5, fy - 13.5);
      const handle = fx >= 18 && fy >= 18 && fx <= 25 && fy <= 25 && Math.abs(fx - fy) <= 1.5;
      if ((lens >= 5 && lens <= 7.5) || handle) px.set([0xff, 0xff, 0xff], at);
    }
  }
  return px;
}

const CRC = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC[(c ^ b) & 0xff] ^ (c >>> 8);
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

function png(size) {
  const rgba = logo(size);
  const rows = Buffer.alloc(size * (size * 4 + 1));
  for (let y = 0; y < size; y++) rgba.copy(rows, y * (size * 4 + 1) + 1, y * size * 4, (y + 1) * size * 4);
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr.set([8, 6, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(rows, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

const sizes = [16, 32, 48];
const images = sizes.map(png);
const header = Buffer.alloc(6);
header.writeUInt16LE(1, 2);
header.writeUInt16LE(sizes.length, 4);
let offset = 6 + 16 * sizes.length;
const entries = sizes.map((size, i) => {
  const e = Buffer.alloc(16);
  e.writeUInt8(size, 0);
  e.writeUInt8(size, 1);
  e.writeUInt16LE(1, 4);
  e.writeUInt16LE(32, 6);
  e.writeUInt32LE(images[i].length, 8);
  e.writeUInt32LE(offset, 12);
  offset += images[i].length;
  return e;
});
const out = path.join(path.dirname(new URL(import.meta.url).pathname), '..', 'public', 'favicon.ico');
fs.writeFileSync(out, Buffer.concat([header, ...entries, ...images]));
