// The request handler: gate, the request head (431 when it does not fit),
// the request record, refusal of URLs that would leave the root, Range,
// query split, the path mapped onto the root (default pages for folders; the
// percent-decoded path, opened by its Unicode name, when the path as it
// arrived names nothing), dispatch to a responder, the connection's end.
// Every step that ends a request sends its answer before it logs.
#include "request_handler.h"
#include "display.h"
#include "range.h"
#include "request.h"
#include "responders.h"
#include "server_state.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define MAX_PATH_LEN (PATH_SIZE - 1)
// A path formed whole before it is measured: root, "\", path part, default page.
#define FORMED_PATH_SIZE (PATH_SIZE + URL_SIZE + PATH_SIZE)
// The same as UTF-8: root and page take at most three bytes for each byte of
// their text, the decoded path part no more than it had.
#define UNICODE_PATH_SIZE (3 * PATH_SIZE + URL_SIZE + 3 * PATH_SIZE)

int is_allowed_ip(const char* ip)
{
    if (allowLanAccess.load()) return 1;
    return strcmp(ip, "127.0.0.1") == 0;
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

// The refusals of a path of len bytes: a ":" (drive, stream), a second
// separator at its start (UNC, rooted), a device name in any component.
static int IsRefusedPath(const char* path, size_t len)
{
    const char* rel = path;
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

int is_refused_url(const char* url)
{
    if (strstr(url, "../") || strstr(url, "..\\")) return 1;
    return IsRefusedPath(url, strcspn(url, "?"));
}

int is_refused_decoded_path(const char* path, size_t len)
{
    // A decoded backslash can only be a separator in disguise: no file name
    // holds one. Control characters name no file either, and a zero byte
    // would end the name early.
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)path[i];
        if (c < 0x20 || c == 0x7F || c == '\\') return 1;
    }
    return strstr(path, "../") != NULL || IsRefusedPath(path, len);
}

// ---- the path mapped onto the root ---------------------------------------------------

// What a path part maps to.
enum {
    TARGET_FILE,        // the file to send (or, for a proxy URL, go on to the proxy)
    TARGET_MISSING,     // the path as it arrived names nothing: its decoded form is tried
    TARGET_NO_ROOT_PAGE,
    TARGET_NO_FOLDER_PAGE,
    TARGET_TOO_LONG,    // a formed path does not fit: 404, never a shortened path
    TARGET_BAD_ENCODING,
    TARGET_REFUSED,
};

struct target {
    // The file's path as the log shows it; with unicode 0 also the name opened.
    char path[FORMED_PATH_SIZE];
    int unicode;                    // 1: opened by its Unicode name, `name`
    char name[UNICODE_PATH_SIZE];   // UTF-8
};

// out[cap] = a b c d, which is never empty; its length, or 0 (and out empty)
// when that does not fit.
static size_t Join(char* out, size_t cap, const char* a, const char* b, const char* c, const char* d)
{
    const char* parts[4] = {a, b, c, d};
    size_t used = 0;
    for (const char* part : parts) {
        size_t n = strlen(part);
        if (n >= cap - used) {
            out[0] = 0;
            return 0;
        }
        memcpy(out + used, part, n);
        used += n;
    }
    out[used] = 0;
    return used;
}

// The part of a path part below the root: without its leading "/". *isFolder
// is 1 when it names a folder ("" or ends in "/"), *isRoot when the root itself.
static const char* Relative(const char* part, int* isFolder, int* isRoot)
{
    const char* rel = part[0] == '/' ? part + 1 : part;
    size_t n = strlen(rel);
    // A URL that begins with "?" names no path at all: it is taken as "/".
    *isRoot = part[0] == 0 || !strcmp(part, "/");
    *isFolder = *isRoot || (n > 0 && rel[n - 1] == '/');
    return rel;
}

