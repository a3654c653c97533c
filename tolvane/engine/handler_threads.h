// The threads that serve connections: each runs handle_client for one
// accepted connection and then waits a short while for the next one instead
// of ending. Starting a thread is what a connection used to cost most (about
// 6 ms under Wine), so a busy server starts threads only while its number
// of connections in progress grows.
#pragma once

#include "sysdeps.h"
#include <atomic>

// How long a handler that has finished its connection waits for the next
// one before it ends, in milliseconds. Tests lower it.
extern std::atomic<int> g_handler_idle_ms;

// Gives the connection in cell (a malloc'ed SOCKET, freed by handle_client)
// to a handler: to one that waits idle, else to a new thread. Never waits
// for a busy handler, and no number of connections in progress is too
// many. 0 when no thread could be started: the cell and its socket are
// still the caller's, and GetLastError tells why.
int hand_over_connection(void* cell);

// Wakes every idle handler and lets it end (a stop: an idle server holds
// no handler threads). Handlers that serve a connection finish it first;
// connections handed over meanwhile are still served.
void end_idle_handlers(void);

// Handler threads alive (serving or idle), those of them idle, and the
// number of handler threads started since the program began.
void get_handler_counts(int* threads, int* idle, long long* started);
