// The pure functions of the request path: Content-Type table, byte-range
// arithmetic, the three-word split, the refusal of URLs that would leave the
// root, and the access gate.
#include "request_handler.h"
#include "responders.h"
#include "server_state.h"

#include "check.h"

#include <string>

static void TestMimeTypes()
{
    CheckGroup("get_mime_type");
    struct Case {
        const char* path;
        const char* type;
    } cases[] = {
        {"site\\index.html", "text/html; charset=utf-8"},
        {"a.htm", "text/html; charset=utf-8"},
        {"s.css", "text/css; charset=utf-8"},
        {"app.js", "application/javascript; charset=utf-8"},
        {"p.png", "image/png"},
        {"p.jpg", "image/jpeg"},
        {"photo.jpeg", "image/jpeg"},
        {"d.pdf", "application/pdf"},
        {"z.zip", "application/zip"},
        {"t.txt", "text/plain; charset=utf-8"},
        {"page.HTML", "application/octet-stream"},  // case-sensitive
        {"a.tar.gz", "application/octet-stream"},
        {"a.", "application/octet-stream"},
        {"C:\\site\\README", "text/plain"},  // no "." anywhere
        {".\\README", "application/octet-stream"},  // the root's "." counts
        {"dir.v2\\index.html\\x", "application/octet-stream"},
        {"", "text/plain"},
    };
    for (const Case& c : cases) {
        CheckCase(c.path);
        CHECK_EQ_STR(get_mime_type(c.path), c.type);
    }
}

static void TestRanges()
{
    CheckGroup("resolve_range");
    const long long G = 1024LL * 1024 * 1024;
    struct Case {
        long long size;
        const char* range;  // NULL: no Range header
        int status;
        long long start, end;
    } cases[] = {
        {1000, NULL, 200, 0, 999},
        {1000, "bytes=100-199\r\nHost: x\r\n\r\n", 206, 100, 199},
        {1000, "bytes=100-", 206, 100, 999},
        {1000, "bytes=500-5000", 206, 500, 999},
        {1000, "bytes=0-", 200, 0, 999},
        {1000, "bytes=0-5000", 200, 0, 999},
        {1000, "bytes=0-999", 200, 0, 999},
        {1000, "items=1-2", 200, 0, 999},
        {1000, "bytes=999-", 206, 999, 999},
        {1000, "bytes= 100-199", 206, 100, 199},   // white space before a number
        {1000, "bytes=+100-199", 206, 100, 199},
        {1000, "bytes=100 -199", 206, 100, 999},   // reading stops at the mismatch
        {1000, "bytes=10-20,30-40", 206, 10, 20},  // the first range only
        {1000, "bytes=5--3", 206, 5, 999},         // a negative end means "to the end"
        {1000, "bytes=0-99999999999999999999", 200, 0, 999},
        // suffix form
        {1000, "bytes=-500", 206, 500, 999},
        {1000, "bytes=-1", 206, 999, 999},
        {1000, "bytes=-1000", 200, 0, 999},
        {1000, "bytes=-5000", 200, 0, 999},
        {1000, "bytes=-99999999999999999999", 200, 0, 999},
        {1000, "bytes=-0", 416, 0, 999},
        {1000, "bytes=-5-10", 416, 0, 999},
        // unsatisfiable and unreadable
        {1000, "bytes=1000-", 416, 0, 999},
        {1000, "bytes=5000-6000", 416, 0, 999},
        {1000, "bytes=500-100", 416, 0, 999},
        {1000, "bytes=abc", 416, 0, 999},
        {1000, "bytes=", 416, 0, 999},
        {1000, "bytes=99999999999999999999-", 416, 0, 999},
        {1000, "x bytes=1-2", 416, 0, 999},  // read after the value's first six characters
        // the empty file
        {0, NULL, 200, 0, -1},
        {0, "bytes=0-", 200, 0, -1},
        {0, "bytes=0-0", 200, 0, -1},
        {0, "bytes=abc", 200, 0, -1},
        {0, "bytes=-5", 200, 0, -1},
        {0, "bytes=-0", 200, 0, -1},
        {0, "bytes=1-", 416, 0, -1},
        // beyond 4 GiB
        {6 * G, "bytes=5368709120-", 206, 5 * G, 6 * G - 1},
        {6 * G, "bytes=5368709120-5368709129", 206, 5 * G, 5 * G + 9},
        {6 * G, "bytes=-1", 206, 6 * G - 1, 6 * G - 1},
        {6 * G, "bytes=4294967296-", 206, 4 * G, 6 * G - 1},
    };
    for (const Case& c : cases) {
        CheckCase(std::to_string(c.size) + " " + (c.range ? c.range : "(none)"));
        ByteRange r = resolve_range(c.range, c.size);
        CHECK_EQ_INT(r.status, c.status);
        if (r.status != 416) {
            CHECK_EQ_INT(r.start, c.start);
            CHECK_EQ_INT(r.end, c.end);
        }
    }

    CheckCase("every answer that sends bytes stays inside the file");
    const char* values[] = {"bytes=", "bytes=-", "bytes=0", "bytes=1-0", "bytes=-1-", "bytes=--1", "bytes=2-1",
                            "bytes=-3", "bytes=3-", "bytes=1-1", "bytes=9223372036854775807-",
                            "bytes=-9223372036854775808", "bytes=-9223372036854775807", "bytes=0--9223372036854775808"};
    int outside = 0;
    for (long long size : {0LL, 1LL, 2LL, 3LL, 1000LL}) {
        for (const char* v : values) {
            ByteRange r = resolve_range(v, size);
            if (r.status == 416) continue;
            bool ok = size == 0 ? r.start == 0 && r.end == -1 : 0 <= r.start && r.start <= r.end && r.end < size;
            ok = ok && (r.status == 200) == (r.start == 0 && r.end == size - 1);
            if (!ok) {
                outside++;
                CHECK_MSG(ok, "size %lld %s: %d %lld-%lld", size, v, r.status, r.start, r.end);
            }
        }
    }
    CHECK_EQ_INT(outside, 0);
}

