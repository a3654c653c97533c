// The two responders of a request (a file from disk, whole or one byte
// range; a GET relayed to a local web server) and their pure helpers.
#pragma once

#include "sysdeps.h"

// The Content-Type of a file, from the text after the last "." of its path,
// matched without regard to case; "text/plain" when the path holds no "."
// at all.
const char* get_mime_type(const char* path);

// The fixed answers of the server, each sent by default_reply exactly as it
// stands: the HTML pages (UTF-8) with their length, the plain texts (in the
// program's text encoding) ended by the close of the connection.
enum reply {
    REPLY_LAN_REFUSED,     // 403 "不允许的访问来源"
    REPLY_BAD_REQUEST,     // 400 "无效的请求格式"
    REPLY_BAD_ENCODING,    // 400 "无效的URL编码": a decoded path that isn't UTF-8
    REPLY_TRAVERSAL,       // 403 "禁止访问"
    REPLY_NO_ROOT_PAGE,    // 403 page: no default page in the root
    REPLY_NO_FOLDER_PAGE,  // 403 page: no default page in a folder
    REPLY_NOT_FOUND,       // 404 page
    REPLY_PROXY_SOCKET,    // 502 "创建代理连接失败"
    REPLY_PROXY_CONNECT,   // 502 "连接目标服务器失败"
};
void default_reply(SOCKET client, enum reply which);

// What a Range value asks of a file of `size` bytes: status 200 (the whole
// file, start 0 and end size-1: no range asked, none that reads as bytes, or
// one that covers the whole file), 206 (bytes start..end, inclusive) or 416
// (nothing can be sent). `range` is the Range field's value, or NULL.
struct ByteRange {
    int status;
    long long start;
    long long end;
};
ByteRange resolve_range(const char* range, long long size);

// Sends all `len` bytes, however many calls that takes; 1 when all went out,
// 0 when a send failed (peer gone, or the send time limit passed).
int send_all(SOCKET s, const char* data, long long len);

// Answers with the file at `path` (200, 206, 416 or the 404 page) and logs
// the outcome. `range` as for resolve_range; client_ip and url serve the log.
void send_file_resume(SOCKET client, const char* path, const char* range, const char* client_ip,
                      const char* url);
// The same for a file opened by its Unicode name, given in UTF-8; `path` is
// that name as the log shows it (in the program's text encoding).
void send_file_resume_unicode(SOCKET client, const char* name, const char* path, const char* range,
                              const char* client_ip, const char* url);

// Answers with the 404 page and logs that the file at `path` does not exist.
void send_not_found(SOCKET client, const char* path, const char* client_ip, const char* url);

// Sends "GET path" to host:port and relays the answer to the client
// unchanged, or answers 502 when the backend can't be reached.
void reverse_proxy(SOCKET client, const char* host, int port, const char* path, const char* client_ip);