// The path part as it arrived, in the program's text. With `decodable`, a
// path that names nothing, or can't as it does not fit, is TARGET_MISSING.
static int MapRaw(struct target* t, const char* root, const char* part, int decodable)
{
    int isFolder, isRoot;
    const char* rel = Relative(part, &isFolder, &isRoot);
    t->unicode = 0;
    if (!isFolder) {
        size_t len = Join(t->path, sizeof t->path, root, "\\", rel, "");
        if (len == 0 || len > MAX_PATH_LEN) return decodable ? TARGET_MISSING : TARGET_TOO_LONG;
        // Only a URL with escapes pays for this look: the others go to the
        // file responder, whose open tells.
        if (decodable && _access(t->path, 0) != 0) return TARGET_MISSING;
        return TARGET_FILE;
    }
    for (int i = 0; i < default_page_count; i++) {
        size_t len = Join(t->path, sizeof t->path, root, "\\", rel, default_pages[i]);
        if (len == 0 || len > MAX_PATH_LEN) return decodable ? TARGET_MISSING : TARGET_TOO_LONG;
        if (_access(t->path, 0) == 0) return TARGET_FILE;
    }
    if (decodable) return TARGET_MISSING;
    return isRoot ? TARGET_NO_ROOT_PAGE : TARGET_NO_FOLDER_PAGE;
}

// One Unicode candidate: root, the decoded path below it and a page name.
// 0 when it does not fit a Windows path.
static int FormUnicode(struct target* t, const char* root, const char* rootUtf8, const char* rel,
                       const char* relText, const char* page)
{
    char pageUtf8[3 * PATH_SIZE];
    Join(t->path, sizeof t->path, root, "\\", relText, page);
    return TextToUtf8(page, pageUtf8, sizeof pageUtf8) >= 0 &&
           Join(t->name, sizeof t->name, rootUtf8, "\\", rel, pageUtf8) && utf16_length(t->name) <= MAX_PATH_LEN;
}

// The path part percent-decoded, taken as UTF-8 and checked like a URL.
static int MapDecoded(struct target* t, const char* root, const char* part)
{
    char decoded[URL_SIZE];
    size_t n = percent_decode(part, decoded);
    if (!is_utf8(decoded, n)) return TARGET_BAD_ENCODING;
    if (is_refused_decoded_path(decoded, n)) return TARGET_REFUSED;

    int isFolder, isRoot;
    const char* rel = Relative(decoded, &isFolder, &isRoot);
    char rootUtf8[3 * PATH_SIZE];
    char relText[URL_SIZE];  // as the log shows it
    Utf8ToText(rel, relText, sizeof relText);
    t->unicode = 1;
    if (TextToUtf8(root, rootUtf8, sizeof rootUtf8) < 0) {
        // Never without its root: that would name a path from the drive's.
        Join(t->path, sizeof t->path, root, "\\", relText, "");
        return TARGET_TOO_LONG;
    }
    if (!isFolder) return FormUnicode(t, root, rootUtf8, rel, relText, "") ? TARGET_FILE : TARGET_TOO_LONG;
    for (int i = 0; i < default_page_count; i++) {
        if (!FormUnicode(t, root, rootUtf8, rel, relText, default_pages[i])) return TARGET_TOO_LONG;
        if (FileExistsUtf8(t->name)) return TARGET_FILE;
    }
    return isRoot ? TARGET_NO_ROOT_PAGE : TARGET_NO_FOLDER_PAGE;
}

// The file for a path part: "/" and folders ("/" at the end) get their first
// existing default page, anything else is taken relative to the root. The
// path is tried as it arrived; when that names nothing and the path holds
// "%XX" escapes (and `decode` is 1), the decoded path is tried.
static int MapPath(struct target* t, const char* root, const char* part, int decode)
{
    int decodable = decode && has_percent_escape(part);
    int found = MapRaw(t, root, part, decodable);
    return found == TARGET_MISSING ? MapDecoded(t, root, part) : found;
}

// ---- one request ------------------------------------------------------------------------

// What became of a connection's request, for its end.
struct outcome {
    int dropped;    // nothing was answered: nothing came, or not in time (recvError tells why)
    int recvError;
    int drain;      // the client sent, or is sending, more than the answer needed
};

// Serves the request of one connection: text has room for REQUEST_SIZE
// bytes, with `got` bytes that came with the connection (-1: none yet).
static void ServeRequest(struct connection* c, char* text, int got, int recvError, int recvMs, int sendMs,
                         struct outcome* out)
{
    const char* client_ip = c->client_ip;
    if (!is_allowed_ip(client_ip)) {
        // Its request is left unread: the close must read it away.
        out->drain = 1;
        begin_answer(c, sendMs);
        default_reply(c, REPLY_LAN_REFUSED);
        AppendLog("403 错误: 客户端 %s 被拒绝访问（局域网访问已禁用）", client_ip);
        return;
    }

