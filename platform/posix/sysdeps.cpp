// POSIX implementations of the Windows calls declared in sysdeps.h.
#include "sysdeps.h"

#include <dirent.h>
#include <iconv.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/time.h>

// ---- paths -----------------------------------------------------------------
// Windows accepts "\\" and "/" alike; so does every path call here.
static int NativePath(const char* in, char* out, size_t cap)
{
    size_t n = strlen(in);
    if (n + 1 > cap) { errno = ENAMETOOLONG; return 0; }
    for (size_t i = 0; i <= n; i++) out[i] = in[i] == '\\' ? '/' : in[i];
    return 1;
}

// ---- sockets ---------------------------------------------------------------
int WSAStartup(WORD version, WSADATA* data)
{
    // A peer that goes away must fail a send, not kill the process.
    signal(SIGPIPE, SIG_IGN);
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    if (data) { memset(data, 0, sizeof *data); data->wVersion = version; data->wHighVersion = version; }
    return 0;
}

int WSACleanup(void) { return 0; }
int WSAGetLastError(void) { return errno; }

int closesocket(SOCKET s)
{
    int fd = (int)s;
    // close() alone does not wake a thread blocked in accept() on Linux;
    // shutdown() does, which is what closing does on Windows. Connected
    // sockets are just closed, so that an abortive close (SO_LINGER 0)
    // resets the connection as it does on Windows.
    int listening = 0;
    socklen_t len = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening) shutdown(fd, SHUT_RDWR);
    return close(fd) == 0 ? 0 : SOCKET_ERROR;
}

void SetSocketTimeouts(SOCKET s, int recvMs, int sendMs)
{
    struct timeval r = { recvMs / 1000, (recvMs % 1000) * 1000 };
    struct timeval w = { sendMs / 1000, (sendMs % 1000) * 1000 };
    setsockopt((int)s, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r);
    setsockopt((int)s, SOL_SOCKET, SO_SNDTIMEO, &w, sizeof w);
}

// Waits until the socket can take more bytes, at most until the pace's
// deadline; 0 (errno ETIMEDOUT) when it passed first.
static int WaitWritable(int fd, const SendPace* pace)
{
    for (;;) {
        int left = PaceLeftMs(pace);
        if (left <= 0) break;
        struct pollfd p = {fd, POLLOUT, 0};
        int n = poll(&p, 1, left);
        if (n > 0) return 1;
        if (n < 0 && errno != EINTR) return 0;
    }
    errno = ETIMEDOUT;
    return 0;
}

// Sends all len bytes without ever blocking in the send itself: the waits
// are poll's, each bounded by the pace.
static int SendAllPaced(int fd, const char* data, size_t len, int flags, SendPace* pace)
{
    while (len > 0) {
        ssize_t n = send(fd, data, len, flags | MSG_DONTWAIT);
        if (n > 0) {
            PaceMoved(pace, n);
            data += n;
            len -= (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!WaitWritable(fd, pace)) return 0;
            continue;
        }
        return 0;
    }
    return 1;
}

int SendPaced(SOCKET s, const char* data, long long len, SendPace* pace)
{
    return SendAllPaced((int)s, data, (size_t)len, 0, pace);
}

int RecvWithin(SOCKET s, char* buf, int len, int ms)
{
    int fd = (int)s;
    unsigned long long until = GetTickCount64() + (unsigned)(ms > 0 ? ms : 0);
    for (;;) {
        ssize_t n = recv(fd, buf, (size_t)len, MSG_DONTWAIT);
        if (n >= 0) return (int)n;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        unsigned long long now = GetTickCount64();
        if (now >= until) break;
        struct pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, (int)(until - now));
        if (r < 0 && errno != EINTR) return -1;
        if (r == 0) break;
    }
    errno = ETIMEDOUT;
    return -1;
}

// A file this small goes out in the head's send: read behind the head into
// one buffer (two calls, where the head and sendfile take three).
#define SMALL_ANSWER 8192

