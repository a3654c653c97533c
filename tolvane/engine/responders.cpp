// Responders: the fixed answers of the server, the file responder (whole
// file or one byte range, streamed in 8192-byte chunks), the Content-Type
// table and the local proxy. Neither responder closes the client's socket;
// the request handler does.
#include "responders.h"
#include "server_state.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>

#define CHUNK 8192
// A response head is at most about 250 bytes (the longest Content-Type and
// three 64-bit numbers); a small buffer keeps a handler's stack small.
#define HEAD_SIZE 512

static const char kNotFoundBody[] =
    u8"<html><head><meta charset='utf-8'></head><body><h1>404 未找到文件</h1></body></html>";
static const char kNoRootPageBody[] =
    u8"<html><head><meta charset='utf-8'></head><body><h1>403 Forbidden</h1><p>未找到默认首页</p></body></html>";
static const char kNoFolderPageBody[] =
    u8"<html><head><meta charset='utf-8'></head><body><h1>403 Forbidden</h1><p>未找到目录默认页</p></body></html>";
static_assert(sizeof kNotFoundBody - 1 == 89, "the 404 page is 89 bytes");
static_assert(sizeof kNoRootPageBody - 1 == 111, "the 403 page for / is 111 bytes");
static_assert(sizeof kNoFolderPageBody - 1 == 114, "the 403 page for a folder is 114 bytes");

// In the order of enum reply.
static const struct {
    const char* status;
    const char* body;
    int html;  // 1: a UTF-8 page with its length; 0: plain text ended by the close
} kReplies[] = {
    {"403 Forbidden", "不允许的访问来源", 0},
    {"400 Bad Request", "无效的请求格式", 0},
    {"400 Bad Request", "无效的URL编码", 0},
    {"403 Forbidden", "禁止访问", 0},
    {"403 Forbidden", kNoRootPageBody, 1},
    {"403 Forbidden", kNoFolderPageBody, 1},
    {"404 Not Found", kNotFoundBody, 1},
    {"502 Bad Gateway", "创建代理连接失败", 0},
    {"502 Bad Gateway", "连接目标服务器失败", 0},
};
static_assert(sizeof kReplies / sizeof kReplies[0] == REPLY_PROXY_CONNECT + 1, "one answer per reply");

void default_reply(SOCKET client, enum reply which)
{
    char answer[HEAD_SIZE];
    const char* status = kReplies[which].status;
    const char* body = kReplies[which].body;
    int n = kReplies[which].html
                ? snprintf(answer, sizeof answer,
                           "HTTP/1.1 %s\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: %d\r\n\r\n%s",
                           status, (int)strlen(body), body)
                : snprintf(answer, sizeof answer, "HTTP/1.1 %s\r\nContent-Type: text/plain\r\n\r\n%s", status, body);
    send_all(client, answer, n);
}

// Content types by extension, matched without regard to case. Text types
// name their character set; the types of archives and programs make a
// browser download the file.
static const struct {
    const char* ext;
    const char* type;
} kTypes[] = {
    // pages, styles, scripts, data
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"js", "application/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"webmanifest", "application/manifest+json"},
    {"wasm", "application/wasm"},
    {"xml", "application/xml"},
    {"txt", "text/plain; charset=utf-8"},
    {"csv", "text/csv; charset=utf-8"},
    {"md", "text/markdown; charset=utf-8"},
    {"pdf", "application/pdf"},
    // images
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"svg", "image/svg+xml"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"ico", "image/vnd.microsoft.icon"},
    {"bmp", "image/bmp"},
    // sound and video
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"mp3", "audio/mpeg"},
    {"ogg", "audio/ogg"},
    {"wav", "audio/wav"},
    // fonts
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    // downloads
    {"zip", "application/zip"},
    {"7z", "application/x-7z-compressed"},
    {"tar", "application/x-tar"},
    {"gz", "application/gzip"},
    {"exe", "application/vnd.microsoft.portable-executable"},
    {"msi", "application/x-msi"},
    {"apk", "application/vnd.android.package-archive"},
};

