// The server state and activity log: default-page parsing, the 1023-byte
// message cut, the trim at 102398 bytes, the show-log switch, clearing, the
// timestamp, and lines appended from many threads at once.
#include "display_headless.h"
#include "log_lines.h"
#include "server_state.h"

#include "check.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

// Drives the page-list parser and AppendLog through the process-wide log buffer, then compares the
// bytes or lines left there with what a case expects. A case usually starts from ResetLog, or from
// FillLog, which plants a known pattern, because earlier lines would shift the lengths being
// checked. Headless display counters, read before and after a call, show whether the view was
// refreshed or cleared. The lock has to exist before FillLog enters it, so main sets it up first.
static void ResetLog(void)
{
    // AppendLog drops its line while showLog is 0, so a switch left off by an earlier case would
    // leave the log empty.
    showLog = 1;
    ClearLog();
}

static void TestDefaultPages()
{
    CheckGroup("parse_default_pages");
    // 200 a's, a comma and 58 b's make 259 bytes, the length at which the list text is cut.
    std::string a259(259, 'a'), a200(200, 'a'), b58(58, 'b');
    // null passes a NULL pointer instead of text, which keeps it apart from the empty string; both
    // must give the built-in list.
    struct Case {
        const char* name;
        bool null;
        std::string text;
        std::vector<std::string> pages;
        std::string line;
    } cases[] = {
        {"null", true, "", {"index.html", "default.html", "home.html"},
         "使用默认首页列表: index.html,default.html,home.html"},
        {"empty", false, "", {"index.html", "default.html", "home.html"},
         "使用默认首页列表: index.html,default.html,home.html"},
        {"built-in text given", false, "index.html,default.html,home.html", {"index.html", "default.html", "home.html"},
         "自定义首页列表: index.html,default.html,home.html (共3个)"},
        {"seven pieces, five kept", false, " a.html , ,b.html,,c.html,d.html,e.html,f.html",
         {"a.html", "b.html", "c.html", "d.html", "e.html"},
         "自定义首页列表: a.html,b.html,c.html,d.html,e.html (共5个)"},
        {"only spaces", false, "   ", {}, "自定义首页列表:  (共0个)"},
        {"tab kept", false, "\tx.html ", {"\tx.html"}, "自定义首页列表: \tx.html (共1个)"},
        {"outer commas", false, ",,index.html,", {"index.html"}, "自定义首页列表: index.html (共1个)"},
        {"cut at 259", false, a259 + "zzz", {a259}, "自定义首页列表: " + a259 + " (共1个)"},
        {"second name cut by the 259-byte text", false, a200 + "," + std::string(100, 'b'), {a200, b58},
         "自定义首页列表: " + a200 + "," + b58 + " (共2个)"},
    };
    for (const Case& c : cases) {
        CheckCase(c.name);
        ResetLog();
        parse_default_pages(c.null ? NULL : c.text.c_str());
        CHECK_EQ_INT(default_page_count, c.pages.size());
        // Bounded by both counts, so a wrong default_page_count fails above without reading past
        // either list.
        for (size_t i = 0; i < c.pages.size() && i < (size_t)default_page_count; i++)
            CHECK_EQ_STR(default_pages[i], c.pages[i]);
        std::vector<std::string> lines = LogLines();
        CHECK_EQ_INT(lines.size(), 1);
        if (!lines.empty()) CHECK_EQ_STR(lines[0], c.line);
    }
}

static std::string Stamp(time_t t)
{
    struct tm local;
    localtime_s(&local, &t);
    char buf[64];
    // 22 bytes: bracket, 10 for the date, space, 8 for the time, bracket, space.
    strftime(buf, sizeof buf, "[%Y-%m-%d %H:%M:%S] ", &local);
    return buf;
}