long long SendFileRange(SOCKET s, const char* head, int headLen, int fd, long long offset, long long length,
                        SendPace* pace, int* sendFailed)
{
    int sock = (int)s;
    *sendFailed = 0;
    if (headLen >= 0 && headLen + length <= SMALL_ANSWER) {
        char answer[SMALL_ANSWER];
        memcpy(answer, head, (size_t)headLen);
        long long got = 0;
        while (got < length) {
            ssize_t n = pread(fd, answer + headLen + got, (size_t)(length - got), (off_t)(offset + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // the file ended early, or could not be read: what came goes out
            got += n;
        }
        // MSG_MORE holds the answer back until the close that follows, which
        // sends it with the end of the connection: one segment.
        if (!SendAllPaced(sock, answer, (size_t)(headLen + got), MSG_MORE, pace)) {
            *sendFailed = 1;
            return 0;
        }
        return got;
    }
    // Corked, the head waits for the file's first bytes, and the last part
    // of the answer for the close that follows it, which sends it together
    // with the end of the connection: one segment for a small file instead
    // of two. (Left uncorked, the system sends it within 200 ms anyway.)
    int cork = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
    if (headLen > 0 && !SendAllPaced(sock, head, (size_t)headLen, 0, pace)) {
        *sendFailed = 1;
        return 0;
    }
    // Non-blocking, so that sendfile never waits inside the kernel, where
    // every wait that moves a few bytes would start the socket's own limit
    // again: the waits are poll's, bounded by the pace.
    fcntl(sock, F_SETFL, O_NONBLOCK);
    off_t pos = (off_t)offset;
    long long sent = 0;
    while (sent < length) {
        long long want = length - sent;
        ssize_t n = sendfile(sock, fd, &pos, want > (1 << 30) ? (size_t)1 << 30 : (size_t)want);
        if (n > 0) {
            sent += n;
            PaceMoved(pace, n);
            continue;
        }
        if (n == 0) break;  // the file ended early
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (WaitWritable(sock, pace)) continue;
            *sendFailed = 1;
            break;
        }
        if (errno == EINVAL || errno == ENOSYS) {
            // A file the kernel can't splice: copy it through a buffer.
            char chunk[8192];
            while (sent < length) {
                size_t part = length - sent < (long long)sizeof chunk ? (size_t)(length - sent) : sizeof chunk;
                ssize_t got = pread(fd, chunk, part, pos);
                if (got <= 0) return sent;
                if (!SendAllPaced(sock, chunk, (size_t)got, 0, pace)) { *sendFailed = 1; return sent; }
                pos += got;
                sent += got;
            }
            break;
        }
        // Anything the socket reports ends the transfer as the client's failure;
        // an error of the file itself (EIO) as a short file.
        *sendFailed = errno != EIO;
        break;
    }
    return sent;
}

// ---- accepting connections --------------------------------------------------------
int g_acceptFirstBytes = -1;

// How long the kernel holds back a connection that has sent nothing, in
// seconds: one retransmission of its SYN-ACK, after which it is accepted
// like any other and held to what is left of the receive limit.
#define DEFER_SECONDS 1

void PrepareListening(ListenState* st, SOCKET listening)
{
    st->listening = listening;
    // With the first bytes: the kernel completes the accept only once the
    // request is in (TCP_DEFER_ACCEPT), so a handler never sleeps in its
    // receive.
    int secs = DEFER_SECONDS;
    st->firstBytes = g_acceptFirstBytes != 0 &&
                     setsockopt((int)listening, IPPROTO_TCP, TCP_DEFER_ACCEPT, &secs, sizeof secs) == 0;
    // A waiter per processor, and at least two: a handler that has served
    // its connection goes straight back to accept and under load finds the
    // next one there without sleeping, where a single waiter would have to
    // wake another thread for every connection. The kernel wakes one waiter
    // per connection.
    int n = LogicalProcessorCount();
    st->waiters = n > 2 ? n : 2;
}
void FinishListening(ListenState* st) { (void)st; }
void NudgeAcceptWait(ListenState* st) { (void)st; }

int AcceptConnection(AcceptRequest* a)
{
    if (a->stillWanted && !a->stillWanted(a->arg)) {
        errno = ECANCELED;
        return 0;
    }
    // Copied: once connected() has been called the state may go.
    int listening = (int)a->state->listening, firstBytes = a->state->firstBytes;
    socklen_t len = sizeof a->peer;
    int fd;
    do {
        len = sizeof a->peer;
        fd = accept4(listening, (struct sockaddr*)&a->peer, &len, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return 0;
    TakePlainConnection(a, (SOCKET)fd, 1);
    if (!firstBytes || (a->firstBytesWanted && !a->firstBytesWanted(a->arg))) return 1;
    ssize_t n;
    do n = recv(fd, a->data, (size_t)a->cap, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        a->received = n >= 0 ? (int)n : 0;
        a->recvError = n >= 0 ? 0 : errno;
        return 1;
    }
    // Nothing yet: the kernel held the connection back until it resent its
    // SYN-ACK, DEFER_SECONDS after the connection came. That time counts
    // against the receive limit, as it would have had the connection been
    // accepted at once.
    a->recvMs -= 1000 * DEFER_SECONDS;
    if (a->recvMs <= 0) {
        a->received = 0;
        a->recvError = EWOULDBLOCK;  // what a receive gives at its limit
    }
    return 1;
}

// ---- threads ---------------------------------------------------------------
struct ThreadStart { unsigned (*start)(void*); void* arg; };
struct ThreadBox { pthread_t tid; int joined; };

static void* ThreadTrampoline(void* p)
{
    ThreadStart ts = *(ThreadStart*)p;
    free(p);
    return (void*)(uintptr_t)ts.start(ts.arg);
}

uintptr_t _beginthreadex(void* security, unsigned stackSize, unsigned (*start)(void*), void* arg,
                         unsigned initFlag, unsigned* threadId)
{
    (void)security; (void)initFlag;
    ThreadStart* ts = (ThreadStart*)malloc(sizeof *ts);
    ThreadBox* box = (ThreadBox*)calloc(1, sizeof *box);
    if (!ts || !box) { free(ts); free(box); errno = ENOMEM; return 0; }
    ts->start = start; ts->arg = arg;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (stackSize) pthread_attr_setstacksize(&attr, stackSize);
    int rc = pthread_create(&box->tid, &attr, ThreadTrampoline, ts);
    pthread_attr_destroy(&attr);
    if (rc != 0) { free(ts); free(box); errno = rc; return 0; }
    if (threadId) *threadId = 0;
    return (uintptr_t)box;
}

BOOL CloseHandle(HANDLE h)
{
    if (!h || h == INVALID_HANDLE_VALUE) return FALSE;
    ThreadBox* box = (ThreadBox*)h;
    if (!box->joined) pthread_detach(box->tid);
    free(box);
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE h, DWORD ms)
{
    // Only the form the engines use: wait without limit for a thread's end.
    // As on Windows, CloseHandle still releases the handle afterwards.
    if (!h || h == INVALID_HANDLE_VALUE || ms != INFINITE) return WAIT_FAILED;
    ThreadBox* box = (ThreadBox*)h;
    if (!box->joined) { pthread_join(box->tid, NULL); box->joined = 1; }
    return WAIT_OBJECT_0;
}

DWORD GetLastError(void) { return (DWORD)errno; }
void SetLastError(DWORD e) { errno = (int)e; }

void Sleep(DWORD ms)
{
    struct timespec ts = { (time_t)(ms / 1000), (long)(ms % 1000) * 1000000L };
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
}

unsigned long long GetTickCount64(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (unsigned long long)ts.tv_sec * 1000ull + (unsigned long long)ts.tv_nsec / 1000000ull;
}

// The processors this process may run on (taskset, cgroup cpusets), as
// nproc counts them; all that are online when the set cannot be read.
int LogicalProcessorCount(void)
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? (int)n : 1;
}

int ProcessThreadCount(void)
{
    FILE* f = fopen("/proc/self/status", "r");
    if (!f) return 0;
    char line[256];
    int n = 0;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "Threads: %d", &n) == 1) break;
    fclose(f);
    return n;
}

