// Waiting for connections, the same on every platform: each sysdeps.h
// defines its ListenState and ACCEPT_ADDRESS_ROOM, then includes this.
// A connection's first bytes can come with it: Windows takes them with
// AcceptEx; Linux holds the accept back until they are in (TCP_DEFER_ACCEPT)
// and receives them at once. Otherwise (a plain accept) the first bytes are
// the caller's to receive.
#pragma once

#include <string.h>

// Sets up and releases a listening socket's state for AcceptConnection.
void PrepareListening(ListenState* st, SOCKET listening);
void FinishListening(ListenState* st);
// Makes a thread waiting in AcceptConnection ask firstBytesWanted again
// (nothing to do where the first bytes never come with the connection).
void NudgeAcceptWait(ListenState* st);

// One wait for a connection (AcceptConnection).
struct AcceptRequest {
    ListenState* state;
    // The connection's time limits; recvMs is lowered by the time the
    // platform held a connection back before it was accepted, counted
    // against the receive limit.
    int recvMs, sendMs;
    // Called once a connection is there, before anything is received from
    // it; 0: it is not to be waited on (the caller closes it at once). It
    // may set recvMs anew for the rest of the wait. After the call the
    // platform no longer touches *state.
    int (*connected)(void* arg);
    // Whether the first bytes may be taken together with the connection
    // (asked again when NudgeAcceptWait says the answer may have changed).
    int (*firstBytesWanted)(void* arg);
    // Whether connections are still wanted on this socket: asked right
    // before the wait begins and, where the wait can look (Windows'
    // AcceptEx), whenever it wakes without a connection; 0 ends it as a
    // failed accept.
    int (*stillWanted)(void* arg);
    void* arg;
    char* data;  // room for cap bytes the client sends first, and ACCEPT_ADDRESS_ROOM more
    int cap;
    SOCKET client;            // out: the connection
    struct sockaddr_in peer;  // out: its peer
    int received;             // out: -1 nothing received yet (the caller receives); else as recv
    int recvError;            // out: the code of a failed first receive (received 0)
};

// Waits for the next connection. 1: a connection (connected() has been
// called); 0: the accept failed, WSAGetLastError tells why (a closed
// listening socket among the reasons). Where the first bytes come with the
// connection, one that sends nothing is handed over to the next leader
// (connected()) as soon as it is noticed, and waited on for at most recvMs
// from its start.
int AcceptConnection(AcceptRequest* a);

// Fills in a connection whose first bytes are the caller's to receive and,
// with `announce`, tells connected() of it. Returns 1, as AcceptConnection.
static inline int TakePlainConnection(AcceptRequest* a, SOCKET s, int announce)
{
    a->client = s;
    a->received = -1;
    a->recvError = 0;
    if (announce && a->connected) a->connected(a->arg);
    return 1;
}

// Takes a command-line word that chooses how connections are accepted
// (g_acceptFirstBytes), for tests and benchmarks: "--accept=first-bytes"
// (Windows: AcceptEx) or "--accept=plain". 1 when the word was one of them.
static inline int TakeAcceptOption(const char* word)
{
    if (!strcmp(word, "--accept=first-bytes")) g_acceptFirstBytes = 1;
    else if (!strcmp(word, "--accept=plain")) g_acceptFirstBytes = 0;
    else return 0;
    return 1;
}
