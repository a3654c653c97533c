// A client connection: the request head read in as many pieces as it comes
// in, within one time limit from the connection's start; the answer's sends
// at the pace of send_pace.h; the lingering close. An ordinary request (its
// head in one piece, no body) costs no call beyond one receive and the close.
#include "connection.h"
#include "request.h"
#include "server_state.h"

// The lingering close reads what the client still sends until nothing has
// come for LINGER_IDLE_MS, and LINGER_MS at the most: enough for a client
// to take the answer and close, or to finish a body it sends before it
// reads (as many clients do).
#define LINGER_IDLE_MS 2000
#define LINGER_MS 10000

void begin_answer(struct connection* c, int sendMs)
{
    StartSendPace(&c->pace, sendMs, g_send_floor_bytes.load());
}

int send_answer(struct connection* c, const char* data, long long len)
{
    if (c->failed) return 0;
    if (len > 0 && !SendPaced(c->socket, data, len, &c->pace)) c->failed = 1;
    return !c->failed;
}

int receive_head(SOCKET s, char* text, int got, int recvError, int recvMs, struct head* h)
{
    unsigned long long until = GetTickCount64() + (unsigned long long)(recvMs > 0 ? recvMs : 0);
    h->received = 0;
    h->length = 0;
    h->ended = h->tooLarge = 0;
    h->error = 0;
    if (got < 0) {
        // The socket's own receive limit is the same recvMs.
        got = recv(s, text, HEAD_LIMIT, 0);
        if (got <= 0) recvError = WSAGetLastError();
    }
    if (got <= 0) {
        h->error = recvError;
        return 0;
    }
    size_t seen = 0;
    for (;;) {
        size_t end = find_head_end(text, (size_t)got, seen);
        if (end) {
            h->length = end;
            break;
        }
        seen = (size_t)got;
        if (got == HEAD_LIMIT) {
            h->tooLarge = 1;
            h->length = (size_t)got;
            break;
        }
        unsigned long long now = GetTickCount64();
        if (now >= until) {
            h->error = WSAETIMEDOUT;
            return 0;
        }
        int n = RecvWithin(s, text + got, HEAD_LIMIT - got, (int)(until - now));
        if (n == 0) {
            // Nothing more can come: what came is the head.
            h->ended = 1;
            h->length = (size_t)got;
            break;
        }
        if (n < 0) {
            h->error = WSAGetLastError();
            return 0;
        }
        got += n;
    }
    h->received = got;
    return 1;
}

void end_connection(SOCKET s, int drain, char* buf, int cap)
{
    if (drain) {
        shutdown(s, SD_SEND);
        unsigned long long until = GetTickCount64() + LINGER_MS;
        for (;;) {
            unsigned long long now = GetTickCount64();
            if (now >= until) break;
            int wait = until - now > LINGER_IDLE_MS ? LINGER_IDLE_MS : (int)(until - now);
            if (RecvWithin(s, buf, cap, wait) <= 0) break;
        }
    }
    closesocket(s);
}
