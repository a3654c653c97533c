// Process-wide state of the web server and its activity log: the shared
// flags and limits, who owns the listening socket, the default-page list and
// AppendLog, which every thread calls twice per request and which therefore
// formats outside the lock and allocates nothing.
#include "server_state.h"
#include "display.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

std::atomic<uint64_t> server_fd{INVALID_SOCKET};
std::atomic<int> isRunning{0};
std::atomic<int> allowLanAccess{1};
std::atomic<int> showLog{1};
int g_isMinToTray = 1;
char g_local_ip[32] = "127.0.0.1";

char default_pages[MAX_DEFAULT_PAGES][PATH_SIZE];
int default_page_count = 0;

char log_buf[LOG_BUF_SIZE];
int log_len = 0;
CRITICAL_SECTION log_cs;

std::atomic<int> g_recv_timeout_ms{30000};
std::atomic<int> g_send_timeout_ms{60000};
// 64 KiB a minute (about 1.1 KB/s): far below any link still in use, a phone
// on poor Wi-Fi included, and far above a client that has stopped reading,
// whose receive window only opens a little now and then.
std::atomic<int> g_send_floor_bytes{64 * 1024};

// ---- the listening socket -----------------------------------------------------------
// Listening sockets that stop requests have taken out of server_fd. Counted
// before the close, so a listener woken by the close already sees it.
static std::atomic<unsigned> g_sockets_taken{0};

unsigned publish_server_socket(SOCKET s)
{
    unsigned taken = g_sockets_taken.load();
    server_fd.store(s);
    return taken;
}

// taken: g_sockets_taken when the run published its socket. Unchanged, no
// stop request has taken the socket since (one that came before the socket
// was published took nothing), and the exchange settles one that comes now.
int run_socket_taken(unsigned taken) { return g_sockets_taken.load() != taken; }

void release_server_socket(SOCKET s, unsigned taken)
{
    uint64_t expected = s;
    if (!run_socket_taken(taken) && server_fd.compare_exchange_strong(expected, INVALID_SOCKET)) closesocket(s);
}

void request_server_stop(void)
{
    isRunning.store(0);
    SOCKET s = server_fd.exchange(INVALID_SOCKET);
    if (s == INVALID_SOCKET) return;
    g_sockets_taken.fetch_add(1);
    closesocket(s);
}

void InitLogLock(void)
{
    // A function-local static is initialised exactly once, even when several
    // threads get here first at the same time.
    static const int initialised = (InitializeCriticalSection(&log_cs), 1);
    (void)initialised;
}

// ---- timestamp ---------------------------------------------------------------
// The local-time text changes once a second but is wanted twice per request:
// the text of the current second is kept in a small seqlock (all words
// atomic, so readers never block and never see a half-written text).
#define STAMP_WORDS 4
static std::atomic<unsigned> g_stamp_seq{0};  // odd while a writer rewrites the text
static std::atomic<long long> g_stamp_second{-1};
static std::atomic<uint64_t> g_stamp_text[STAMP_WORDS];

static int ReadCachedStamp(long long second, char* out)
{
    unsigned before = g_stamp_seq.load(std::memory_order_acquire);
    if (before & 1u) return 0;
    if (g_stamp_second.load(std::memory_order_acquire) != second) return 0;
    // Acquire loads: a word from a concurrent rewrite makes the second
    // sequence load see that rewrite's odd number at least.
    uint64_t words[STAMP_WORDS];
    for (int i = 0; i < STAMP_WORDS; i++) words[i] = g_stamp_text[i].load(std::memory_order_acquire);
    if (g_stamp_seq.load(std::memory_order_relaxed) != before) return 0;
    memcpy(out, words, sizeof words);
    out[sizeof words - 1] = 0;
    return 1;
}

static void StoreCachedStamp(long long second, const char* text, size_t len)
{
    if (len >= STAMP_WORDS * 8) return;
    unsigned seq = g_stamp_seq.load(std::memory_order_relaxed);
    // One writer at a time; a thread that loses the race simply keeps its own text.
    if ((seq & 1u) || !g_stamp_seq.compare_exchange_strong(seq, seq + 1, std::memory_order_relaxed)) return;
    uint64_t words[STAMP_WORDS] = {0};
    memcpy(words, text, len);
    g_stamp_second.store(second, std::memory_order_release);
    for (int i = 0; i < STAMP_WORDS; i++) g_stamp_text[i].store(words[i], std::memory_order_release);
    g_stamp_seq.store(seq + 2, std::memory_order_release);
}

