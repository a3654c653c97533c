// The pure functions of the request path: Content-Type table, byte-range
// arithmetic, the request record (the end of its head, words, header fields,
// whether a body follows), percent-decoding and its UTF-8 checks, the
// refusal of URLs and decoded paths that would leave the root, and the
// access gate.
#include "range.h"
#include "request.h"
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
        // the types the server always had, texts unchanged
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
        // matched without regard to case
        {"page.HTML", "text/html; charset=utf-8"},
        {"C:\\SITE\\INDEX.HTM", "text/html; charset=utf-8"},
        {"PHOTO.JPG", "image/jpeg"},
        {"App.Js", "application/javascript; charset=utf-8"},
        {"FONT.WOFF2", "font/woff2"},
        // what browsers check, and what sites commonly hold
        {"m.mjs", "text/javascript; charset=utf-8"},
        {"d.json", "application/json"},
        {"app.js.map", "application/json"},
        {"m.wasm", "application/wasm"},
        {"i.svg", "image/svg+xml"},
        {"i.gif", "image/gif"},
        {"i.webp", "image/webp"},
        {"i.avif", "image/avif"},
        {"favicon.ico", "image/vnd.microsoft.icon"},
        {"i.bmp", "image/bmp"},
        {"feed.xml", "application/xml"},
        {"t.csv", "text/csv; charset=utf-8"},
        {"README.md", "text/markdown; charset=utf-8"},
        {"v.mp4", "video/mp4"},
        {"v.webm", "video/webm"},
        {"s.mp3", "audio/mpeg"},
        {"s.ogg", "audio/ogg"},
        {"s.wav", "audio/wav"},
        {"f.woff", "font/woff"},
        {"f.ttf", "font/ttf"},
        {"f.otf", "font/otf"},
        {"site.webmanifest", "application/manifest+json"},
        // downloads
        {"a.7z", "application/x-7z-compressed"},
        {"a.tar", "application/x-tar"},
        {"a.tar.gz", "application/gzip"},
        {"setup.exe", "application/vnd.microsoft.portable-executable"},
        {"setup.msi", "application/x-msi"},
        {"app.apk", "application/vnd.android.package-archive"},
        // unknown, and the last dot of the name
        {"a.", "application/octet-stream"},
        {"a.xyz", "application/octet-stream"},
        {"a.htmlx", "application/octet-stream"},
        {"a.ht", "application/octet-stream"},
        {"a.j", "application/octet-stream"},
        {".htaccess", "application/octet-stream"},
        {"C:\\site\\README", "text/plain"},  // no "." anywhere
        // a "." in a folder's name, the root's included, makes no extension
        {".\\README", "text/plain"},
        {"C:\\site.v2\\www\\noext", "text/plain"},
        {"root\\v1.2/README", "text/plain"},
        {"root\\v1.2/notes.txt", "text/plain; charset=utf-8"},
        {"dir.v2\\index.html\\x", "text/plain"},
        {"dir.svg\\x", "text/plain"},
        {"dir.svg/x", "text/plain"},
        {".\\docs/index.html", "text/html; charset=utf-8"},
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
        // the unit: the whole text before "=", in any case
        {1000, "Bytes=1-2", 206, 1, 2},
        {1000, "BYTES=-2", 206, 998, 999},
        {1000, "bYtEs=0-", 200, 0, 999},
        {1000, "Bytes=abc", 416, 0, 999},
        {1000, "x bytes=1-2", 200, 0, 999},
        {1000, "xbytes=1-2", 200, 0, 999},
        {1000, "bytes =1-2", 200, 0, 999},
        {1000, "bytesx=1-2", 200, 0, 999},
        {1000, "bytes", 200, 0, 999},
        {1000, "bytes1-2", 200, 0, 999},
        {1000, "", 200, 0, 999},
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

static void TestRequestWords()
{
    CheckGroup("parse_request: the three words");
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
        std::string text = c.text;
        struct request req;
        CHECK_EQ_INT(parse_request(&text[0], &req), c.ok);
        CHECK_EQ_STR(req.method, c.method);
        CHECK_EQ_STR(req.url, c.url);
        CHECK_EQ_STR(req.version, c.version);
    }
}

