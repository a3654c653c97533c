// The two responders of a request (a file from disk, whole or one byte
// range; a GET relayed to a local web server) and their pure helpers.
#pragma once

#include "sysdeps.h"

// The Content-Type of a file, from the text after the last "." of its path.
const char* get_mime_type(const char* path);

// What a Range value asks of a file of `size` bytes: status 200 (the whole
// file, start 0 and end size-1), 206 (bytes start..end, inclusive) or 416
// (nothing can be sent). `range` is the request text after "Range: ", or NULL.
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

// Sends "GET path" to host:port and relays the answer to the client
// unchanged, or answers 502 when the backend can't be reached.
void reverse_proxy(SOCKET client, const char* host, int port, const char* path, const char* client_ip);