DWORD GetCurrentThreadId(void) { return (DWORD)(uintptr_t)pthread_self(); }
DWORD GetCurrentProcessId(void) { return (DWORD)getpid(); }

// ---- locks -----------------------------------------------------------------
void InitializeCriticalSection(CRITICAL_SECTION* cs)
{
    // Critical sections may be entered again by their owner.
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&cs->m, &a);
    pthread_mutexattr_destroy(&a);
}
void DeleteCriticalSection(CRITICAL_SECTION* cs) { pthread_mutex_destroy(&cs->m); }
void EnterCriticalSection(CRITICAL_SECTION* cs) { pthread_mutex_lock(&cs->m); }
void LeaveCriticalSection(CRITICAL_SECTION* cs) { pthread_mutex_unlock(&cs->m); }

void InitializeConditionVariable(CONDITION_VARIABLE* cv)
{
    pthread_condattr_t a;
    pthread_condattr_init(&a);
    pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
    pthread_cond_init(&cv->c, &a);
    pthread_condattr_destroy(&a);
}

BOOL SleepConditionVariableCS(CONDITION_VARIABLE* cv, CRITICAL_SECTION* cs, DWORD ms)
{
    if (ms == INFINITE) return pthread_cond_wait(&cv->c, &cs->m) == 0;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += (long)(ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) { ts.tv_sec++; ts.tv_nsec -= 1000000000L; }
    int rc = pthread_cond_timedwait(&cv->c, &cs->m, &ts);
    if (rc == ETIMEDOUT) { errno = ETIMEDOUT; return FALSE; }
    return rc == 0;
}
void WakeConditionVariable(CONDITION_VARIABLE* cv) { pthread_cond_signal(&cv->c); }
void WakeAllConditionVariable(CONDITION_VARIABLE* cv) { pthread_cond_broadcast(&cv->c); }

