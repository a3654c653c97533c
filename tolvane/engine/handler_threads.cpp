// Handler threads, leader/follower. The leaders wait for connections on the
// run's listening socket: as many at once as the platform finds worth it
// (listen.waiters; the system hands each connection to one of them). A
// leader that gets a connection leaves the waiting to the others; when it
// was the last, it first names the next leader: the handler on top of the
// idle list (the one idle for the shortest time), or a new thread when the
// list is empty. It then serves its connection. A handler that has served
// its connection goes straight back to waiting for the next one while the
// run has fewer leaders than its socket takes; otherwise it puts itself on
// top of the idle list and waits on its own condition variable for its turn
// to lead. A steady load keeps reusing the same few threads; the ones below
// them reach the end of their idle time and end, so after a burst the
// number of threads falls back to what the load needs.
//
// The leaders are counted under the lock, where a leader that leaves sees
// whether it is the last one; a handler is taken off the idle list and
// named the next leader under the lock too, and a handler leaves the list
// only after it has looked at its record under the lock, so a promotion is
// never lost. The wake-up comes after the lock is released (a handler woken
// under it would only block on it again); so the waiting records outlive
// their threads: they are kept for later threads and never freed, and a late
// wake-up of a record that has moved on is just a spurious one.
//
// A run has leaders from its first promotion until the last of them has
// found it stopped; that one tells the listener thread, which carries out
// the stop sequence. Connections in progress finish on their threads.
#include "handler_threads.h"
#include "connection.h"
#include "request.h"
#include "request_handler.h"
#include "server_state.h"

#include <stdlib.h>

// Stack reserved for a handler thread. A handler needs about 100 KiB, 64 KiB
// of it the request head; the platforms' defaults (1 to 8 MiB) make every
// thread start map and unmap far more, and keep fewer stacks for reuse.
#define HANDLER_STACK_SIZE (256 * 1024)

// Pause after a failed accept while running, doubled while the failures go
// on: a lasting failure (no descriptors, no memory) must not spin a core or
// flood the log.
#define ACCEPT_PAUSE_MIN_MS 10
#define ACCEPT_PAUSE_MAX_MS 1000

std::atomic<int> g_handler_idle_ms{5000};

// Waits *pause (from ACCEPT_PAUSE_MIN_MS) and doubles it up to its maximum.
static void PauseAfterFailure(DWORD* pause)
{
    Sleep(*pause);
    if (*pause < ACCEPT_PAUSE_MAX_MS) *pause *= 2;
}

// One per handler thread; on the idle list while it waits.
struct IdleHandler {
    CONDITION_VARIABLE wake;
    ServerRun* run;  // set by the leader that names this handler the next leader
    int ended;       // set by end_idle_handlers, which takes it off the list too
    IdleHandler* above;
    IdleHandler* below;  // also links the spare records
};

// All below guarded by g_lock.
static CRITICAL_SECTION g_lock;
static IdleHandler* g_idle_top;  // the most recently idle handler
static IdleHandler* g_spare;     // records of ended threads
static ServerRun* g_runs;        // runs being served (more than one while an old one ends)
static int g_idle, g_threads;
static long long g_started;

static void Lock(void)
{
    // A function-local static is initialised exactly once, whichever thread
    // comes first.
    static const int initialised = (InitializeCriticalSection(&g_lock), 1);
    (void)initialised;
    EnterCriticalSection(&g_lock);
}

static void Unlock(void) { LeaveCriticalSection(&g_lock); }

static void Unlink(IdleHandler* h)
{
    if (h->above) h->above->below = h->below;
    else g_idle_top = h->below;
    if (h->below) h->below->above = h->above;
    g_idle--;
}

// A record for a handler thread: a spare one, else a new one; NULL when
// none can be had.
static IdleHandler* TakeRecord(void)
{
    Lock();
    IdleHandler* h = g_spare;
    if (h) g_spare = h->below;
    Unlock();
    if (!h && (h = (IdleHandler*)malloc(sizeof *h)) != NULL) InitializeConditionVariable(&h->wake);
    return h;
}

static unsigned __stdcall HandlerThread(void* run);

