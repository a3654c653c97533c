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

// Time limits of every connection, to the client and to the proxy's backend,
// in milliseconds: one receive waits at most g_recv_timeout_ms, one send at
// most g_send_timeout_ms. Tests lower them.
extern std::atomic<int> g_recv_timeout_ms;
extern std::atomic<int> g_send_timeout_ms;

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
