// The request handler: one connection from its access gate to its close,
// and the pure helpers of its path checks.
#pragma once

#include "connection.h"

#include <stddef.h>

// Serves one accepted connection on the thread that accepted it
// (handler_threads.h) and ends it (connection.h). peer: the client's
// address. request: room for REQUEST_SIZE bytes (request.h); received: the
// bytes in it that came with the connection, or -1 when nothing was received
// yet; 0 when the client closed, or the first receive failed with the code
// recvError, before anything came. recvMs: the time the head may still take
// (the receive limit the socket carries); sendMs: the send limit it carries.
void handle_client(SOCKET client, const struct sockaddr_in* peer, char* request, int received, int recvError,
                   int recvMs, int sendMs);

// 1 when a client at this dotted address may be served.
int is_allowed_ip(const char* ip);

// 1 when the URL must be refused as an escape from the root: "../" or "..\"
// anywhere, or a path part (before the first "?") holding a ":" (drive,
// alternate data stream), beginning with a second separator (UNC, rooted
// paths) or with a component that names a Windows device (CON, PRN, AUX,
// NUL, COM1-9, LPT1-9, CONIN$, CONOUT$; any case, any extension).
int is_refused_url(const char* url);

// The same for a percent-decoded path of len bytes (the whole of it is path:
// a decoded "?" begins no query), which also must hold no backslash and no
// control character (zero bytes included).
int is_refused_decoded_path(const char* path, size_t len);