static void TestSplit()
{
    CheckGroup("split_request");
    std::string m15(15, 'M'), u1023 = "/" + std::string(1022, 'u'), v15(15, 'V');
    struct Case {
        const char* name;
        std::string text;
        int ok;
        const char *method, *url, *version;
    } cases[] = {
        {"request line", "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n", 1, "GET", "/a.txt", "HTTP/1.1"},
        {"words on separate lines", "GET\r\n/x\r\nV", 1, "GET", "/x", "V"},
        {"any white space", "  HEAD\t/y\vHTTP/1.0 ", 1, "HEAD", "/y", "HTTP/1.0"},
        {"two words", "GET /\r\n\r\n", 0, "", "", ""},
        {"empty", "", 0, "", "", ""},
        {"white space only", " \r\n", 0, "", "", ""},
        {"15-byte method", m15 + " / V", 1, m15.c_str(), "/", "V"},
        {"16-byte method", m15 + "M / V", 0, "", "", ""},
        {"1023-byte URL", "GET " + u1023 + " V", 1, "GET", u1023.c_str(), "V"},
        {"1024-byte URL", "GET " + u1023 + "u V", 0, "", "", ""},
        {"15-byte version", "GET / " + v15, 1, "GET", "/", v15.c_str()},
        {"16-byte version", "GET / " + v15 + "V", 0, "", "", ""},
    };
    for (const Case& c : cases) {
        CheckCase(c.name);
        // Guard bytes after each text show any overrun.
        char method[16 + 4], url[1024 + 4], version[16 + 4];
        memset(method, '#', sizeof method);
        memset(url, '#', sizeof url);
        memset(version, '#', sizeof version);
        CHECK_EQ_INT(split_request(c.text.c_str(), method, url, version), c.ok);
        CHECK(!memcmp(method + 16, "####", 4) && !memcmp(url + 1024, "####", 4) && !memcmp(version + 16, "####", 4));
        if (c.ok) {
            CHECK_EQ_STR(method, c.method);
            CHECK_EQ_STR(url, c.url);
            CHECK_EQ_STR(version, c.version);
        }
    }
}

static void TestRefusedUrls()
{
    CheckGroup("is_refused_url");
    struct Case {
        const char* url;
        int refused;
    } cases[] = {
        // climbing out
        {"/../secret.txt", 1}, {"/..\\secret.txt", 1}, {"/x?p=../y", 1}, {"/a/b/../c", 1}, {"..\\x", 1},
        {"/...", 0}, {"/a..b", 0}, {"/..", 0}, {"/a/..", 0},
        // devices, any folder, any case, any extension
        {"/CON", 1}, {"/con", 1}, {"/Con.txt", 1}, {"/sub/NUL.html", 1}, {"/sub\\aux", 1}, {"/PRN", 1},
        {"/COM1", 1}, {"/com9.log", 1}, {"/lpt9.x.y", 1}, {"/LPT1/", 1}, {"/CONIN$", 1}, {"/conout$.txt", 1},
        {"/con .txt", 1}, {"/CON?x=1", 1}, {"CON", 1},
        {"/CONSOLE", 0}, {"/com10", 0}, {"/COM0", 0}, {"/lpt", 0}, {"/nul2.txt", 0}, {"/xcon", 0},
        {"/icon.png", 0}, {"/a.con", 0}, {"/x?CON", 0}, {"/conin", 0},
        // streams and drives
        {"/a:b", 1}, {"/f.txt::$DATA", 1}, {"/C:/x", 1}, {"C:\\x", 1}, {"/x?t=a:b", 0},
        // UNC and rooted forms
        {"//server/share", 1}, {"/\\server\\share", 1}, {"\\\\server\\share", 1}, {"\\x", 1},
        // ordinary
        {"/", 0}, {"", 0}, {"?a", 0}, {"/index.html", 0}, {"/docs/", 0}, {"index.html", 0},
        {"/proxy/api?x=1", 0}, {"/a%20b.txt", 0}, {"/a//b", 0},
    };
    for (const Case& c : cases) {
        CheckCase(c.url);
        CHECK_EQ_INT(is_refused_url(c.url), c.refused);
    }
}

static void TestGate()
{
    CheckGroup("is_allowed_ip");
    struct Case {
        int lan;
        const char* ip;
        int allowed;
    } cases[] = {
        {1, "127.0.0.1", 1}, {1, "192.168.1.5", 1}, {1, "127.0.0.2", 1},
        {0, "127.0.0.1", 1}, {0, "192.168.1.5", 0}, {0, "127.0.0.2", 0}, {0, "127.0.0.10", 0}, {0, "", 0},
    };
    for (const Case& c : cases) {
        CheckCase(std::string(c.lan ? "LAN on " : "LAN off ") + c.ip);
        allowLanAccess = c.lan;
        CHECK_EQ_INT(is_allowed_ip(c.ip), c.allowed);
    }
    allowLanAccess = 1;
}

int main()
{
    TestMimeTypes();
    TestRanges();
    TestSplit();
    TestRefusedUrls();
    TestGate();
    return CheckSummary();
}
