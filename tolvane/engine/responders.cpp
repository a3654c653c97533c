// Responders: the fixed answers of the server, the file responder (whole
// file or one byte range, streamed in 8192-byte chunks), the Content-Type
// table and the local proxy. Every answer the server makes says how long
// it is and that the connection closes after it; a HEAD request gets its
// head alone. Neither responder closes the client's socket; the request
// handler does.
#include "responders.h"
#include "range.h"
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
    int html;  // 1: a UTF-8 page; 0: plain text in the program's text encoding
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
    {"431 Request Header Fields Too Large", "请求头过长", 0},
};
static_assert(sizeof kReplies / sizeof kReplies[0] == REPLY_HEAD_TOO_LARGE + 1, "one answer per reply");

void default_reply(struct connection* c, enum reply which)
{
    char answer[HEAD_SIZE];
    const char* body = kReplies[which].body;
    int n = snprintf(answer, sizeof answer,
                     "HTTP/1.1 %s\r\nContent-Type: %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s",
                     kReplies[which].status, kReplies[which].html ? "text/html; charset=utf-8" : "text/plain",
                     (int)strlen(body), c->head_only ? "" : body);
    send_answer(c, answer, n);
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
    // The last "." of the name: one in a folder's name (the root's included)
    // makes no extension.
    const char* dot = strrchr(path, '.');
    if (!dot || strchr(dot, '/') || strchr(dot, '\\')) return "text/plain";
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

void send_not_found(struct connection* c, const char* path, const char* url)
{
    default_reply(c, REPLY_NOT_FOUND);
    AppendLog("404 错误: 客户端 %s 请求 URL %s，实际文件 %s 不存在", c->client_ip, url, path);
}

// Answers with the open file fd (-1: it could not be opened) and closes it;
// `path` names it in the log.
static void SendOpenedFile(struct connection* c, int fd, const char* path, const char* range, const char* url)
{
    if (fd < 0) {
        send_not_found(c, path, url);
        return;
    }
    // Folders, devices and pipes are never sent.
    long long size = RegularFileSizeFd(fd);
    if (size < 0) {
        _close(fd);
        send_not_found(c, path, url);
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
        send_answer(c, head, n);
        AppendLog("416 错误: 客户端 %s 请求 URL %s，请求范围无效", c->client_ip, url);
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

    // A client that stops reading or goes away ends the transfer: the answer
    // must keep its pace, and nobody is left to read the rest. A read error
    // ends it too, but what went out stays sent and counts as done.
    int sendFailed = 0;
    SendFileRange(c->socket, head, n, fd, r.start, c->head_only ? 0 : length, &c->pace, &sendFailed);
    _close(fd);

    if (sendFailed) {
        // The transfer did not complete: the connection's failure line, never
        // the success line.
        c->failed = 1;
        AppendLog("客户端 %s 连接关闭或接收数据失败，错误: %d", c->client_ip, WSAGetLastError());
        return;
    }
    AppendLog("%s 成功: 客户端 %s 请求 URL %s，文件 %s，范围 %lld-%lld", r.status == 200 ? "200" : "206", c->client_ip,
              url, path, r.start, r.end);
}

void send_file_resume(struct connection* c, const char* path, const char* range, const char* url)
{
    SendOpenedFile(c, _open(path, _O_RDONLY | _O_BINARY), path, range, url);
}

void send_file_resume_unicode(struct connection* c, const char* name, const char* path, const char* range,
                              const char* url)
{
    SendOpenedFile(c, OpenFileUtf8(name, _O_RDONLY | _O_BINARY), path, range, url);
}

// How many of the n bytes belong to an answer's head; *ends counts the line
// ends seen so far with nothing but CRs between them, 2 at the empty line
// that ends the head. n while the head goes on.
static int HeadPart(const char* data, int n, int* ends)
{
    for (int i = 0; i < n; i++) {
        if (data[i] == '\n') {
            if (++*ends == 2) return i + 1;
        } else if (data[i] != '\r') {
            *ends = 0;
        }
    }
    return n;
}

void reverse_proxy(struct connection* c, const char* host, int port, const char* path)
{
    SOCKET backend = socket(AF_INET, SOCK_STREAM, 0);
    if (backend == INVALID_SOCKET) {
        default_reply(c, REPLY_PROXY_SOCKET);
        AppendLog("代理失败，客户端 %s 创建代理连接失败", c->client_ip);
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
        default_reply(c, REPLY_PROXY_CONNECT);
        AppendLog("代理失败，客户端 %s 无法连接目标服务器 %s:%d，错误: %d", c->client_ip, host, port, err);
        closesocket(backend);
        return;
    }

    char request[CHUNK];
    int n = snprintf(request, sizeof request,
                     "GET %s HTTP/1.1\r\nHost: %s:%d\r\nUser-Agent: Tolvane/GUI\r\nConnection: close\r\n\r\n", path,
                     host, port);
    if (n >= (int)sizeof request) n = (int)sizeof request - 1;
    send_all(backend, request, n);

    // Relay until the backend closes, fails or times out, or the client is
    // gone; for a HEAD request, up to the end of the answer's head.
    char chunk[CHUNK];
    int got, ends = 0;
    while ((got = recv(backend, chunk, sizeof chunk, 0)) > 0) {
        int part = c->head_only ? HeadPart(chunk, got, &ends) : got;
        if (!send_answer(c, chunk, part) || ends == 2) break;
    }

    closesocket(backend);
    AppendLog("代理成功，客户端 %s 转发路径 %s 到 %s:%d", c->client_ip, path, host, port);
}
