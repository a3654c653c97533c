// The request handler: one connection from its access gate to its close,
// and the pure helpers of its parsing and path checks.
#pragma once

#include "sysdeps.h"

// Serves one connection, in the form of a thread entry. The cell is a
// malloc'ed SOCKET, freed here; the handler closes the socket when the
// request is done. A handler thread (handler_threads.h) runs it once per
// connection handed to it.
unsigned __stdcall handle_client(void* cell);

// 1 when a client at this dotted address may be served.
int is_allowed_ip(const char* ip);

// Splits a request into its first three white-space separated words into
// method[16], url[1024] and version[16]. 1 when there are three words and
// each fits its text with its terminator; 0 otherwise.
int split_request(const char* text, char* method, char* url, char* version);

// 1 when the URL must be refused as an escape from the root: "../" or "..\"
// anywhere, or a path part (before the first "?") holding a ":" (drive,
// alternate data stream), beginning with a second separator (UNC, rooted
// paths) or with a component that names a Windows device (CON, PRN, AUX,
// NUL, COM1-9, LPT1-9, CONIN$, CONOUT$; any case, any extension).
int is_refused_url(const char* url);
