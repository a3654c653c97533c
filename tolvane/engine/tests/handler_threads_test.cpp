// Handler threads under load, over loopback: a burst of connections that
// arrive while nobody accepts, the turns of idle handlers at leading
// (sequential and concurrent clients), a stop while handlers wait idle,
// idle handlers that end after a burst, a crowd of silent clients beside a
// fast one, and a stop during a burst. Under Wine the bursts are smaller.
#include "display_headless.h"
#include "handler_threads.h"
#include "listener.h"
#include "log_lines.h"
#include "loopback.h"
#include "responders.h"
#include "server_state.h"

#include "check.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

static std::string g_root;
static std::string g_answer;  // the whole answer to kRequest
static int g_port;
static int g_baseThreads;  // the process's threads before any server ran
static const char kRequest[] = "GET /k1.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
static const char kDropPrefix[] = "客户端 127.0.0.1 连接关闭或接收数据失败，错误: ";

static int UnderWine(void) { return strcmp(PLATFORM_NAME, "windows") == 0; }

static void MakeFixture()
{
    // A folder per process: the test runs once for each way of accepting,
    // and the runs may overlap.
    g_root = "tolvane-handler-test-" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(g_root.c_str(), NULL);
    std::string body(1000, 0);
    for (size_t i = 0; i < body.size(); i++) body[i] = (char)('a' + i % 26);
    int fd = _open((g_root + "\\k1.txt").c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
    CHECK(fd >= 0);
    if (fd >= 0) {
        CHECK_EQ_INT(_write(fd, body.data(), (unsigned)body.size()), body.size());
        _close(fd);
    }
    g_answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 1000\r\n"
               "Connection: close\r\n\r\n" + body;
}

struct Counts {
    int threads, idle;
    long long started;
};

static Counts HandlerCounts(void)
{
    Counts c;
    get_handler_counts(&c.threads, &c.idle, &c.started);
    return c;
}

// Polls cond every 5 ms for at most ms; true once it holds.
template <typename Cond> static bool WaitFor(Cond cond, unsigned ms)
{
    unsigned long long until = GetTickCount64() + ms;
    while (!cond()) {
        if (GetTickCount64() > until) return false;
        Sleep(5);
    }
    return true;
}

static std::string FetchOne(void)
{
    SOCKET s = Connect(g_port);
    if (s == INVALID_SOCKET) return "(no connection)";
    send_all(s, kRequest, sizeof kRequest - 1);
    std::string got = ReadAll(s);
    closesocket(s);
    return got;
}

static size_t CountLines(const std::string& prefix)
{
    size_t n = 0;
    for (const std::string& l : LogLines())
        if (l.compare(0, prefix.size(), prefix) == 0) n++;
    return n;
}

// Handlers serving a connection (the others wait idle or lead).
static int BusyHandlers(void)
{
    Counts c = HandlerCounts();
    return c.threads - c.idle;
}

// Every handler has ended and so has its thread, except the leaders of a
// running server (at least one, at most as many as its socket takes; how
// many came back to lead depends on the load and the processors): the
// process is back to its threads before any server ran, plus the listener
// and those leaders while `running`.
static void CheckHandlersGone(int running, unsigned ms)
{
    int leaders = 0;
    CHECK_MSG(WaitFor([&] {
                  leaders = running ? leaders_now() : 0;
                  return HandlerCounts().threads == leaders;
              }, ms),
              "%d handler threads left, %d leaders", HandlerCounts().threads, leaders);
    CHECK_MSG(!running || (leaders >= 1 && leaders <= leaders_wanted()), "%d leaders, at most %d wanted", leaders,
              leaders_wanted());
    int target = g_baseThreads + (running ? 1 + leaders : 0);
    CHECK_MSG(WaitFor([&] { return ProcessThreadCount() <= target; }, ms), "%d threads, %d before",
              ProcessThreadCount(), target);
}

// ---- clients that start at the same moment ----------------------------------------
struct BurstClient {
    std::atomic<int>* go;
    std::string answer;
};

static unsigned __stdcall BurstThread(void* arg)
{
    BurstClient* c = (BurstClient*)arg;
    while (!c->go->load()) Sleep(0);
    c->answer = FetchOne();
    return 0;
}

// n clients connect together, and `during` runs while they do; returns
// their answers.
template <typename During> static std::vector<std::string> BurstAnswers(int n, During during)
{
    std::atomic<int> go{0};
    std::vector<BurstClient> clients((size_t)n);
    std::vector<HANDLE> threads;
    for (BurstClient& c : clients) {
        c.go = &go;
        HANDLE t = (HANDLE)_beginthreadex(NULL, 256 * 1024, BurstThread, &c, STACK_SIZE_PARAM_IS_A_RESERVATION, NULL);
        CHECK(t != NULL);
        if (t) threads.push_back(t);
    }
    go = 1;
    during();
    for (HANDLE t : threads) {
        WaitForSingleObject(t, INFINITE);
        CloseHandle(t);
    }
    std::vector<std::string> answers;
    for (const BurstClient& c : clients) answers.push_back(c.answer);
    return answers;
}

// n clients connect together; returns how many got the whole answer.
static int Burst(int n)
{
    int whole = 0;
    for (const std::string& a : BurstAnswers(n, [] {})) whole += a == g_answer;
    return whole;
}

// ---- groups ---------------------------------------------------------------------------
// The listener is held before its accept loop (at its first display call)
// with its socket listening; all connections arrive then, and none may be
// refused or left waiting for a retry. Keeps the server running.
static HANDLE TestBacklog(int n)
{
    CheckGroup("a burst of connections waits in the listen queue");
    CheckCase(std::to_string(n) + " connections while nobody accepts");
    ClearLog();
    g_port = FreePort();
    g_recv_timeout_ms = 2000;
    HoldHeadlessDisplay(1);
    allowLanAccess = 0;
    isRunning = 1;
    int* cell = (int*)malloc(sizeof(int));
    *cell = g_port;
    HANDLE listener = (HANDLE)_beginthreadex(NULL, 0, server_listen_thread, cell, 0, NULL);
    CHECK(listener != NULL);
    CHECK(WaitFor([] { return server_fd.load() != INVALID_SOCKET || !isRunning.load(); }, 10000));

    // A full queue drops (Linux) or refuses (Windows) a connection: then
    // connect fails after its retries, and no more are tried.
    std::vector<SOCKET> clients;
    for (int i = 0; i < n; i++) {
        SOCKET s = Connect(g_port);
        CHECK_MSG(s != INVALID_SOCKET, "connection %d of %d failed (%d)", i + 1, n, WSAGetLastError());
        if (s == INVALID_SOCKET) break;
        send_all(s, kRequest, sizeof kRequest - 1);
        clients.push_back(s);
    }
    // One more that sends nothing: it too comes with the receive limit.
    SOCKET silent = (int)clients.size() == n ? Connect(g_port) : INVALID_SOCKET;
    CHECK(silent != INVALID_SOCKET);
    HoldHeadlessDisplay(0);

    int whole = 0;
    for (SOCKET s : clients) {
        whole += ReadAll(s) == g_answer;
        closesocket(s);
    }
    CHECK_EQ_INT(whole, n);
    CHECK(WaitFor([&] { return CountLines("200 成功: ") == (size_t)n; }, 10000));
    CheckCase("a silent connection among them is dropped at the limit");
    CHECK(WaitFor([&] { return CountLines(kDropPrefix) == 1; }, 20000));
    char c;
    if (silent != INVALID_SOCKET) {
        CHECK(recv(silent, &c, 1, 0) <= 0);
        closesocket(silent);
    }

    CheckCase("an idle listener outlasts the receive limit its socket carries");
    Sleep(2500);
    CHECK(!LogHasPrefix("接收连接失败"));
    CHECK_EQ_STR(FetchOne(), g_answer);
    g_recv_timeout_ms = 30000;
    return listener;
}

static void TestHandOver(int n)
{
    CheckGroup("connections go to handlers that wait idle");
    CheckCase("one client after another: every connection to a waiting handler");
    ClearLog();
    auto allIdle = [] {
        Counts c = HandlerCounts();
        return c.idle > 0 && c.idle == c.threads;
    };
    CHECK(WaitFor(allIdle, 10000));
    Counts before = HandlerCounts();
    for (int i = 0; i < 50; i++) {
        CHECK_EQ_STR(FetchOne(), g_answer);
        // Back on the idle list before the next client comes.
        if (!WaitFor(allIdle, 10000)) {
            CHECK_MSG(false, "client %d: %d idle handlers of %d", i + 1, HandlerCounts().idle, HandlerCounts().threads);
            break;
        }
    }
    Counts after = HandlerCounts();
    CHECK_EQ_INT(after.started, before.started);
    CHECK_EQ_INT(after.threads, before.threads);

    CheckCase(std::to_string(n) + " clients at once, 5 times");
    for (int round = 0; round < 5; round++) CHECK_EQ_INT(Burst(n), n);
    CHECK_EQ_INT(CountLines(kDropPrefix), 0);
}

static void TestStopWhileIdle(HANDLE listener)
{
    CheckGroup("a stop ends the idle handlers; a later start serves");
    CHECK(HandlerCounts().idle > 0);
    ClearLog();
    StopServer(listener);
    CHECK(LogHas("服务器停止"));
    // The handlers wait idle for a minute: only the stop can end them so soon.
    CheckHandlersGone(0, 30000);
    CHECK_EQ_INT(HandlerCounts().idle, 0);

    // A connection still in progress at the stop finishes; its handler then
    // ends at once instead of waiting idle on a stopped server.
    CheckCase("a handler whose connection ends after the stop");
    HANDLE again = StartServer(g_port, 0);
    SOCKET busy = Connect(g_port);
    CHECK(busy != INVALID_SOCKET);
    CHECK_MSG(WaitFor([] { return BusyHandlers() == 1; }, 10000), "%d busy handlers", BusyHandlers());
    StopServer(again);
    // The run's leader ends with it; the busy handler goes on.
    CHECK_MSG(WaitFor([] { return HandlerCounts().threads == 1; }, 10000), "%d handler threads",
              HandlerCounts().threads);
    CHECK_EQ_INT(BusyHandlers(), 1);
    closesocket(busy);
    CheckHandlersGone(0, 10000);
    CHECK_EQ_INT(HandlerCounts().idle, 0);
}

static void TestIdleHandlersEnd(int n)
{
    CheckGroup("idle handlers end after a burst");
    Counts before = HandlerCounts();
    CHECK_EQ_INT(Burst(n), n);
    CHECK(HandlerCounts().started > before.started);
    CheckHandlersGone(1, 15000);

    CheckCase("a new burst after they ended");
    CHECK_EQ_INT(Burst(n), n);
}

// A stop while a burst is being served: the connections in progress at the
// stop are answered in full, the others not at all (reset, or refused once
// the socket is closed); the stop sequence runs once and every handler ends.
static void TestStopDuringBurst(int n)
{
    CheckGroup("a stop during a burst");
    CheckCase(std::to_string(n) + " clients, the stop after the first answers");
    ClearLog();
    HANDLE listener = StartServer(g_port, 0);
    std::vector<std::string> answers = BurstAnswers(n, [&] {
        CHECK(WaitFor([&] { return CountLines("200 成功: ") >= (size_t)n / 8; }, 30000));
        StopServer(listener);
    });
    int whole = 0, none = 0;
    for (const std::string& a : answers) {
        whole += a == g_answer;
        none += a.empty() || a == "(no connection)";
    }
    CHECK_MSG(whole + none == n, "%d whole answers and %d without one, of %d", whole, none, n);
    CHECK(whole >= n / 8);
    CHECK_MSG(WaitFor([&] { return CountLines("200 成功: ") == (size_t)whole; }, 10000), "%d answers, %d logged",
              whole, (int)CountLines("200 成功: "));
    CHECK_EQ_INT(CountLines("服务器停止"), 1);
    CHECK(!LogHasPrefix("接收连接失败"));
    CheckHandlersGone(0, 30000);

    CheckCase("a later start serves");
    listener = StartServer(g_port, 0);
    CHECK_EQ_STR(FetchOne(), g_answer);
    StopServer(listener);
    CheckHandlersGone(0, 30000);
}

// Silent clients hold their handlers until the receive time limit; none of
// them delays a client that sends its request. The crowd comes twice: first
// it needs a thread per client (slow under a sanitizer or Wine, so the
// clients close first), then it finds them all waiting idle and is held to
// the limit.
static std::vector<SOCKET> SilentCrowd(int n)
{
    std::vector<SOCKET> silent;
    for (int i = 0; i < n; i++) {
        SOCKET s = Connect(g_port);
        CHECK_MSG(s != INVALID_SOCKET, "silent client %d of %d failed (%d)", i + 1, n, WSAGetLastError());
        if (s == INVALID_SOCKET) break;
        silent.push_back(s);
    }
    return silent;
}

static void TestSilentCrowd(int n, int limitMs)
{
    CheckGroup("a crowd of silent clients and a fast one");
    CheckCase(std::to_string(n) + " silent clients, a handler each");
    g_recv_timeout_ms = 600000;
    g_handler_idle_ms = 600000;
    ClearLog();
    unsigned long long t0 = GetTickCount64();
    std::vector<SOCKET> silent = SilentCrowd(n);
    CHECK_MSG(WaitFor([&] { return BusyHandlers() >= n; }, 120000), "%d busy handlers", BusyHandlers());
    CHECK_EQ_STR(FetchOne(), g_answer);
    // The limit must outlast the crowd's coming and the fast client's answer,
    // which on a loaded machine (or under Wine) can take seconds.
    limitMs = std::max(limitMs, (int)(3 * (GetTickCount64() - t0)));
    for (SOCKET s : silent) closesocket(s);
    // Every handler done with its client (and its line logged) before the
    // log is cleared for the next attempt.
    CHECK_MSG(WaitFor([&] { return HandlerCounts().idle >= n && BusyHandlers() == 0; }, 30000),
              "%d idle handlers, %d busy", HandlerCounts().idle, BusyHandlers());

    // The crowd can come more slowly the second time (Wine has been seen to
    // take over three times as long): an attempt in which the fast answer
    // came later than half the limit after the first silent client says
    // nothing, and is made again with a longer limit.
    for (int attempt = 1;; attempt++) {
        CheckCase(std::to_string(n) + " silent clients, receive limit " + std::to_string(limitMs) + " ms");
        g_recv_timeout_ms = limitMs;
        ClearLog();
        unsigned long long start = GetTickCount64();
        silent = SilentCrowd(n);
        CHECK_MSG(WaitFor([&] { return BusyHandlers() >= n; }, (unsigned)limitMs), "%d busy handlers",
                  BusyHandlers());
        unsigned long long formed = GetTickCount64();
        CHECK_EQ_STR(FetchOne(), g_answer);
        unsigned long long answered = GetTickCount64();
        if (answered - start < (unsigned long long)limitMs / 2 || attempt == 3) {
            CHECK_MSG(CountLines(kDropPrefix) == 0,
                      "the fast client was answered only after %d silent ones were dropped (crowd %llu ms, "
                      "answer %llu ms)",
                      (int)CountLines(kDropPrefix), formed - start, answered - formed);
            break;
        }
        printf("   (crowd %llu ms, answer %llu ms: too slow for this limit, made again with a longer one)\n",
               formed - start, answered - formed);
        for (SOCKET s : silent) closesocket(s);
        CHECK_MSG(WaitFor([&] { return HandlerCounts().idle >= n && BusyHandlers() == 0; }, 30000),
                  "%d idle handlers, %d busy", HandlerCounts().idle, BusyHandlers());
        limitMs = std::max(2 * limitMs, (int)(4 * (answered - start)));
    }

    CheckCase("all of them are dropped at the limit");
    CHECK_MSG(WaitFor([&] { return CountLines(kDropPrefix) >= (size_t)n; }, (unsigned)limitMs + 30000),
              "%d of %d dropped", (int)CountLines(kDropPrefix), n);
    int closed = 0;
    for (SOCKET s : silent) {
        char c;
        closed += recv(s, &c, 1, 0) <= 0;  // the server's close: end of stream or reset
        closesocket(s);
    }
    CHECK_EQ_INT(closed, n);
    g_recv_timeout_ms = 30000;
}

static unsigned __stdcall NoWork(void*) { return 0; }

int main(int argc, char** argv)
{
    TakeAcceptArgument(argc, argv);
    InitLogLock();
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    MakeFixture();
    SetHeadlessRoot(g_root.c_str());
    parse_default_pages(NULL);
    // A first thread may bring helpers of the run-time (a sanitizer's) along.
    HANDLE first = (HANDLE)_beginthreadex(NULL, 0, NoWork, NULL, 0, NULL);
    WaitForSingleObject(first, INFINITE);
    CloseHandle(first);
    g_baseThreads = ProcessThreadCount();
    CHECK(g_baseThreads > 0);

    int wine = UnderWine();
    // Handlers wait idle long enough that only a stop can end them soon.
    g_handler_idle_ms = 60000;
    HANDLE listener = TestBacklog(wine ? 64 : 256);
    TestHandOver(wine ? 32 : 64);
    TestStopWhileIdle(listener);

    g_handler_idle_ms = 300;
    listener = StartServer(g_port, 0);
    CHECK_EQ_STR(FetchOne(), g_answer);
    TestIdleHandlersEnd(wine ? 32 : 64);
    TestSilentCrowd(1000, 5000);
    StopServer(listener);
    CheckHandlersGone(0, 60000);
    TestStopDuringBurst(wine ? 64 : 256);

    DeleteFileA((g_root + "\\k1.txt").c_str());
    RemoveDirectoryA(g_root.c_str());
    int rc = CheckSummary();
    WSACleanup();
    return rc;
}