    struct head h;
    if (!receive_head(c->socket, text, got, recvError, recvMs, &h)) {
        out->dropped = 1;
        out->recvError = h.error;
        return;
    }
    begin_answer(c, sendMs);
    // A client that has ended its sending can send nothing more.
    out->drain = !h.ended;
    if (h.tooLarge) {
        default_reply(c, REPLY_HEAD_TOO_LARGE);
        AppendLog("431 错误: 客户端 %s 发送的请求头超过 %d 字节", client_ip, HEAD_LIMIT);
        return;
    }
    text[h.length] = 0;

    struct request req;
    if (!parse_request(text, &req)) {
        default_reply(c, REPLY_BAD_REQUEST);
        AppendLog("400 错误: 客户端 %s 发送无法识别的请求格式", client_ip);
        return;
    }
    // Methods are matched case-sensitively (RFC 9110, 9.1); any other is
    // answered as a GET.
    c->head_only = !strcmp(req.method, "HEAD");
    out->drain = out->drain && more_than_head(&req, (size_t)h.received - h.length);
    const char* url = req.url;
    if (is_refused_url(url)) {
        default_reply(c, REPLY_TRAVERSAL);
        AppendLog("403 错误: 客户端 %s 尝试目录遍历攻击，URL: %s", client_ip, url);
        return;
    }

    const char* range = effective_range(&req);

    char root[PATH_SIZE];
    get_root_directory(root);

    const char* query = strchr(url, '?');
    if (query)
        AppendLog("客户端 %s 请求URL: %s，查询参数: %s", client_ip, url, query + 1);
    else
        AppendLog("客户端 %s 请求URL: %s，无查询参数", client_ip, url);

    char part[URL_SIZE];
    size_t partLen = query ? (size_t)(query - url) : strlen(url);
    memcpy(part, url, partLen);
    part[partLen] = 0;

    // A proxy URL is relayed as it arrived: it is not decoded, and its file
    // path matters only for a folder, which is first looked for under the root.
    int proxy = !strncmp(url, "/proxy/", 7);
    struct target t;
    int found = proxy && part[partLen - 1] != '/' ? TARGET_FILE : MapPath(&t, root, part, !proxy);
    switch (found) {
    case TARGET_NO_ROOT_PAGE:
        default_reply(c, REPLY_NO_ROOT_PAGE);
        AppendLog("403 错误: 客户端 %s 请求根目录但未找到默认首页", client_ip);
        return;
    case TARGET_NO_FOLDER_PAGE:
        default_reply(c, REPLY_NO_FOLDER_PAGE);
        AppendLog("403 错误: 客户端 %s 请求目录 %s 但未找到默认首页", client_ip, url);
        return;
    case TARGET_TOO_LONG:
        send_not_found(c, t.path, url);
        return;
    case TARGET_BAD_ENCODING:
        default_reply(c, REPLY_BAD_ENCODING);
        AppendLog("400 错误: 客户端 %s 发送无效的URL编码，URL: %s", client_ip, url);
        return;
    case TARGET_REFUSED:
        default_reply(c, REPLY_TRAVERSAL);
        AppendLog("403 错误: 客户端 %s 尝试目录遍历攻击，URL: %s", client_ip, url);
        return;
    }

    if (proxy)
        reverse_proxy(c, "127.0.0.1", 80, url + 6);
    else if (t.unicode)
        send_file_resume_unicode(c, t.name, t.path, range, url);
    else
        send_file_resume(c, t.path, range, url);
}

void handle_client(SOCKET client, const struct sockaddr_in* peer, char* request, int received, int recvError,
                   int recvMs, int sendMs)
{
    // The socket comes with the receive and send time limits (the listener's
    // doing): a client that sends nothing or stops reading is dropped.
    struct connection c;
    memset(&c, 0, sizeof c);
    c.socket = client;
    inet_ntop(AF_INET, &peer->sin_addr, c.client_ip, sizeof c.client_ip);

    struct outcome o = {0, 0, 0};
    ServeRequest(&c, request, received, recvError, recvMs, sendMs, &o);
    // An answer that could not be sent whole has nobody left to wait for.
    end_connection(client, o.drain && !c.failed, request, REQUEST_SIZE - 1);
    if (o.dropped) AppendLog("客户端 %s 连接关闭或接收数据失败，错误: %d", c.client_ip, o.recvError);
}
