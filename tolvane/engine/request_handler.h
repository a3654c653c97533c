// The request handler: one connection from its access gate to its close,
// and the pure helpers of its path checks.
#pragma once

#include "sysdeps.h"

#include <stddef.h>

#define CLIENT_IP_SIZE 22  // a dotted IPv4 address and its terminator

// Serves one connection, in the form of a thread entry. The cell is a
// malloc'ed SOCKET, freed here; the handler closes the socket when the
// request is done. A handler thread (handler_threads.h) runs it once per
// connection handed to it.
unsigned __stdcall handle_client(void* cell);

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
