// The platform layer's promises, checked on both sides: on Windows (under
// Wine) they are the real API's behaviour the engines rely on, natively they
// are the POSIX mapping's.
#include "sysdeps.h"
#include "check.h"

#include <atomic>
#include <chrono>
#include <stdlib.h>
#include <string>

// Checks file, path, text-encoding, thread and socket calls by running them for real and comparing
// what comes back. The main function runs five groups in turn on one thread, and the thread and
// socket groups start helper threads of their own. Those helpers share file-level variables with
// the group that starts them: a lock with its counter, a release flag, a listening socket and an
// accept result. These are not set back afterwards, so the thread and socket groups are written to
// run once in a process. The file groups work in folders made under the current directory.
static std::string TempFolder(const char* tag)
{
    char name[MAX_PATH];
    // The process id keeps the folders of runs that share a working directory apart.
    snprintf(name, sizeof name, "platform-test-%s-%u", tag, (unsigned)GetCurrentProcessId());
    CreateDirectoryA(name, NULL);
    return name;
}

static void WriteFile(const std::string& path, const std::string& bytes)
{
    // Binary mode keeps line ends from being translated, so the size on disk equals bytes.size().
    // Truncating drops what an earlier file of that name held.
    int fd = _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
    CHECK_MSG(fd >= 0, "create %s", path.c_str());
    if (fd < 0) return;
    CHECK_EQ_INT(_write(fd, bytes.data(), (unsigned)bytes.size()), bytes.size());
    _close(fd);
}

static void TestFiles()
{
    CheckGroup("files: backslash paths, sizes, positioning, search, rename");
    std::string dir = TempFolder("files");
    std::string path = dir + "\\data.bin";
    WriteFile(path, "0123456789");
    int fd = _open(path.c_str(), _O_RDONLY | _O_BINARY);
    CHECK(fd >= 0);
    CHECK(IsRegularFileFd(fd));
    CHECK_EQ_INT(FileSizeFd(fd), 10);
    CHECK_EQ_INT(RegularFileSizeFd(fd), 10);
    // Offset 7 of 10 leaves three bytes, so the read below asks for 16 and must return 3. The
    // zeroed buffer ends the text "789".
    CHECK_EQ_INT(_lseeki64(fd, 7, SEEK_SET), 7);
    char buf[16] = {0};
    CHECK_EQ_INT(_read(fd, buf, sizeof buf), 3);
    CHECK_EQ_STR(buf, "789");
    _close(fd);
    CHECK_EQ_INT(_access(path.c_str(), 0), 0);
    CHECK(_access((dir + "\\missing").c_str(), 0) != 0);

    // A folder opens on neither side as a regular file.
    int dfd = _open(dir.c_str(), _O_RDONLY | _O_BINARY);
    // Opening a folder may fail or may give a descriptor. Either is accepted, but with a
    // descriptor both helpers must refuse it.
    CHECK(dfd < 0 || !IsRegularFileFd(dfd));
    CHECK(dfd < 0 || RegularFileSizeFd(dfd) == -1);
    if (dfd >= 0) _close(dfd);

    CreateDirectoryA((dir + "\\sub").c_str(), NULL);
    WriteFile(dir + "\\noext", "x");
    WIN32_FIND_DATAA fd2;
    // The folder now holds data.bin, noext and sub. The counts below depend on this moment:
    // data.tmp is created after the search.
    HANDLE h = FindFirstFileA((dir + "\\*.*").c_str(), &fd2);
    CHECK(h != INVALID_HANDLE_VALUE);
    int files = 0, dirs = 0;
    // Names are joined with ";" so that the search for "noext;" matches the end of a name, and a
    // failure can show the whole list.
    std::string seen;
    if (h != INVALID_HANDLE_VALUE) {
        do {
            if (fd2.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) dirs++;
            else { files++; seen += std::string(fd2.cFileName) + ";"; }
        } while (FindNextFileA(h, &fd2));
        FindClose(h);
    }
    CHECK_EQ_INT(files, 2);  // "*.*" matches a name without a dot too
    CHECK_EQ_INT(dirs, 3);   // ".", ".." and sub
    CHECK_MSG(seen.find("noext;") != std::string::npos, "%s", seen.c_str());

    CHECK(FindFirstFileA((dir + "\\nowhere\\*.*").c_str(), &fd2) == INVALID_HANDLE_VALUE);

    std::string tmp = dir + "\\data.tmp";
    WriteFile(tmp, "new");
    // The target exists with ten bytes and has been closed, as Windows won't replace a file held
    // open by _open. A size of 3 afterwards shows that the new content took its place.
    CHECK(MoveFileExA(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING));
    fd = _open(path.c_str(), _O_RDONLY | _O_BINARY);
    CHECK_EQ_INT(FileSizeFd(fd), 3);
    _close(fd);
    CHECK(DeleteFileA(path.c_str()));
    CHECK(DeleteFileA((dir + "\\noext").c_str()));
}