const char* get_mime_type(const char* path)
{
    const char* dot = strrchr(path, '.');
    if (!dot) return "text/plain";
    // The extension in lower case; none in the table is longer than 11 letters.
    char ext[12];
    size_t n = 0;
    for (const char* p = dot + 1; *p; p++) {
        if (n == sizeof ext - 1) return "application/octet-stream";
        ext[n++] = *p >= 'A' && *p <= 'Z' ? (char)(*p - 'A' + 'a') : *p;
    }
    ext[n] = 0;
    for (const auto& t : kTypes)
        if (t.ext[0] == ext[0] && !strcmp(t.ext, ext)) return t.type;
    return "application/octet-stream";
}

// Reads an optionally signed decimal number after optional white space, as
// "%lld" does; a value out of range is held at the nearest limit.
static int ReadNumber(const char** cursor, long long* value, int* negative)
{
    const char* p = *cursor;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) p++;
    int neg = 0;
    if (*p == '+' || *p == '-') neg = *p++ == '-';
    if (*p < '0' || *p > '9') return 0;
    unsigned long long v = 0;
    const unsigned long long limit = neg ? (unsigned long long)LLONG_MAX + 1 : (unsigned long long)LLONG_MAX;
    for (; *p >= '0' && *p <= '9'; p++) {
        unsigned d = (unsigned)(*p - '0');
        v = v > (limit - d) / 10 ? limit : v * 10 + d;
    }
    *value = neg ? (v > (unsigned long long)LLONG_MAX ? LLONG_MIN : -(long long)v) : (long long)v;
    *negative = neg;
    *cursor = p;
    return 1;
}

ByteRange resolve_range(const char* range, long long size)
{
    ByteRange whole = {200, 0, size - 1};
    if (!range || !strstr(range, "bytes=")) return whole;
    // An empty file has nothing a range could select: only a start past its
    // end is refused, anything else gets the (empty) whole file.
    ByteRange unsatisfiable = {416, 0, size - 1};
    ByteRange garbled = size > 0 ? unsatisfiable : whole;

    // The numbers are read after the first six characters of the value, the
    // width of "bytes=".
    const char* p = range + 6;
    long long first, second = 0;
    int firstNegative, secondNegative, haveSecond = 0;
    if (!ReadNumber(&p, &first, &firstNegative)) return garbled;
    if (*p == '-') {
        p++;
        haveSecond = ReadNumber(&p, &second, &secondNegative);
    }

    if (firstNegative) {
        // Suffix form "-N": the last N bytes.
        if (haveSecond) return garbled;
        if (first <= -size) return whole;  // N is at least the size
        if (first == 0) return unsatisfiable;
        ByteRange tail = {206, size + first, size - 1};
        return tail;
    }

    long long start = first, end = size - 1;
    if (haveSecond) end = second;
    if (end < 0) end = size - 1;
    if (end >= size) end = size - 1;
    if (size == 0 && start == 0) return whole;
    if (start > end) return unsatisfiable;
    ByteRange r = {start == 0 && end == size - 1 ? 200 : 206, start, end};
    return r;
}

int send_all(SOCKET s, const char* data, long long len)
{
    while (len > 0) {
        int part = len > INT_MAX ? INT_MAX : (int)len;
        int sent = send(s, data, part, 0);
        if (sent <= 0) return 0;
        data += sent;
        len -= sent;
    }
    return 1;
}

void send_not_found(SOCKET client, const char* path, const char* client_ip, const char* url)
{
    default_reply(client, REPLY_NOT_FOUND);
    AppendLog("404 错误: 客户端 %s 请求 URL %s，实际文件 %s 不存在", client_ip, url, path);
}

