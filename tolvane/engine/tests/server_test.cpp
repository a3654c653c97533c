// The running engine over real sockets on loopback: the listener started in
// this process with the headless display, a port of the test's own, and a
// client that sends raw requests and compares the answers and log lines
// byte for byte.
#include "display_headless.h"
#include "listener.h"
#include "log_lines.h"
#include "loopback.h"
#include "request_handler.h"
#include "responders.h"
#include "server_state.h"

#include "check.h"

#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

static const char kNotFoundBody[] =
    u8"<html><head><meta charset='utf-8'></head><body><h1>404 未找到文件</h1></body></html>";
static const char kNoRootPage[] =
    u8"<html><head><meta charset='utf-8'></head><body><h1>403 Forbidden</h1><p>未找到默认首页</p></body></html>";
static const char kNoFolderPage[] =
    u8"<html><head><meta charset='utf-8'></head><body><h1>403 Forbidden</h1><p>未找到目录默认页</p></body></html>";
// A plain-text answer of the server: its status line and text (in the
// program's text encoding) as they always were, with its length and the
// close announced.
static std::string PlainAnswer(const char* status, const char* text)
{
    return std::string("HTTP/1.1 ") + status + "\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(strlen(text)) + "\r\nConnection: close\r\n\r\n" + text;
}
static const std::string kTraversalAnswer = PlainAnswer("403 Forbidden", "禁止访问");
static const std::string kBadRequestAnswer = PlainAnswer("400 Bad Request", "无效的请求格式");
static const std::string kLanRefusedAnswer = PlainAnswer("403 Forbidden", "不允许的访问来源");
static const std::string kBadEncodingAnswer = PlainAnswer("400 Bad Request", "无效的URL编码");

static std::string g_root;  // the fixture folder, relative to the working folder
static const long long kBigSize = 5LL * 1024 * 1024 * 1024 + 123;
static const long long kBigMark = 5LL * 1024 * 1024 * 1024;  // where "0123456789" stands in big.bin

// ---- fixture -------------------------------------------------------------------
static void WriteBytes(const std::string& path, const std::string& bytes, long long at = 0)
{
    int fd = _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_BINARY, _S_IREAD | _S_IWRITE);
    CHECK_MSG(fd >= 0, "create %s", path.c_str());
    if (fd < 0) return;
    CHECK(_lseeki64(fd, at, SEEK_SET) == at);
    CHECK_EQ_INT(_write(fd, bytes.data(), (unsigned)bytes.size()), bytes.size());
    _close(fd);
}

static std::string Pattern(size_t n)
{
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++) s[i] = (char)(i * 7 % 251);
    return s;
}