static void TestFullPaths()
{
    CheckGroup("full paths: resolved by their text, separators only where a character begins");
    char base[1024];
    // The expected paths below are built on the current folder, so they hold wherever the test is
    // started, as long as that folder's path doesn't itself end in a separator, as a root's does.
    DWORD baseLen = GetFullPathNameA(".", sizeof base, base, NULL);
    CHECK(baseLen > 0 && baseLen < sizeof base);
    const char sep = strcmp(PLATFORM_NAME, "windows") == 0 ? '\\' : '/';
    std::string b(base), s(1, sep);
    // 乗 is 0x81 0x5C in GBK: its second byte is no separator.
    struct Case { const char* path; std::string full; const char* last; } cases[] = {
        {"a", b + s + "a", "a"},
        {"a\\", b + s + "a" + s, NULL},
        {"a/./b/", b + s + "a" + s + "b" + s, NULL},
        {"a\\b\\..\\c", b + s + "a" + s + "c", "c"},
        {"a\\\\b", b + s + "a" + s + "b", "b"},
        {"a\\.", b + s + "a", "a"},
        {"x乗\\y", b + s + "x乗" + s + "y", "y"},
        {"x乗", b + s + "x乗", "x乗"},
        {"x乗\\..\\y", b + s + "y", "y"},
    };
    for (const Case& c : cases) {
        CheckCase(c.path);
        char full[1024];
        char* last = NULL;
        DWORD n = GetFullPathNameA(c.path, sizeof full, full, &last);
        // The buffer holds a result only when n is between 1 and its size less one. Otherwise an
        // empty string is compared, not unset memory.
        CHECK_EQ_STR(n > 0 && n < sizeof full ? full : "", c.full);
        CHECK_EQ_INT(n, c.full.size());
        // The last part, or none after a trailing separator.
        CHECK_EQ_STR(last ? last : "(none)", c.last ? c.last : "(none)");
        // Too small a buffer: the size it needs, terminator included.
        char tiny[4];
        // With a base of 20 bytes, "a" resolves to 22 bytes, and this call must return 23.
        CHECK_EQ_INT(GetFullPathNameA(c.path, sizeof tiny, tiny, NULL), c.full.size() + 1);
    }
    CheckCase("");
}

// Guards g_counter and is also the lock given up during the timed wait. TestThreads initialises it
// before starting threads and deletes it after the last use.
static CRITICAL_SECTION g_lock;
static CONDITION_VARIABLE g_cv;
// A plain int, so updates could be lost if the critical section failed to keep threads apart. Four
// threads adding 10000 each must give 40000.
static int g_counter;

static unsigned __stdcall CountThread(void*)
{
    for (int i = 0; i < 10000; i++) {
        EnterCriticalSection(&g_lock);
        g_counter++;
        LeaveCriticalSection(&g_lock);
    }
    EnterCriticalSection(&g_lock);
    // Nobody waits at this point. A condition variable doesn't remember a wake, so the timed wait
    // that follows the joins must still run out.
    WakeAllConditionVariable(&g_cv);
    LeaveCriticalSection(&g_lock);
    return 0;
}

static std::atomic<int> g_release{0};

// Stays alive until g_release is set, so the thread can be counted while it surely exists.
static unsigned __stdcall ParkedThread(void*)
{
    while (!g_release.load()) Sleep(5);
    return 0;
}

