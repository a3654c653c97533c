// clients_test.js PORT DIR: node's http module and fetch through the case
// table that clients_test.py wrote (DIR.cases.json), against 127.0.0.1:PORT.
// Each case once, without a retry; a client error fails it. One line per
// case, "PASS name" or "FAIL name: what went wrong", then "DONE n failed".
// Only what node 18 (Debian bookworm's) has.
"use strict";
const crypto = require("crypto");
const fs = require("fs");
const http = require("http");

const port = Number(process.argv[2]);
const table = JSON.parse(fs.readFileSync(process.argv[3] + ".cases.json", "utf8"));
let failed = 0;

function sha(buffer) {
  return crypto.createHash("sha256").update(buffer).digest("hex");
}

function report(name, problems) {
  if (problems.length) {
    failed++;
    console.log("FAIL " + name + ": " + problems.join("; "));
  } else {
    console.log("PASS " + name);
  }
}

// What is wrong with an answer; get(name) gives a header by its name.
function check(c, status, get, body) {
  const p = [];
  if (status !== c.status) p.push("status " + status + ", not " + c.status);
  if (get("content-length") !== String(c.length)) p.push("Content-Length " + get("content-length"));
  if ((get("connection") || "").toLowerCase() !== "close") p.push("Connection " + get("connection"));
  if (c.type && get("content-type") !== c.type) p.push("Content-Type " + get("content-type"));
  if (c.contentRange && get("content-range") !== c.contentRange) p.push("Content-Range " + get("content-range"));
  if (sha(body) !== c.sha256) p.push("body of " + body.length + " bytes differs");
  return p;
}

// One request through the http module; resolves with status, headers, body.
function request(agent, method, url, range) {
  return new Promise((resolve, reject) => {
    const headers = range ? { Range: range } : {};
    const req = http.request({ host: "127.0.0.1", port, method, path: url, headers, agent, timeout: 20000 }, res => {
      const chunks = [];
      res.on("data", d => chunks.push(d));
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
      res.on("error", reject);
    });
    req.on("timeout", () => req.destroy(new Error("no answer in 20 s")));
    req.on("error", reject);
    req.end();
  });
}

async function runHttp() {
  for (const c of table.cases) {
    try {
      const r = await request(undefined, c.method, c.url, c.range);
      report("http " + c.name, check(c, r.status, n => r.headers[n], r.body));
    } catch (e) {
      report("http " + c.name, [String(e)]);
    }
  }
  // One keep-alive agent with one socket for both requests: after the 404,
  // which says it closes, the next request must get its answer.
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const p = [];
  try {
    const first = await request(agent, "GET", table.after404.first, "");
    if (first.status !== 404) p.push("first answer " + first.status);
    const next = await request(agent, "GET", table.after404.then, "");
    if (next.status !== 200 || sha(next.body) !== table.after404.sha256)
      p.push("next answer " + next.status + " with " + next.body.length + " bytes");
  } catch (e) {
    p.push(String(e));
  }
  agent.destroy();
  report("http the same keep-alive agent after a 404", p);
}

async function fetchOne(c) {
  const headers = c.range ? { Range: c.range } : {};
  const r = await fetch("http://127.0.0.1:" + port + c.url, { method: c.method, headers, signal: AbortSignal.timeout(20000) });
  const body = Buffer.from(await r.arrayBuffer());
  return { status: r.status, get: n => r.headers.get(n), body };
}

async function runFetch() {
  for (const c of table.cases) {
    try {
      const r = await fetchOne(c);
      report("fetch " + c.name, check(c, r.status, r.get, r.body));
    } catch (e) {
      report("fetch " + c.name, [String(e) + (e.cause ? " (" + e.cause + ")" : "")]);
    }
  }
  // fetch keeps its connections open for the next request where it may.
  const p = [];
  try {
    const first = await fetchOne({ method: "GET", url: table.after404.first, range: "" });
    if (first.status !== 404) p.push("first answer " + first.status);
    const next = await fetchOne({ method: "GET", url: table.after404.then, range: "" });
    if (next.status !== 200 || sha(next.body) !== table.after404.sha256)
      p.push("next answer " + next.status + " with " + next.body.length + " bytes");
  } catch (e) {
    p.push(String(e) + (e.cause ? " (" + e.cause + ")" : ""));
  }
  report("fetch the next request after a 404", p);
}

(async () => {
  await runHttp();
  await runFetch();
  console.log("DONE " + failed + " failed");
  process.exit(failed ? 1 : 0);
})();
