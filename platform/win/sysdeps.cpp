// Windows side of the platform layer: the calls that take more than a few
// lines of the Windows API. Accepting connections: a plain accept, or
// AcceptEx with a receive buffer, which completes only once the client has
// sent its first bytes, so the thread that serves the connection is woken
// once, with the request in hand.
#include "sysdeps.h"

#include <mswsock.h>

#include <atomic>

int g_acceptFirstBytes = -1;

// The provider's AcceptEx and its address parser, the same for every socket.
static std::atomic<LPFN_ACCEPTEX> g_acceptEx{NULL};
static std::atomic<LPFN_GETACCEPTEXSOCKADDRS> g_acceptExAddrs{NULL};

// How long a connection that has come without its first bytes is given
// before it counts as silent, when another one waits behind it.
#define SILENT_GRACE_MS 5

// Room for each address behind the first bytes, as AcceptEx wants it.
static const DWORD kAddrRoom = sizeof(struct sockaddr_in) + 16;

static int UnderWine(void)
{
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != NULL;
}

static int LoadAcceptEx(SOCKET s)
{
    if (g_acceptEx.load() && g_acceptExAddrs.load()) return 1;
    GUID acceptGuid = WSAID_ACCEPTEX, addrsGuid = WSAID_GETACCEPTEXSOCKADDRS;
    LPFN_ACCEPTEX acceptEx = NULL;
    LPFN_GETACCEPTEXSOCKADDRS addrs = NULL;
    DWORD n = 0;
    if (WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &acceptGuid, sizeof acceptGuid, &acceptEx, sizeof acceptEx, &n,
                 NULL, NULL) != 0 ||
        WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &addrsGuid, sizeof addrsGuid, &addrs, sizeof addrs, &n, NULL,
                 NULL) != 0 ||
        !acceptEx || !addrs)
        return 0;
    g_acceptExAddrs.store(addrs);
    g_acceptEx.store(acceptEx);
    return 1;
}

void PrepareListening(ListenState* st, SOCKET listening)
{
    st->listening = listening;
    st->firstBytes = 0;
    st->waiting = NULL;
    // One waiter: a connection that sends nothing is noticed by the one
    // thread the waiting event wakes, and under Wine a second waiter in
    // accept gained nothing measurable.
    st->waiters = 1;
    int want = g_acceptFirstBytes < 0 ? !UnderWine() : g_acceptFirstBytes;
    if (!want || !LoadAcceptEx(listening)) return;
    // A connection that sends nothing keeps its AcceptEx pending; the event
    // tells the waiting thread when the next one has come and found no
    // AcceptEx to take it (auto-reset: one waiter at a time).
    st->waiting = CreateEventA(NULL, FALSE, FALSE, NULL);
    if (!st->waiting) return;
    if (WSAEventSelect(listening, st->waiting, FD_ACCEPT) != 0) {
        CloseHandle(st->waiting);
        st->waiting = NULL;
        return;
    }
    st->firstBytes = 1;
}

void FinishListening(ListenState* st)
{
    if (st->waiting) CloseHandle(st->waiting);
    st->waiting = NULL;
}

void NudgeAcceptWait(ListenState* st)
{
    if (st->waiting) SetEvent(st->waiting);
}

static int PlainAccept(AcceptRequest* a)
{
    if (a->stillWanted && !a->stillWanted(a->arg)) {
        WSASetLastError(WSA_OPERATION_ABORTED);
        return 0;
    }
    int len = sizeof a->peer;
    SOCKET s = accept(a->state->listening, (struct sockaddr*)&a->peer, &len);
    if (s == INVALID_SOCKET) return 0;
    return TakePlainConnection(a, s, 1);
}

// Seconds the accept socket has been connected, or ~0 while no connection
// has come to it.
static DWORD ConnectedSeconds(SOCKET s)
{
    DWORD secs = 0xFFFFFFFFu;
    int len = sizeof secs;
    if (getsockopt(s, SOL_SOCKET, SO_CONNECT_TIME, (char*)&secs, &len) != 0) return 0xFFFFFFFFu;
    return secs;
}

// Gives a socket that AcceptEx connected the listening socket's context,
// without which its options can't be set and its sending not shut down (the
// limits of a request head in pieces, the answer's pace, the lingering
// close); with it comes possibly the listening socket's event selection, so
// the socket is set back to a plain blocking one.
static void TakeListeningContext(SOCKET s, SOCKET listening)
{
    setsockopt(s, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT, (const char*)&listening, sizeof listening);
    WSAEventSelect(s, NULL, 0);
    u_long blocking = 0;
    ioctlsocket(s, FIONBIO, &blocking);
}