static void WriteUtf8Named(const std::string& path, const std::string& bytes)
{
    int fd = OpenFileUtf8(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
    CHECK_MSG(fd >= 0, "create %s", path.c_str());
    if (fd < 0) return;
    CHECK_EQ_INT(_write(fd, bytes.data(), (unsigned)bytes.size()), bytes.size());
    _close(fd);
}

static std::string Repeated(const char* s, int n)
{
    std::string out;
    for (int i = 0; i < n; i++) out += s;
    return out;
}

struct UnicodeFile {
    std::string name;  // UTF-8
    std::string bytes;
};
static const UnicodeFile kUnicodeFiles[] = {
    {u8"报告 2026.txt", "report"},
    {u8"\U0001F600 smile.txt", "smile"},
    {u8"文档\\index.html", u8"<p>文档</p>"},
    {"a b.txt", "decoded"},
    {Repeated(u8"文", 80) + ".txt", "80"},
};

// Files in sparse form where the platform allows: only their ends are written.
static void MakeFixture()
{
    // A folder per process: the test runs once for each way of accepting,
    // and the runs may overlap. Removed at the end.
    g_root = "tolvane-server-test-" + std::to_string(GetCurrentProcessId());
    const char* dirs[] = {"", "\\docs", "\\empty_dir", "\\proxy", "\\root2", "\\root2\\index.html", "\\v1.2",
                          "\\site.v2", "\\site.v2\\www"};
    for (const char* d : dirs) CreateDirectoryA((g_root + d).c_str(), NULL);
    WriteBytes(g_root + "\\a.txt", Pattern(1000));
    WriteBytes(g_root + "\\empty.txt", "");
    WriteBytes(g_root + "\\default.html", "<p>default</p>");
    WriteBytes(g_root + "\\docs\\index.html", "<p>docs</p>");
    WriteBytes(g_root + "\\a%20b.txt", "literal");
    WriteBytes(g_root + "\\big.bin", "0123456789", kBigMark);
    WriteBytes(g_root + "\\big.bin", std::string(123 - 10, 'z'), kBigMark + 10);
    WriteBytes(g_root + "\\slow.bin", "end", 64LL * 1024 * 1024 - 3);
    WriteBytes(g_root + "\\b.txt", "only b.txt");
    WriteBytes(g_root + "\\mid.bin", Pattern(1 << 20));
    // Names without an extension under folders whose names hold a dot.
    WriteBytes(g_root + "\\v1.2\\README", "readme");
    WriteBytes(g_root + "\\v1.2\\notes.txt", "notes");
    WriteBytes(g_root + "\\site.v2\\www\\noext", "noext");
    // Names by their Unicode form (UTF-8), as a browser asks for them.
    CreateDirectoryUtf8((g_root + u8"\\文档").c_str());
    for (const UnicodeFile& f : kUnicodeFiles) WriteUtf8Named(g_root + "\\" + f.name, f.bytes);
}

static void RemoveFixture()
{
    for (const UnicodeFile& f : kUnicodeFiles) DeleteFileUtf8((g_root + "\\" + f.name).c_str());
    RemoveDirectoryUtf8((g_root + u8"\\文档").c_str());
    const char* files[] = {"\\mid.bin", "\\v1.2\\README", "\\v1.2\\notes.txt", "\\site.v2\\www\\noext",
                           "\\a.txt", "\\empty.txt", "\\default.html", "\\docs\\index.html", "\\a%20b.txt",
                           "\\big.bin", "\\slow.bin", "\\b.txt"};
    for (const char* f : files) DeleteFileA((g_root + f).c_str());
    const char* dirs[] = {"\\site.v2\\www", "\\site.v2", "\\v1.2", "\\root2\\index.html", "\\root2", "\\proxy",
                          "\\empty_dir", "\\docs", ""};
    for (const char* d : dirs) RemoveDirectoryA((g_root + d).c_str());
}

static int g_port;

static std::string Fetch(const std::string& request, const char* from = NULL)
{
    SOCKET s = Connect(g_port, from);
    CHECK_MSG(s != INVALID_SOCKET, "connect to %d", g_port);
    if (s == INVALID_SOCKET) return "";
    if (!request.empty()) send_all(s, request.data(), (long long)request.size());
    std::string answer = ReadAll(s);
    closesocket(s);
    return answer;
}

static std::string Get(const std::string& url, const std::string& headers = "")
{
    return Fetch("GET " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n");
}

static std::string Head200(const char* type, long long length)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(type) + "\r\nContent-Length: " + std::to_string(length) +
           "\r\nConnection: close\r\n\r\n";
}

static std::string Head206(const char* type, long long start, long long end, long long size)
{
    return "HTTP/1.1 206 Partial Content\r\nContent-Type: " + std::string(type) +
           "\r\nContent-Length: " + std::to_string(end - start + 1) + "\r\nContent-Range: bytes " +
           std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(size) +
           "\r\nConnection: close\r\n\r\n";
}

static std::string Answer404()
{
    return "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 89\r\n"
           "Connection: close\r\n\r\n" +
           std::string(kNotFoundBody);
}

static std::string Answer403Page(const char* body)
{
    return "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
           std::to_string(strlen(body)) + "\r\nConnection: close\r\n\r\n" + body;
}

static std::string UrlLine(const std::string& url)
{
    size_t q = url.find('?');
    if (q == std::string::npos) return "客户端 127.0.0.1 请求URL: " + url + "，无查询参数";
    return "客户端 127.0.0.1 请求URL: " + url + "，查询参数: " + url.substr(q + 1);
}

static std::string OkLine(const char* status, const std::string& url, const std::string& file, long long start,
                          long long end)
{
    return std::string(status) + " 成功: 客户端 127.0.0.1 请求 URL " + url + "，文件 " + file + "，范围 " +
           std::to_string(start) + "-" + std::to_string(end);
}

// The log lines a request left, once its handler has written `n` of them.
static std::vector<std::string> RequestLines(size_t n)
{
    WaitLogLines(n);
    return LogLines();
}

static void CheckLines(const std::vector<std::string>& expected)
{
    std::vector<std::string> lines = RequestLines(expected.size());
    CHECK_EQ_INT(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size() && i < expected.size(); i++) CHECK_EQ_STR(lines[i], expected[i]);
}

// ---- groups ------------------------------------------------------------------------
static void TestStartLines(int lan)
{
    std::vector<std::string> lines = LogLines();
    CHECK_EQ_INT(lines.size(), 2);
    if (lines.size() >= 2) {
        CHECK_EQ_STR(lines[0], "服务器启动成功，监听端口: " + std::to_string(g_port) + "，根目录: " + g_root);
        CHECK_EQ_STR(lines[1], lan ? "局域网访问: 已允许" : "局域网访问: 已禁止");
    }
    HeadlessDisplay d;
    GetHeadlessDisplay(&d);
    std::string p = std::to_string(g_port);
    CHECK_EQ_STR(d.status, lan ? "访问地址: http://" + std::string(g_local_ip) + ":" + p + " (局域网) / http://127.0.0.1:" +
                                     p + " (本地)"
                               : "访问地址: http://127.0.0.1:" + p + " (仅本地)");
    CHECK_EQ_INT(d.tray, 1);
    CHECK(server_fd.load() != INVALID_SOCKET);
}

static void TestFiles()
{
    CheckGroup("files: whole, ranges, 416, 404, HEAD, literal names");
    std::string a = Pattern(1000);
    std::string aPath = g_root + "\\a.txt";
    const char* txt = "text/plain; charset=utf-8";
    std::string whole = Head200(txt, 1000) + a;
    struct Case {
        const char* name;
        std::string range;  // "" = no Range header
        std::string answer;
        std::string outcome;
    } cases[] = {
        {"whole file", "", whole, OkLine("200", "/a.txt", aPath, 0, 999)},
        {"bytes=100-199", "bytes=100-199", Head206(txt, 100, 199, 1000) + a.substr(100, 100),
         OkLine("206", "/a.txt", aPath, 100, 199)},
        {"bytes=100-", "bytes=100-", Head206(txt, 100, 999, 1000) + a.substr(100),
         OkLine("206", "/a.txt", aPath, 100, 999)},
        {"bytes=500-5000", "bytes=500-5000", Head206(txt, 500, 999, 1000) + a.substr(500),
         OkLine("206", "/a.txt", aPath, 500, 999)},
        {"bytes=0-", "bytes=0-", whole, OkLine("200", "/a.txt", aPath, 0, 999)},
        {"bytes=0-5000", "bytes=0-5000", whole, OkLine("200", "/a.txt", aPath, 0, 999)},
        {"items=1-2", "items=1-2", whole, OkLine("200", "/a.txt", aPath, 0, 999)},
        // the unit: the whole text before "=", in any case; any other unit asks for no range
        {"Bytes=100-199", "Bytes=100-199", Head206(txt, 100, 199, 1000) + a.substr(100, 100),
         OkLine("206", "/a.txt", aPath, 100, 199)},
        {"BYTES=100-199", "BYTES=100-199", Head206(txt, 100, 199, 1000) + a.substr(100, 100),
         OkLine("206", "/a.txt", aPath, 100, 199)},
        {"bYtEs=-100", "bYtEs=-100", Head206(txt, 900, 999, 1000) + a.substr(900),
         OkLine("206", "/a.txt", aPath, 900, 999)},
        {"xbytes=0-9", "xbytes=0-9", whole, OkLine("200", "/a.txt", aPath, 0, 999)},
        {"x bytes=0-9", "x bytes=0-9", whole, OkLine("200", "/a.txt", aPath, 0, 999)},
        {"bytes =0-9", "bytes =0-9", whole, OkLine("200", "/a.txt", aPath, 0, 999)},
        {"bytes0-9", "bytes0-9", whole, OkLine("200", "/a.txt", aPath, 0, 999)},
        {"bytesx=0-9", "bytesx=0-9", whole, OkLine("200", "/a.txt", aPath, 0, 999)},
        {"suffix bytes=-100", "bytes=-100", Head206(txt, 900, 999, 1000) + a.substr(900),
         OkLine("206", "/a.txt", aPath, 900, 999)},
        {"suffix as large as the file", "bytes=-1000", whole, OkLine("200", "/a.txt", aPath, 0, 999)},
    };
    for (const Case& c : cases) {
        CheckCase(c.name);
        ClearLog();
        CHECK_EQ_STR(Get("/a.txt", c.range.empty() ? "" : "Range: " + c.range + "\r\n"), c.answer);
        CheckLines({UrlLine("/a.txt"), c.outcome});
    }

    const char* unsatisfiable[] = {"bytes=1000-", "bytes=500-100", "bytes=abc", "bytes=-0", "Bytes=abc", "BYTES=2000-"};
    for (const char* r : unsatisfiable) {
        CheckCase(std::string("416 ") + r);
        ClearLog();
        CHECK_EQ_STR(Get("/a.txt", std::string("Range: ") + r + "\r\n"),
                     "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */1000\r\nContent-Length: 0\r\n"
                     "Connection: close\r\n\r\n");
        CheckLines({UrlLine("/a.txt"), "416 错误: 客户端 127.0.0.1 请求 URL /a.txt，请求范围无效"});
    }

    CheckCase("empty file");
    ClearLog();
    CHECK_EQ_STR(Get("/empty.txt"), Head200(txt, 0));
    CheckLines({UrlLine("/empty.txt"), OkLine("200", "/empty.txt", g_root + "\\empty.txt", 0, -1)});

    CheckCase("a request split over lines, no leading slash, odd method and version");
    ClearLog();
    CHECK_EQ_STR(Fetch("FETCHME\r\na.txt\r\nHTTP/9\r\n\r\n"), whole);
    CheckLines({UrlLine("a.txt"), OkLine("200", "a.txt", aPath, 0, 999)});

    struct Missing {
        const char* url;
        std::string file;
    } missing[] = {
        {"/missing.txt", g_root + "\\missing.txt"},
        {"/docs", g_root + "\\docs"},            // a folder without its slash
        {"/docs\\", g_root + "\\docs\\"},        // only "/" asks for a default page
        {"/nothing?x=1", g_root + "\\nothing"},
    };
    for (const Missing& m : missing) {
        CheckCase(std::string("404 ") + m.url);
        ClearLog();
        CHECK_EQ_STR(Get(m.url), Answer404());
        CheckLines({UrlLine(m.url), "404 错误: 客户端 127.0.0.1 请求 URL " + std::string(m.url) + "，实际文件 " + m.file +
                                        " 不存在"});
    }

    CheckCase("a 1023-byte URL: a path that does not fit is never cut");
    ClearLog();
    std::string longUrl = "/" + std::string(1022, 'q');
    CHECK_EQ_STR(Get(longUrl), Answer404());
    // The log names the whole path (log messages are cut at 1023 bytes).
    CheckLines({UrlLine(longUrl).substr(0, 1023), ("404 错误: 客户端 127.0.0.1 请求 URL " + longUrl + "，实际文件 " + g_root +
                                                   "\\" + longUrl.substr(1) + " 不存在")
                                                      .substr(0, 1023)});
}

// Requests whose header fields decide between the whole of a.txt and a range.
static void TestHeaderFields()
{
    CheckGroup("header fields: Range by name, If-Range");
    std::string a = Pattern(1000);
    const char* txt = "text/plain; charset=utf-8";
    std::string whole = Head200(txt, 1000) + a;
    std::string first10 = Head206(txt, 0, 9, 1000) + a.substr(0, 10);
    struct Case {
        const char* name;
        std::string head;  // the lines after the request line, up to the empty line
        std::string answer;
        long long start, end;  // the range the success line names
    } cases[] = {
        {"If-Range before Range", "If-Range: \"e1\"\r\nRange: bytes=0-9\r\n", whole, 0, 999},
        {"If-Range after Range", "Range: bytes=0-9\r\nIf-Range: \"e1\"\r\n", whole, 0, 999},
        {"If-Range with a date", "Range: bytes=0-9\r\nIf-Range: Sat, 01 Jan 2000 00:00:00 GMT\r\n", whole, 0, 999},
        {"If-Range without Range", "If-Range: \"e1\"\r\n", whole, 0, 999},
        {"Range after other fields", "Host: x\r\nAccept: */*\r\nRange: bytes=0-9\r\n", first10, 0, 9},
        {"range: in lower case", "range: bytes=0-9\r\n", first10, 0, 9},
        {"RANGE: in upper case", "RANGE: bytes=0-9\r\n", first10, 0, 9},
        {"no space after the colon", "Range:bytes=0-9\r\n", first10, 0, 9},
        {"space and tab around the value", "Range: \t bytes=0-9 \t\r\n", first10, 0, 9},
        {"repeated: the first counts", "Range: bytes=0-9\r\nRange: bytes=100-199\r\n", first10, 0, 9},
        {"bare line feeds", "Host: x\nRange: bytes=0-9\n", first10, 0, 9},
        {"Range without a value", "Range:\r\n", whole, 0, 999},
        {"the value ends with its line", "Range: items\r\nX: bytes=0-9\r\n", whole, 0, 999},
        {"white space before the colon", "Range : bytes=0-9\r\n", whole, 0, 999},
        {"a name that ends in Range", "X-Range: bytes=0-9\r\n", whole, 0, 999},
        {"a folded line", "X-Note: a\r\n Range: bytes=0-9\r\n", whole, 0, 999},
        {"white space before the first field", " Range: bytes=0-9\r\n", whole, 0, 999},
    };
    for (const Case& c : cases) {
        CheckCase(c.name);
        ClearLog();
        CHECK_EQ_STR(Fetch("GET /a.txt HTTP/1.1\r\n" + c.head + "\r\n"), c.answer);
        CheckLines({UrlLine("/a.txt"), OkLine(c.start == 0 && c.end == 999 ? "200" : "206", "/a.txt", g_root + "\\a.txt",
                                              c.start, c.end)});
    }

    struct Elsewhere {
        const char* name;
        std::string request;
        const char* url;
    } elsewhere[] = {
        {"Range in the query", "GET /a.txt?Range:bytes=0-9 HTTP/1.1\r\n\r\n", "/a.txt?Range:bytes=0-9"},
        {"Range in the body", "POST /a.txt HTTP/1.1\r\nContent-Length: 18\r\n\r\nRange: bytes=0-9\r\n", "/a.txt"},
        {"Range on the request line", "GET /a.txt HTTP/1.1 Range: bytes=0-9\r\n\r\n", "/a.txt"},
    };
    for (const Elsewhere& e : elsewhere) {
        CheckCase(e.name);
        ClearLog();
        CHECK_EQ_STR(Fetch(e.request), whole);
        CheckLines({UrlLine(e.url), OkLine("200", e.url, g_root + "\\a.txt", 0, 999)});
    }
}

// URLs whose formed path ends around the 259-byte limit: within it they are
// served as before; beyond it the answer is 404, and never another file's
// bytes (a path cut at the limit once named b.txt).
static void TestPathLimit()
{
    CheckGroup("the path limit: 404, never a cut path");
    const std::string b = "only b.txt";
    // rel padded with "./" (and one "//" for odd lengths) to the given length.
    auto padded = [](const std::string& tail, size_t len) {
        std::string pad;
        if ((len - tail.size()) % 2) pad = "/";
        while (pad.size() + tail.size() < len) pad = "./" + pad;
        return pad + tail;
    };
    const size_t fixed = g_root.size() + 1;  // root and "\"
    int wrong = 0;
    for (size_t len = 250; len <= 268; len++) {
        std::string rel = padded("b.txt", len - fixed);
        for (const std::string& suffix : {std::string(""), std::string("-does-not-exist"), std::string("x")}) {
            std::string url = "/" + rel + suffix;
            std::string file = g_root + "\\" + rel + suffix;
            bool fits = file.size() <= 259;
            CheckCase("formed path of " + std::to_string(file.size()) + " bytes, suffix \"" + suffix + "\"");
            ClearLog();
            std::string answer = Get(url);
            std::string expected = suffix.empty() && fits ? Head200("text/plain; charset=utf-8", 10) + b : Answer404();
            if (answer != expected) wrong++;
            CHECK_EQ_STR(answer, expected);
            CheckLines({UrlLine(url), suffix.empty() && fits ? OkLine("200", url, file, 0, 9)
                                                             : "404 错误: 客户端 127.0.0.1 请求 URL " + url + "，实际文件 " +
                                                                   file + " 不存在"});
        }
    }
    CheckCase("");
    CHECK_EQ_INT(wrong, 0);

    CheckGroup("the path limit for default pages");
    const char* html = "text/html; charset=utf-8";
    for (size_t len = 250; len <= 266; len++) {
        // The candidate root\<rel>index.html is len bytes long.
        std::string rel = padded("docs/", len - fixed - strlen("index.html"));
        std::string url = "/" + rel;
        std::string candidate = g_root + "\\" + rel + "index.html";
        bool fits = candidate.size() <= 259;
        CheckCase("candidate of " + std::to_string(candidate.size()) + " bytes");
        ClearLog();
        CHECK_EQ_STR(Get(url), fits ? Head200(html, 11) + "<p>docs</p>" : Answer404());
        CheckLines({UrlLine(url), fits ? OkLine("200", url, candidate, 0, 10)
                                       : "404 错误: 客户端 127.0.0.1 请求 URL " + url + "，实际文件 " + candidate + " 不存在"});
    }
}

// Percent-decoded URLs: a browser sends every space and non-ASCII
// character as %XX escapes of its UTF-8 bytes.
static void TestDecodedPaths()
{
    CheckGroup("percent-decoded paths: names outside ASCII and GBK, default pages, refusals");
    const char* txt = "text/plain; charset=utf-8";
    const char* html = "text/html; charset=utf-8";
    std::string report = g_root + "\\报告 2026.txt";  // as the log shows it (GBK)
    std::string docs = Head200(html, 13) + u8"<p>文档</p>";
    std::string longName = "/" + std::string(240, 'n') + "%20" + std::string(20, 'n');
    std::string longFolder = "/" + std::string(230, 'f') + "%20/";
    std::string chinese80 = Repeated("%E6%96%87", 80);
    struct Case {
        const char* name;
        std::string url;
        std::string range;
        std::string answer;
        std::string outcome;
    } cases[] = {
        {"Chinese and a space", "/%E6%8A%A5%E5%91%8A%202026.txt", "", Head200(txt, 6) + "report",
         OkLine("200", "/%E6%8A%A5%E5%91%8A%202026.txt", report, 0, 5)},
        {"lower-case escapes", "/%e6%8a%a5%e5%91%8a%202026.txt", "", Head200(txt, 6) + "report",
         OkLine("200", "/%e6%8a%a5%e5%91%8a%202026.txt", report, 0, 5)},
        {"a range of it", "/%E6%8A%A5%E5%91%8A%202026.txt", "bytes=1-2", Head206(txt, 1, 2, 6) + "ep",
         OkLine("206", "/%E6%8A%A5%E5%91%8A%202026.txt", report, 1, 2)},
        {"an emoji: shown as ?", "/%F0%9F%98%80%20smile.txt", "", Head200(txt, 5) + "smile",
         OkLine("200", "/%F0%9F%98%80%20smile.txt", g_root + "\\? smile.txt", 0, 4)},
        {"a folder's default page", "/%E6%96%87%E6%A1%A3/", "", docs,
         OkLine("200", "/%E6%96%87%E6%A1%A3/", g_root + "\\文档/index.html", 0, 12)},
        {"the same with a query", "/%E6%96%87%E6%A1%A3/?v=1", "", docs,
         OkLine("200", "/%E6%96%87%E6%A1%A3/?v=1", g_root + "\\文档/index.html", 0, 12)},
        {"a file in that folder", "/%E6%96%87%E6%A1%A3/index.html", "", docs,
         OkLine("200", "/%E6%96%87%E6%A1%A3/index.html", g_root + "\\文档/index.html", 0, 12)},
        {"the literal name first", "/a%20b.txt", "", Head200(txt, 7) + "literal",
         OkLine("200", "/a%20b.txt", g_root + "\\a%20b.txt", 0, 6)},
        {"decoded when the literal name is missing", "/a%20b%2Etxt", "", Head200(txt, 7) + "decoded",
         OkLine("200", "/a%20b%2Etxt", g_root + "\\a b.txt", 0, 6)},
        {"decoded once: %25 gives the literal name", "/a%2520b.txt", "", Head200(txt, 7) + "literal",
         OkLine("200", "/a%2520b.txt", g_root + "\\a%20b.txt", 0, 6)},
        {"a missing file", "/%E7%A9%BA.txt", "", Answer404(),
         "404 错误: 客户端 127.0.0.1 请求 URL /%E7%A9%BA.txt，实际文件 " + g_root + "\\空.txt 不存在"},
        {"a folder without its slash", "/%E6%96%87%E6%A1%A3", "", Answer404(),
         "404 错误: 客户端 127.0.0.1 请求 URL /%E6%96%87%E6%A1%A3，实际文件 " + g_root + "\\文档 不存在"},
        {"a missing folder", "/%E7%A9%BA/", "", Answer403Page(kNoFolderPage),
         "403 错误: 客户端 127.0.0.1 请求目录 /%E7%A9%BA/ 但未找到默认首页"},
        {"80 characters: too long as it arrived, not decoded", "/" + chinese80 + ".txt", "", Head200(txt, 2) + "80",
         OkLine("200", "/" + chinese80 + ".txt", g_root + "\\" + Repeated("文", 80) + ".txt", 0, 1)},
        {"too long decoded", longName, "", Answer404(),
         "404 错误: 客户端 127.0.0.1 请求 URL " + longName + "，实际文件 " + g_root + "\\" + std::string(240, 'n') + " " +
             std::string(20, 'n') + " 不存在"},
        {"a default page too long decoded", longFolder, "", Answer404(),
         "404 错误: 客户端 127.0.0.1 请求 URL " + longFolder + "，实际文件 " + g_root + "\\" + std::string(230, 'f') +
             " /index.html 不存在"},
    };
    for (const Case& c : cases) {
        CheckCase(c.name);
        ClearLog();
        CHECK_EQ_STR(Get(c.url, c.range.empty() ? "" : "Range: " + c.range + "\r\n"), c.answer);
        CheckLines({UrlLine(c.url), c.outcome});
    }

    const char* badEncoding[] = {"/%C0%AE%C0%AE/secret.txt", "/%E0%80%AE.txt", "/%FF.txt", "/%E6%96.txt",
                                 "/%ED%A0%80.txt", "/%CE%C4%B5%B5.txt"};
    for (const char* url : badEncoding) {
        CheckCase(std::string("400 ") + url);
        ClearLog();
        CHECK_EQ_STR(Get(url), kBadEncodingAnswer);
        CheckLines({UrlLine(url), "400 错误: 客户端 127.0.0.1 发送无效的URL编码，URL: " + std::string(url)});
    }

    const char* refused[] = {"/%2e%2e%2fsecret.txt", "/..%2Fsecret.txt", "/%2e%2e%5csecret.txt", "/docs%5cindex.html",
                             "/C%3A/x.txt", "/a.txt%3A%3A%24DATA", "/%2F%2Fserver/share", "/%5C%5Cserver%5Cshare",
                             "/CO%4E", "/sub/nul%2Etxt", "/com%31.log", "/a%00.txt", "/a.txt%00.html", "/a%0Ab.txt",
                             "/a%7F.txt", "/%2e%2e%2f"};
    for (const char* url : refused) {
        CheckCase(std::string("403 ") + url);
        ClearLog();
        CHECK_EQ_STR(Get(url), kTraversalAnswer);
        CheckLines({UrlLine(url), "403 错误: 客户端 127.0.0.1 尝试目录遍历攻击，URL: " + std::string(url)});
    }
}

static void TestDefaultPages()
{
    CheckGroup("default pages");
    parse_default_pages("index.html,default.html,home.html");
    const char* html = "text/html; charset=utf-8";
    std::string rootPage = Head200(html, 14) + "<p>default</p>";
    std::string rootFile = g_root + "\\default.html";
    struct Case {
        const char* url;
        std::string answer;
        std::string outcome;
    } cases[] = {
        {"/", rootPage, OkLine("200", "/", rootFile, 0, 13)},
        {"/?lang=zh", rootPage, OkLine("200", "/?lang=zh", rootFile, 0, 13)},
        {"?lang=zh", rootPage, OkLine("200", "?lang=zh", rootFile, 0, 13)},  // empty path part: as "/"
        {"/docs/", Head200(html, 11) + "<p>docs</p>",
         OkLine("200", "/docs/", g_root + "\\docs/index.html", 0, 10)},
        {"/empty_dir/", Answer403Page(kNoFolderPage),
         "403 错误: 客户端 127.0.0.1 请求目录 /empty_dir/ 但未找到默认首页"},
        {"/proxy/", Answer403Page(kNoFolderPage), "403 错误: 客户端 127.0.0.1 请求目录 /proxy/ 但未找到默认首页"},
    };
    for (const Case& c : cases) {
        CheckCase(c.url);
        ClearLog();
        CHECK_EQ_STR(Get(c.url), c.answer);
        CheckLines({UrlLine(c.url), c.outcome});
    }
    CHECK_EQ_INT(strlen(kNoFolderPage), 114);
    CHECK_EQ_INT(strlen(kNoRootPage), 111);

    CheckCase("no default page in the root");
    SetHeadlessRoot((g_root + "\\empty_dir").c_str());
    ClearLog();
    CHECK_EQ_STR(Get("/"), Answer403Page(kNoRootPage));
    CheckLines({UrlLine("/"), "403 错误: 客户端 127.0.0.1 请求根目录但未找到默认首页"});

    CheckCase("a folder named index.html exists, then is no file");
    SetHeadlessRoot((g_root + "\\root2").c_str());
    ClearLog();
    CHECK_EQ_STR(Get("/"), Answer404());
    CheckLines({UrlLine("/"), "404 错误: 客户端 127.0.0.1 请求 URL /，实际文件 " + g_root + "\\root2\\index.html 不存在"});
    SetHeadlessRoot(g_root.c_str());

    CheckCase("an empty list refuses every folder");
    parse_default_pages("   ");
    ClearLog();
    CHECK_EQ_STR(Get("/docs/"), Answer403Page(kNoFolderPage));
    parse_default_pages("index.html,default.html,home.html");
}

static void TestRefusals()
{
    CheckGroup("400 and 403 answers");
    std::string m16(16, 'M'), v16(16, 'V');
    struct Bad {
        const char* name;
        std::string request;
    } bad[] = {
        {"two words", "GET /\r\n\r\n"},
        {"white space only", " \r\n\r\n"},
        {"16-byte method", m16 + " /a.txt HTTP/1.1\r\n\r\n"},
        {"1024-byte URL", "GET /" + std::string(1023, 'u') + " HTTP/1.1\r\n\r\n"},
        {"16-byte version", "GET /a.txt " + v16 + "\r\n\r\n"},
    };
    for (const Bad& b : bad) {
        CheckCase(b.name);
        ClearLog();
        CHECK_EQ_STR(Fetch(b.request), kBadRequestAnswer);
        CheckLines({"400 错误: 客户端 127.0.0.1 发送无法识别的请求格式"});
    }

    const char* refused[] = {"/../secret.txt", "/..\\secret.txt", "/x?p=../y", "/CON", "/con.txt", "/sub/NUL.html",
                             "/aux", "/COM1", "/lpt9.x", "/CONIN$", "/conout$", "/a:b", "/a.txt::$DATA", "/C:/x",
                             "//server/share", "/\\server\\share", "/prn?x=1"};
    for (const char* url : refused) {
        CheckCase(std::string("403 ") + url);
        ClearLog();
        CHECK_EQ_STR(Get(url), kTraversalAnswer);
        CheckLines({"403 错误: 客户端 127.0.0.1 尝试目录遍历攻击，URL: " + std::string(url)});
    }
    const char* lookalikes[] = {"/CONSOLE.txt", "/com10.txt", "/lpt", "/nul2.txt", "/x?CON"};
    for (const char* url : lookalikes) {
        CheckCase(std::string("404 ") + url);
        ClearLog();
        CHECK_EQ_STR(Get(url), Answer404());
    }
}

static void TestBigFile()
{
    CheckGroup("a file above 4 GiB (sparse)");
    std::string path = g_root + "\\big.bin";
    const char* bin = "application/octet-stream";
    ClearLog();
    std::string range = "bytes=" + std::to_string(kBigMark) + "-" + std::to_string(kBigMark + 9);
    CHECK_EQ_STR(Get("/big.bin", "Range: " + range + "\r\n"), Head206(bin, kBigMark, kBigMark + 9, kBigSize) + "0123456789");
    CheckLines({UrlLine("/big.bin"), OkLine("206", "/big.bin", path, kBigMark, kBigMark + 9)});

    CheckCase("suffix range over the 4 GiB mark");
    ClearLog();
    CHECK_EQ_STR(Get("/big.bin", "Range: bytes=-123\r\n"),
                 Head206(bin, kBigSize - 123, kBigSize - 1, kBigSize) + "0123456789" + std::string(113, 'z'));

    CheckCase("the whole file is announced with its full size");
    ClearLog();
    SOCKET s = Connect(g_port);
    std::string req = "GET /big.bin HTTP/1.1\r\n\r\n";
    send_all(s, req.data(), (long long)req.size());
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && recv(s, &c, 1, 0) == 1) head += c;
    CHECK_EQ_STR(head, Head200(bin, kBigSize));
    closesocket(s);  // the rest is never read: the server gives up
    CHECK(WaitLogPrefix("客户端 127.0.0.1 连接关闭或接收数据失败，错误: ", 20000));
    CHECK_EQ_INT(LogLines().size(), 2);  // the URL line and the failure, no success line
}

