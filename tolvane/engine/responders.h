// The answers of a request: the fixed answers, a file from disk (whole or
// one byte range), a GET relayed to a local web server; and the
// Content-Type of a file.
#pragma once

#include "connection.h"

// The Content-Type of a file, from the text after the last "." of its name
// (the path's last segment), matched without regard to case; "text/plain"
// when the name holds no ".".
const char* get_mime_type(const char* path);

// The fixed answers of the server, each sent by default_reply exactly as it
// stands, with its length: the HTML pages (UTF-8), the plain texts (in the
// program's text encoding).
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
    REPLY_HEAD_TOO_LARGE,  // 431 "请求头过长": a head over HEAD_LIMIT bytes
};
void default_reply(struct connection* c, enum reply which);

// Sends all `len` bytes, however many calls that takes; 1 when all went out,
// 0 when a send failed (peer gone, or the send time limit passed). For the
// request to the proxy's backend (an answer goes through send_answer).
int send_all(SOCKET s, const char* data, long long len);

// Answers with the file at `path` (200, 206, 416 or the 404 page) and logs
// the outcome. `range`: the Range value the answer honours (range.h), or
// NULL; url serves the log.
void send_file_resume(struct connection* c, const char* path, const char* range, const char* url);
// The same for a file opened by its Unicode name, given in UTF-8; `path` is
// that name as the log shows it (in the program's text encoding).
void send_file_resume_unicode(struct connection* c, const char* name, const char* path, const char* range,
                              const char* url);

// Answers with the 404 page and logs that the file at `path` does not exist.
void send_not_found(struct connection* c, const char* path, const char* url);

// Sends "GET path" to host:port and relays the answer to the client
// unchanged (for a HEAD request up to the end of its head), or answers 502
// when the backend can't be reached.
void reverse_proxy(struct connection* c, const char* host, int port, const char* path);
