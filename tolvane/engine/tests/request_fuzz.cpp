// libFuzzer harness for the request path. Each input is checked by the pure
// parsers (the end of the head, the request record and whether a body
// follows, URL refusal, percent-decoding and its UTF-8 checks, Content-Type,
// range arithmetic with its bounds) and then sent as a whole request through
// handle_client on a loopback connection, the client's sending ended behind
// it, against a small fixture folder with names outside ASCII. Crashes,
// sanitizer reports, a head end that depends on how the bytes came, a range
// outside its file, a decoded path that grows or passes a refusal it should
// not, or an answer without its length and close, or whose body disagrees
// with its Content-Length (a HEAD's is empty), end the run.
#include "display_headless.h"
#include "range.h"
#include "request.h"
#include "request_handler.h"
#include "responders.h"
#include "server_state.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>

static SOCKET g_listening = INVALID_SOCKET;
static int g_port;

static void Fail(const char* what, const std::string& detail)
{
    fprintf(stderr, "request_fuzz: %s: %s\n", what, detail.c_str());
    abort();
}

static void WriteFixture(const std::string& path, const std::string& bytes)
{
    int fd = _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) Fail("fixture", path);
    _write(fd, bytes.data(), (unsigned)bytes.size());
    _close(fd);
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    InitLogLock();
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    const char* root = "tolvane-fuzz-root";
    CreateDirectoryA(root, NULL);
    CreateDirectoryA("tolvane-fuzz-root\\docs", NULL);
    CreateDirectoryA("tolvane-fuzz-root\\empty", NULL);
    WriteFixture("tolvane-fuzz-root\\index.html", "<p>index</p>");
    WriteFixture("tolvane-fuzz-root\\a.txt", std::string(3000, 'a'));
    WriteFixture("tolvane-fuzz-root\\docs\\index.html", "<p>docs</p>");
    WriteFixture("tolvane-fuzz-root\\empty.txt", "");
    CreateDirectoryA("tolvane-fuzz-root\\v1.2", NULL);
    WriteFixture("tolvane-fuzz-root\\v1.2\\README", "readme");
    // Names a browser sends percent-encoded: %E6%96%87%E6%A1%A3/, %F0%9F%98%80%20a.txt
    CreateDirectoryUtf8("tolvane-fuzz-root\\\xE6\x96\x87\xE6\xA1\xA3");
    const char* unicode[] = {"tolvane-fuzz-root\\\xE6\x96\x87\xE6\xA1\xA3\\index.html",
                             "tolvane-fuzz-root\\\xF0\x9F\x98\x80 a.txt"};
    for (const char* name : unicode) {
        int fd = OpenFileUtf8(name, _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
        if (fd < 0) Fail("fixture", name);
        _write(fd, "unicode", 7);
        _close(fd);
    }
    SetHeadlessRoot(root);
    parse_default_pages(NULL);
    // Small answers and short limits: a stuck request costs a fraction of a second.
    g_recv_timeout_ms = 200;
    g_send_timeout_ms = 200;

    g_listening = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    if (bind(g_listening, (struct sockaddr*)&a, sizeof a) != 0 || listen(g_listening, 5) != 0) Fail("listen", "");
    // Accepted sockets take the limits over, as from the server's listening socket.
    SetSocketTimeouts(g_listening, g_recv_timeout_ms.load(), g_send_timeout_ms.load());
    socklen_t len = sizeof a;
    getsockname(g_listening, (struct sockaddr*)&a, &len);
    g_port = ntohs(a.sin_port);
    return 0;
}

// What decoding promises: it never grows a path, a path without escapes
// comes out as it went in, and a decoded path that passes the refusals holds
// no "../", backslash or control character.
static void CheckDecoding(const char* text)
{
    size_t len = strlen(text);
    std::string out(len + 1, '#');
    size_t n = percent_decode(text, &out[0]);
    if (n > len || out[n] != 0) Fail("decoding grew the path", text);
    if (!has_percent_escape(text) && (n != len || memcmp(out.data(), text, len) != 0))
        Fail("a path without escapes changed", text);
    int valid = is_utf8(out.data(), n);
    if (valid) utf16_length(out.c_str());
    if (is_refused_decoded_path(out.data(), n)) return;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)out[i];
        if (c < 0x20 || c == 0x7F || c == '\\') Fail("a control character or backslash passed", text);
    }
    if (strstr(out.c_str(), "../")) Fail("\"../\" passed", text);
}

