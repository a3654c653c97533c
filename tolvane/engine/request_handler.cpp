// The request handler: gate, single receive, three-word split, refusal of
// URLs that would leave the root, Range lookup, query split, default-page
// search, dispatch to a responder, close. Every step that ends a request
// sends its answer before it logs.
#include "request_handler.h"
#include "display.h"
#include "responders.h"
#include "server_state.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char kLanRefused[] = "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\n\r\n不允许的访问来源";
static const char kBadRequest[] = "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\n\r\n无效的请求格式";
static const char kTraversal[] = "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\n\r\n禁止访问";
static const char kNoRootPage[] =
    u8"<html><head><meta charset='utf-8'></head><body><h1>403 Forbidden</h1><p>未找到默认首页</p></body></html>";
static const char kNoFolderPage[] =
    u8"<html><head><meta charset='utf-8'></head><body><h1>403 Forbidden</h1><p>未找到目录默认页</p></body></html>";
static_assert(sizeof kNoRootPage - 1 == 111, "the 403 page for / is 111 bytes");
static_assert(sizeof kNoFolderPage - 1 == 114, "the 403 page for a folder is 114 bytes");

int is_allowed_ip(const char* ip)
{
    if (allowLanAccess.load()) return 1;
    return strcmp(ip, "127.0.0.1") == 0;
}

static int IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

static int TakeWord(const char** cursor, char* out, size_t cap)
{
    const char* p = *cursor;
    while (IsSpace(*p)) p++;
    const char* start = p;
    while (*p && !IsSpace(*p)) p++;
    size_t len = (size_t)(p - start);
    if (len == 0 || len >= cap) return 0;
    memcpy(out, start, len);
    out[len] = 0;
    *cursor = p;
    return 1;
}

int split_request(const char* text, char* method, char* url, char* version)
{
    method[0] = url[0] = version[0] = 0;
    const char* p = text;
    return TakeWord(&p, method, 16) && TakeWord(&p, url, 1024) && TakeWord(&p, version, 16);
}

static char Upper(char c) { return c >= 'a' && c <= 'z' ? (char)(c - 'a' + 'A') : c; }

// Windows opens a device for these names whatever extension follows them.
static int IsDeviceName(const char* name, size_t len)
{
    size_t base = 0;
    while (base < len && name[base] != '.') base++;
    while (base > 0 && name[base - 1] == ' ') base--;
    char n[8];
    if (base < 3 || base > 7) return 0;
    for (size_t i = 0; i < base; i++) n[i] = Upper(name[i]);
    n[base] = 0;
    if (base == 3) return !strcmp(n, "CON") || !strcmp(n, "PRN") || !strcmp(n, "AUX") || !strcmp(n, "NUL");
    if (base == 4)
        return (!strncmp(n, "COM", 3) || !strncmp(n, "LPT", 3)) && n[3] >= '1' && n[3] <= '9';
    return !strcmp(n, "CONIN$") || !strcmp(n, "CONOUT$");
}

int is_refused_url(const char* url)
{
    if (strstr(url, "../") || strstr(url, "..\\")) return 1;
    const char* rel = url;
    size_t len = strcspn(url, "?");
    if (len > 0 && rel[0] == '/') { rel++; len--; }
    if (memchr(rel, ':', len)) return 1;
    if (len > 0 && (rel[0] == '/' || rel[0] == '\\')) return 1;
    size_t i = 0;
    while (i < len) {
        size_t j = i;
        while (j < len && rel[j] != '/' && rel[j] != '\\') j++;
        if (IsDeviceName(rel + i, j - i)) return 1;
        i = j + 1;
    }
    return 0;
}

// out = a "\\" b c, cut to 259 bytes.
static void FormPath(char* out, const char* a, const char* b, const char* c)
{
    size_t used = 0;
    const char* parts[4] = {a, "\\", b, c};
    for (int i = 0; i < 4 && used < 259; i++) {
        size_t n = strlen(parts[i]);
        if (n > 259 - used) n = 259 - used;
        memcpy(out + used, parts[i], n);
        used += n;
    }
    out[used] = 0;
}

// The first default page that exists in root\folder, into file; 0 if none.
static int FindDefaultPage(char* file, const char* root, const char* folder)
{
    for (int i = 0; i < default_page_count; i++) {
        FormPath(file, root, folder, default_pages[i]);
        if (_access(file, 0) == 0) return 1;
    }
    return 0;
}

