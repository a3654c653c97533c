// Handler threads and the hand-over of accepted connections to them. A
// handler that has finished its connection puts itself on top of a list of
// idle handlers and waits on its own condition variable. The listener gives
// a new connection to the handler on top, the one idle for the shortest
// time, and starts a new thread only when the list is empty. So a steady
// load keeps reusing the same few threads, and the ones below them, which
// get no work, reach the end of their idle time and end: after a burst the
// number of threads falls back to what the load needs.
//
// The listener takes a handler off the list and puts the cell into its slot
// under the lock, and a handler leaves only after it has looked at its slot
// under the lock, so no handed-over cell is ever left behind. The wake-up
// comes after the lock is released (a handler woken under it would only
// block on it again); so the waiting records outlive their threads: they are
// kept for later threads and never freed, and a late wake-up of a record
// that has moved on is just a spurious one.
#include "handler_threads.h"
#include "request_handler.h"
#include "server_state.h"

#include <stdlib.h>

// Stack reserved for a handler thread. A handler needs about 40 KiB; the
// platforms' defaults (1 to 8 MiB) make every thread start map and unmap far
// more, and keep fewer stacks for reuse.
#define HANDLER_STACK_SIZE (256 * 1024)

std::atomic<int> g_handler_idle_ms{5000};

// One per handler thread; on the idle list while it waits.
struct IdleHandler {
    CONDITION_VARIABLE wake;
    void* cell;     // set by the listener, which takes the handler off the list
    int ended;      // set by end_idle_handlers, which takes it off the list too
    IdleHandler* above;
    IdleHandler* below;  // also links the spare records
};

// All below guarded by g_lock.
static CRITICAL_SECTION g_lock;
static IdleHandler* g_idle_top;  // the most recently idle handler
static IdleHandler* g_spare;     // records of ended threads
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

// The next handed-over cell, or NULL when the handler is to end: nothing
// came within the idle time, the server is stopped (end_idle_handlers ends
// the handlers idle at the stop; one whose connection ends later must not
// wait out its idle time on a stopped server), or the handler has no record
// to wait with. The stop clears isRunning before it takes the lock to end
// the idle ones, so a handler that saw it set is among those.
static void* WaitForConnection(IdleHandler* me)
{
    Lock();
    if (!me || !isRunning.load()) {
        g_threads--;
        if (me) {
            me->below = g_spare;
            g_spare = me;
        }
        Unlock();
        return NULL;
    }
    me->cell = NULL;
    me->ended = 0;
    me->above = NULL;
    me->below = g_idle_top;
    if (g_idle_top) g_idle_top->above = me;
    g_idle_top = me;
    g_idle++;
    unsigned long long until = GetTickCount64() + (unsigned)g_handler_idle_ms.load();
    for (;;) {
        if (me->cell || me->ended) break;
        unsigned long long now = GetTickCount64();
        if (now >= until) {
            Unlink(me);
            break;
        }
        SleepConditionVariableCS(&me->wake, &g_lock, (DWORD)(until - now));
    }
    void* cell = me->cell;
    if (!cell) {
        g_threads--;
        me->below = g_spare;
        g_spare = me;
    }
    Unlock();
    return cell;
}

static unsigned __stdcall HandlerThread(void* cell)
{
    IdleHandler* me = NULL;
    do {
        handle_client(cell);
        if (!me) me = TakeRecord();
    } while ((cell = WaitForConnection(me)) != NULL);
    return 0;
}

int hand_over_connection(void* cell)
{
    Lock();
    IdleHandler* h = g_idle_top;
    if (h) {
        Unlink(h);
        h->cell = cell;
        Unlock();
        WakeConditionVariable(&h->wake);
        return 1;
    }
    g_threads++;
    g_started++;
    Unlock();
    uintptr_t thread =
        _beginthreadex(NULL, HANDLER_STACK_SIZE, HandlerThread, cell, STACK_SIZE_PARAM_IS_A_RESERVATION, NULL);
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
    *idle = g_idle;
    *started = g_started;
    Unlock();
}