// Answers with the open file fd (-1: it could not be opened) and closes it;
// `path` names it in the log.
static void SendOpenedFile(SOCKET client, int fd, const char* path, const char* range, const char* client_ip,
                           const char* url)
{
    if (fd < 0) {
        send_not_found(client, path, client_ip, url);
        return;
    }
    // Folders, devices and pipes are never sent.
    long long size = RegularFileSizeFd(fd);
    if (size < 0) {
        _close(fd);
        send_not_found(client, path, client_ip, url);
        return;
    }

    ByteRange r = resolve_range(range, size);
    char head[HEAD_SIZE];
    int n;
    if (r.status == 416) {
        _close(fd);
        n = snprintf(head, sizeof head,
                     "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */%lld\r\nContent-Length: 0\r\n"
                     "Connection: close\r\n\r\n",
                     size);
        send_all(client, head, n);
        AppendLog("416 错误: 客户端 %s 请求 URL %s，请求范围无效", client_ip, url);
        return;
    }

    long long length = r.end - r.start + 1;
    const char* type = get_mime_type(path);
    if (r.status == 200)
        n = snprintf(head, sizeof head,
                     "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %lld\r\nConnection: close\r\n\r\n",
                     type, length);
    else
        n = snprintf(head, sizeof head,
                     "HTTP/1.1 206 Partial Content\r\nContent-Type: %s\r\nContent-Length: %lld\r\n"
                     "Content-Range: bytes %lld-%lld/%lld\r\nConnection: close\r\n\r\n",
                     type, length, r.start, r.end, size);

    // A client that stops reading or goes away ends the transfer: the send
    // time limit bounds each send, and nobody is left to read the rest. A
    // read error ends it too, but what went out stays sent and counts as done.
    int sendFailed = 0;
    SendFileRange(client, head, n, fd, r.start, length, &sendFailed);
    _close(fd);

    if (sendFailed) {
        // The transfer did not complete: the connection's failure line, never
        // the success line.
        AppendLog("客户端 %s 连接关闭或接收数据失败，错误: %d", client_ip, WSAGetLastError());
        return;
    }
    AppendLog("%s 成功: 客户端 %s 请求 URL %s，文件 %s，范围 %lld-%lld", r.status == 200 ? "200" : "206", client_ip,
              url, path, r.start, r.end);
}

void send_file_resume(SOCKET client, const char* path, const char* range, const char* client_ip,
                      const char* url)
{
    SendOpenedFile(client, _open(path, _O_RDONLY | _O_BINARY), path, range, client_ip, url);
}

void send_file_resume_unicode(SOCKET client, const char* name, const char* path, const char* range,
                              const char* client_ip, const char* url)
{
    SendOpenedFile(client, OpenFileUtf8(name, _O_RDONLY | _O_BINARY), path, range, client_ip, url);
}

void reverse_proxy(SOCKET client, const char* host, int port, const char* path, const char* client_ip)
{
    SOCKET backend = socket(AF_INET, SOCK_STREAM, 0);
    if (backend == INVALID_SOCKET) {
        default_reply(client, REPLY_PROXY_SOCKET);
        AppendLog("代理失败，客户端 %s 创建代理连接失败", client_ip);
        return;
    }
    // The backend gets the same time limits as the client: a stalled backend
    // must not hold the handler for ever.
    SetSocketTimeouts(backend, g_recv_timeout_ms.load(), g_send_timeout_ms.load());

    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons((unsigned short)port);
    addr.sin_addr.s_addr = inet_addr(host);
    if (connect(backend, (struct sockaddr*)&addr, sizeof addr) != 0) {
        // The code logged is the failed connect's, even when the 502 can't be sent.
        int err = WSAGetLastError();
        default_reply(client, REPLY_PROXY_CONNECT);
        AppendLog("代理失败，客户端 %s 无法连接目标服务器 %s:%d，错误: %d", client_ip, host, port, err);
        closesocket(backend);
        return;
    }

    char request[CHUNK];
    int n = snprintf(request, sizeof request,
                     "GET %s HTTP/1.1\r\nHost: %s:%d\r\nUser-Agent: Tolvane/GUI\r\nConnection: close\r\n\r\n", path,
                     host, port);
    if (n >= (int)sizeof request) n = (int)sizeof request - 1;
    send_all(backend, request, n);

    // Relay until the backend closes, fails or times out, or the client is gone.
    char chunk[CHUNK];
    int got;
    while ((got = recv(backend, chunk, sizeof chunk, 0)) > 0)
        if (!send_all(client, chunk, got)) break;

    closesocket(backend);
    AppendLog("代理成功，客户端 %s 转发路径 %s 到 %s:%d", client_ip, path, host, port);
}