// Names the next leader of the run: the idle handler on top of the list, or
// a new thread. 0 when no thread could be started (GetLastError tells why):
// the caller stays the leader.
static int Promote(ServerRun* run)
{
    Lock();
    IdleHandler* h = g_idle_top;
    if (h) {
        Unlink(h);
        h->run = run;
        Unlock();
        WakeConditionVariable(&h->wake);
        return 1;
    }
    g_threads++;
    g_started++;
    Unlock();
    uintptr_t thread =
        _beginthreadex(NULL, HANDLER_STACK_SIZE, HandlerThread, run, STACK_SIZE_PARAM_IS_A_RESERVATION, NULL);
    if (!thread) {
        DWORD error = GetLastError();
        Lock();
        g_threads--;
        g_started--;
        Unlock();
        SetLastError(error);
        return 0;
    }
    // Handler threads are never waited for.
    CloseHandle((HANDLE)thread);
    return 1;
}

// What the accepting leader learns when its connection is there.
struct Promotion {
    ServerRun* run;
    AcceptRequest* accept;
    int done;
    DWORD error;
};

// The caller, a leader of the run, has its connection and leaves the
// waiting to the other leaders; when there are none, it names the next one
// first. 0 when none could be started: the caller stays a leader.
static int LeaveLeading(ServerRun* run)
{
    Lock();
    if (run->leaders > 1) {
        run->leaders--;
        Unlock();
        return 1;
    }
    Unlock();
    return Promote(run);
}

static int PromoteOnConnection(void* arg)
{
    Promotion* p = (Promotion*)arg;
    // The limits as they are now (tests change them during a run).
    p->accept->recvMs = g_recv_timeout_ms.load();
    p->accept->sendMs = g_send_timeout_ms.load();
    p->done = LeaveLeading(p->run);
    if (!p->done) p->error = GetLastError();
    return p->done;
}

// The first bytes may come with the connection (be read before the access
// gate) only while the gate admits every address.
static int FirstBytesWanted(void*) { return allowLanAccess.load() != 0; }

static int RunStopped(ServerRun* run) { return !isRunning.load() || run_socket_taken(run->taken); }

static int RunGoesOn(void* arg) { return !RunStopped(((Promotion*)arg)->run); }

// A leader found the run stopped and leads no more; the last one tells the
// listener.
static void EndRun(ServerRun* run)
{
    // Woken under the lock: the listener can only look at the count again,
    // and then leave (and the record go), once the lock is released.
    Lock();
    if (--run->leaders == 0) WakeAllConditionVariable(&run->endedCv);
    Unlock();
}

// Leads until a connection comes, then serves it; or until the run is
// stopped. A new leader is named as soon as the connection is there, before
// anything is received from it.
static void Lead(ServerRun* run)
{
    // The request head: at most HEAD_LIMIT bytes (request.h), on the stack
    // of the thread, which is reused from connection to connection.
    char request[REQUEST_SIZE + ACCEPT_ADDRESS_ROOM];
    // Once the next leader is named, the run may end and its record go at
    // any moment: what the connection needs of it is copied first.
    const int runRecvMs = run->recvMs, runSendMs = run->sendMs;
    DWORD pause = ACCEPT_PAUSE_MIN_MS;
    for (;;) {
        // A run whose socket a stop has taken ends here, even when a new run
        // has set isRunning again meanwhile.
        if (RunStopped(run)) {
            EndRun(run);
            return;
        }
        AcceptRequest a;
        Promotion p = {run, &a, 0, 0};
        a.state = &run->listen;
        a.recvMs = g_recv_timeout_ms.load();
        a.sendMs = g_send_timeout_ms.load();
        a.connected = PromoteOnConnection;
        a.firstBytesWanted = FirstBytesWanted;
        a.stillWanted = RunGoesOn;
        a.arg = &p;
        a.data = request;
        a.cap = REQUEST_SIZE - 1;
        if (!AcceptConnection(&a)) {
            int error = WSAGetLastError();
            // A stop (even one followed at once by a new start) is no failure.
            if (RunStopped(run)) continue;
            // Nor is the receive limit the listening socket carries, which
            // Linux applies to accept as well: nobody came meanwhile.
            if (error == WSAEWOULDBLOCK) continue;
            AppendLog("接收连接失败，错误: %d", error);
            PauseAfterFailure(&pause);
            continue;
        }
        if (!p.done) {
            // Nobody could take over the waiting: this thread goes on leading
            // and the connection is closed unserved.
            AppendLog("创建客户端处理线程失败，错误: %d", (int)p.error);
            end_connection(a.client, 0, NULL, 0);
            continue;
        }
        // Limits that differ from what the listening socket gave the
        // connection (tests change them during a run; the platform counts
        // the time a connection was held back): set on the connection.
        if (a.recvMs != runRecvMs || a.sendMs != runSendMs) SetSocketTimeouts(a.client, a.recvMs, a.sendMs);
        handle_client(a.client, &a.peer, request, a.received, a.recvError, a.recvMs, a.sendMs);
        return;
    }
}