static void TestLine()
{
    CheckGroup("AppendLog: line form, cut, local timestamp, show-log switch, clear");
    ResetLog();
    HeadlessDisplay before, after;
    GetHeadlessDisplay(&before);
    // The clock may tick during the call, so the stamp may match the second read before it or the
    // one read after.
    time_t t0 = time(NULL);
    AppendLog("hello %d %s", 42, "世界");
    time_t t1 = time(NULL);
    std::string text = LogText();
    CHECK_EQ_INT(text.size(), 22 + strlen("hello 42 世界") + 2);
    CHECK_MSG(text.compare(0, 22, Stamp(t0)) == 0 || text.compare(0, 22, Stamp(t1)) == 0, "stamp %s",
              text.substr(0, 22).c_str());
    CHECK_EQ_STR(text.substr(22), "hello 42 世界\r\n");
    GetHeadlessDisplay(&after);
    CHECK_EQ_INT(after.logRefreshes, before.logRefreshes + 1);

    CheckCase("a 2000-byte message keeps its first 1023 bytes");
    ResetLog();
    std::string big(2000, 'x');
    // A running alphabet shows which 1023 bytes were kept; equal letters would show only how many.
    for (size_t i = 0; i < big.size(); i++) big[i] = (char)('a' + i % 26);
    AppendLog("%s", big.c_str());
    text = LogText();
    CHECK_EQ_INT(log_len, 22 + 1023 + 2);
    CHECK_EQ_STR(text.substr(22), big.substr(0, 1023) + "\r\n");

    CheckCase("showLog 0 drops lines and does not refresh");
    ResetLog();
    AppendLog("kept");
    showLog = 0;
    // Read after "kept" is logged, so that line's refresh is not counted against the dropped one.
    GetHeadlessDisplay(&before);
    std::string was = LogText();
    AppendLog("dropped");
    GetHeadlessDisplay(&after);
    CHECK_EQ_STR(LogText(), was);
    CHECK_EQ_INT(after.logRefreshes, before.logRefreshes);

    CheckCase("ClearLog empties the buffer and the view; ticking again brings nothing back");
    GetHeadlessDisplay(&before);
    ClearLog();
    GetHeadlessDisplay(&after);
    CHECK_EQ_INT(log_len, 0);
    CHECK_EQ_INT(after.logViewClears, before.logViewClears + 1);
    // Scans the whole buffer, since a clear that reset only log_len would leave old text behind
    // it.
    int nonzero = 0;
    for (int i = 0; i < LOG_BUF_SIZE; i++) nonzero += log_buf[i] != 0;
    CHECK_EQ_INT(nonzero, 0);
    showLog = 1;
    CHECK_EQ_INT(log_len, 0);
    AppendLog("next");
    CHECK_EQ_STR(LogLines().at(0), "next");
}

// Fills the log with `len` bytes of a known pattern (no line ends).
static void FillLog(int len)
{
    // len must be below LOG_BUF_SIZE, because the closing zero goes to log_buf[len].
    EnterCriticalSection(&log_cs);
    for (int i = 0; i < len; i++) log_buf[i] = (char)('A' + i % 23);
    log_buf[len] = 0;
    log_len = len;
    LeaveCriticalSection(&log_cs);
}

static void TestTrim()
{
    CheckGroup("AppendLog: trim to the newest half at 102398 bytes");
    ResetLog();
    const std::string msg(100, 'm');
    // 124 bytes. A fill of 102274 ends at exactly 102398 and stays whole; 102275 would pass it, so
    // 51137 old bytes remain and log_len becomes 51261.
    const int n = 22 + 100 + 2;

    struct Case {
        const char* name;
        int fill;
        bool trims;
    } cases[] = {
        {"reaches exactly 102398: no trim", LOG_LIMIT - n, false},
        {"one byte over: trim", LOG_LIMIT - n + 1, true},
        {"odd length", 102301, true},
        {"half-full log", 50000, false},
    };
    for (const Case& c : cases) {
        CheckCase(c.name);
        FillLog(c.fill);
        std::string old = LogText();
        AppendLog("%s", msg.c_str());
        std::string text = LogText();
        int keep = c.trims ? c.fill / 2 : c.fill;
        CHECK_EQ_INT(log_len, keep + n);
        CHECK_EQ_INT(strlen(log_buf), log_len);
        // What is kept must be the old text's tail: for a fill of 102301, its last 51150 bytes.
        // Without a trim the offset is 0 and the whole old text is compared.
        CHECK(text.compare(0, (size_t)keep, old, old.size() - (size_t)keep, (size_t)keep) == 0);
        CHECK_EQ_STR(text.substr((size_t)keep + 22), msg + "\r\n");
    }

    CheckCase("the line after a log of exactly 102398 bytes trims");
    FillLog(LOG_LIMIT - n);
    AppendLog("%s", msg.c_str());
    CHECK_EQ_INT(log_len, LOG_LIMIT);
    AppendLog("x");
    // The 25-byte line would pass the limit, so 51199 old bytes stay and the length becomes 51224.
    CHECK_EQ_INT(log_len, LOG_LIMIT / 2 + 22 + 1 + 2);
    CHECK_EQ_INT(strlen(log_buf), log_len);
}

