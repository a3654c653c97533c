// The pace an answer must keep while it is sent, and the receive that waits
// a given time, the same on every platform: each sysdeps.h includes this
// after its own definitions.
//
// An answer is sent against a deadline for its progress as a whole, not per
// call: the deadline lies limitMs after the last moment the answer had moved
// `floor` more bytes (or after its start). Every wait of a send is bounded by
// what is left of it. A client that takes nothing is dropped at the deadline,
// one that takes a trickle below the floor soon after, however often each of
// its waits moves a few bytes; a slow one that keeps moving the floor within
// every limitMs is never dropped, however long the whole answer takes.
#pragma once

struct SendPace {
    int limitMs;
    long long floor;
    unsigned long long since;  // when the floor was last reached, or the answer began
    long long moved;           // bytes moved since then
    int armedMs;               // where a send waits by the socket's own limit: that limit, as last set
};

// Starts the pace of an answer on a socket whose send limit is limitMs.
static inline void StartSendPace(SendPace* p, int limitMs, long long floor)
{
    p->limitMs = limitMs;
    p->floor = floor;
    p->since = GetTickCount64();
    p->moved = 0;
    p->armedMs = limitMs;
}

// n more bytes went out.
static inline void PaceMoved(SendPace* p, long long n)
{
    p->moved += n;
    if (p->moved >= p->floor) {
        p->since = GetTickCount64();
        p->moved = 0;
    }
}

// Milliseconds left before the deadline; 0 once it has passed.
static inline int PaceLeftMs(const SendPace* p)
{
    unsigned long long deadline = p->since + (unsigned long long)(unsigned)p->limitMs;
    unsigned long long now = GetTickCount64();
    return now >= deadline ? 0 : (int)(deadline - now);
}

// Sends all len bytes at the pace. 1 when all went out; 0 when the socket
// failed or the deadline passed (WSAGetLastError: WSAETIMEDOUT).
int SendPaced(SOCKET s, const char* data, long long len, SendPace* pace);

// One receive of at most len bytes that waits at most ms: as recv (the
// count, 0 when the peer has ended its sending, -1 on failure), with -1 and
// WSAETIMEDOUT when nothing came in time.
int RecvWithin(SOCKET s, char* buf, int len, int ms);