// ---- requests in pieces, heads of every size, bodies nobody reads ---------------------
// One exchange on a fresh connection: the pieces sent one after another,
// pauseMs before each but the first, then the answer read to its end.
struct Exchanged {
    bool sent;  // every piece went out
    std::string answer;
    bool clean;  // the answer ended with the server's close, not a reset
};

static Exchanged Exchange(const std::vector<std::string>& pieces, unsigned pauseMs = 0, const char* from = NULL)
{
    Exchanged e = {true, "", false};
    SOCKET s = Connect(g_port, from);
    CHECK_MSG(s != INVALID_SOCKET, "connect to %d", g_port);
    if (s == INVALID_SOCKET) return e;
    for (size_t i = 0; i < pieces.size() && e.sent; i++) {
        if (i > 0 && pauseMs) Sleep(pauseMs);
        e.sent = send_all(s, pieces[i].data(), (long long)pieces[i].size()) == 1;
    }
    char buf[65536];
    int got;
    while ((got = recv(s, buf, sizeof buf, 0)) > 0) e.answer.append(buf, (size_t)got);
    e.clean = got == 0;
    closesocket(s);
    return e;
}

// A head of exactly n bytes asking for /a.txt, padded by a field of its own.
static std::string HeadOf(size_t n)
{
    std::string head = "GET /a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: \r\n\r\n";
    head.insert(head.size() - 4, std::string(n - head.size(), 'p'));
    return head;
}

