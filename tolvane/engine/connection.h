// One client connection as the request handler and the responders use it:
// its request head received within the receive limit, its answer sent at
// the pace of send_pace.h, and its end, the same for every connection: a
// lingering close when the client sent more than the answer needed.
#pragma once

#include "sysdeps.h"

#include <stddef.h>

#define CLIENT_IP_SIZE 22  // a dotted IPv4 address and its terminator

struct connection {
    SOCKET socket;
    char client_ip[CLIENT_IP_SIZE];  // the client's address, for the log
    int head_only;                   // 1: a HEAD request, so every answer is its head alone
    int failed;                      // 1 once the answer could not be sent (peer gone, pace not kept)
    SendPace pace;
};

// Starts the answer's pace: from now on it must move g_send_floor_bytes
// within every sendMs, the send limit the socket carries.
void begin_answer(struct connection* c, int sendMs);

// Sends len bytes of the answer at its pace; 1 when they went out. After a
// failed send nothing more is sent, and the connection ends without waiting.
int send_answer(struct connection* c, const char* data, long long len);

// What came of a request head.
struct head {
    int received;   // bytes in the text: the head and what came behind it
    size_t length;  // the head's, its empty line included
    int ended;      // 1: the client ended its sending before the head ended; the head is what came
    int tooLarge;   // 1: HEAD_LIMIT bytes came without the head's end
    int error;      // when nothing could be read: the socket's code
};

// Receives a request head into text (room for REQUEST_SIZE bytes, request.h)
// behind the `got` bytes that came with the connection (-1: none yet; 0:
// the client closed, or the first receive failed with recvError), until the
// empty line that ends it, the client's end of sending or HEAD_LIMIT bytes,
// all within recvMs of now. 1 with *h filled in; 0 when the connection is to
// be dropped without an answer (nothing came, a receive failed, or the head
// did not end in time), h->error telling why.
int receive_head(SOCKET s, char* text, int got, int recvError, int recvMs, struct head* h);

// Ends a connection; every connection ends here. With `drain` (the client
// sent, or is still sending, more than the answer needed: a body, a second
// request, a head that did not fit), the close lingers: the sending side is
// shut down, so that the answer goes out with its end, and what the client
// still sends is read away (into buf, cap bytes) until it closes too, for a
// short bounded time; closing with those bytes unread would reset the
// connection and could cost the client the answer. Otherwise the socket is
// just closed.
void end_connection(SOCKET s, int drain, char* buf, int cap);