// ---- run-time library files ------------------------------------------------
int _open(const char* path, int flags, ...)
{
    char p[4096];
    if (!NativePath(path, p, sizeof p)) return -1;
    int mode = 0;
    if (flags & O_CREAT) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, int);
        va_end(ap);
        // Windows' _S_IREAD/_S_IWRITE mean "for everybody the umask allows".
        mode = (mode & 0200 ? 0222 : 0) | (mode & 0400 ? 0444 : 0);
    }
    return open(p, flags | O_CLOEXEC, mode);
}
int _read(int fd, void* buf, unsigned count) { return (int)read(fd, buf, count); }
int _write(int fd, const void* buf, unsigned count) { return (int)write(fd, buf, count); }
int _close(int fd) { return close(fd); }
long long _lseeki64(int fd, long long offset, int origin) { return (long long)lseek(fd, (off_t)offset, origin); }

int _access(const char* path, int mode)
{
    char p[4096];
    if (!NativePath(path, p, sizeof p)) return -1;
    return access(p, mode);
}

long long RegularFileSizeFd(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? (long long)st.st_size : -1;
}

int IsRegularFileFd(int fd) { return RegularFileSizeFd(fd) >= 0; }

long long FileSizeFd(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 ? (long long)st.st_size : -1;
}

int localtime_s(struct tm* out, const time_t* t) { return localtime_r(t, out) ? 0 : EINVAL; }

// ---- files by their Unicode names ------------------------------------------
int OpenFileUtf8(const char* path, int flags, int mode) { return _open(path, flags, mode); }
int FileExistsUtf8(const char* path) { return _access(path, 0) == 0; }
BOOL CreateDirectoryUtf8(const char* path) { return CreateDirectoryA(path, NULL); }
BOOL DeleteFileUtf8(const char* path) { return DeleteFileA(path); }
BOOL RemoveDirectoryUtf8(const char* path) { return RemoveDirectoryA(path); }

int TextToUtf8(const char* text, char* out, int cap)
{
    size_t n = strlen(text);
    if (cap <= 0 || n >= (size_t)cap) return -1;
    memcpy(out, text, n + 1);
    return (int)n;
}