static void TestHeadPieces()
{
    CheckGroup("request heads that come in pieces");
    std::string a = Pattern(1000);
    std::string aPath = g_root + "\\a.txt";
    const char* txt = "text/plain; charset=utf-8";
    std::string whole = Head200(txt, 1000) + a;
    std::string first10 = Head206(txt, 0, 9, 1000) + a.substr(0, 10);
    std::string cookie(4500, 'c');
    struct Case {
        const char* name;
        std::vector<std::string> pieces;  // sent 100 ms apart
        std::string answer;
        long long start, end;
    } cases[] = {
        {"the request line in three pieces", {"GET /a.t", "xt HTTP/1.1\r\nHost: x\r\n", "\r\n"}, whole, 0, 999},
        {"Range in the second of three pieces", {"GET /a.txt HTTP/1.1\r\nHost: x\r\n", "Range: bytes=0-9\r\n", "\r\n"},
         first10, 0, 9},
        {"a field name cut in two", {"GET /a.txt HTTP/1.1\r\nRan", "ge: bytes=0-9\r\n\r\n"}, first10, 0, 9},
        {"the empty line cut in two", {"GET /a.txt HTTP/1.1\r\nRange: bytes=0-9\r\n\r", "\n"}, first10, 0, 9},
        {"bare line feeds", {"GET /a.txt HTTP/1.1\n", "Range: bytes=0-9\n", "\n"}, first10, 0, 9},
        {"two cookies of 4,500 bytes", {"GET /a.txt HTTP/1.1\r\nCookie: a=" + cookie + "\r\n",
                                        "Cookie: b=" + cookie + "\r\nRange: bytes=0-9\r\n\r\n"}, first10, 0, 9},
        {"the same in one piece", {"GET /a.txt HTTP/1.1\r\nCookie: a=" + cookie + "\r\nCookie: b=" + cookie +
                                   "\r\nRange: bytes=0-9\r\n\r\n"}, first10, 0, 9},
        {"an empty line before the request line", {"\r\n", "GET /a.txt HTTP/1.1\r\n\r\n"}, whole, 0, 999},
    };
    for (const Case& c : cases) {
        CheckCase(c.name);
        ClearLog();
        Exchanged e = Exchange(c.pieces, 100);
        CHECK(e.sent);
        CHECK_EQ_STR(e.answer, c.answer);
        CHECK(e.clean);
        CheckLines({UrlLine("/a.txt"), OkLine(c.end == 999 ? "200" : "206", "/a.txt", aPath, c.start, c.end)});
    }

    CheckCase("a head cut short by the end of the client's sending is answered as it came");
    ClearLog();
    SOCKET s = Connect(g_port);
    std::string part = "GET /a.txt HTTP/1.1\r\nRange: bytes=0-9\r\n";
    send_all(s, part.data(), (long long)part.size());
    Sleep(100);
    shutdown(s, SD_SEND);
    CHECK_EQ_STR(ReadAll(s), first10);
    closesocket(s);
    CheckLines({UrlLine("/a.txt"), OkLine("206", "/a.txt", aPath, 0, 9)});

    // The whole head must come within the receive limit, counted from the
    // connection's start, however many pieces it comes in.
    std::string prefix = "客户端 127.0.0.1 连接关闭或接收数据失败，错误: ";
    g_recv_timeout_ms = 1000;
    CheckCase("a head that stops half-way is dropped at the receive limit");
    ClearLog();
    s = Connect(g_port);
    unsigned long long t0 = GetTickCount64();
    send_all(s, part.data(), (long long)part.size());
    CHECK_EQ_STR(ReadAll(s), "");
    unsigned long long took = GetTickCount64() - t0;
    CHECK_MSG(took >= 800 && took < 1000 + 2000, "dropped after %llu ms", took);
    closesocket(s);
    CHECK(WaitLogPrefix(prefix));
    CHECK_EQ_INT(LogLines().size(), 1);

    CheckCase("a head whose pieces keep coming does not stretch the limit");
    ClearLog();
    s = Connect(g_port);
    t0 = GetTickCount64();
    send_all(s, "GET /a.txt HTTP/1.1\r\n", 21);
    while (!LogHasPrefix(prefix) && GetTickCount64() - t0 < 8000) {
        Sleep(100);
        send_all(s, "X: y\r\n", 6);
    }
    took = GetTickCount64() - t0;
    CHECK_MSG(LogHasPrefix(prefix) && took < 1000 + 2000, "dropped after %llu ms", took);
    closesocket(s);
    g_recv_timeout_ms = 30000;

    CheckGroup("heads up to 64 KiB; 431 beyond");
    const std::string tooLarge = PlainAnswer("431 Request Header Fields Too Large", "请求头过长");
    const std::string tooLargeLine = "431 错误: 客户端 127.0.0.1 发送的请求头超过 65536 字节";
    struct Size {
        const char* name;
        size_t bytes;
        unsigned pieces;  // 1: sent at once; else in that many pieces, 100 ms apart
    } sizes[] = {
        {"60 KiB", 60 * 1024, 1},       {"60 KiB in three pieces", 60 * 1024, 3},
        {"exactly 64 KiB", 65536, 1},   {"one byte more", 65537, 1},
        {"70 KiB", 70 * 1024, 1},       {"70 KiB in three pieces", 70 * 1024, 3},
        {"1 MiB", 1 << 20, 1},
    };
    for (const Size& z : sizes) {
        CheckCase(z.name);
        ClearLog();
        std::string head = HeadOf(z.bytes);
        std::vector<std::string> pieces;
        size_t step = head.size() / z.pieces + 1;
        for (size_t at = 0; at < head.size(); at += step) pieces.push_back(head.substr(at, step));
        Exchanged e = Exchange(pieces, 100);
        CHECK(e.sent);
        CHECK(e.clean);
        if (z.bytes <= 65536) {
            CHECK_EQ_STR(e.answer, whole);
            CheckLines({UrlLine("/a.txt"), OkLine("200", "/a.txt", aPath, 0, 999)});
        } else {
            CHECK_EQ_STR(e.answer, tooLarge);
            CheckLines({tooLargeLine});
        }
    }
}