static void TestUnicodeNames()
{
    CheckGroup("files by UTF-8 names, and UTF-8 shown in the program's text (GBK)");
    struct Case {
        const char* utf8;
        int cap;
        const char* text;
    } cases[] = {
        {"C:\\site\\a.txt", 64, "C:\\site\\a.txt"},
        {u8"报告 2026.txt", 64, "报告 2026.txt"},
        {u8"カタカナ.txt", 64, "カタカナ.txt"},    // in GBK too
        {u8"小猫\U0001F431.png", 64, "小猫?.png"},  // one "?" for a character GBK lacks
        {u8"l\u00fc\u00e8", 64, "lüè"},             // pinyin letters are in GBK
        {u8"x\uD55Cy", 64, "x?y"},                 // Hangul is not
        {"\xff\xfe" "a", 64, "??a"},               // one "?" for each byte that isn't UTF-8
        {"\xe6\x96", 64, "??"},                     // a cut sequence
        {"\xc0\xae", 64, "??"},                     // an overlong "."
        {u8"文档", 3, "文"},                         // cut to fit, never inside a character
        {u8"文档", 1, ""},
    };
    for (const Case& c : cases) {
        CheckCase(c.text);
        char out[64];
        // The filler shows writes past the limit. For a cap of 3, the two bytes of the first
        // character and the terminator fill out[0] to out[2], and out[3] must still be '#'.
        memset(out, '#', sizeof out);
        int n = Utf8ToText(c.utf8, out, c.cap);
        CHECK_EQ_STR(out, c.text);
        CHECK_EQ_INT(n, strlen(c.text));
        CHECK(c.cap == (int)sizeof out || out[c.cap] == '#');
    }

    CheckCase("TextToUtf8 keeps ASCII and refuses what does not fit");
    char utf8[16];
    CHECK_EQ_INT(TextToUtf8("C:\\site", utf8, sizeof utf8), 7);
    CHECK_EQ_STR(utf8, "C:\\site");
    // Sixteen characters and the terminator need 17 bytes, one more than the buffer has.
    CHECK_EQ_INT(TextToUtf8("0123456789abcdef", utf8, sizeof utf8), -1);

    CheckCase("a file and a folder named outside GBK");
    // This name is plain ASCII, so the same bytes serve both the narrow calls and the UTF-8 paths
    // built on it.
    std::string dir = TempFolder("unicode");
    std::string folder = dir + u8"\\文档\U0001F4C1";
    std::string file = folder + u8"\\报告 2026 \U0001F600.txt";
    CHECK(CreateDirectoryUtf8(folder.c_str()));
    int fd = OpenFileUtf8(file.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
    CHECK(fd >= 0);
    if (fd >= 0) {
        CHECK_EQ_INT(_write(fd, "unicode", 7), 7);
        _close(fd);
    }
    CHECK(FileExistsUtf8(folder.c_str()));
    CHECK(FileExistsUtf8(file.c_str()));
    fd = OpenFileUtf8(file.c_str(), _O_RDONLY | _O_BINARY);
    char buf[16] = {0};
    CHECK(fd >= 0 && _read(fd, buf, sizeof buf) == 7 && !strcmp(buf, "unicode"));
    if (fd >= 0) _close(fd);
    CHECK(!FileExistsUtf8((folder + u8"\\报告.txt").c_str()));
    // Without _O_CREAT, opening a missing name must fail and not create the file.
    CHECK(OpenFileUtf8((folder + u8"\\报告.txt").c_str(), _O_RDONLY | _O_BINARY) < 0);
    CHECK(DeleteFileUtf8(file.c_str()));
    CHECK(!FileExistsUtf8(file.c_str()));
    // A folder can be removed only when empty, hence the order: file, folder, then the parent.
    CHECK(RemoveDirectoryUtf8(folder.c_str()));
    CHECK(!FileExistsUtf8(folder.c_str()));
    RemoveDirectoryA(dir.c_str());
}

static void TestThreads()
{
    CheckGroup("threads, critical sections, condition variables");
    InitializeCriticalSection(&g_lock);
    InitializeConditionVariable(&g_cv);
    HANDLE t[4];
    for (int i = 0; i < 4; i++) {
        t[i] = (HANDLE)_beginthreadex(NULL, 0, CountThread, NULL, 0, NULL);
        CHECK(t[i] != 0);
    }
    // All four threads are joined before g_counter is read, which is why it can be read without
    // the lock.
    for (int i = 0; i < 4; i++) {
        CHECK_EQ_INT(WaitForSingleObject(t[i], INFINITE), WAIT_OBJECT_0);
        CloseHandle(t[i]);
    }
    CHECK_EQ_INT(g_counter, 40000);
    // A timed wait with nobody signalling returns FALSE after the time. The
    // time is read from the steady clock: Wine's tick count is a copy the
    // server refreshes, which can lag and then jump by tens of milliseconds.
    EnterCriticalSection(&g_lock);
    auto t0 = std::chrono::steady_clock::now();
    // The lock must be held on entry. The wait releases it while sleeping and takes it again
    // before returning, also on a timeout, so it is left below.
    CHECK(!SleepConditionVariableCS(&g_cv, &g_lock, 50));
    long long waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    // A 50 ms wait may end slightly early by this clock, so 45 is enough.
    CHECK_MSG(waited >= 45, "returned after %lld ms", waited);
    LeaveCriticalSection(&g_lock);
    DeleteCriticalSection(&g_lock);
    CHECK(LogicalProcessorCount() >= 1);

    CheckCase("the thread count follows threads that start and end");
    // Measured, not assumed to be 1, since the process may have threads the test didn't start.
    int before = ProcessThreadCount();
    CHECK(before >= 1);
    HANDLE parked[3];
    for (HANDLE& p : parked) p = (HANDLE)_beginthreadex(NULL, 0, ParkedThread, NULL, 0, NULL);
    CHECK_EQ_INT(ProcessThreadCount(), before + 3);
    // Set only after the count above, or parked threads could end before they are counted.
    g_release = 1;
    for (HANDLE p : parked) {
        WaitForSingleObject(p, INFINITE);
        CloseHandle(p);
    }
    int after = ProcessThreadCount();
    // A joined thread may still be listed for a moment, so the count is polled for about two
    // seconds (200 times 10 ms) before it is judged.
    for (int i = 0; i < 200 && after != before; i++, Sleep(10)) after = ProcessThreadCount();
    CHECK_EQ_INT(after, before);
}

// -2 while accept hasn't returned, -1 when it failed, 1 when it gave a connection.
static std::atomic<int> g_acceptResult{-2};
static SOCKET g_listen = INVALID_SOCKET;

static unsigned __stdcall AcceptThread(void*)
{
    SOCKET c = accept(g_listen, NULL, NULL);
    g_acceptResult = c == INVALID_SOCKET ? -1 : 1;
    if (c != INVALID_SOCKET) closesocket(c);
    return 0;
}

static void TestSockets()
{
    CheckGroup("sockets: closing a listening socket wakes a blocked accept; receive time limit");
    WSADATA wsa;
    CHECK_EQ_INT(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
    g_listen = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    a.sin_port = 0;
    CHECK_EQ_INT(bind(g_listen, (sockaddr*)&a, sizeof a), 0);
    CHECK_EQ_INT(listen(g_listen, 5), 0);
    socklen_t len = sizeof a;
    // Port 0 let the system choose a free port. This writes the chosen one into a, which the
    // connects below use.
    getsockname(g_listen, (sockaddr*)&a, &len);

    // Receive time limit: a silent peer makes recv fail after about the
    // limit, which an accepted socket takes over from the listening one.
    struct Case {
        const char* name;
        int onListening;
    } cases[] = {{"set on the accepted socket", 0}, {"taken over from the listening socket", 1}};
    // The order of the cases matters: a limit set on the listening socket stays there, so the case
    // that must work without it comes first.
    for (const Case& k : cases) {
        CheckCase(k.name);
        if (k.onListening) SetSocketTimeouts(g_listen, 200, 200);
        SOCKET c = socket(AF_INET, SOCK_STREAM, 0);
        // The system completes the connection into the listen queue, so one thread can connect
        // first and accept afterwards.
        CHECK_EQ_INT(connect(c, (sockaddr*)&a, sizeof a), 0);
        SOCKET s = accept(g_listen, NULL, NULL);
        CHECK(s != INVALID_SOCKET);
        if (!k.onListening) SetSocketTimeouts(s, 200, 200);
        char b[4];
        auto t0 = std::chrono::steady_clock::now();
        // The client end stays open and silent. Had it been closed, recv would return 0 at once
        // instead of failing at the limit.
        int n = recv(s, b, sizeof b, 0);
        long long dt =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        CHECK_EQ_INT(n, -1);
        // The lower bound shows that recv really waited for its 200 ms limit; the upper one leaves
        // room for a slow machine.
        CHECK_MSG(dt >= 150 && dt < 5000, "waited %lld ms", dt);
        closesocket(s);
        closesocket(c);
    }
    SetSocketTimeouts(g_listen, 0, 0);  // no limit: accept below must wait

    HANDLE t = (HANDLE)_beginthreadex(NULL, 0, AcceptThread, NULL, 0, NULL);
    // Gives the thread time to block in accept. The result must still be -2, or the close below
    // would prove nothing.
    Sleep(200);
    CHECK_EQ_INT(g_acceptResult.load(), -2);
    closesocket(g_listen);
    // Waits at most about two seconds (100 times 20 ms), so the result is checked before the
    // unlimited wait for the thread.
    for (int i = 0; i < 100 && g_acceptResult.load() == -2; i++) Sleep(20);
    CHECK_EQ_INT(g_acceptResult.load(), -1);
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    WSACleanup();
}

int main()
{
    TestFiles();
    TestFullPaths();
    TestUnicodeNames();
    TestThreads();
    TestSockets();
    return CheckSummary();
}