// These sit in an array on the starting function's stack, so the threads must be joined before it
// returns.
struct Writer {
    int id;
    int lines;
};

static unsigned __stdcall WriterThread(void* arg)
{
    const Writer* w = (const Writer*)arg;
    // The closing word lets the reader tell a whole line from one cut short or mixed with another.
    for (int i = 0; i < w->lines; i++) AppendLog("writer %d line %d end", w->id, i);
    return 0;
}

// kLines per thread: 200 fit the log whole, 3000 make it trim several times.
static void TestConcurrentAppends(int kLines)
{
    CheckGroup(("AppendLog from 8 threads, " + std::to_string(kLines) + " lines each, in order").c_str());
    ResetLog();
    const int kThreads = 8;
    // A line with a three-digit number takes 45 bytes (22 + 21 + 2): 8 x 200 of them make 72000
    // and fit, while 8 x 3000 pass a million.
    const bool trims = kLines * kThreads * 45 > LOG_LIMIT;
    Writer writers[kThreads];
    HANDLE threads[kThreads];
    for (int i = 0; i < kThreads; i++) {
        writers[i] = {i, kLines};
        threads[i] = (HANDLE)_beginthreadex(NULL, 0, WriterThread, &writers[i], 0, NULL);
        CHECK(threads[i] != NULL);
    }
    for (int i = 0; i < kThreads; i++) {
        WaitForSingleObject(threads[i], INFINITE);
        CloseHandle(threads[i]);
    }
    CHECK_EQ_INT(strlen(log_buf), log_len);
    std::string text = LogText();
    // After a trim the first line may be a tail; every later one is whole.
    size_t at = 0, end;
    if (trims) {
        at = text.find("\r\n");
        CHECK(at != std::string::npos);
        at += 2;
    }
    int bad = 0, disorder = 0, stampless = 0;
    int last[kThreads], count[kThreads];
    for (int i = 0; i < kThreads; i++) last[i] = -1, count[i] = 0;
    while ((end = text.find("\r\n", at)) != std::string::npos) {
        std::string line = text.substr(at, end - at);
        at = end + 2;
        if (!HasStamp(line)) { stampless++; continue; }
        int id = -1, n = -1;
        // %7s stores up to 7 bytes and a zero, which fills tail exactly.
        char tail[8] = "";
        if (sscanf(line.c_str() + 22, "writer %d line %d %7s", &id, &n, tail) != 3 || strcmp(tail, "end") != 0 ||
            id < 0 || id >= kThreads) {
            bad++;
            continue;
        }
        // Equal numbers count as well, so a line logged twice fails. Gaps do not; lost lines show
        // in the counts of the run without trims.
        if (n <= last[id]) disorder++;
        last[id] = n;
        count[id]++;
    }
    // The text must end with a line end; a leftover fragment would leave at short of the size.
    CHECK_EQ_INT(at, text.size());
    CHECK_EQ_INT(stampless, 0);
    CHECK_EQ_INT(bad, 0);
    CHECK_EQ_INT(disorder, 0);
    if (!trims)
        for (int i = 0; i < kThreads; i++) CHECK_EQ_INT(count[i], kLines);
}

int main()
{
    InitLogLock();
    TestDefaultPages();
    TestLine();
    TestTrim();
    TestConcurrentAppends(200);
    TestConcurrentAppends(3000);
    return CheckSummary();
}