static void TestBodies()
{
    CheckGroup("bodies the answer does not need: read away before the close, the answer whole, no reset");
    std::string a = Pattern(1000);
    std::string aPath = g_root + "\\a.txt";
    const char* txt = "text/plain; charset=utf-8";
    std::string whole = Head200(txt, 1000) + a;
    std::string mib = Pattern(1 << 20);
    std::string ok = OkLine("200", "/a.txt", aPath, 0, 999);
    struct Case {
        const char* name;
        std::vector<std::string> pieces;  // sent 200 ms apart
        std::string answer;
        std::vector<std::string> lines;
    } cases[] = {
        {"1 MiB by Content-Length", {"GET /a.txt HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n" + mib}, whole,
         {UrlLine("/a.txt"), ok}},
        {"a body still coming", {"POST /a.txt HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n" + mib.substr(0, 1000),
                                 mib.substr(1000, 500000), mib.substr(501000)},
         whole, {UrlLine("/a.txt"), ok}},
        {"a chunked body", {"POST /a.txt HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
                            "100000\r\n" + mib + "\r\n", "0\r\n\r\n"},
         whole, {UrlLine("/a.txt"), ok}},
        {"a second request behind the first", {"GET /a.txt HTTP/1.1\r\n\r\nGET /b.txt HTTP/1.1\r\n\r\n"}, whole,
         {UrlLine("/a.txt"), ok}},
        {"a body on a missing file", {"PUT /missing.txt HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n" + mib}, Answer404(),
         {UrlLine("/missing.txt"), "404 错误: 客户端 127.0.0.1 请求 URL /missing.txt，实际文件 " + g_root +
                                       "\\missing.txt 不存在"}},
        {"a body on a HEAD request", {"HEAD /a.txt HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n" + mib},
         Head200(txt, 1000), {UrlLine("/a.txt"), ok}},
        {"a body on a bad request", {"BAD\r\n\r\n" + mib}, kBadRequestAnswer,
         {"400 错误: 客户端 127.0.0.1 发送无法识别的请求格式"}},
        {"a body on a refused URL", {"GET /../x HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n" + mib}, kTraversalAnswer,
         {"403 错误: 客户端 127.0.0.1 尝试目录遍历攻击，URL: /../x"}},
        {"a body whose length is no number", {"GET /a.txt HTTP/1.1\r\nContent-Length: 1e6\r\n\r\n" + mib}, whole,
         {UrlLine("/a.txt"), ok}},
        // A body read with the head: nothing is left to read away.
        {"a small body that came with the head", {"POST /a.txt HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"}, whole,
         {UrlLine("/a.txt"), ok}},
    };
    for (const Case& c : cases) {
        CheckCase(c.name);
        ClearLog();
        Exchanged e = Exchange(c.pieces, 200);
        CHECK(e.sent);
        CHECK_EQ_STR(e.answer, c.answer);
        CHECK(e.clean);
        CheckLines(c.lines);
    }
}