// One whole, shortest-form UTF-8 sequence of len bytes (no surrogates, at
// most U+10FFFF).
static int IsWholeUtf8(const unsigned char* p, size_t len)
{
    static const unsigned kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    static const unsigned char kLeadBits[5] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    if (len < 2 || len > 4) return len == 1 && p[0] < 0x80;
    if ((p[0] & ~kLeadBits[len] & 0xFF) != (0xF00 >> len & 0xFF)) return 0;  // 110xxxxx, 1110xxxx, 11110xxx
    unsigned cp = p[0] & kLeadBits[len];
    for (size_t i = 1; i < len; i++) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = cp << 6 | (p[i] & 0x3F);
    }
    return cp >= kMin[len] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
}

int Utf8ToText(const char* utf8, char* out, int cap)
{
    if (cap <= 0) return 0;
    iconv_t cd = iconv_open("GBK", "UTF-8");
    int used = 0;
    const unsigned char* p = (const unsigned char*)utf8;
    while (*p && used < cap - 1) {
        // One character at a time: its UTF-8 length from the lead byte.
        size_t len = *p < 0x80 ? 1 : *p >= 0xF0 ? 4 : *p >= 0xE0 ? 3 : *p >= 0xC0 ? 2 : 1;
        for (size_t i = 1; i < len; i++)
            if (p[i] == 0) len = i;
        char mb[8];
        char* in = (char*)p;
        char* o = mb;
        size_t inLeft = len, outLeft = sizeof mb;
        size_t n = 0;
        if (cd != (iconv_t)-1 && iconv(cd, &in, &inLeft, &o, &outLeft) != (size_t)-1 && inLeft == 0)
            n = sizeof mb - outLeft;
        if (n == 0) {
            if (cd != (iconv_t)-1) iconv(cd, NULL, NULL, NULL, NULL);  // forget a half-read sequence
            // Not UTF-8 at all: one "?" per byte; a character GBK lacks: one for it.
            if (!IsWholeUtf8(p, len)) len = 1;
            mb[0] = '?';
            n = 1;
        }
        if (n > (size_t)(cap - 1 - used)) break;
        memcpy(out + used, mb, n);
        used += (int)n;
        p += len;
    }
    out[used] = 0;
    if (cd != (iconv_t)-1) iconv_close(cd);
    return used;
}

// ---- file search -----------------------------------------------------------
struct FindBox { DIR* dir; char folder[4096]; };

static int FillFindData(FindBox* f, WIN32_FIND_DATAA* data)
{
    for (;;) {
        struct dirent* e = readdir(f->dir);
        if (!e) return 0;
        size_t n = strlen(e->d_name);
        if (n >= MAX_PATH) continue;  // Windows would never deliver such a name to an A call
        memset(data, 0, sizeof *data);
        memcpy(data->cFileName, e->d_name, n + 1);
        char full[8192];
        snprintf(full, sizeof full, "%s/%s", f->folder, e->d_name);
        struct stat st;
        if (stat(full, &st) == 0) {
            if (S_ISDIR(st.st_mode)) data->dwFileAttributes |= FILE_ATTRIBUTE_DIRECTORY;
            if (access(full, W_OK) != 0) data->dwFileAttributes |= FILE_ATTRIBUTE_READONLY;
            data->nFileSizeHigh = (DWORD)((unsigned long long)st.st_size >> 32);
            data->nFileSizeLow = (DWORD)st.st_size;
        }
        if (!data->dwFileAttributes) data->dwFileAttributes = FILE_ATTRIBUTE_NORMAL;
        return 1;
    }
}