// The peer of an accepted connection that AcceptEx did not report, taken
// with the listening socket's context. Used where the connection is about
// to end anyway, or AcceptEx has completed.
static void ContextPeer(SOCKET s, SOCKET listening, struct sockaddr_in* peer)
{
    TakeListeningContext(s, listening);
    int len = sizeof *peer;
    if (getpeername(s, (struct sockaddr*)peer, &len) != 0) memset(peer, 0, sizeof *peer);
}

// Calls off a pending AcceptEx and waits until the system is done with it.
// 1 when it was called off, 0 when it had completed first.
static int CancelAccept(SOCKET listening, SOCKET s, OVERLAPPED* ov)
{
    // A listening socket that a stop has closed has called it off already.
    CancelIoEx((HANDLE)listening, ov);
    WaitForSingleObject(ov->hEvent, INFINITE);
    DWORD n = 0, flags = 0;
    return !WSAGetOverlappedResult(s, ov, &n, FALSE, &flags);
}

// One AcceptEx: 1 a connection, 0 the accept failed, 2 to be posted again
// (the first bytes are no longer wanted with the connection).
static int AcceptOnce(AcceptRequest* a, SOCKET listening, HANDLE waiting, int withData)
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) return 0;
    // Set here: until it takes the listening socket's context, an accepted
    // socket has nothing of the listening one's.
    SetSocketTimeouts(s, a->recvMs, a->sendMs);
    OVERLAPPED ov;
    memset(&ov, 0, sizeof ov);
    ov.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    if (!ov.hEvent) {
        int error = (int)GetLastError();
        closesocket(s);
        WSASetLastError(error);
        return 0;
    }
    DWORD dataLen = withData ? (DWORD)a->cap : 0, got = 0;
    // Asked right before the wait is posted: a stop may have closed the
    // listening socket meanwhile, and its number may already name another.
    if (a->stillWanted && !a->stillWanted(a->arg)) {
        CloseHandle(ov.hEvent);
        closesocket(s);
        WSASetLastError(WSA_OPERATION_ABORTED);
        return 0;
    }
    if (!g_acceptEx.load()(listening, s, a->data, dataLen, kAddrRoom, kAddrRoom, &got, &ov) &&
        WSAGetLastError() != ERROR_IO_PENDING) {
        int error = WSAGetLastError();
        CloseHandle(ov.hEvent);
        closesocket(s);
        WSASetLastError(error);
        return 0;
    }

    // Whether a connection has come to a pending AcceptEx shows only in its
    // socket's connect time: it is looked at when another connection waits
    // behind it, and every `period` (a silent client alone is noticed late
    // by at most that much).
    DWORD period = (DWORD)(a->recvMs / 2);
    if (period < 50) period = 50;
    if (period > 1000) period = 1000;
    int silent = 0, timedOut = 0;
    unsigned long long deadline = 0;
    for (;;) {
        DWORD w;
        if (!silent) {
            HANDLE both[2] = {ov.hEvent, waiting};
            w = WaitForMultipleObjects(2, both, FALSE, period);
        } else {
            unsigned long long now = GetTickCount64();
            w = now >= deadline ? WAIT_TIMEOUT : WaitForSingleObject(ov.hEvent, (DWORD)(deadline - now));
        }
        if (w == WAIT_OBJECT_0) break;
        if (silent) {
            // The receive limit has passed without a byte: the peer is taken
            // for the log while the connection is still there.
            ContextPeer(s, listening, &a->peer);
            if (CancelAccept(listening, s, &ov)) timedOut = 1;
            break;
        }
        DWORD secs = ConnectedSeconds(s);
        if (secs == 0xFFFFFFFFu) {
            int stopped = a->stillWanted && !a->stillWanted(a->arg);
            if (stopped || (withData && a->firstBytesWanted && !a->firstBytesWanted(a->arg))) {
                if (CancelAccept(listening, s, &ov)) {
                    CloseHandle(ov.hEvent);
                    closesocket(s);
                    if (!stopped) return 2;
                    WSASetLastError(WSA_OPERATION_ABORTED);
                    return 0;
                }
                break;
            }
            continue;
        }
        // Under load the next connection often waits already when this one
        // has come but its request is still on its way: a moment's grace
        // spares the hand-over below.
        if (w == WAIT_OBJECT_0 + 1 && WaitForSingleObject(ov.hEvent, SILENT_GRACE_MS) == WAIT_OBJECT_0) break;
        if (withData && a->firstBytesWanted && !a->firstBytesWanted(a->arg)) {
            // The LAN setting changed before the wait could be posted again:
            // this connection is handed over as a plain one, for the access
            // gate to see before anything is read (Wine keeps the connection
            // when its AcceptEx is called off).
            ContextPeer(s, listening, &a->peer);
            if (!CancelAccept(listening, s, &ov)) break;
            CloseHandle(ov.hEvent);
            return TakePlainConnection(a, s, 1);
        }
        // A connection that has sent nothing yet: the next leader takes over
        // the waiting, and this one is held to the receive limit, counted
        // from the connection's start (in whole seconds, as the system tells).
        silent = 1;
        int go = a->connected ? a->connected(a->arg) : 1;
        unsigned long long limit = (unsigned long long)(unsigned)a->recvMs, spent = 1000ull * secs;
        deadline = GetTickCount64() + (limit > spent ? limit - spent : 0);
        if (!go) {
            if (!CancelAccept(listening, s, &ov)) break;
            CloseHandle(ov.hEvent);
            return TakePlainConnection(a, s, 0);
        }
    }

    DWORD n = 0, flags = 0;
    int error = 0;
    if (timedOut) error = WSAETIMEDOUT;
    else if (!WSAGetOverlappedResult(s, &ov, &n, FALSE, &flags)) error = WSAGetLastError();
    CloseHandle(ov.hEvent);
    // A connection that came and was reset before its first bytes counts as
    // a connection whose receive failed; any other failure (the listening
    // socket closed by a stop, among them) as a failed accept.
    int connectionFailed = error == WSAECONNRESET || error == WSAECONNABORTED || error == ERROR_NETNAME_DELETED;
    if (error && !silent && !connectionFailed) {
        closesocket(s);
        WSASetLastError(error);
        return 0;
    }
    a->client = s;
    a->recvError = error;
    if (error) {
        // A connection that ended before its first bytes (the client reset
        // it, or a stop called it off), or was ended at the limit (its peer
        // taken above): a failed first receive, as with a plain accept.
        if (!silent) ContextPeer(s, listening, &a->peer);
        else if (!timedOut) {
            int len = sizeof a->peer;
            if (getpeername(s, (struct sockaddr*)&a->peer, &len) != 0) memset(&a->peer, 0, sizeof a->peer);
        }
        a->received = 0;
        if (!silent && a->connected) a->connected(a->arg);
        return 1;
    }
    struct sockaddr *local = NULL, *remote = NULL;
    int localLen = 0, remoteLen = 0;
    g_acceptExAddrs.load()(a->data, dataLen, kAddrRoom, kAddrRoom, &local, &localLen, &remote, &remoteLen);
    memset(&a->peer, 0, sizeof a->peer);
    if (remote && remoteLen >= (int)sizeof a->peer) memcpy(&a->peer, remote, sizeof a->peer);
    // Wine leaves the addresses out when the client closed before sending
    // anything.
    if (a->peer.sin_family != AF_INET) ContextPeer(s, listening, &a->peer);
    else TakeListeningContext(s, listening);
    a->received = withData ? (int)n : -1;
    if (!silent && a->connected) a->connected(a->arg);
    return 1;
}