// A HEAD request gets the head a GET of the same URL gets, and no body;
// the log says the same as for the GET.
static void TestHead()
{
    CheckGroup("HEAD: the head a GET gets, without its body; the same log lines");
    struct Case {
        const char* url;
        const char* range;  // "" = no Range header
    } cases[] = {
        {"/a.txt", ""},        {"/a.txt", "bytes=100-199"}, {"/a.txt", "bytes=-100"}, {"/a.txt", "bytes=1000-"},
        {"/a.txt", "xbytes=0-9"}, {"/empty.txt", ""},       {"/mid.bin", ""},         {"/", ""},
        {"/docs/", ""},        {"/empty_dir/", ""},         {"/missing.txt", ""},     {"/%E6%8A%A5%E5%91%8A%202026.txt", ""},
        {"/../secret.txt", ""}, {"/%C0%AE.txt", ""},        {"/CON", ""},
    };
    for (const Case& c : cases) {
        CheckCase(std::string(c.url) + " " + c.range);
        std::string rest = std::string(" HTTP/1.1\r\nHost: x\r\n") + (c.range[0] ? "Range: " + std::string(c.range) + "\r\n" : "") +
                           "\r\n";
        ClearLog();
        std::string get = Fetch("GET " + std::string(c.url) + rest);
        std::vector<std::string> getLines = LogLines();
        size_t headEnd = get.find("\r\n\r\n");
        CHECK(headEnd != std::string::npos);
        ClearLog();
        CHECK_EQ_STR(Fetch("HEAD " + std::string(c.url) + rest), get.substr(0, headEnd + 4));
        std::vector<std::string> headLines = LogLines();
        CHECK_EQ_INT(headLines.size(), getLines.size());
        for (size_t i = 0; i < headLines.size() && i < getLines.size(); i++) CHECK_EQ_STR(headLines[i], getLines[i]);
    }

    CheckCase("a file above 4 GiB: its head alone");
    ClearLog();
    CHECK_EQ_STR(Fetch("HEAD /big.bin HTTP/1.1\r\n\r\n"), Head200("application/octet-stream", kBigSize));
    CheckLines({UrlLine("/big.bin"), OkLine("200", "/big.bin", g_root + "\\big.bin", 0, kBigSize - 1)});

    CheckCase("methods are matched case-sensitively: head is answered as a GET");
    ClearLog();
    CHECK_EQ_STR(Fetch("head /empty.txt HTTP/1.1\r\n\r\n"), Head200("text/plain; charset=utf-8", 0));
}

// The extension is the last segment's: a dot in a folder's name, the
// root's included, gives none.
static void TestDottedFolders()
{
    CheckGroup("names without an extension under folders whose names hold a dot");
    struct Case {
        const char* root;  // below the fixture's root
        const char* url;
        const char* type;
        const char* body;
    } cases[] = {
        {"", "/v1.2/README", "text/plain", "readme"},
        {"", "/v1.2/notes.txt", "text/plain; charset=utf-8", "notes"},
        {"\\site.v2\\www", "/noext", "text/plain", "noext"},
        {"\\site.v2", "/www/noext", "text/plain", "noext"},
    };
    for (const Case& c : cases) {
        CheckCase(std::string(c.root) + " " + c.url);
        SetHeadlessRoot((g_root + c.root).c_str());
        CHECK_EQ_STR(Get(c.url), Head200(c.type, (long long)strlen(c.body)) + c.body);
    }
    SetHeadlessRoot(g_root.c_str());
}

// ---- proxy backend -------------------------------------------------------------------
struct Backend {
    SOCKET listening;
    int port;
    std::string answer;     // sent after the request has arrived
    int silent;             // read the request, then wait without answering
    std::string received;   // the request as it arrived
};

static unsigned __stdcall BackendThread(void* arg)
{
    Backend* b = (Backend*)arg;
    SOCKET c = accept(b->listening, NULL, NULL);
    if (c == INVALID_SOCKET) return 0;
    SetSocketTimeouts(c, 10000, 10000);
    char buf[4096];
    int got;
    while (b->received.find("\r\n\r\n") == std::string::npos && (got = recv(c, buf, sizeof buf, 0)) > 0)
        b->received.append(buf, (size_t)got);
    if (b->silent) ReadAll(c);  // until the proxy gives up and closes
    else send_all(c, b->answer.data(), (long long)b->answer.size());
    closesocket(c);
    return 0;
}

// reuse: bind even while old connections of the port linger (TIME_WAIT).
static int ListenOn(Backend* b, int port, int reuse = 0)
{
    b->listening = socket(AF_INET, SOCK_STREAM, 0);
    if (reuse) setsockopt(b->listening, SOL_SOCKET, SO_REUSEADDR, (const char*)&reuse, sizeof reuse);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((unsigned short)port);
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    if (bind(b->listening, (struct sockaddr*)&a, sizeof a) != 0 || listen(b->listening, 5) != 0) {
        closesocket(b->listening);
        return 0;
    }
    socklen_t len = sizeof a;
    getsockname(b->listening, (struct sockaddr*)&a, &len);
    b->port = ntohs(a.sin_port);
    return 1;
}

