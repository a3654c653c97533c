// Process-wide state of the web server and its activity log. Every part of
// the server reports through AppendLog; the window shows the log.
#pragma once

#include "sysdeps.h"
#include <atomic>
#include <stdint.h>

#define LOG_BUF_SIZE 102400
#define LOG_LIMIT 102398  // log_len never exceeds this after an append
#define MAX_DEFAULT_PAGES 5
// A path or name: at most PATH_SIZE - 1 bytes and a terminator.
#define PATH_SIZE 260
// The default-page list the program starts with, and the one an empty list
// stands for.
#define BUILTIN_DEFAULT_PAGES "index.html,default.html,home.html"

// Shared between the window thread and the server threads without a lock.
extern std::atomic<uint64_t> server_fd;  // listening socket, or INVALID_SOCKET
extern std::atomic<int> isRunning;
extern std::atomic<int> allowLanAccess;
extern std::atomic<int> showLog;
extern int g_isMinToTray;
extern char g_local_ip[32];

// Time limits of every connection, in milliseconds. A request's head must
// have come within g_recv_timeout_ms of the connection's start (one receive
// from the proxy's backend waits as long). An answer must move at least
// g_send_floor_bytes within every g_send_timeout_ms, however long it takes
// as a whole (send_pace.h); one send to the backend waits as long. Tests
// lower them.
extern std::atomic<int> g_recv_timeout_ms;
extern std::atomic<int> g_send_timeout_ms;
extern std::atomic<int> g_send_floor_bytes;

// ---- the listening socket -----------------------------------------------------------
// The listening socket of a run is closed exactly once: whoever closes it
// takes it out of server_fd first. A run learns that its socket was taken
// from a count, not from the socket's number: a new run may get the old
// one's number as soon as it is closed.

// Publishes a listening socket in server_fd; returns the stop count that
// run_socket_taken and release_server_socket compare with.
unsigned publish_server_socket(SOCKET s);
// 1 once a stop request has taken the listening socket of the run that
// published it when the stop count was `taken`.
int run_socket_taken(unsigned taken);
// Closes the run's own socket at its end, unless a stop request took it.
void release_server_socket(SOCKET s, unsigned taken);
// The stop request: clears isRunning, then closes the listening socket if one
// is open. Never waits for a server thread.
void request_server_stop(void);

// Written on the window thread only, before the listener of a run starts.
extern char default_pages[MAX_DEFAULT_PAGES][PATH_SIZE];
extern int default_page_count;

// Guarded by log_cs.
extern char log_buf[LOG_BUF_SIZE];
extern int log_len;
extern CRITICAL_SECTION log_cs;

// Initialises log_cs once (later calls do nothing). It is never deleted:
// server threads may still log after the window has gone.
void InitLogLock(void);

// Both compilers of the project (gcc, mingw-w64 gcc, clang) check the
// arguments against the format.
void AppendLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void ClearLog(void);
void parse_default_pages(const char* text);