// The head's end is the same however the bytes come (all at once, or in two
// pieces at a point the input picks), and lies within them.
static void CheckHeadEnd(const std::string& bytes)
{
    size_t n = bytes.size();
    size_t end = find_head_end(bytes.data(), n, 0);
    if (end > n) Fail("head end beyond the bytes", bytes);
    size_t cut = n ? (unsigned char)bytes[0] % (n + 1) : 0;
    size_t early = find_head_end(bytes.data(), cut, 0);
    size_t later = early ? early : find_head_end(bytes.data(), n, cut);
    if (later != end) Fail("head end depends on the pieces", bytes);
}

static void CheckPure(const char* text)
{
    std::string copy(text);
    struct request req;
    if (parse_request(&copy[0], &req)) {
        for (const char* value : req.fields)
            if (value && (strchr(value, '\n') || strchr(value, '\r'))) Fail("a field value spans lines", text);
        CheckDecoding(req.url);
        more_than_head(&req, strlen(text));
    }
    is_refused_url(text);
    CheckDecoding(text);
    get_mime_type(text);
    const long long sizes[] = {0, 1, 1000, 5LL * 1024 * 1024 * 1024 + 7};
    for (long long size : sizes) {
        ByteRange r = resolve_range(text, size);
        if (r.status == 416) continue;
        bool inside = size == 0 ? r.start == 0 && r.end == -1 : 0 <= r.start && r.start <= r.end && r.end < size;
        if (!inside || (r.status != 200 && r.status != 206)) Fail("range outside the file", text);
    }
}

// Every answer of the server (the fixture has no proxy backend: a proxy URL
// gets the server's own 502) says its length and the close.
// 1 when the server takes the bytes (all it receives, its sending ended
// behind them) as a HEAD request: its head, up to the empty line or the end,
// parses with that method.
static int IsHeadRequest(const std::string& bytes)
{
    size_t end = find_head_end(bytes.data(), bytes.size(), 0);
    if (!end && bytes.size() >= HEAD_LIMIT) return 0;  // 431
    std::string head = bytes.substr(0, end ? end : bytes.size());
    struct request req;
    return parse_request(&head[0], &req) && !strcmp(req.method, "HEAD");
}

static void CheckAnswer(const std::string& answer, const std::string& request, int headOnly)
{
    if (answer.empty()) return;  // dropped: nothing arrived
    if (answer.compare(0, 9, "HTTP/1.1 ") != 0) Fail("answer without a status line", request);
    size_t headEnd = answer.find("\r\n\r\n");
    if (headEnd == std::string::npos) Fail("answer without the end of its head", request);
    std::string head = answer.substr(0, headEnd + 2);
    size_t cl = head.find("\r\nContent-Length: ");
    if (cl == std::string::npos) Fail("answer without Content-Length", request);
    if (head.find("\r\nConnection: close\r\n") == std::string::npos) Fail("answer without Connection: close", request);
    long long announced = atoll(head.c_str() + cl + 18);
    // A HEAD request's answer is its head alone.
    long long body = (long long)(answer.size() - headEnd - 4);
    if (body != (headOnly ? 0 : announced)) Fail("body length differs from Content-Length", request);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text((const char*)data, size);
    CheckPure(text.c_str());
    CheckHeadEnd(text);

    SOCKET client = socket(AF_INET, SOCK_STREAM, 0);
    SetSocketTimeouts(client, 2000, 2000);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((unsigned short)g_port);
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    if (connect(client, (struct sockaddr*)&a, sizeof a) != 0) Fail("connect", std::to_string(WSAGetLastError()));
    struct sockaddr_in peer;
    socklen_t peerLen = sizeof peer;
    SOCKET server = accept(g_listening, (struct sockaddr*)&peer, &peerLen);
    if (server == INVALID_SOCKET) Fail("accept", "");
    if (size > HEAD_LIMIT) size = HEAD_LIMIT;
    // The end of the client's sending ends a head that has no empty line.
    if (size > 0) {
        send_all(client, (const char*)data, (long long)size);
        shutdown(client, SD_SEND);
    } else {
        closesocket(client);
    }

    static char request[REQUEST_SIZE];
    handle_client(server, &peer, request, -1, 0, g_recv_timeout_ms.load(), g_send_timeout_ms.load());
    if (size == 0) return 0;

    std::string answer;
    char buf[8192];
    int got;
    while ((got = recv(client, buf, sizeof buf, 0)) > 0) answer.append(buf, (size_t)got);
    // Reset rather than close: thousands of connections a second would
    // otherwise use up the loopback ports with connections in TIME_WAIT.
    struct linger abortive = {1, 0};
    setsockopt(client, SOL_SOCKET, SO_LINGER, (const char*)&abortive, sizeof abortive);
    closesocket(client);
    std::string sent = text.substr(0, size);
    CheckAnswer(answer, sent, IsHeadRequest(sent));
    return 0;
}
