// Responders: the file responder (whole file or one byte range, streamed in
// 8192-byte chunks), the Content-Type table and the local proxy. Neither
// responder closes the client's socket; the request handler does.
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
static_assert(sizeof kNotFoundBody - 1 == 89, "the 404 page is 89 bytes");

static const char kProxySocketFailed[] =
    "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\n\r\n创建代理连接失败";
static const char kProxyConnectFailed[] =
    "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\n\r\n连接目标服务器失败";

const char* get_mime_type(const char* path)
{
    const char* dot = strrchr(path, '.');
    if (!dot) return "text/plain";
    if (!strcmp(dot, ".html") || !strcmp(dot, ".htm")) return "text/html; charset=utf-8";
    if (!strcmp(dot, ".css")) return "text/css; charset=utf-8";
    if (!strcmp(dot, ".js")) return "application/javascript; charset=utf-8";
    if (!strcmp(dot, ".png")) return "image/png";
    if (!strcmp(dot, ".jpg") || !strcmp(dot, ".jpeg")) return "image/jpeg";
    if (!strcmp(dot, ".pdf")) return "application/pdf";
    if (!strcmp(dot, ".zip")) return "application/zip";
    if (!strcmp(dot, ".txt")) return "text/plain; charset=utf-8";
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

static void SendNotFound(SOCKET client, const char* path, const char* client_ip, const char* url)
{
    char head[HEAD_SIZE];
    int n = snprintf(head, sizeof head,
                     "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: %d\r\n\r\n%s",
                     (int)(sizeof kNotFoundBody - 1), kNotFoundBody);
    send_all(client, head, n);
    AppendLog("404 错误: 客户端 %s 请求 URL %s，实际文件 %s 不存在", client_ip, url, path);
}

void send_file_resume(SOCKET client, const char* path, const char* range, const char* client_ip,
                      const char* url)
{
    int fd = _open(path, _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        SendNotFound(client, path, client_ip, url);
        return;
    }
    // Folders, devices and pipes are never sent.
    long long size = IsRegularFileFd(fd) ? FileSizeFd(fd) : -1;
    if (size < 0) {
        _close(fd);
        SendNotFound(client, path, client_ip, url);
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

void reverse_proxy(SOCKET client, const char* host, int port, const char* path, const char* client_ip)
{
    SOCKET backend = socket(AF_INET, SOCK_STREAM, 0);
    if (backend == INVALID_SOCKET) {
        send_all(client, kProxySocketFailed, sizeof kProxySocketFailed - 1);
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
        send_all(client, kProxyConnectFailed, sizeof kProxyConnectFailed - 1);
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