HANDLE FindFirstFileA(const char* pattern, WIN32_FIND_DATAA* data)
{
    // Only the form the engines use: "<folder>\\*.*" (or "\\*"), every entry.
    FindBox* f = (FindBox*)calloc(1, sizeof *f);
    if (!f || !NativePath(pattern, f->folder, sizeof f->folder)) { free(f); return INVALID_HANDLE_VALUE; }
    char* slash = strrchr(f->folder, '/');
    if (!slash || (strcmp(slash + 1, "*.*") != 0 && strcmp(slash + 1, "*") != 0)) {
        free(f);
        errno = EINVAL;
        return INVALID_HANDLE_VALUE;
    }
    if (slash == f->folder) slash[1] = 0; else *slash = 0;
    f->dir = opendir(f->folder);
    if (!f->dir) { free(f); return INVALID_HANDLE_VALUE; }
    if (!FillFindData(f, data)) { closedir(f->dir); free(f); errno = ENOENT; return INVALID_HANDLE_VALUE; }
    return (HANDLE)f;
}

BOOL FindNextFileA(HANDLE h, WIN32_FIND_DATAA* data)
{
    if (!h || h == INVALID_HANDLE_VALUE) return FALSE;
    return FillFindData((FindBox*)h, data) ? TRUE : FALSE;
}

BOOL FindClose(HANDLE h)
{
    if (!h || h == INVALID_HANDLE_VALUE) return FALSE;
    FindBox* f = (FindBox*)h;
    closedir(f->dir);
    free(f);
    return TRUE;
}

BOOL MoveFileExA(const char* from, const char* to, DWORD flags)
{
    char a[4096], b[4096];
    if (!NativePath(from, a, sizeof a) || !NativePath(to, b, sizeof b)) return FALSE;
    if (!(flags & MOVEFILE_REPLACE_EXISTING) && access(b, F_OK) == 0) { errno = EEXIST; return FALSE; }
    return rename(a, b) == 0;
}

BOOL DeleteFileA(const char* path)
{
    char p[4096];
    return NativePath(path, p, sizeof p) && unlink(p) == 0;
}

BOOL CreateDirectoryA(const char* path, void* security)
{
    (void)security;
    char p[4096];
    return NativePath(path, p, sizeof p) && mkdir(p, 0777) == 0;
}

BOOL RemoveDirectoryA(const char* path)
{
    char p[4096];
    return NativePath(path, p, sizeof p) && rmdir(p) == 0;
}

// ---- path text ---------------------------------------------------------------
BOOL IsDBCSLeadByte(BYTE c) { return c >= 0x81 && c <= 0xFE; }

// Separators only where a character begins: the second byte of a two-byte
// character may be 0x5C.
DWORD GetFullPathNameA(const char* path, DWORD size, char* buf, char** filePart)
{
    if (!path || !*path) { errno = EINVAL; return 0; }
    char full[8192];
    size_t len = 0;
    if (path[0] != '/' && path[0] != '\\') {
        if (!getcwd(full, sizeof full)) return 0;
        len = strlen(full);
    }
    // Parts are appended as they come; ".." drops the last one.
    size_t n = strlen(path);
    size_t i = 0;
    int endsWithSeparator = 0;
    while (i < n) {
        if (path[i] == '/' || path[i] == '\\') { endsWithSeparator = 1; i++; continue; }
        size_t start = i;
        while (i < n && path[i] != '/' && path[i] != '\\')
            i += IsDBCSLeadByte((BYTE)path[i]) && i + 1 < n ? 2 : 1;
        size_t part = i - start;
        endsWithSeparator = 0;
        if (part == 1 && path[start] == '.') continue;
        if (part == 2 && path[start] == '.' && path[start + 1] == '.') {
            // "/" is never the second byte of a character: the scan back is safe.
            while (len > 0 && full[len - 1] != '/') len--;
            if (len > 0) len--;
            continue;
        }
        if (len + 1 + part >= sizeof full) { errno = ENAMETOOLONG; return 0; }
        full[len++] = '/';
        memcpy(full + len, path + start, part);
        len += part;
    }
    // A part removed by ".." may have been the last one; the root stays.
    if (len == 0 || endsWithSeparator) full[len++] = '/';
    full[len] = 0;
    if (len + 1 > size || !buf) return (DWORD)(len + 1);
    memcpy(buf, full, len + 1);
    if (filePart) {
        char* last = strrchr(buf, '/');
        *filePart = last && last[1] ? last + 1 : NULL;
    }
    return (DWORD)len;
}
