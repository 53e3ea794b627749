"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const zlib = require("node:zlib");

const ROOT = path.join(__dirname, "..", "..");

// PNG chunk checksum (Debian 12's node has no zlib.crc32).
const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// Reads an 8-bit RGBA, non-interlaced PNG: its chunk names, size and pixels.
function readPng(bytes) {
  assert.deepEqual([...bytes.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  const chunks = [];
  const idat = [];
  let ihdr;
  for (let at = 8; at < bytes.length;) {
    const length = bytes.readUInt32BE(at);
    const kind = bytes.toString("latin1", at + 4, at + 8);
    const data = bytes.subarray(at + 8, at + 8 + length);
    assert.equal(bytes.readUInt32BE(at + 8 + length), crc32(bytes.subarray(at + 4, at + 8 + length)), kind);
    chunks.push(kind);
    if (kind === "IHDR") ihdr = data;
    if (kind === "IDAT") idat.push(data);
    at += 12 + length;
  }
  const width = ihdr.readUInt32BE(0);
  const height = ihdr.readUInt32BE(4);
  const header = { depth: ihdr[8], colour: ihdr[9], compression: ihdr[10], filter: ihdr[11], interlace: ihdr[12] };
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const stride = width * 4;
  const px = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const type = raw[y * (stride + 1)];
    for (let x = 0; x < stride; x++) {
      const v = raw[y * (stride + 1) + 1 + x];
      const a = x >= 4 ? px[y * stride + x - 4] : 0;
      const b = y > 0 ? px[(y - 1) * stride + x] : 0;
      const c = x >= 4 && y > 0 ? px[(y - 1) * stride + x - 4] : 0;
      const p = a + b - c;
      const pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
      const paeth = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      const pred = [0, a, b, (a + b) >> 1, paeth][type];
      px[y * stride + x] = (v + pred) & 0xff;
    }
  }
  return { chunks, width, height, header, px };
}

function load(rel) { return readPng(fs.readFileSync(path.join(ROOT, rel))); }

function stats(img) {
  const s = { transparent: 0, opaque: 0, partial: 0, minX: Infinity, maxX: -1, minY: Infinity, maxY: -1, colouredMark: 0 };
  for (let i = 0; i < img.width * img.height; i++) {
    const alpha = img.px[i * 4 + 3];
    if (alpha === 0) { s.transparent++; continue; }
    if (alpha === 255) s.opaque++; else s.partial++;
    const x = i % img.width, y = Math.floor(i / img.width);
    s.minX = Math.min(s.minX, x); s.maxX = Math.max(s.maxX, x);
    s.minY = Math.min(s.minY, y); s.maxY = Math.max(s.maxY, y);
    if (img.px[i * 4] > 16 || img.px[i * 4 + 1] > 16 || img.px[i * 4 + 2] > 16) s.colouredMark++;
  }
  return s;
}

const PLAIN = { depth: 8, colour: 6, compression: 0, filter: 0, interlace: 0 };

test("the mask picture: 500 x 500 RGBA, only critical chunks, a black anti-aliased mark on transparency", () => {
  const img = load("pages/logo-shape.png");
  assert.deepEqual([img.width, img.height, img.header], [500, 500, PLAIN]);
  assert.deepEqual([...new Set(img.chunks)], ["IHDR", "IDAT", "IEND"]);
  const s = stats(img);
  assert.equal(s.colouredMark, 0);
  assert.ok(s.opaque > 12000 && s.opaque < 26000, `opaque ${s.opaque}`);
  assert.ok(s.partial > 1500 && s.partial < 6000, `partial ${s.partial}`);
  assert.ok(Math.abs(s.minX - 50) <= 5 && Math.abs(s.maxX - 460) <= 5, `columns ${s.minX}..${s.maxX}`);
  assert.ok(Math.abs(s.minY - 135) <= 5 && Math.abs(s.maxY - 357) <= 5, `rows ${s.minY}..${s.maxY}`);
});

test("the app icon and the bundle icons: opaque crimson squares with a white mark", () => {
  for (const [rel, size] of [["pages/app-icon.png", 256], ["config/icons/32x32.png", 32], ["config/icons/128x128.png", 128],
    ["config/icons/128x128@2x.png", 256], ["config/icons/icon.png", 512]]) {
    const img = load(rel);
    assert.deepEqual([img.width, img.height, img.header], [size, size, PLAIN], rel);
    assert.deepEqual([...new Set(img.chunks)], ["IHDR", "IDAT", "IEND"], rel);
    let white = 0;
    let minX = size, maxX = -1;
    for (let i = 0; i < size * size; i++) {
      assert.equal(img.px[i * 4 + 3], 255, `${rel} pixel ${i}`);
      if (img.px[i * 4] > 240 && img.px[i * 4 + 1] > 200 && img.px[i * 4 + 2] > 200) {
        white++;
        minX = Math.min(minX, i % size); maxX = Math.max(maxX, i % size);
      }
    }
    assert.deepEqual([...img.px.subarray(0, 4)], [172, 56, 78, 255], rel);
    assert.ok(white > size * size / 100, `${rel}: ${white} white pixels`);
    if (size === 256) assert.ok(Math.abs(minX - 36) <= 4 && Math.abs(maxX - 219) <= 4, `${rel} columns ${minX}..${maxX}`);
  }
});

test("the icns container holds the PNG icons and the window icon matches the 32 px icon", () => {
  const icns = fs.readFileSync(path.join(ROOT, "config/icons/icon.icns"));
  assert.equal(icns.toString("latin1", 0, 4), "icns");
  assert.equal(icns.readUInt32BE(4), icns.length);
  const sizes = {};
  for (let at = 8; at < icns.length;) {
    const kind = icns.toString("latin1", at, at + 4);
    const length = icns.readUInt32BE(at + 4);
    sizes[kind] = readPng(icns.subarray(at + 8, at + length)).width;
    at += length;
  }
  assert.deepEqual(sizes, { ic07: 128, ic08: 256, ic09: 512 });

  const source = fs.readFileSync(path.join(ROOT, "src/assets/default_icon.cpp"), "utf8");
  const body = source.slice(source.indexOf("{", source.indexOf("kPixels")), source.indexOf("};"));
  const bytes = body.match(/0x[0-9a-f]{2}/g).map((h) => parseInt(h, 16));
  assert.deepEqual(bytes, [...load("config/icons/32x32.png").px]);
});