// The run this handler is to lead next, or NULL when it is to end: its turn
// did not come within the idle time, the server is stopped (end_idle_handlers
// ends the handlers idle at the stop; one whose connection ends later must
// not wait out its idle time on a stopped server), or the handler has no
// record to wait with. The stop clears isRunning before it takes the lock
// to end the idle ones, so a handler that saw it set is among those.
static ServerRun* WaitForTurn(IdleHandler* me)
{
    Lock();
    // Straight back to waiting for connections while a run has fewer
    // leaders than its socket takes: under load the next connection is
    // already there, and nobody has to be woken for it.
    for (ServerRun* r = g_runs; r; r = r->next)
        if (r->leaders > 0 && r->leaders < r->listen.waiters && !RunStopped(r)) {
            r->leaders++;
            Unlock();
            return r;
        }
    if (!me || !isRunning.load()) {
        g_threads--;
        if (me) {
            me->below = g_spare;
            g_spare = me;
        }
        Unlock();
        return NULL;
    }
    me->run = NULL;
    me->ended = 0;
    me->above = NULL;
    me->below = g_idle_top;
    if (g_idle_top) g_idle_top->above = me;
    g_idle_top = me;
    g_idle++;
    unsigned long long until = GetTickCount64() + (unsigned)g_handler_idle_ms.load();
    for (;;) {
        if (me->run || me->ended) break;
        unsigned long long now = GetTickCount64();
        if (now >= until) {
            Unlink(me);
            break;
        }
        SleepConditionVariableCS(&me->wake, &g_lock, (DWORD)(until - now));
    }
    ServerRun* run = me->run;
    if (!run) {
        g_threads--;
        me->below = g_spare;
        g_spare = me;
    }
    Unlock();
    return run;
}

static unsigned __stdcall HandlerThread(void* arg)
{
    ServerRun* run = (ServerRun*)arg;
    IdleHandler* me = NULL;
    while (run) {
        Lead(run);
        if (!me) me = TakeRecord();
        run = WaitForTurn(me);
    }
    return 0;
}

void serve_connections(ServerRun* run)
{
    InitializeConditionVariable(&run->endedCv);
    run->leaders = 1;
    Lock();
    run->next = g_runs;
    g_runs = run;
    Unlock();
    // The first leader; while none can be started, the run waits for one
    // (or for its stop).
    DWORD pause = ACCEPT_PAUSE_MIN_MS;
    int led;
    while (!(led = Promote(run))) {
        AppendLog("创建客户端处理线程失败，错误: %d", (int)GetLastError());
        if (RunStopped(run)) break;
        PauseAfterFailure(&pause);
    }
    Lock();
    if (!led) run->leaders = 0;
    while (run->leaders) SleepConditionVariableCS(&run->endedCv, &g_lock, INFINITE);
    for (ServerRun** r = &g_runs; *r; r = &(*r)->next)
        if (*r == run) {
            *r = run->next;
            break;
        }
    Unlock();
}

void nudge_accept_waits(void)
{
    Lock();
    for (ServerRun* r = g_runs; r; r = r->next) NudgeAcceptWait(&r->listen);
    Unlock();
}

void end_idle_handlers(void)
{
    Lock();
    while (g_idle_top) {
        IdleHandler* h = g_idle_top;
        Unlink(h);
        h->ended = 1;
        WakeConditionVariable(&h->wake);
    }
    Unlock();
}

void get_handler_counts(int* threads, int* idle, long long* started)
{
    Lock();
    *threads = g_threads;
    int leaders = 0;
    for (ServerRun* r = g_runs; r; r = r->next) leaders += r->leaders;
    *idle = g_idle + leaders;
    *started = g_started;
    Unlock();
}

int leaders_wanted(void)
{
    Lock();
    int most = 0;
    for (ServerRun* r = g_runs; r; r = r->next)
        if (r->listen.waiters > most) most = r->listen.waiters;
    Unlock();
    return most;
}

int leaders_now(void)
{
    Lock();
    int leaders = 0;
    for (ServerRun* r = g_runs; r; r = r->next) leaders += r->leaders;
    Unlock();
    return leaders;
}
