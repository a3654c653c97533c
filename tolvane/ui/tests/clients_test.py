#!/usr/bin/env python3
"""clients_test.py: the HTTP clients people use, against a running server.

  clients_test.py site DIR        writes the test site into DIR and the case
                                  table every client runs into DIR.cases.json
  clients_test.py run PORT DIR    python's http.client through the case table,
                                  then raw-socket cases, against 127.0.0.1:PORT

The case table (a small file, a 1 MiB file, a percent-encoded Chinese name, a
folder's default page, a 404, two ranges, an unsatisfiable range; each also
as HEAD) gives for every request the status, the headers that must be there
and the SHA-256 of the body. Each client checks its answers against it, once
per case, without a retry: a client error fails the case. One line per case,
"PASS name" or "FAIL name: what went wrong", and "DONE n failed" at the end.
"""
import hashlib
import http.client
import json
import os
import socket
import sys
import time

NOT_FOUND_PAGE = "<html><head><meta charset='utf-8'></head><body><h1>404 未找到文件</h1></body></html>"
BIG = 1 << 20


def pattern(n):
    return bytes((i * 7) % 251 for i in range(n))


def sha(data):
    return hashlib.sha256(data).hexdigest()


def write_site(root):
    files = {
        "index.html": b"<!DOCTYPE html><p>index</p>",
        "small.txt": pattern(1000),
        "big.bin": pattern(BIG),
        "报告 2026.txt": "报告 in UTF-8".encode("utf-8"),
        "docs/index.html": b"<p>docs</p>",
        "v1.2/README": b"readme under a dotted folder",
        "noext": b"no extension, under a root whose name has a dot",
    }
    for name, data in files.items():
        path = os.path.join(root, *name.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    big = files["big.bin"]
    # name, url, Range (or ""), status, Content-Type (or ""), Content-Range (or ""), body
    rows = [
        ("small file", "/small.txt", "", 200, "text/plain; charset=utf-8", "", files["small.txt"]),
        ("1 MiB file", "/big.bin", "", 200, "application/octet-stream", "", big),
        ("Chinese name", "/%E6%8A%A5%E5%91%8A%202026.txt", "", 200, "text/plain; charset=utf-8", "",
         files["报告 2026.txt"]),
        ("folder default page", "/docs/", "", 200, "text/html; charset=utf-8", "", files["docs/index.html"]),
        ("404", "/missing.txt", "", 404, "text/html; charset=utf-8", "", NOT_FOUND_PAGE.encode("utf-8")),
        ("bytes=0-99", "/big.bin", "bytes=0-99", 206, "application/octet-stream", "bytes 0-99/%d" % BIG, big[:100]),
        ("bytes=-100", "/big.bin", "bytes=-100", 206, "application/octet-stream",
         "bytes %d-%d/%d" % (BIG - 100, BIG - 1, BIG), big[-100:]),
        ("unsatisfiable range", "/big.bin", "bytes=2000000-", 416, "", "bytes */%d" % BIG, b""),
    ]
    cases = []
    for method in ("GET", "HEAD"):
        for name, url, rng, status, ctype, crange, body in rows:
            cases.append({
                "name": name if method == "GET" else "HEAD " + name,
                "method": method, "url": url, "range": rng, "status": status,
                "type": ctype, "contentRange": crange, "length": len(body),
                # A HEAD answer has the GET's head and no body.
                "sha256": sha(body if method == "GET" else b""),
            })
    with open(root + ".cases.json", "w") as f:
        json.dump({"cases": cases, "after404": {"first": "/missing.txt", "then": "/small.txt",
                                                "sha256": sha(files["small.txt"])}}, f, indent=1)


class Report:
    def __init__(self):
        self.failed = 0

    def case(self, name, problems):
        if problems:
            self.failed += 1
            print("FAIL %s: %s" % (name, "; ".join(problems)), flush=True)
        else:
            print("PASS " + name, flush=True)


def check_answer(case, status, headers, body):
    """What is wrong with an answer; headers: a dict with lower-case names."""
    p = []
    if status != case["status"]:
        p.append("status %d, not %d" % (status, case["status"]))
    if headers.get("content-length") != str(case["length"]):
        p.append("Content-Length %r, not %d" % (headers.get("content-length"), case["length"]))
    if headers.get("connection", "").lower() != "close":
        p.append("Connection %r" % headers.get("connection"))
    if case["type"] and headers.get("content-type") != case["type"]:
        p.append("Content-Type %r" % headers.get("content-type"))
    if case["contentRange"] and headers.get("content-range") != case["contentRange"]:
        p.append("Content-Range %r" % headers.get("content-range"))
    if sha(body) != case["sha256"]:
        p.append("body of %d bytes differs" % len(body))
    return p


# ---- http.client ------------------------------------------------------------------
def run_http_client(port, table, report):
    for case in table["cases"]:
        try:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
            headers = {"Range": case["range"]} if case["range"] else {}
            conn.request(case["method"], case["url"], headers=headers)
            r = conn.getresponse()
            body = r.read()
            hdrs = {k.lower(): v for k, v in r.getheaders()}
            conn.close()
            report.case("http.client " + case["name"], check_answer(case, r.status, hdrs, body))
        except Exception as e:  # any client error fails the case
            report.case("http.client " + case["name"], ["%s: %s" % (type(e).__name__, e)])

    # One connection object for both requests: after the 404, which says it
    # closes, the client must open a new connection by itself.
    after = table["after404"]
    problems = []
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
        conn.request("GET", after["first"])
        r = conn.getresponse()
        r.read()
        if r.status != 404:
            problems.append("first answer %d" % r.status)
        conn.request("GET", after["then"])
        r = conn.getresponse()
        body = r.read()
        if r.status != 200 or sha(body) != after["sha256"]:
            problems.append("next answer %d with %d bytes" % (r.status, len(body)))
        conn.close()
    except Exception as e:
        problems.append("%s: %s" % (type(e).__name__, e))
    report.case("http.client the same connection object after a 404", problems)


# ---- raw sockets -----------------------------------------------------------------
def exchange(port, pieces, pause=0.2):
    """Sends the pieces (pause seconds apart), reads to the end. (answer, problems)"""
    problems = []
    data = b""
    s = None
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=20)
        for i, piece in enumerate(pieces):
            if i:
                time.sleep(pause)
            s.sendall(piece)
        while True:
            got = s.recv(65536)
            if not got:
                break
            data += got
    except OSError as e:  # a reset above all
        problems.append("%s: %s" % (type(e).__name__, e))
    finally:
        if s:
            s.close()
    return data, problems