static void TestRequestFields()
{
    CheckGroup("parse_request: header fields by name");
    const char* none = NULL;
    struct Case {
        const char* name;
        std::string text;
        const char* range;    // the Range field's value, NULL: absent
        const char* ifRange;  // the If-Range field's value
    } cases[] = {
        {"Range after Host", "GET /a HTTP/1.1\r\nHost: x\r\nRange: bytes=0-9\r\n\r\n", "bytes=0-9", none},
        {"If-Range before Range", "GET /a HTTP/1.1\r\nIf-Range: \"e1\"\r\nRange: bytes=0-9\r\n\r\n", "bytes=0-9", "\"e1\""},
        {"If-Range after Range", "GET /a HTTP/1.1\r\nRange: bytes=0-9\r\nIf-Range: \"e1\"\r\n\r\n", "bytes=0-9", "\"e1\""},
        {"If-Range alone", "GET /a HTTP/1.1\r\nIf-Range: Sat, 01 Jan 2000 00:00:00 GMT\r\n\r\n", none,
         "Sat, 01 Jan 2000 00:00:00 GMT"},
        {"lower case", "GET /a HTTP/1.1\r\nrange: bytes=0-9\r\n\r\n", "bytes=0-9", none},
        {"upper case", "GET /a HTTP/1.1\r\nRANGE: bytes=0-9\r\nIF-RANGE: x\r\n\r\n", "bytes=0-9", "x"},
        {"no space after the colon", "GET /a HTTP/1.1\r\nrAnGe:bytes=0-9\r\n\r\n", "bytes=0-9", none},
        {"repeated: the first counts", "GET /a HTTP/1.1\r\nRange: bytes=1-2\r\nRange: bytes=3-4\r\n\r\n", "bytes=1-2", none},
        {"the value runs to the end of its line", "GET /a HTTP/1.1\r\nRange: bytes=1-2, 5-6\r\nHost: bytes=7-8\r\n\r\n",
         "bytes=1-2, 5-6", none},
        {"tabs and spaces around the value", "GET /a HTTP/1.1\r\nRange:\t  bytes=1-2 \t\r\n\r\n", "bytes=1-2", none},
        {"no value", "GET /a HTTP/1.1\r\nRange:\r\nHost: x\r\n\r\n", "", none},
        {"no value at the end of what arrived", "GET /a HTTP/1.1\r\nRange:", "", none},
        {"a head cut in the middle of a value", "GET /a HTTP/1.1\r\nRange: bytes=1", "bytes=1", none},
        {"white space before the colon", "GET /a HTTP/1.1\r\nRange : bytes=1-2\r\n\r\n", none, none},
        {"names that end in Range", "GET /a HTTP/1.1\r\nX-Range: bytes=1-2\r\nContent-Range: bytes 1-2/3\r\n\r\n", none,
         none},
        {"a folded line continues the field above", "GET /a HTTP/1.1\r\nX-A: a\r\n Range: bytes=1-2\r\n\r\n", none, none},
        {"a folded Range value", "GET /a HTTP/1.1\r\nRange: bytes=1-\r\n\t 2\r\nHost: x\r\n\r\n", "bytes=1- 2", none},
        {"white space before the first field", "GET /a HTTP/1.1\r\n Range: bytes=1-2\r\n\r\n", none, none},
        {"bare line feeds", "GET /a HTTP/1.1\nHost: x\nRange: bytes=1-2\n\n", "bytes=1-2", none},
        {"a carriage return inside a line", "GET /a HTTP/1.1\r\nX: a\rRange: bytes=1-2\r\n\r\n", none, none},
        {"Range in the query", "GET /a?Range:bytes=1-2 HTTP/1.1\r\n\r\n", none, none},
        {"Range on the request line", "GET /a HTTP/1.1 Range: bytes=1-2\r\n\r\n", none, none},
        {"Range in the body", "GET /a HTTP/1.1\r\nHost: x\r\n\r\nRange: bytes=1-2\r\n", none, none},
        {"Range after a bare empty line", "GET /a HTTP/1.1\n\nRange: bytes=1-2\n", none, none},
        {"words over several lines", "GET\r\n/a\r\nHTTP/1.1\r\nRange: bytes=1-2\r\n\r\n", "bytes=1-2", none},
        {"the text ends at a zero byte", std::string("GET /a HTTP/1.1\r\nX: y") + '\0' + "\r\nRange: bytes=1-2\r\n\r\n", none,
         none},
    };
    for (const Case& c : cases) {
        CheckCase(c.name);
        std::string text = c.text;
        struct request req;
        CHECK_EQ_INT(parse_request(&text[0], &req), 1);
        const char* range = req.fields[FIELD_RANGE];
        const char* ifRange = req.fields[FIELD_IF_RANGE];
        CHECK_MSG(c.range ? range && !strcmp(range, c.range) : !range, "Range \"%s\"", range ? range : "(absent)");
        CHECK_MSG(c.ifRange ? ifRange && !strcmp(ifRange, c.ifRange) : !ifRange, "If-Range \"%s\"",
                  ifRange ? ifRange : "(absent)");
        // No validator is ever sent: any If-Range means the whole file.
        CHECK(effective_range(&req) == (ifRange ? NULL : range));
    }
}

