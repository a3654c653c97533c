// The threads that serve connections, leader/follower: one handler at a
// time waits for the next connection on the listening socket (the leader);
// the one that gets a connection makes another handler the leader (one that
// waits idle, else a new thread) and then serves that connection itself, so
// a connection never changes threads. A handler that has served its
// connection waits idle for its turn to lead and ends when none comes
// within a short while: a busy server starts threads only while its number
// of connections in progress grows, and after a burst the number falls back.
#pragma once

#include "sysdeps.h"
#include <atomic>

// How long a handler that has finished its connection waits for its turn
// to lead before it ends, in milliseconds. Tests lower it.
extern std::atomic<int> g_handler_idle_ms;

// One run of the server, as its handlers see it. The listener thread makes
// it once its socket listens and keeps it until serve_connections returns.
struct ServerRun {
    ListenState listen;  // the listening socket and what the platform keeps for it
    unsigned taken;      // the stop count when the socket was published (run_socket_taken)
    int recvMs, sendMs;  // the time limits the listening socket gives its connections
    int ended;           // set by the leader that finds the run stopped
    CONDITION_VARIABLE endedCv;
    ServerRun* next;     // the runs being served
};

// Serves connections on the run's listening socket until the run is stopped
// (isRunning cleared, or the socket taken by a stop request): makes the
// first leader, then waits until a leader has found the run stopped. Runs on
// the listener thread, which then carries out the stop sequence. Never
// waits for a handler busy with a connection: connections in progress
// finish on their own threads.
void serve_connections(ServerRun* run);

// Makes the leaders waiting for a connection look again at whether its
// first bytes may come with it (the LAN setting has changed).
void nudge_accept_waits(void);

// Wakes every idle handler and lets it end (a stop: an idle server holds
// only its leader). Handlers that serve a connection finish it first.
void end_idle_handlers(void);

// Handler threads alive (waiting or serving), those of them waiting for a
// connection (the idle ones and the leader), and the number of handler
// threads started since the program began.
void get_handler_counts(int* threads, int* idle, long long* started);
