#!/usr/bin/env python3
"""browser_site.py DIR FONT: writes the test site of the browser test into DIR.

Its page, index.html, checks from inside the browser what a static site
needs of a server: module scripts (.mjs and .js), an SVG image (also under an
upper-case name), WebAssembly through instantiateStreaming, JSON through
fetch, a font through the FontFace API, a WAV that plays to its end in an
<audio> element and answers a range request, files and folders whose names hold
Chinese, spaces and emoji, and the 403 page of a folder without a default
page. It writes one line per check into <pre id="out"> ("PASS name" or
"FAIL name: detail") and "DONE" when all have settled.
"""
import json
import os
import shutil
import struct
import sys
import wave
import zlib

# The exact body of the server's 403 page for a folder without a default page.
NO_FOLDER_PAGE = ("<html><head><meta charset='utf-8'></head><body><h1>403 Forbidden</h1>"
                  "<p>未找到目录默认页</p></body></html>")

PAGE = r"""<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>browser test</title></head>
<body>
<pre id="out"></pre>
<script>
"use strict";
const out = document.getElementById("out");
const pending = new Set();
const NO_FOLDER_PAGE = @NO_FOLDER_PAGE@;
function report(name, ok, detail) {
  out.textContent += (ok ? "PASS " : "FAIL ") + name + (ok || !detail ? "" : ": " + detail) + "\n";
}
// Runs one check: an async function that returns "" (pass) or what went
// wrong; a check that has not settled after 15 s fails.
function check(name, fn) {
  pending.add(name);
  const limit = new Promise(r => setTimeout(() => r("no result in 15 s"), 15000));
  Promise.race([fn().then(v => v || "", e => "error: " + e), limit]).then(detail => {
    if (!pending.delete(name)) return;
    report(name, detail === "", detail);
    if (pending.size === 0) out.textContent += "DONE\n";
  });
}
function image(src) {
  return new Promise(resolve => {
    const img = new Image();
    img.onload = () => resolve(img.naturalWidth > 0 ? "" : "no width");
    img.onerror = () => resolve("not drawn");
    img.src = src;
  });
}
async function text(url, want, type) {
  const r = await fetch(url);
  const body = await r.text();
  if (r.status !== 200) return "status " + r.status;
  if (type && !(r.headers.get("content-type") || "").startsWith(type))
    return "content type " + r.headers.get("content-type");
  return body === want ? "" : "body " + JSON.stringify(body.slice(0, 80));
}
const moduleLoaded = new Promise(resolve => { window.moduleDone = resolve; });

check("module scripts (.mjs importing .js)", async () => {
  const v = await moduleLoaded;
  return v === "mjs+js" ? "" : "module value " + v;
});
check("SVG image", () => image("pic.svg"));
check("SVG image with an upper-case name", () => image("PIC2.SVG"));
check("WebAssembly.instantiateStreaming", async () => {
  const { instance } = await WebAssembly.instantiateStreaming(fetch("add.wasm"));
  return instance.exports.add(2, 3) === 5 ? "" : "add(2, 3) gave " + instance.exports.add(2, 3);
});
check("JSON through fetch", async () => {
  const r = await fetch("data.json");
  if (!(r.headers.get("content-type") || "").startsWith("application/json"))
    return "content type " + r.headers.get("content-type");
  const v = await r.json();
  return v.name === "数据" && v.n === 42 ? "" : "value " + JSON.stringify(v);
});
check("font through FontFace", async () => {
  const face = new FontFace("TestFace", "url(font.ttf)");
  await face.load();
  document.fonts.add(face);
  return document.fonts.check("16px TestFace") ? "" : "font not usable";
});
// Virtual time stands still while a fetch is pending, and races ahead when
// nothing is: a media element's work in between (decoding, starting, seeking)
// takes real time, which small fetches one after the other give it. The
// loop ends as soon as the check has settled; its bound must outlast the
// one-second tone even when a fetch takes a quarter of a millisecond (400
// were seen to run out first on a quiet machine).
async function realTime(settled) {
  for (let i = 0; i < 4000 && !settled(); i++) await fetch("lib.js?wait=" + i).catch(() => {});
}
// The browser asks for media with a Range field; the element must play to
// its end from what the server answers.
check("audio plays through range requests", () => new Promise(settle => {
  let done = false;
  const resolve = detail => { done = true; settle(detail); };
  realTime(() => done);
  const a = document.createElement("audio");
  a.preload = "auto";
  a.onerror = () => resolve("media error " + (a.error && a.error.code));
  a.onended = () => resolve(a.duration > 0.9 ? "" : "duration " + a.duration);
  a.src = "tone.wav";
  document.body.appendChild(a);
  a.play().catch(e => resolve("play refused: " + e));
}));
check("a range of the audio file", async () => {
  // A URL of its own: what this fetch brings must not reach the audio
  // element through the browser's cache.
  const r = await fetch("tone.wav?fetch", { headers: { Range: "bytes=100-199" } });
  const bytes = new Uint8Array(await r.arrayBuffer());
  if (r.status !== 206) return "status " + r.status;
  if (r.headers.get("content-range") !== "bytes 100-199/" + @WAV_SIZE@)
    return "content range " + r.headers.get("content-range");
  return bytes.length === 100 && bytes[0] === @WAV_BYTE_100@ ? "" : bytes.length + " bytes";
});
check("image with a Chinese name and a space", () => image("小猫 图片.png"));
check("text file with Chinese, space and emoji", () => text("报告 2026 😀.txt", "报告内容 😀\n", "text/plain"));
check("default page of a Chinese folder", () => text("文档/", "<p>文档首页</p>\n", "text/html"));
check("default page of a folder with a space and emoji", () => text("相册 📷/", "<p>相册</p>\n", "text/html"));
check("folder without a default page gets the 403 page", async () => {
  const r = await fetch("empty/");
  const body = await r.text();
  if (r.status !== 403) return "status " + r.status;
  return body === NO_FOLDER_PAGE ? "" : "body " + JSON.stringify(body.slice(0, 120));
});
</script>
<script type="module" src="main.mjs"></script>
</body></html>
"""


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data.encode("utf-8") if isinstance(data, str) else data)