// Runs reverse_proxy on one end of a loopback connection (for a HEAD
// request with headOnly) and returns what the client end received.
static std::string ProxyOnce(int port, const char* path, int headOnly = 0)
{
    Backend pair;
    ListenOn(&pair, 0);
    SOCKET client = Connect(pair.port);
    struct connection c;
    memset(&c, 0, sizeof c);
    c.socket = accept(pair.listening, NULL, NULL);
    strcpy(c.client_ip, "127.0.0.1");
    c.head_only = headOnly;
    begin_answer(&c, 10000);
    closesocket(pair.listening);
    reverse_proxy(&c, "127.0.0.1", port, path);
    closesocket(c.socket);
    std::string got = ReadAll(client);
    closesocket(client);
    return got;
}

static void TestProxy()
{
    CheckGroup("proxy");
    const std::string answer = "HTTP/1.1 200 OK\r\nX-Backend: yes\r\n\r\n" + Pattern(20000);
    struct Case {
        const char* name;
        std::string answer;
        int silent;
    } cases[] = {
        {"relays the backend's bytes", answer, 0},
        {"a backend that answers nothing", "", 0},
        {"a backend that never answers is given up", "", 1},
    };
    for (const Case& c : cases) {
        CheckCase(c.name);
        Backend b;
        b.answer = c.answer;
        b.silent = c.silent;
        CHECK(ListenOn(&b, 0));
        HANDLE t = (HANDLE)_beginthreadex(NULL, 0, BackendThread, &b, 0, NULL);
        ClearLog();
        g_recv_timeout_ms = 500;
        unsigned long long t0 = GetTickCount64();
        CHECK_EQ_STR(ProxyOnce(b.port, "/a?b=1"), c.answer);
        CHECK_MSG(GetTickCount64() - t0 < 5000, "took %llu ms", GetTickCount64() - t0);
        g_recv_timeout_ms = 30000;
        WaitForSingleObject(t, INFINITE);
        CloseHandle(t);
        closesocket(b.listening);
        std::string p = std::to_string(b.port);
        CHECK_EQ_STR(b.received, "GET /a?b=1 HTTP/1.1\r\nHost: 127.0.0.1:" + p +
                                     "\r\nUser-Agent: Tolvane/GUI\r\nConnection: close\r\n\r\n");
        CheckLines({"代理成功，客户端 127.0.0.1 转发路径 /a?b=1 到 127.0.0.1:" + p});
    }

    CheckCase("HEAD: the backend's head alone");
    {
        Backend b;
        b.answer = answer;
        b.silent = 0;
        CHECK(ListenOn(&b, 0));
        HANDLE t = (HANDLE)_beginthreadex(NULL, 0, BackendThread, &b, 0, NULL);
        ClearLog();
        CHECK_EQ_STR(ProxyOnce(b.port, "/a?b=1", 1), "HTTP/1.1 200 OK\r\nX-Backend: yes\r\n\r\n");
        WaitForSingleObject(t, INFINITE);
        CloseHandle(t);
        closesocket(b.listening);
        CheckLines({"代理成功，客户端 127.0.0.1 转发路径 /a?b=1 到 127.0.0.1:" + std::to_string(b.port)});
    }

    CheckCase("nobody listens: 502");
    int closed = FreePort();
    ClearLog();
    CHECK_EQ_STR(ProxyOnce(closed, "/x"), PlainAnswer("502 Bad Gateway", "连接目标服务器失败"));
    std::vector<std::string> lines = RequestLines(1);
    std::string prefix = "代理失败，客户端 127.0.0.1 无法连接目标服务器 127.0.0.1:" + std::to_string(closed) + "，错误: ";
    CHECK_EQ_INT(lines.size(), 1);
    if (!lines.empty()) {
        CHECK_EQ_STR(lines[0].substr(0, prefix.size()), prefix);
        CHECK_MSG(atoi(lines[0].c_str() + prefix.size()) != 0, "%s", lines[0].c_str());
    }

    CheckCase("through the handler to port 80");
    Backend b;
    b.answer = answer;
    b.silent = 0;
    if (!ListenOn(&b, 80, 1)) {
        printf("note: port 80 can't be bound here; the handler-to-port-80 proxy case is skipped\n");
        return;
    }
    HANDLE t = (HANDLE)_beginthreadex(NULL, 0, BackendThread, &b, 0, NULL);
    ClearLog();
    CHECK_EQ_STR(Get("/proxy/api/list?page=2", "Range: bytes=1-2\r\n"), answer);
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    closesocket(b.listening);
    CHECK_EQ_STR(b.received,
                 "GET /api/list?page=2 HTTP/1.1\r\nHost: 127.0.0.1:80\r\nUser-Agent: Tolvane/GUI\r\nConnection: close\r\n\r\n");
    CheckLines({UrlLine("/proxy/api/list?page=2"), "代理成功，客户端 127.0.0.1 转发路径 /api/list?page=2 到 127.0.0.1:80"});
}

static void TestSlowClients()
{
    CheckGroup("slow clients are dropped");
    g_recv_timeout_ms = 300;
    g_send_timeout_ms = 300;

    CheckCase("a client that sends nothing");
    ClearLog();
    SOCKET s = Connect(g_port);
    unsigned long long t0 = GetTickCount64();
    CHECK_EQ_STR(ReadAll(s), "");
    unsigned long long took = GetTickCount64() - t0;
    CHECK_MSG(took >= 200 && took < 5000, "dropped after %llu ms", took);
    closesocket(s);
    std::string prefix = "客户端 127.0.0.1 连接关闭或接收数据失败，错误: ";
    CHECK(WaitLogPrefix(prefix));
    std::vector<std::string> lines = LogLines();
    CHECK_EQ_INT(lines.size(), 1);
    if (!lines.empty()) CHECK_MSG(atoi(lines[0].c_str() + prefix.size()) != 0, "%s", lines[0].c_str());

    CheckCase("a client that closes at once");
    ClearLog();
    closesocket(Connect(g_port));
    CHECK(WaitLogPrefix(prefix));

    CheckCase("a client that stops reading");
    ClearLog();
    s = Connect(g_port, NULL, "127.0.0.1", 4096);
    std::string req = "GET /slow.bin HTTP/1.1\r\n\r\n";
    send_all(s, req.data(), (long long)req.size());
    CHECK(WaitLogPrefix(prefix, 15000));
    lines = LogLines();
    CHECK_EQ_INT(lines.size(), 2);  // the URL line and the failure, no success line
    if (lines.size() == 2) CHECK_MSG(atoi(lines[1].c_str() + prefix.size()) != 0, "%s", lines[1].c_str());
    closesocket(s);

    g_recv_timeout_ms = 30000;
    g_send_timeout_ms = 60000;
}

// The send limit bounds the answer's progress as a whole: within every
// limit it must move the floor, counted from the last time it did.
static void TestSendDeadline()
{
    CheckGroup("the send deadline: the whole answer's progress");
    std::string prefix = "客户端 127.0.0.1 连接关闭或接收数据失败，错误: ";
    const int limit = 1500;
    g_send_timeout_ms = limit;

    CheckCase("a client that reads nothing is dropped at the limit");
    ClearLog();
    SOCKET s = Connect(g_port, NULL, "127.0.0.1", 4096);
    std::string req = "GET /slow.bin HTTP/1.1\r\n\r\n";
    unsigned long long t0 = GetTickCount64();
    send_all(s, req.data(), (long long)req.size());
    CHECK(WaitLogPrefix(prefix, 20000));
    unsigned long long took = GetTickCount64() - t0;
    CHECK_MSG(took >= limit - 300 && took < limit + 2000, "dropped after %llu ms (limit %d ms)", took, limit);
    CHECK_EQ_INT(LogLines().size(), 2);  // the URL line and the failure, no success line
    closesocket(s);

    // Far below the floor of 64 KiB in 1.5 s, though each of the server's
    // waits sees a few bytes go.
    CheckCase("a trickle below the floor is dropped at the limit");
    ClearLog();
    s = Connect(g_port, NULL, "127.0.0.1", 4096);
    t0 = GetTickCount64();
    send_all(s, req.data(), (long long)req.size());
    char buf[512];
    long long read = 0;
    while (!LogHasPrefix(prefix) && GetTickCount64() - t0 < 12000) {
        int n = recv(s, buf, sizeof buf, 0);
        if (n <= 0) break;
        read += n;
        Sleep(50);
    }
    took = GetTickCount64() - t0;
    CHECK_MSG(WaitLogPrefix(prefix, 1000) && took < limit + 2000, "dropped after %llu ms, %lld bytes read", took,
              read);
    closesocket(s);

    CheckCase("a slow but steady reader finishes, taking many times the limit");
    const int shortLimit = 300;
    g_send_timeout_ms = shortLimit;
    g_send_floor_bytes = 16 * 1024;
    ClearLog();
    s = Connect(g_port, NULL, "127.0.0.1", 16384);
    req = "GET /mid.bin HTTP/1.1\r\n\r\n";
    t0 = GetTickCount64();
    send_all(s, req.data(), (long long)req.size());
    std::string got;
    char chunk[16384];
    int n;
    while ((n = recv(s, chunk, sizeof chunk, 0)) > 0) {
        got.append(chunk, (size_t)n);
        Sleep(25);
    }
    took = GetTickCount64() - t0;
    closesocket(s);
    CHECK(got == Head200("application/octet-stream", 1 << 20) + Pattern(1 << 20));
    CHECK_MSG(took > 3 * shortLimit, "took %llu ms", took);
    CheckLines({UrlLine("/mid.bin"), OkLine("200", "/mid.bin", g_root + "\\mid.bin", 0, (1 << 20) - 1)});

    g_send_timeout_ms = 60000;
    g_send_floor_bytes = 64 * 1024;
}