def head_and_body(answer):
    head, _, body = answer.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    fields = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        fields[k.strip().lower()] = v.strip()
    return lines[0], fields, body


def run_raw(port, site, report):
    small = pattern(1000)
    whole = (b"HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 1000\r\n"
             b"Connection: close\r\n\r\n" + small)

    def ranged(a, b):
        return (b"HTTP/1.1 206 Partial Content\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: %d\r\n"
                b"Content-Range: bytes %d-%d/1000\r\nConnection: close\r\n\r\n" % (b - a + 1, a, b) + small[a:b + 1])

    text = "请求头过长".encode("gbk")
    too_large = (b"HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n"
                 b"Connection: close\r\n\r\n" % len(text) + text)

    def head_of(n):
        head = b"GET /small.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: \r\n\r\n"
        return head[:-4] + b"p" * (n - len(head)) + head[-4:]

    mib = pattern(BIG)
    cases = [
        ("a head in three pieces with pauses",
         [b"GET /small.txt HTTP/1.1\r\nHost: x\r\n", b"Range: bytes=0-9\r\n", b"\r\n"], ranged(0, 9)),
        ("a head of 60 KiB", [head_of(60 * 1024)], whole),
        ("a head of 70 KiB", [head_of(70 * 1024)], too_large),
        ("a 1 MiB body the answer does not need",
         [b"POST /small.txt HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % BIG + mib], whole),
        ("a 1 MiB body still coming",
         [b"POST /small.txt HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % BIG, mib[:BIG // 2], mib[BIG // 2:]], whole),
        # the range unit: the whole text before "=", in any case
        ("range unit Bytes", [b"GET /small.txt HTTP/1.1\r\nRange: Bytes=0-9\r\n\r\n"], ranged(0, 9)),
        ("range unit BYTES", [b"GET /small.txt HTTP/1.1\r\nRange: BYTES=990-\r\n\r\n"], ranged(990, 999)),
        ("range unit xbytes", [b"GET /small.txt HTTP/1.1\r\nRange: xbytes=0-9\r\n\r\n"], whole),
        ("range unit items", [b"GET /small.txt HTTP/1.1\r\nRange: items=0-9\r\n\r\n"], whole),
        ("range unit bytes with a space", [b"GET /small.txt HTTP/1.1\r\nRange: bytes =0-9\r\n\r\n"], whole),
    ]
    for name, pieces, want in cases:
        answer, problems = exchange(port, pieces)
        if answer != want:
            problems.append("answer %r" % answer[:200])
        report.case("raw " + name, problems)

    # Content types of names without an extension: a dotted folder, a dotted root.
    for url in ("/v1.2/README", "/noext"):
        answer, problems = exchange(port, [b"GET %s HTTP/1.1\r\n\r\n" % url.encode()])
        status, fields, body = head_and_body(answer)
        with open(os.path.join(site, *url.strip("/").split("/")), "rb") as f:
            data = f.read()
        if status != "HTTP/1.1 200 OK" or fields.get("content-type") != "text/plain" or body != data:
            problems.append("%s, Content-Type %r, %d bytes" % (status, fields.get("content-type"), len(body)))
        report.case("raw extensionless " + url, problems)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "site":
        write_site(sys.argv[2])
        return 0
    if len(sys.argv) != 4 or sys.argv[1] != "run":
        print(__doc__)
        return 2
    port, site = int(sys.argv[2]), sys.argv[3]
    with open(site + ".cases.json") as f:
        table = json.load(f)
    report = Report()
    run_http_client(port, table, report)
    run_raw(port, site, report)
    print("DONE %d failed" % report.failed)
    return 1 if report.failed else 0


if __name__ == "__main__":
    sys.exit(main())