def png(width, height, rgb):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)
    rows = b"".join(b"\0" + bytes(rgb) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def tone(path, seconds=1.0, rate=8000):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(1)
        w.setframerate(rate)
        # A square wave: 8-bit samples, no arithmetic beyond integers.
        w.writeframes(bytes(96 if (i // 10) % 2 else 160 for i in range(int(seconds * rate))))


def main():
    site, font = sys.argv[1], sys.argv[2]
    if os.path.exists(site):
        shutil.rmtree(site)
    os.makedirs(site)
    j = lambda *p: os.path.join(site, *p)

    tone(j("tone.wav"))
    with open(j("tone.wav"), "rb") as f:
        wav = f.read()
    page = (PAGE.replace("@NO_FOLDER_PAGE@", json.dumps(NO_FOLDER_PAGE, ensure_ascii=False))
            .replace("@WAV_SIZE@", str(len(wav))).replace("@WAV_BYTE_100@", str(wav[100])))
    write(j("index.html"), page)
    write(j("main.mjs"), 'import { part } from "./lib.js";\nwindow.moduleDone("mjs+" + part);\n')
    write(j("lib.js"), 'export const part = "js";\n')
    svg = '<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><rect width="8" height="8" fill="#2a6"/></svg>\n'
    write(j("pic.svg"), svg)
    write(j("PIC2.SVG"), svg)
    # (module (func (export "add") (param i32 i32) (result i32) local.get 0 local.get 1 i32.add))
    write(j("add.wasm"), bytes.fromhex("0061736d01000000" "01070160027f7f017f" "03020100"
                                       "070701036164640000" "0a09010700200020016a0b"))
    write(j("data.json"), '{"name": "数据", "n": 42}\n')
    shutil.copyfile(font, j("font.ttf"))
    write(j("小猫 图片.png"), png(4, 3, (200, 80, 40)))
    write(j("报告 2026 😀.txt"), "报告内容 😀\n")
    write(j("文档", "index.html"), "<p>文档首页</p>\n")
    write(j("相册 📷", "index.html"), "<p>相册</p>\n")
    os.makedirs(j("empty"))
    write(j("empty", "note.txt"), "a folder without a default page\n")


if __name__ == "__main__":
    main()
