// The threads that serve connections, leader/follower: a few handlers at a
// time wait for the next connection on the listening socket (the leaders);
// one that gets a connection serves it itself, so a connection never
// changes threads, and when it was the last leader it first makes another
// handler a leader (one that waits idle, else a new thread). A handler that
// has served its connection leads again while leaders are wanted, else
// waits idle for its turn and ends when none comes within a short while: a
// busy server starts threads only while its number of connections in
// progress grows, and after a burst the number falls back.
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
    // Handlers waiting for its connections (at most listen.waiters); 0 once
    // the last of them has found the run stopped: the run has ended.
    int leaders;
    CONDITION_VARIABLE endedCv;
    ServerRun* next;     // the runs being served
};

// Serves connections on the run's listening socket until the run is stopped
// (isRunning cleared, or the socket taken by a stop request): makes the
// first leader, then waits until the last leader has found the run stopped. Runs on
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
// connection (the idle ones and the leaders), and the number of handler
// threads started since the program began.
void get_handler_counts(int* threads, int* idle, long long* started);

// The most leaders a run being served may have at once (0: none is served).
int leaders_wanted(void);
// The leaders of the runs being served now: they grow towards
// leaders_wanted() only as handlers come back from serving under load.
int leaders_now(void);