// Writes "[%Y-%m-%d %H:%M:%S] " of the current local time; returns its length.
static size_t FormatStamp(char* out, size_t cap)
{
    time_t now = time(NULL);
    if (ReadCachedStamp((long long)now, out)) return strlen(out);
    struct tm local;
    memset(&local, 0, sizeof local);
    localtime_s(&local, &now);
    size_t len = strftime(out, cap, "[%Y-%m-%d %H:%M:%S] ", &local);
    out[len] = 0;
    StoreCachedStamp((long long)now, out, len);
    return len;
}

// ---- the log -------------------------------------------------------------------
void AppendLog(const char* format, ...)
{
    if (!showLog.load()) return;

    // The message is formatted straight behind the timestamp, cut to 1023
    // bytes as if it had its own 1024-byte buffer.
    char line[1088];
    size_t n = FormatStamp(line, 64);
    va_list ap;
    va_start(ap, format);
    int rc = vsnprintf(line + n, 1024, format, ap);
    va_end(ap);
    if (rc < 0) line[n] = 0;
    n += strlen(line + n);
    memcpy(line + n, "\r\n", 3);
    n += 2;

    InitLogLock();
    EnterCriticalSection(&log_cs);
    int len = log_len;
    if (len + (int)n > LOG_LIMIT) {
        // Keep the newest half; the cut may fall inside a line.
        int keep = len / 2;
        memmove(log_buf, log_buf + (len - keep), (size_t)keep);
        log_buf[keep] = 0;
        len = keep;
    }
    memcpy(log_buf + len, line, n + 1);
    log_len = len + (int)n;
    LeaveCriticalSection(&log_cs);

    RefreshLogView();
}

void ClearLog(void)
{
    ClearLogView();
    InitLogLock();
    EnterCriticalSection(&log_cs);
    log_len = 0;
    memset(log_buf, 0, sizeof log_buf);
    LeaveCriticalSection(&log_cs);
}

// ---- default pages ---------------------------------------------------------------
// Splits like strtok(text, ","): runs of commas separate like one, and leading
// or trailing commas give no piece. Returns the next piece and its length, or
// NULL at the end.
static const char* NextPiece(const char** cursor, size_t* len)
{
    const char* p = *cursor;
    while (*p == ',') p++;
    if (!*p) { *cursor = p; return NULL; }
    const char* start = p;
    while (*p && *p != ',') p++;
    *len = (size_t)(p - start);
    *cursor = p;
    return start;
}

static void StorePage(const char* piece, size_t len)
{
    if (len > 259) len = 259;
    memcpy(default_pages[default_page_count], piece, len);
    default_pages[default_page_count][len] = 0;
    default_page_count++;
}

void parse_default_pages(const char* text)
{
    default_page_count = 0;
    const char* piece;
    size_t len;

    if (!text || !*text) {
        const char* cursor = BUILTIN_DEFAULT_PAGES;
        while (default_page_count < MAX_DEFAULT_PAGES && (piece = NextPiece(&cursor, &len)) != NULL)
            StorePage(piece, len);
        AppendLog("使用默认首页列表: %s", BUILTIN_DEFAULT_PAGES);
        return;
    }

    char work[260];
    size_t total = strlen(text);
    if (total > 259) total = 259;
    memcpy(work, text, total);
    work[total] = 0;

    const char* cursor = work;
    while (default_page_count < MAX_DEFAULT_PAGES && (piece = NextPiece(&cursor, &len)) != NULL) {
        // Only the space is trimmed; a tab stays part of the name.
        while (len > 0 && *piece == ' ') { piece++; len--; }
        while (len > 0 && piece[len - 1] == ' ') len--;
        if (len > 0) StorePage(piece, len);
    }

    char joined[260];
    size_t used = 0;
    for (int i = 0; i < default_page_count; i++) {
        size_t l = strlen(default_pages[i]);
        // The names come from at most 259 bytes of text, so the join fits.
        if (i > 0 && used < sizeof joined - 1) joined[used++] = ',';
        if (l > sizeof joined - 1 - used) l = sizeof joined - 1 - used;
        memcpy(joined + used, default_pages[i], l);
        used += l;
    }
    joined[used] = 0;
    AppendLog("自定义首页列表: %s (共%d个)", joined, default_page_count);
}