int AcceptConnection(AcceptRequest* a)
{
    if (!a->state->firstBytes) return PlainAccept(a);
    // Copied: once connected() has been called the state may go.
    SOCKET listening = a->state->listening;
    HANDLE waiting = a->state->waiting;
    for (;;) {
        int withData = a->firstBytesWanted ? a->firstBytesWanted(a->arg) : 1;
        int r = AcceptOnce(a, listening, waiting, withData);
        if (r != 2) return r;
    }
}

// ---- sending at a pace, receiving within a time -------------------------------------
// A blocking send waits at most the send limit the socket carries. That
// limit is kept within PACE_SLACK_MS of the time left before the pace's
// deadline: a client that takes nothing is dropped at the deadline (and a
// timed-out socket is not used again). While the answer moves the floor
// again and again, the time left stays the whole limit and nothing is set.
#define PACE_SLACK_MS 1000

int SendPaced(SOCKET s, const char* data, long long len, SendPace* pace)
{
    while (len > 0) {
        int left = PaceLeftMs(pace);
        if (left <= 0) {
            WSASetLastError(WSAETIMEDOUT);
            return 0;
        }
        if (pace->armedMs > left + PACE_SLACK_MS || pace->armedMs < left - PACE_SLACK_MS) {
            DWORD ms = (DWORD)left;
            setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, (const char*)&ms, sizeof ms);
            pace->armedMs = left;
        }
        int part = len > 65536 ? 65536 : (int)len;
        int n = send(s, data, part, 0);
        if (n <= 0) return 0;
        PaceMoved(pace, n);
        data += n;
        len -= n;
    }
    return 1;
}

int RecvWithin(SOCKET s, char* buf, int len, int ms)
{
    DWORD limit = ms > 0 ? (DWORD)ms : 1;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, (const char*)&limit, sizeof limit);
    return recv(s, buf, len, 0);
}