#define FILE_PATH_FORMED 0
#define NO_ROOT_PAGE 1
#define NO_FOLDER_PAGE 2

// The file path for a path part: "/" and folders ("/" at the end) get their
// first existing default page; anything else is taken relative to the root.
static int FormFilePath(char* file, const char* root, const char* part)
{
    // A URL that begins with "?" names no path at all: it is taken as "/".
    if (part[0] == 0 || !strcmp(part, "/")) return FindDefaultPage(file, root, "") ? FILE_PATH_FORMED : NO_ROOT_PAGE;
    const char* rel = part[0] == '/' ? part + 1 : part;
    size_t n = strlen(rel);
    if (n > 0 && rel[n - 1] == '/') return FindDefaultPage(file, root, rel) ? FILE_PATH_FORMED : NO_FOLDER_PAGE;
    FormPath(file, root, rel, "");
    return FILE_PATH_FORMED;
}

static void SendForbiddenPage(SOCKET client, const char* body)
{
    char page[512];  // head and body take about 210 bytes
    int n = snprintf(page, sizeof page,
                     "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: %d\r\n\r\n%s",
                     (int)strlen(body), body);
    send_all(client, page, n);
}

// Serves the request of one connection. request: room for 8192 bytes, with
// `got` bytes that came with the connection (-1: none yet, so it receives
// them once here). Returns 1 when nothing could be received (the caller
// closes the socket, then logs that with *recvError).
static int ServeRequest(SOCKET client, const char* client_ip, char* request, int got, int* recvError)
{
    if (!is_allowed_ip(client_ip)) {
        send_all(client, kLanRefused, sizeof kLanRefused - 1);
        AppendLog("403 错误: 客户端 %s 被拒绝访问（局域网访问已禁用）", client_ip);
        return 0;
    }

    if (got < 0) {
        got = recv(client, request, 8191, 0);
        if (got <= 0) *recvError = WSAGetLastError();
    }
    if (got <= 0) return 1;
    request[got] = 0;

    char method[16], url[1024], version[16];
    if (!split_request(request, method, url, version)) {
        send_all(client, kBadRequest, sizeof kBadRequest - 1);
        AppendLog("400 错误: 客户端 %s 发送无法识别的请求格式", client_ip);
        return 0;
    }
    if (is_refused_url(url)) {
        send_all(client, kTraversal, sizeof kTraversal - 1);
        AppendLog("403 错误: 客户端 %s 尝试目录遍历攻击，URL: %s", client_ip, url);
        return 0;
    }

    const char* range = strstr(request, "Range: ");
    if (range) range += 7;

    char root[260];
    get_root_directory(root);

    char* query = strchr(url, '?');
    if (query)
        AppendLog("客户端 %s 请求URL: %s，查询参数: %s", client_ip, url, query + 1);
    else
        AppendLog("客户端 %s 请求URL: %s，无查询参数", client_ip, url);

    // The path part is the URL up to its "?": the URL is cut there in place
    // while the file path is formed, and whole again for the responders.
    if (query) *query = 0;
    char file[260];
    int found = FormFilePath(file, root, url);
    if (query) *query = '?';
    if (found == NO_ROOT_PAGE) {
        SendForbiddenPage(client, kNoRootPage);
        AppendLog("403 错误: 客户端 %s 请求根目录但未找到默认首页", client_ip);
        return 0;
    }
    if (found == NO_FOLDER_PAGE) {
        SendForbiddenPage(client, kNoFolderPage);
        AppendLog("403 错误: 客户端 %s 请求目录 %s 但未找到默认首页", client_ip, url);
        return 0;
    }

    if (!strncmp(url, "/proxy/", 7))
        reverse_proxy(client, "127.0.0.1", 80, url + 6, client_ip);
    else
        send_file_resume(client, file, range, client_ip, url);
    return 0;
}

void handle_client(SOCKET client, const struct sockaddr_in* peer, char* request, int received, int recvError)
{
    // The socket comes with the receive and send time limits (the listener's
    // doing): a client that sends nothing or stops reading is dropped.
    char client_ip[22] = "";
    inet_ntop(AF_INET, &peer->sin_addr, client_ip, sizeof client_ip);

    int dropped = ServeRequest(client, client_ip, request, received, &recvError);
    closesocket(client);
    if (dropped) AppendLog("客户端 %s 连接关闭或接收数据失败，错误: %d", client_ip, recvError);
}