static void TestHeadEnd()
{
    CheckGroup("find_head_end");
    struct Case {
        const char* name;
        std::string text;
        size_t end;  // 0: the head has not ended
    } cases[] = {
        {"CRLF", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 27},
        {"bare LF", "GET / HTTP/1.1\nHost: x\n\n", 24},
        {"LF, then CRLF", "GET / HTTP/1.1\n\r\n", 17},
        {"a body behind it", "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody", 38},
        {"a second head behind it", "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n", 19},
        {"no fields", "GET / HTTP/1.1\r\n\r\n", 18},
        {"words over lines", "GET\r\n/x\r\nV\r\n\r\n", 14},
        {"not yet: no empty line", "GET / HTTP/1.1\r\nHost: x\r\n", 0},
        {"not yet: its CR only", "GET / HTTP/1.1\r\nHost: x\r\n\r", 0},
        {"not yet: a line of a CR and a space", "GET / HTTP/1.1\r\n\r \r\n", 0},
        {"a line of white space is no empty line", "GET / HTTP/1.1\r\n \r\n", 0},
        {"empty lines before the request line", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", 22},
        {"only empty lines so far", "\r\n\r\n", 0},
        {"more than eight bytes of them end it", "\r\n\r\n\r\n\r\n\r\n\r\nGET / HTTP/1.1\r\n\r\n", 12},
        {"white space only", " \r\n\r\n", 5},
        {"a zero byte inside", std::string("GET / HTTP/1.1\r\nX: \0y\r\n\r\n", 25), 25},
        {"empty", "", 0},
    };
    for (const Case& c : cases) {
        CheckCase(c.name);
        CHECK_EQ_INT(find_head_end(c.text.data(), c.text.size(), 0), c.end);
        // The same end when the bytes come one at a time, each call told
        // what the one before saw.
        size_t found = 0;
        for (size_t n = 1; n <= c.text.size() && !found; n++) found = find_head_end(c.text.data(), n, n - 1);
        CHECK_EQ_INT(found, c.end);
    }
}

static void TestMoreThanHead()
{
    CheckGroup("more_than_head");
    struct Case {
        const char* name;
        std::string head;
        size_t extra;  // bytes that came behind the head
        int more;
    } cases[] = {
        {"no body", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 0, 0},
        {"bytes behind a head without a body: a second request", "GET / HTTP/1.1\r\n\r\n", 20, 1},
        {"Content-Length: 0", "GET / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 0, 0},
        {"a body that came whole", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n", 5, 0},
        {"a body still coming", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n", 2, 1},
        {"more than the body", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n", 6, 1},
        {"a large body", "POST / HTTP/1.1\r\ncontent-length: 1048576\r\n\r\n", 65000, 1},
        {"a length that is no number", "POST / HTTP/1.1\r\nContent-Length: 5x\r\n\r\n", 5, 1},
        {"a signed length", "POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\n", 5, 1},
        {"an empty length", "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", 0, 1},
        {"a length beyond any size", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", 0, 1},
        {"a transfer coding", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 0, 1},
        {"a transfer coding beside a length", "POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
         5, 1},
    };
    for (const Case& c : cases) {
        CheckCase(c.name);
        std::string text = c.head;
        struct request req;
        CHECK_EQ_INT(parse_request(&text[0], &req), 1);
        CHECK_EQ_INT(more_than_head(&req, c.extra), c.more);
    }
}

static void TestDecoding()
{
    CheckGroup("percent_decode");
    struct Decode {
        const char* in;
        std::string out;
        int escaped;  // has_percent_escape
    } decodes[] = {
        {"/a%20b.txt", "/a b.txt", 1},
        {"/%E6%96%87%E6%A1%A3/", u8"/文档/", 1},
        {"/%e6%96%87", u8"/文", 1},
        {"/%2541", "/%41", 1},  // decoded once
        {"/%%41", "/%A", 1},
        {"/100%", "/100%", 0},
        {"/%zz%4", "/%zz%4", 0},
        {"/%4g", "/%4g", 0},
        {"/a%00b", std::string("/a\0b", 4), 1},
        {"/a+b", "/a+b", 0},
        {"", "", 0},
    };
    for (const Decode& d : decodes) {
        CheckCase(d.in);
        char out[64];
        size_t n = percent_decode(d.in, out);
        CHECK_EQ_STR(std::string(out, n), d.out);
        CHECK_EQ_INT(out[n], 0);
        CHECK_EQ_INT(has_percent_escape(d.in), d.escaped);
    }

    CheckGroup("is_utf8, utf16_length");
    struct Utf8 {
        const char* name;
        std::string bytes;
        int valid;
        int units;  // UTF-16 units, when valid
    } texts[] = {
        {"ASCII", "index.html", 1, 10},
        {"Chinese", u8"报告 2026.txt", 1, 11},
        {"emoji: a surrogate pair", u8"\U0001F600", 1, 2},
        {"U+FFFF", "\xEF\xBF\xBF", 1, 1},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", 1, 2},
        {"a zero byte", std::string("a\0b", 3), 1, -1},
        {"overlong \".\" in two bytes", "\xC0\xAE", 0, 0},
        {"overlong \".\" in three bytes", "\xE0\x80\xAE", 0, 0},
        {"overlong \".\" in four bytes", "\xF0\x80\x80\xAE", 0, 0},
        {"overlong \"/\"", "\xC1\xAF", 0, 0},
        {"a surrogate", "\xED\xA0\x80", 0, 0},
        {"past U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
        {"five bytes", "\xF8\x88\x80\x80\x80", 0, 0},
        {"a cut sequence", "\xE6\x96", 0, 0},
        {"a lone continuation byte", "a\x80", 0, 0},
        {"GBK bytes", "\xCE\xC4\xB5\xB5", 0, 0},
        {"0xFF", "\xFF", 0, 0},
    };
    for (const Utf8& t : texts) {
        CheckCase(t.name);
        CHECK_EQ_INT(is_utf8(t.bytes.data(), t.bytes.size()), t.valid);
        if (t.valid && t.units >= 0) CHECK_EQ_INT(utf16_length(t.bytes.c_str()), t.units);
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

static void TestRefusedDecodedPaths()
{
    CheckGroup("is_refused_decoded_path");
    struct Case {
        const char* url;  // as it arrives; the check sees it decoded
        int refused;
    } cases[] = {
        // climbing out
        {"/%2e%2e%2fsecret.txt", 1}, {"/%2E%2E%2Fsecret.txt", 1}, {"/..%2fsecret.txt", 1}, {"/%2e%2e/secret.txt", 1},
        {"/%2e%2e%5csecret.txt", 1}, {"/a/%2e%2e%2f%2e%2e%2fb", 1},
        // a decoded backslash, whatever it separates
        {"/a%5cb.txt", 1}, {"/sub%5C", 1},
        // drives, streams, UNC and rooted paths
        {"/C%3a/x", 1}, {"/C%3A%5Cx", 1}, {"/a.txt%3A%3A%24DATA", 1}, {"/%2F%2Fserver/share", 1},
        {"/%5C%5Cserver%5Cshare", 1}, {"/%2Fetc/passwd", 1},
        // devices, in any folder, any case, behind any extension
        {"/CO%4E", 1}, {"/%63on.txt", 1}, {"/sub/NUL%2Ehtml", 1}, {"/c%6fm1", 1}, {"/LPT9%2ex", 1}, {"/CONIN%24", 1},
        // a decoded "?" begins no query: the whole path is checked
        {"/a%3Fb/CON", 1}, {"/a%3F/C:x", 1},
        // zero bytes and other control characters
        {"/a%00.txt", 1}, {"/a.txt%00.html", 1}, {"/a%0a.txt", 1}, {"/a%0D%0AX", 1}, {"/a%09b", 1}, {"/a%1fb", 1},
        {"/a%7fb", 1},
        // ordinary names
        {"/%E6%96%87%E6%A1%A3/", 0}, {"/a%20b.txt", 0}, {"/100%25.txt", 0}, {"/a%2Fb.txt", 0}, {"/icon%2Epng", 0},
        {"/%E5%B0%8F%E7%8C%AB%F0%9F%90%B1.png", 0}, {"/CONSOLE%2Etxt", 0}, {"/a%3Fb.txt", 0},
    };
    for (const Case& c : cases) {
        CheckCase(c.url);
        char decoded[64];
        size_t n = percent_decode(c.url, decoded);
        CHECK_EQ_INT(is_refused_decoded_path(decoded, n), c.refused);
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
    TestRequestWords();
    TestRequestFields();
    TestHeadEnd();
    TestMoreThanHead();
    TestDecoding();
    TestRefusedUrls();
    TestRefusedDecodedPaths();
    TestGate();
    return CheckSummary();
}