static void TestLanGate()
{
    CheckGroup("LAN gate");
    std::string whole = Head200("text/plain; charset=utf-8", 1000) + Pattern(1000);

    CheckCase("LAN allowed: another loopback address is served");
    ClearLog();
    CHECK_EQ_STR(Fetch("GET /a.txt HTTP/1.1\r\n\r\n", "127.0.0.2"), whole);
    CHECK(WaitLogLines(2));
    CHECK_EQ_STR(LogLines().at(0), "客户端 127.0.0.2 请求URL: /a.txt，无查询参数");

    CheckCase("LAN unticked while running: refused before anything is read");
    set_lan_access(0);
    ClearLog();
    CHECK_EQ_STR(Fetch("", "127.0.0.2"), kLanRefusedAnswer);
    CheckLines({"403 错误: 客户端 127.0.0.2 被拒绝访问（局域网访问已禁用）"});

    CheckCase("a refused request of 1 MiB: read away, the refusal whole, no reset");
    ClearLog();
    Exchanged e = Exchange({"GET /a.txt HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n" + Pattern(1 << 20)}, 0,
                           "127.0.0.2");
    CHECK(e.sent);
    CHECK_EQ_STR(e.answer, kLanRefusedAnswer);
    CHECK(e.clean);
    CheckLines({"403 错误: 客户端 127.0.0.2 被拒绝访问（局域网访问已禁用）"});
    ClearLog();
    CHECK_EQ_STR(Fetch("GET /a.txt HTTP/1.1\r\n\r\n"), whole);
    set_lan_access(1);
}

// ---- listener life ---------------------------------------------------------------
static void TestStop(HANDLE thread)
{
    CheckGroup("stop with no connection open");
    ClearLog();
    StopServer(thread);
    std::vector<std::string> lines = LogLines();
    CHECK_EQ_INT(lines.size(), 1);
    if (!lines.empty()) CHECK_EQ_STR(lines.back(), "服务器停止");
    HeadlessDisplay d;
    GetHeadlessDisplay(&d);
    CHECK_EQ_STR(d.status, "服务器已停止");
    CHECK_EQ_INT(d.tray, 0);
    CHECK(server_fd.load() == INVALID_SOCKET);
    CHECK_EQ_INT(isRunning.load(), 0);
}

static void TestBindFailure()
{
    CheckGroup("bind failure on a used port, then a clean restart");
    Backend blocker;
    CHECK(ListenOn(&blocker, 0));
    int port = blocker.port;
    HeadlessDisplay before, after;
    GetHeadlessDisplay(&before);
    ClearLog();
    HANDLE t = StartServer(port, 0);
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    std::vector<std::string> lines = LogLines();
    std::string prefix = "绑定端口 " + std::to_string(port) + " 失败，错误: ";
    CHECK_EQ_INT(lines.size(), 1);
    if (!lines.empty()) {
        CHECK_EQ_STR(lines[0].substr(0, prefix.size()), prefix);
        CHECK_MSG(atoi(lines[0].c_str() + prefix.size()) != 0, "%s", lines[0].c_str());
    }
    GetHeadlessDisplay(&after);
    CHECK_EQ_INT(after.startButtonResets, before.startButtonResets + 1);
    CHECK_EQ_STR(after.status, before.status);
    CHECK_EQ_INT(isRunning.load(), 0);
    CHECK(server_fd.load() == INVALID_SOCKET);

    closesocket(blocker.listening);
    ClearLog();
    g_port = port;
    t = StartServer(port, 0);
    TestStartLines(0);
    CHECK_EQ_STR(Get("/empty.txt"), Head200("text/plain; charset=utf-8", 0));

    CheckCase("LAN off: only 127.0.0.1 is bound");
    CHECK(Connect(port, NULL, "127.0.0.2") == INVALID_SOCKET);
    StopServer(t);
}

static unsigned __stdcall StopThread(void*)
{
    request_server_stop();
    return 0;
}

static void TestOverlaps()
{
    CheckGroup("the listening socket is closed once, however starts and stops overlap");
    int port = FreePort();
    g_port = port;
    for (int round = 0; round < 10; round++) {
        CheckCase("round " + std::to_string(round));
        ClearLog();
        HANDLE a = StartServer(port, 0);
        // Two stop requests at once, then a new run while the old listener
        // may still be in its stop sequence.
        HANDLE s1 = (HANDLE)_beginthreadex(NULL, 0, StopThread, NULL, 0, NULL);
        HANDLE s2 = (HANDLE)_beginthreadex(NULL, 0, StopThread, NULL, 0, NULL);
        WaitForSingleObject(s1, INFINITE);
        WaitForSingleObject(s2, INFINITE);
        CloseHandle(s1);
        CloseHandle(s2);
        HANDLE b = StartServer(port, 0);
        CHECK_MSG(isRunning.load() == 1, "restart failed");
        // The old listener ends its run on its own and leaves the new run's
        // socket alone, also where that socket got the old one's number.
        CHECK_MSG(WaitLogPrefix("服务器停止"), "the old listener still runs beside the new one");
        for (int i = 0; i < 3; i++) {
            CHECK_EQ_STR(Get("/empty.txt"), Head200("text/plain; charset=utf-8", 0));
            Sleep(1);
        }
        StopServer(b);
        WaitForSingleObject(a, INFINITE);
        CloseHandle(a);
        CHECK(server_fd.load() == INVALID_SOCKET);
        CHECK(!LogHasPrefix("接收连接失败"));
    }

    CheckCase("a stop before the listener has its socket");
    ClearLog();
    isRunning = 1;
    int* cell = (int*)malloc(sizeof(int));
    *cell = port;
    HANDLE t = (HANDLE)_beginthreadex(NULL, 0, server_listen_thread, cell, 0, NULL);
    request_server_stop();
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    CHECK(LogHas("服务器停止"));
    CHECK(!LogHasPrefix("接收连接失败"));
    CHECK(server_fd.load() == INVALID_SOCKET);
    HANDLE again = StartServer(port, 0);  // the port was released
    CHECK_EQ_INT(isRunning.load(), 1);
    StopServer(again);
}

int main(int argc, char** argv)
{
    TakeAcceptArgument(argc, argv);
    InitLogLock();
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    MakeFixture();
    SetHeadlessRoot(g_root.c_str());
    parse_default_pages("index.html,default.html,home.html");

    g_port = FreePort();
    ClearLog();
    HANDLE server = StartServer(g_port, 1);
    CheckGroup("start-up with LAN access");
    TestStartLines(1);
    TestFiles();
    TestHeaderFields();
    TestPathLimit();
    TestDecodedPaths();
    TestDefaultPages();
    TestHead();
    TestDottedFolders();
    TestHeadPieces();
    TestBodies();
    TestRefusals();
    TestBigFile();
    TestProxy();
    TestSlowClients();
    TestSendDeadline();
    TestLanGate();
    TestStop(server);

    TestBindFailure();
    TestOverlaps();

    RemoveFixture();
    int rc = CheckSummary();
    WSACleanup();
    return rc;
}
