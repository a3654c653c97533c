// End-to-end tests of Tolvane.exe, driven as a user drives it: a Windows
// console program in the same Wine prefix starts the real program, works its
// window through the window system only (texts, clicks, the message boxes,
// the posted tray callback) and makes HTTP requests to it over loopback.
//
//   tolvane_e2e SCENARIO      (the Tolvane.exe beside the driver)
//
// Each scenario runs its own Tolvane process on its own port and folder,
// ends it, and kills it when a check has failed; a watchdog bounds the run.
// "shot-start" leaves the program running for a screenshot; "shot-end"
// checks the log view and ends it. For the window benchmark, "serve PORT
// LOG" leaves a run serving a 1 KiB file k1.bin on PORT with the show-log box
// ticked (LOG 1) or not (0); "quit" ends it. For the browser test, "site PORT
// ROOT" leaves a run serving the folder ROOT on PORT; "site-quit" ends it. "dpi DPI [SHOTDIR]" starts
// the program at another display scale and checks its layout there and
// after a WM_DPICHANGED, saving screenshots into SHOTDIR.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

#include "check.h"
#include "dpi_checks.h"
#include "win_driver.h"

// ---- texts of the program (GBK: the sources compile to code page 936) ---------
static const char kTitle[] = "Tolvane(无动态文件支持)";
static const char kStart[] = "启动服务器";
static const char kStop[] = "停止服务器";
static const char kIdleStatus[] = "服务器未启动";
static const char kStoppedStatus[] = "服务器已停止";
static const char kTipStopped[] = "Tolvane - 已停止";
static const char kTipRunning[] = "Tolvane - 运行中";
static const UINT WM_TRAYICON_MSG = WM_USER + 1;
static const char kBuiltinPagesLine[] = "自定义首页列表: index.html,default.html,home.html (共3个)";

// Indices of the controls in creation order.
enum { kPortEdit = 1, kRootEdit = 3, kBrowse = 4, kPagesEdit = 6, kLanCheck = 7, kLogCheck = 8, kStartBtn = 9,
       kStatus = 10, kLogView = 12, kControlCount = 13 };

static const ControlLayout kLayout[kControlCount] = {
    {"Static", "端口:", 0x50000000, 20, 10, 60, 25, 0},
    {"Edit", "8080", 0x50800080, 80, 10, 100, 25, 0},
    {"Static", "根目录:", 0x50000000, 20, 47, 60, 25, 0},
    {"Edit", ".", 0x50800080, 80, 47, 400, 25, 0},
    {"Button", "浏览...", 0x50000000, 490, 47, 90, 25, 1},
    {"Static", "默认首页:", 0x50000000, 20, 84, 60, 25, 0},
    {"Edit", "index.html,default.html,home.html", 0x50800080, 80, 84, 500, 25, 0},
    {"Button", "允许局域网访问", 0x50000003, 20, 121, 150, 25, 3},
    {"Button", "显示日志", 0x50000003, 200, 121, 100, 25, 4},
    {"Button", "启动服务器", 0x50000000, 20, 158, 560, 25, 2},
    {"Static", "服务器未启动", 0x50000000, 20, 195, 560, 25, 0},
    {"Static", "运行日志:", 0x50000000, 20, 232, 560, 25, 0},
    {"Edit", "", 0x50B00804, 20, 268, 560, 220, 0},
};

// ---- the program under test ------------------------------------------------------
static Program g_app;
static std::string g_exe;
static HWND g_controls[kControlCount];

static HWND Control(int index) { return g_controls[index]; }
static std::string Text(int index) { return TextOf(Control(index)); }

static std::string Fmt(const char* format, ...)
{
    char buf[2048];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}

// Starts Tolvane in workDir and finds its controls; false (and a failed
// check) when the window did not come.
static bool Launch(const std::string& workDir)
{
    if (!CHECK_MSG(StartProgram(&g_app, g_exe, "TolvaneClass", workDir, 20000), "no TolvaneClass window from %s",
                   g_exe.c_str()))
        return false;
    std::vector<ChildInfo> kids = ChildrenOf(g_app.main);
    if (!CHECK_MSG(kids.size() == kControlCount, "%d controls", (int)kids.size())) return false;
    for (int i = 0; i < kControlCount; i++) g_controls[i] = kids[(size_t)i].h;
    return true;
}

static bool Running() { return g_app.pi.hProcess && WaitForSingleObject(g_app.pi.hProcess, 0) == WAIT_TIMEOUT; }

// Ends the program through its tray menu command and returns the exit code
// (-1: it did not end in time and was killed).
static long ExitThroughMenu(int timeoutMs = 5000)
{
    PostCommand(g_app.main, 1008);
    return WaitProgramExit(&g_app, timeoutMs);
}

// Watchdog: no scenario may hang the test run or leave the program behind.
static DWORD WINAPI Watchdog(LPVOID seconds)
{
    Sleep((DWORD)(INT_PTR)seconds * 1000);
    printf("FAIL watchdog: scenario did not finish in %d s\n", (int)(INT_PTR)seconds);
    if (g_app.pi.hProcess) TerminateProcess(g_app.pi.hProcess, 97);
    ExitProcess(3);
}

// ---- files -----------------------------------------------------------------------
static std::string g_work;  // the scenario's folder, ending in "\"

static void WriteFile_(const std::string& path, const std::string& data)
{
    HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    DWORD n = 0;
    if (f != INVALID_HANDLE_VALUE) {
        WriteFile(f, data.data(), (DWORD)data.size(), &n, NULL);
        CloseHandle(f);
    }
}

// <temp>\tolvane-e2e-<scenario>-<pid>\ with a.txt and index.html, and a
// second site in b\ whose a.txt differs.
static void MakeSite(const char* scenario)
{
    char temp[MAX_PATH] = "";
    GetTempPathA(sizeof temp, temp);
    g_work = Fmt("%stolvane-e2e-%s-%lu\\", temp, scenario, GetCurrentProcessId());
    CreateDirectoryA(g_work.c_str(), NULL);
    CreateDirectoryA((g_work + "b").c_str(), NULL);
    WriteFile_(g_work + "a.txt", "hello a");
    WriteFile_(g_work + "index.html", "<html>home</html>");
    WriteFile_(g_work + "b\\a.txt", "hello from b");
}

// The site folder as the root field takes it: without its last "\".
static std::string SiteRoot() { return g_work.substr(0, g_work.size() - 1); }

static void RemoveSite()
{
    const char* files[] = {"a.txt", "index.html", "big.bin", "b\\a.txt"};
    for (const char* f : files) DeleteFileA((g_work + f).c_str());
    RemoveDirectoryA((g_work + "b").c_str());
    RemoveDirectoryA(g_work.c_str());
}

// A loopback port nobody listens on right now.
static int FreePort()
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    int port = 0;
    if (bind(s, (sockaddr*)&a, sizeof a) == 0 && getsockname(s, (sockaddr*)&a, &len) == 0) port = ntohs(a.sin_port);
    closesocket(s);
    return port;
}

// ---- HTTP over loopback ------------------------------------------------------------
static SOCKET Connect(int port)
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    DWORD ms = 5000;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, (const char*)&ms, sizeof ms);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, (const char*)&ms, sizeof ms);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((u_short)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, (sockaddr*)&a, sizeof a) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

struct Answer {
    int status = 0;  // 0: no answer
    std::string body;
};

static Answer Get(int port, const std::string& url)
{
    Answer r;
    SOCKET s = Connect(port);
    if (s == INVALID_SOCKET) return r;
    std::string req = "GET " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    send(s, req.data(), (int)req.size(), 0);
    std::string all;
    char buf[8192];
    int n;
    while (all.size() < (1u << 20) && (n = recv(s, buf, sizeof buf, 0)) > 0) all.append(buf, (size_t)n);
    closesocket(s);
    size_t head = all.find("\r\n\r\n");
    if (all.compare(0, 9, "HTTP/1.1 ") == 0 && head != std::string::npos) {
        r.status = atoi(all.c_str() + 9);
        r.body = all.substr(head + 4);
    }
    return r;
}

// ---- the log view ----------------------------------------------------------------
// The messages of the log view's lines, without their timestamps; a line
// whose timestamp is malformed is returned whole, so comparisons show it.
static std::vector<std::string> LogMessages()
{
    std::string text = Text(kLogView);
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find("\r\n", at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        const char* shape = "[dddd-dd-dd dd:dd:dd] ";
        bool stamped = line.size() >= 22;
        for (size_t i = 0; stamped && i < 22; i++)
            stamped = shape[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == shape[i];
        out.push_back(stamped ? line.substr(22) : line);
        at = end + 2;
    }
    return out;
}

static bool LogHas(const std::string& message)
{
    for (auto& m : LogMessages())
        if (m == message) return true;
    return false;
}

static bool WaitLog(const std::string& message, int timeoutMs = 5000)
{
    return WaitUntil([&] { return LogHas(message); }, timeoutMs);
}

static std::string LastLogMessage()
{
    std::vector<std::string> m = LogMessages();
    return m.empty() ? "" : m.back();
}

static std::string Escaped(const std::string& s) { return CheckEscape(s, 300); }

#define CHECK_LOG(message, ...)                                                                         \
    CHECK_MSG(WaitLog(message, ##__VA_ARGS__), "log lacks \"%s\"; last line \"%s\"", Escaped(message).c_str(), \
              Escaped(LastLogMessage()).c_str())

static bool WaitText(int index, const std::string& want, int timeoutMs = 5000)
{
    return WaitUntil([&] { return Text(index) == want; }, timeoutMs);
}

#define CHECK_TEXT(index, want)                                                                         \
    CHECK_MSG(WaitText(index, want), "control %d shows \"%s\", expected \"%s\"", index, Escaped(Text(index)).c_str(), \
              Escaped(want).c_str())

static std::string TrayTip()
{
    std::vector<std::string> tips = TrayTips();
    for (auto& t : tips)
        if (t.compare(0, 8, "Tolvane ") == 0) return t;
    return "";
}

#define CHECK_TIP(want)                                                                                 \
    do {                                                                                                \
        std::string tip_;                                                                               \
        CHECK_MSG(WaitUntil([&] { return (tip_ = TrayTip()) == want; }, 5000), "tray tip \"%s\", expected \"%s\"", \
                  Escaped(tip_).c_str(), Escaped(want).c_str());                                        \
    } while (0)

static void SetText(int index, const std::string& text) { CHECK(SetTextOf(Control(index), text)); }

// Clicks start and waits until the listener has announced the run on port.
static bool StartServer(int port)
{
    SetText(kPortEdit, std::to_string(port));
    PostClick(Control(kStartBtn));
    std::string started = Fmt("服务器启动成功，监听端口: %d，根目录: ", port);
    bool up = WaitUntil([&] {
        for (auto& m : LogMessages())
            if (m.compare(0, started.size(), started) == 0) return true;
        return false;
    }, 8000);
    return CHECK_MSG(up, "no start line for port %d; last line \"%s\"", port, Escaped(LastLogMessage()).c_str());
}

static bool StopServer()
{
    size_t before = LogMessages().size();
    PostClick(Control(kStartBtn));
    bool down = WaitUntil([&] {
        std::vector<std::string> m = LogMessages();
        for (size_t i = before; i < m.size(); i++)
            if (m[i] == "服务器停止") return true;
        return false;
    }, 8000);
    return CHECK_MSG(down, "no stop line; last line \"%s\"", Escaped(LastLogMessage()).c_str());
}

// Starts the program and a run serving the site on port (0: a free one);
// the port, or 0 when the window or the run did not come up.
static int LaunchServingSite(int port = 0)
{
    if (!Launch(g_work)) return 0;
    if (!port) port = FreePort();
    SetText(kRootEdit, SiteRoot());
    return StartServer(port) ? port : 0;
}

// Leaves the program running for a later driver run: this run's end
// neither waits for it nor ends it.
static void HandOverProgram()
{
    CloseHandle(g_app.pi.hProcess);
    CloseHandle(g_app.pi.hThread);
    g_app.pi = PROCESS_INFORMATION();
}

// ---- scenarios ---------------------------------------------------------------------

static COLORREF PixelAt(HWND window, int x, int y)
{
    HDC dc = GetDC(window);
    COLORREF c = GetPixel(dc, x, y);
    ReleaseDC(window, dc);
    return c;
}

// The darkest pixel of a client area rectangle of the window: the colour a
// text is drawn in (its anti-aliased edges are lighter).
static COLORREF DarkestPixel(HWND window, int x, int y, int w, int h)
{
    HDC dc = GetDC(window);
    HDC mem = CreateCompatibleDC(dc);
    BITMAPINFO bi = {};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = -h;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    void* bits = NULL;
    HBITMAP bmp = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, NULL, 0);
    HGDIOBJ old = SelectObject(mem, bmp);
    BitBlt(mem, 0, 0, w, h, dc, x, y, SRCCOPY);
    GdiFlush();
    COLORREF darkest = RGB(255, 255, 255);
    int best = 3 * 255;
    for (int i = 0; bits && i < w * h; i++) {
        DWORD p = ((DWORD*)bits)[i];
        int r = (p >> 16) & 255, g = (p >> 8) & 255, b = p & 255;
        if (r + g + b < best) {
            best = r + g + b;
            darkest = RGB(r, g, b);
        }
    }
    SelectObject(mem, old);
    DeleteObject(bmp);
    DeleteDC(mem);
    ReleaseDC(window, dc);
    return darkest;
}

// The window as created: title, class, frame, the 13 controls, icons,
// colours, the first log lines and the stopped tooltip.
static bool ScenarioWindow()
{
    if (!Launch(g_work)) return false;
    HWND w = g_app.main;
    CheckGroup("main window");
    CHECK_EQ_STR(TextOf(w), kTitle);
    CHECK_EQ_STR(ClassOf(w), "TolvaneClass");
    RECT r;
    GetWindowRect(w, &r);
    CHECK_EQ_INT(r.right - r.left, 600);
    CHECK_EQ_INT(r.bottom - r.top, 530);
    LONG style = GetWindowLongA(w, GWL_STYLE);
    CHECK_EQ_INT(style & (WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_THICKFRAME), 0x00CA0000);
    CHECK_EQ_INT(GetClassLongA(w, GCL_STYLE), 0);
    // (Wine answers WM_GETICON and WM_GETFONT from another process with 0:
    // icons and fonts are judged on the screenshot.)

    CheckGroup("controls in creation order");
    std::vector<ChildInfo> kids = ChildrenOf(w);
    for (int i = 0; i < kControlCount; i++) {
        const ControlLayout& e = kLayout[i];
        const ChildInfo& c = kids[(size_t)i];
        CheckCase(Fmt("#%d %s", i + 1, ToUtf8(e.text).c_str()));
        CHECK_MSG(_stricmp(c.cls.c_str(), e.cls) == 0, "class %s", c.cls.c_str());
        if (i != kLogView) CHECK_EQ_STR(c.text, e.text);
        CHECK_EQ_INT(c.id, e.id);
        // An edit control takes WS_BORDER out of its window style when it is
        // created and draws the border itself (the colours check sees it); a
        // multi-line one with scroll bars adds the automatic scrolling.
        LONG want = e.style;
        if (_stricmp(e.cls, "Edit") == 0) want &= ~WS_BORDER;
        if (want & ES_MULTILINE) want |= ES_AUTOVSCROLL | ES_AUTOHSCROLL;
        CHECK_EQ_INT(c.style, want);
        CHECK_EQ_INT(GetWindowLongA(c.h, GWL_EXSTYLE), 0);
        CHECK_EQ_INT(c.rect.left, e.x);
        CHECK_EQ_INT(c.rect.top, e.y);
        CHECK_EQ_INT(c.rect.right - c.rect.left, e.w);
        CHECK_EQ_INT(c.rect.bottom - c.rect.top, e.h);
    }
    CheckCase("");
    CHECK(IsChecked(Control(kLanCheck)));
    CHECK(IsChecked(Control(kLogCheck)));

    CheckGroup("colours");
    // Window background, and the background of a label, a check box and the
    // read-only log view beside their texts (client coordinates of the window).
    struct { const char* where; int x, y; } spots[] = {
        {"window", 8, 5},
        {"port label", 77, 32},
        {"show-log box", 296, 143},
        {"log view", 540, 440},
    };
    for (auto& s : spots) {
        CheckCase(s.where);
        CHECK_EQ_INT(PixelAt(w, s.x, s.y), RGB(249, 250, 251));
    }
    // Texts of a label, a check box and the read-only log view.
    struct { const char* where; int x, y, w, h; } texts[] = {
        {"port label", 20, 10, 60, 25},
        {"show-log box", 216, 121, 84, 25},
        {"log view", 24, 272, 500, 30},
    };
    for (auto& t : texts) {
        CheckCase(std::string(t.where) + " text");
        CHECK_EQ_INT(DarkestPixel(w, t.x, t.y, t.w, t.h), RGB(31, 41, 55));
    }
    // The fields' and the log view's one-pixel borders.
    struct { const char* where; int x, y; } borders[] = {
        {"port field", 80, 20}, {"root field", 479, 60}, {"pages field", 300, 84}, {"log view", 20, 400},
    };
    for (auto& b : borders) {
        CheckCase(std::string(b.where) + " border");
        COLORREF c = PixelAt(w, b.x, b.y);
        CHECK_MSG(c != RGB(249, 250, 251) && c != RGB(255, 255, 255), "no border: %06lx", c);
    }
    CheckCase("");

    CheckGroup("state after start-up");
    CHECK_EQ_STR(Text(kStatus), kIdleStatus);
    WaitUntil([] { return LogMessages().size() >= 2; }, 3000);
    std::vector<std::string> log = LogMessages();
    if (CHECK_MSG(log.size() == 2, "%d lines", (int)log.size())) {
        CHECK_EQ_STR(log[0], kBuiltinPagesLine);
        const char prefix[] = "检测到本地IP: ";
        CHECK_MSG(log[1].compare(0, strlen(prefix), prefix) == 0 &&
                      inet_addr(log[1].c_str() + strlen(prefix)) != INADDR_NONE,
                  "second line \"%s\"", Escaped(log[1]).c_str());
    }
    std::string text = Text(kLogView);
    CHECK_MSG(text.size() > 2 && text.compare(text.size() - 2, 2, "\r\n") == 0, "log does not end a line");
    CHECK_TIP(kTipStopped);
    CHECK_EQ_INT(ExitThroughMenu(), 0);
    return true;
}

// The port field's text as the start command reads it: the accepted ones show
// in the listener's start line or, when the port is taken, its bind line.
static bool ScenarioPort()
{
    if (!Launch(g_work)) return false;
    PostClick(Control(kLanCheck));  // listen on loopback only
    WaitUntil([] { return !IsChecked(Control(kLanCheck)); }, 3000);
    struct { const char* text; int port; } cases[] = {
        {"8080", 8080}, {"08080", 8080}, {" 443", 443}, {"80abc", 80}, {"65535", 65535},
        {"0000000000000081234", 8},  // only 15 characters are read
        {"0", 0}, {"65536", 0}, {"-1", 0}, {"", 0}, {"abc", 0}, {"99999999999999", 0},
    };
    CheckGroup("port texts");
    for (auto& c : cases) {
        CheckCase(Fmt("\"%s\"", c.text));
        SetText(kPortEdit, c.text);
        size_t before = LogMessages().size();
        PostClick(Control(kStartBtn));
        if (c.port == 0) {
            MessageBoxInfo box = WaitMessageBox(g_app.main);
            if (!CHECK_MSG(box.h != NULL, "no error box")) continue;
            CHECK_EQ_STR(box.caption, "错误");
            CHECK_EQ_STR(box.text, "请输入有效的端口号(1-65535)");
            CHECK(box.hasIcon);
            CHECK(CloseMessageBox(box.h));
            CHECK_EQ_STR(Text(kStartBtn), kStart);
            CHECK_EQ_INT(LogMessages().size(), before);
            continue;
        }
        std::string started = Fmt("服务器启动成功，监听端口: %d，根目录: .", c.port);
        std::string taken = Fmt("绑定端口 %d 失败，错误: 10048", c.port);
        std::string seen;
        bool done = WaitUntil([&] {
            std::vector<std::string> m = LogMessages();
            for (size_t i = before; i < m.size(); i++)
                if (m[i] == started || m[i] == taken) {
                    seen = m[i];
                    return true;
                }
            return false;
        }, 8000);
        CHECK_MSG(done, "no start or bind line for %d; last \"%s\"", c.port, Escaped(LastLogMessage()).c_str());
        CHECK(FindTopLevel("#32770", g_app.main) == NULL);
        if (seen == started) StopServer();
        WaitText(kStartBtn, kStart);
    }
    CheckCase("");
    CHECK_EQ_INT(ExitThroughMenu(), 0);
    return true;
}

// A run: start, a request and its two lines, status line, tooltip and
// button while running and after the stop.
static bool ScenarioRun()
{
    if (!Launch(g_work)) return false;
    int port = FreePort();
    std::string root = SiteRoot();
    SetText(kRootEdit, root);
    std::string ipLine = LogMessages().size() > 1 ? LogMessages()[1] : "";
    std::string ip = ipLine.substr(ipLine.find(": ") + 2);

    CheckGroup("start");
    SetText(kPortEdit, std::to_string(port));
    PostClick(Control(kStartBtn));
    CHECK_TEXT(kStartBtn, kStop);
    CHECK_LOG(Fmt("服务器启动成功，监听端口: %d，根目录: %s", port, root.c_str()));
    CHECK_LOG("局域网访问: 已允许");
    CHECK_TEXT(kStatus, Fmt("访问地址: http://%s:%d (局域网) / http://127.0.0.1:%d (本地)", ip.c_str(), port, port));
    CHECK_TIP(kTipRunning);
    std::vector<std::string> log = LogMessages();
    // The start command logs the default pages again before the listener starts.
    CHECK(log.size() >= 5 && log[2] == kBuiltinPagesLine);

    CheckGroup("a request and its log lines");
    Answer a = Get(port, "/a.txt");
    CHECK_EQ_INT(a.status, 200);
    CHECK_EQ_STR(a.body, "hello a");
    std::string served = Fmt("200 成功: 客户端 127.0.0.1 请求 URL /a.txt，文件 %s\\a.txt，范围 0-6", root.c_str());
    CHECK_LOG(served);
    log = LogMessages();
    if (CHECK(log.size() >= 2)) {
        CHECK_EQ_STR(log[log.size() - 2], "客户端 127.0.0.1 请求URL: /a.txt，无查询参数");
        CHECK_EQ_STR(log[log.size() - 1], served);
    }
    // The caret, and so the view, at the end of the text (the edit control
    // counts characters, where the log counts bytes).
    DWORD sel = (DWORD)SendTo(Control(kLogView), EM_GETSEL, 0, 0);
    std::string text = Text(kLogView);
    int chars = MultiByteToWideChar(CP_ACP, 0, text.data(), (int)text.size(), NULL, 0);
    CHECK_EQ_INT(LOWORD(sel), chars);
    CHECK_EQ_INT(HIWORD(sel), chars);

    CheckGroup("stop");
    PostClick(Control(kStartBtn));
    CHECK_TEXT(kStartBtn, kStart);
    CHECK_LOG("服务器停止");
    CHECK_TEXT(kStatus, kStoppedStatus);
    CHECK_TIP(kTipStopped);
    Sleep(300);
    for (auto& m : LogMessages())
        CHECK_MSG(m.find("接收连接失败") == std::string::npos, "stop logged \"%s\"", Escaped(m).c_str());
    CHECK_EQ_STR(LastLogMessage(), "服务器停止");
    CHECK_EQ_INT(Get(port, "/a.txt").status, 0);
    CHECK_EQ_INT(ExitThroughMenu(), 0);
    return true;
}

// A port that another program holds: the bind line, the button back, and a
// later start on the freed port works.
static bool ScenarioBind()
{
    if (!Launch(g_work)) return false;
    PostClick(Control(kLanCheck));  // bind to 127.0.0.1, where the driver holds the port
    WaitUntil([] { return !IsChecked(Control(kLanCheck)); }, 3000);
    int port = FreePort();
    SOCKET holder = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    BOOL one = TRUE;
    // Exclusive, as Windows needs it: the server sets SO_REUSEADDR.
    setsockopt(holder, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, (const char*)&one, sizeof one);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((u_short)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    CheckGroup("port in use");
    if (!CHECK(bind(holder, (sockaddr*)&a, sizeof a) == 0 && listen(holder, 5) == 0)) return false;
    SetText(kPortEdit, std::to_string(port));
    PostClick(Control(kStartBtn));
    // WSAEADDRINUSE, or WSAEACCES where the holder's exclusive use refuses it.
    std::string inUse = Fmt("绑定端口 %d 失败，错误: 10048", port), refused = Fmt("绑定端口 %d 失败，错误: 10013", port);
    CHECK_MSG(WaitUntil([&] { return LogHas(inUse) || LogHas(refused); }, 5000), "no bind failure line; last \"%s\"",
              Escaped(LastLogMessage()).c_str());
    CHECK_TEXT(kStartBtn, kStart);
    CHECK_EQ_STR(Text(kStatus), kIdleStatus);
    CHECK_TIP(kTipStopped);
    closesocket(holder);

    CheckGroup("a later start");
    if (StartServer(port)) {
        CHECK_TEXT(kStartBtn, kStop);
        CHECK_TEXT(kStatus, Fmt("访问地址: http://127.0.0.1:%d (仅本地)", port));
        CHECK_EQ_INT(Get(port, "/a.txt").status, 200);
        StopServer();
    }
    CHECK_EQ_INT(ExitThroughMenu(), 0);
    return true;
}

// The LAN box: silent while idle; while running a log line and a notice.
static bool ScenarioLan()
{
    if (!Launch(g_work)) return false;
    CheckGroup("idle");
    size_t before = LogMessages().size();
    PostClick(Control(kLanCheck));
    CHECK(WaitUntil([] { return !IsChecked(Control(kLanCheck)); }, 3000));
    Sleep(700);
    CHECK(FindTopLevel("#32770", g_app.main) == NULL);
    CHECK_EQ_INT(LogMessages().size(), before);

    CheckGroup("running");
    int port = FreePort();
    if (!StartServer(port)) return false;
    CHECK_LOG("局域网访问: 已禁止");
    CHECK_TEXT(kStatus, Fmt("访问地址: http://127.0.0.1:%d (仅本地)", port));
    struct { const char* line; bool ticked; } clicks[] = {{"局域网访问已开启", true}, {"局域网访问已关闭", false}};
    for (auto& c : clicks) {
        CheckCase(ToUtf8(c.line));
        PostClick(Control(kLanCheck));
        MessageBoxInfo box = WaitMessageBox(g_app.main);
        if (CHECK_MSG(box.h != NULL, "no notice")) {
            CHECK_EQ_STR(box.caption, "提示");
            CHECK_EQ_STR(box.text, "设置将在服务器重启后生效");
            CHECK(box.hasIcon);
            CHECK(CloseMessageBox(box.h));
        }
        // The view shows a line once its refresh comes (later under load).
        CHECK_MSG(WaitUntil([&] { return LastLogMessage() == c.line; }, 3000), "last line \"%s\"",
                  Escaped(LastLogMessage()).c_str());
        CHECK_EQ_INT(IsChecked(Control(kLanCheck)), c.ticked);
    }
    CheckCase("");
    // Loopback clients pass the gate with LAN access off.
    CHECK_EQ_INT(Get(port, "/a.txt").status, 200);
    StopServer();
    CHECK_EQ_INT(ExitThroughMenu(), 0);
    return true;
}

// Unticking "显示日志" empties the view and drops lines; ticking it again
// brings nothing back.
static bool ScenarioShowLog()
{
    int port = LaunchServingSite();
    if (!port) return false;
    CheckGroup("unticked");
    PostClick(Control(kLogCheck));
    CHECK(WaitUntil([] { return Text(kLogView).empty(); }, 3000));
    CHECK_EQ_INT(Get(port, "/a.txt").status, 200);
    Sleep(500);
    CHECK_EQ_STR(Text(kLogView), "");

    CheckGroup("ticked again");
    PostClick(Control(kLogCheck));
    CHECK(WaitUntil([] { return IsChecked(Control(kLogCheck)); }, 3000));
    Sleep(500);
    CHECK_EQ_STR(Text(kLogView), "");
    CHECK_EQ_INT(Get(port, "/index.html").status, 200);
    CHECK(WaitUntil([] { return LogMessages().size() >= 2; }, 3000));
    std::vector<std::string> log = LogMessages();
    if (CHECK_MSG(log.size() == 2, "%d lines", (int)log.size())) CHECK_EQ_STR(log[0], "客户端 127.0.0.1 请求URL: /index.html，无查询参数");
    StopServer();
    CHECK_EQ_INT(ExitThroughMenu(), 0);
    return true;
}

// The whole answer to a raw request.
static std::string Exchange(int port, const std::string& request)
{
    SOCKET s = Connect(port);
    if (s == INVALID_SOCKET) return "";
    send(s, request.data(), (int)request.size(), 0);
    std::string all;
    char buf[8192];
    int n;
    while (all.size() < (1u << 20) && (n = recv(s, buf, sizeof buf, 0)) > 0) all.append(buf, (size_t)n);
    closesocket(s);
    return all;
}

static void WriteWide(const std::string& dir, const wchar_t* name, const std::string& data)
{
    wchar_t path[MAX_PATH];
    MultiByteToWideChar(CP_ACP, 0, dir.c_str(), -1, path, MAX_PATH);
    wcscat(path, name);
    HANDLE f = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    DWORD n = 0;
    if (f != INVALID_HANDLE_VALUE) {
        WriteFile(f, data.data(), (DWORD)data.size(), &n, NULL);
        CloseHandle(f);
    }
}

static void DeleteWide(const std::string& dir, const wchar_t* name)
{
    wchar_t path[MAX_PATH];
    MultiByteToWideChar(CP_ACP, 0, dir.c_str(), -1, path, MAX_PATH);
    wcscat(path, name);
    DeleteFileW(path);
}

// Raw requests to the real program: header fields by name, If-Range, the
// path limit, percent-decoded names (the log shows them in GBK, what GBK
// lacks as "?"), their refusals, and content types by extension.
static bool ScenarioRequests()
{
    const std::string data = "0123456789abcdefghij";
    WriteFile_(g_work + "data.bin", data);
    WriteFile_(g_work + "b.txt", "only b.txt");
    WriteFile_(g_work + "PAGE.HTM", "<p>upper</p>");
    WriteFile_(g_work + "m.mjs", "export {};");
    WriteWide(g_work, L"报告 2026.txt", "report");
    WriteWide(g_work, L"\U0001F600 smile.txt", "smile");
    int port = LaunchServingSite();
    if (!port) return false;
    std::string root = SiteRoot();
    const std::string whole = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 20\r\n"
                              "Connection: close\r\n\r\n" + data;
    const std::string first10 = "HTTP/1.1 206 Partial Content\r\nContent-Type: application/octet-stream\r\n"
                                "Content-Length: 10\r\nContent-Range: bytes 0-9/20\r\nConnection: close\r\n\r\n0123456789";

    CheckGroup("header fields");
    struct { const char* name; const char* head; const std::string& answer; } fields[] = {
        {"If-Range before Range", "If-Range: \"e1\"\r\nRange: bytes=0-9\r\n", whole},
        {"If-Range after Range", "Range: bytes=0-9\r\nIf-Range: \"e1\"\r\n", whole},
        {"range: in lower case", "range: bytes=0-9\r\n", first10},
        {"RANGE: in upper case", "RANGE: bytes=0-9\r\n", first10},
        {"Range in the body", "Content-Length: 18\r\n\r\nRange: bytes=0-9\r\n", whole},
    };
    for (auto& f : fields) {
        CheckCase(f.name);
        CHECK_EQ_STR(Exchange(port, std::string("GET /data.bin HTTP/1.1\r\nHost: x\r\n") + f.head + "\r\n"), f.answer);
    }

    CheckGroup("a path that does not fit is never cut");
    // "/./././.../b.txt" with the formed path (root, "\", the URL after its
    // "/") ending at 259 bytes just after "b.txt".
    size_t need = 259 - (root.size() + 1) - strlen("b.txt");
    std::string rel = need % 2 ? "/b.txt" : "b.txt";  // one "//" for an odd length
    while (rel.size() < need + strlen("b.txt")) rel = "./" + rel;
    CheckCase("at the limit");
    CHECK_EQ_INT(root.size() + 1 + rel.size(), 259);
    Answer fits = Get(port, "/" + rel);
    CHECK_EQ_INT(fits.status, 200);
    CHECK_EQ_STR(fits.body, "only b.txt");
    CheckCase("beyond it");
    std::string beyond = "/" + rel + "-does-not-exist";
    Answer cut = Get(port, beyond);
    CHECK_EQ_INT(cut.status, 404);
    CHECK_LOG(Fmt("404 错误: 客户端 127.0.0.1 请求 URL %s，实际文件 %s\\%s 不存在", beyond.c_str(), root.c_str(),
                  beyond.c_str() + 1));

    CheckGroup("percent-decoded names");
    struct { const char* url; int status; const char* body; std::string line; } decoded[] = {
        {"/%E6%8A%A5%E5%91%8A%202026.txt", 200, "report",
         Fmt("200 成功: 客户端 127.0.0.1 请求 URL /%%E6%%8A%%A5%%E5%%91%%8A%%202026.txt，文件 %s\\报告 2026.txt，范围 0-5",
             root.c_str())},
        {"/%F0%9F%98%80%20smile.txt", 200, "smile",
         Fmt("200 成功: 客户端 127.0.0.1 请求 URL /%%F0%%9F%%98%%80%%20smile.txt，文件 %s\\? smile.txt，范围 0-4", root.c_str())},
        {"/%C0%AE%C0%AE/a.txt", 400, "无效的URL编码", "400 错误: 客户端 127.0.0.1 发送无效的URL编码，URL: /%C0%AE%C0%AE/a.txt"},
        {"/%2e%2e%2fa.txt", 403, "禁止访问", "403 错误: 客户端 127.0.0.1 尝试目录遍历攻击，URL: /%2e%2e%2fa.txt"},
        {"/CO%4E", 403, "禁止访问", "403 错误: 客户端 127.0.0.1 尝试目录遍历攻击，URL: /CO%4E"},
    };
    for (auto& d : decoded) {
        CheckCase(d.url);
        Answer a = Get(port, d.url);
        CHECK_EQ_INT(a.status, d.status);
        CHECK_EQ_STR(a.body, d.body);
        CHECK_LOG(d.line);
    }

    CheckGroup("content types");
    struct { const char* url; const char* type; } types[] = {
        {"/PAGE.HTM", "text/html; charset=utf-8"},
        {"/m.mjs", "text/javascript; charset=utf-8"},
        {"/a.txt", "text/plain; charset=utf-8"},
    };
    for (auto& t : types) {
        CheckCase(t.url);
        std::string answer = Exchange(port, std::string("GET ") + t.url + " HTTP/1.1\r\n\r\n");
        CHECK_MSG(answer.find(std::string("\r\nContent-Type: ") + t.type + "\r\n") != std::string::npos, "%s",
                  Escaped(answer.substr(0, answer.find("\r\n\r\n"))).c_str());
    }
    CheckCase("");
    StopServer();
    CHECK_EQ_INT(ExitThroughMenu(), 0);
    const char* files[] = {"data.bin", "b.txt", "PAGE.HTM", "m.mjs"};
    for (const char* f : files) DeleteFileA((g_work + f).c_str());
    DeleteWide(g_work, L"报告 2026.txt");
    DeleteWide(g_work, L"\U0001F600 smile.txt");
    return true;
}

// For the browser test: a run serving the folder ROOT on PORT, left running
// (the "quit" scenario ends it).
static bool ScenarioSite(int port, const std::string& root)
{
    g_work = root + "\\";
    if (!LaunchServingSite(port)) return false;
    CHECK_EQ_INT(Get(port, "/").status, 200);
    HandOverProgram();
    return true;
}

// A changed root field applies from the next request on.
static bool ScenarioRoot()
{
    if (!Launch(g_work)) return false;
    int port = FreePort();
    if (!StartServer(port)) return false;
    CheckGroup("root field while running");
    struct { std::string root; const char* body; } cases[] = {
        {".", "hello a"},  // the program's folder
        {g_work + "b", "hello from b"},
        {"", "hello a"},  // empty: "."
        {g_work + "b\\", "hello from b"},
    };
    for (auto& c : cases) {
        CheckCase("root \"" + ToUtf8(c.root) + "\"");
        SetText(kRootEdit, c.root);
        Answer a = Get(port, "/a.txt");
        CHECK_EQ_INT(a.status, 200);
        CHECK_EQ_STR(a.body, c.body);
    }
    CheckCase("");
    StopServer();
    CHECK_EQ_INT(ExitThroughMenu(), 0);
    return true;
}

struct LoadClient {
    int port, requests, ok;
};

static DWORD WINAPI LoadClientThread(LPVOID arg)
{
    LoadClient* c = (LoadClient*)arg;
    for (int i = 0; i < c->requests; i++)
        if (Get(c->port, "/a.txt").status == 200) c->ok++;
    return 0;
}

// Many requests at once: every line reaches the view, which ends with the
// newest one once the traffic stops (no refresh is lost while merged).
static bool ScenarioLoad()
{
    int port = LaunchServingSite();
    if (!port) return false;
    CheckGroup("concurrent requests");
    const int kThreads = 8, kEach = 25;
    LoadClient clients[kThreads];
    HANDLE threads[kThreads];
    for (int i = 0; i < kThreads; i++) {
        clients[i] = {port, kEach, 0};
        threads[i] = CreateThread(NULL, 0, LoadClientThread, &clients[i], 0, NULL);
    }
    WaitForMultipleObjects(kThreads, threads, TRUE, 60000);
    int ok = 0;
    for (int i = 0; i < kThreads; i++) {
        ok += clients[i].ok;
        CloseHandle(threads[i]);
    }
    CHECK_EQ_INT(ok, kThreads * kEach);
    std::string served = Fmt("200 成功: 客户端 127.0.0.1 请求 URL /a.txt，文件 %s\\a.txt，范围 0-6", SiteRoot().c_str());
    auto count = [&](const std::string& line) {
        int n = 0;
        for (auto& m : LogMessages()) n += m == line;
        return n;
    };
    CHECK_MSG(WaitUntil([&] { return count(served) == ok; }, 10000), "%d of %d served lines shown", count(served), ok);
    CHECK_EQ_INT(count("客户端 127.0.0.1 请求URL: /a.txt，无查询参数"), ok);
    std::string text = Text(kLogView);
    CHECK(text.size() > 2 && text.compare(text.size() - 2, 2, "\r\n") == 0);
    CHECK_EQ_STR(LastLogMessage(), served);
    StopServer();
    CHECK_EQ_INT(ExitThroughMenu(), 0);
    return true;
}

static bool WaitVisible(bool visible, int timeoutMs = 3000)
{
    return WaitUntil([&] { return (IsWindowVisible(g_app.main) != 0) == visible; }, timeoutMs);
}

// Minimise to the tray and back: double click, the menu, single clicks.
static bool ScenarioTray()
{
    if (!Launch(g_work)) return false;
    HWND w = g_app.main;
    const WPARAM uid = 100;
    CheckGroup("minimise");
    CHECK_TIP(kTipStopped);
    PostMessageA(w, WM_SYSCOMMAND, SC_MINIMIZE, 0);
    CHECK(WaitVisible(false));
    CHECK(!IsIconic(w));  // hidden, not minimised: no taskbar button

    CheckGroup("single clicks do nothing");
    UINT nothing[] = {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_RBUTTONDOWN, WM_MOUSEMOVE};
    for (UINT m : nothing) PostMessageA(w, WM_TRAYICON_MSG, uid, m);
    Sleep(500);
    CHECK(!IsWindowVisible(w));
    CHECK(FindTopLevel("#32768", NULL, g_app.pi.dwProcessId) == NULL);

    CheckGroup("double click");
    PostMessageA(w, WM_TRAYICON_MSG, uid, WM_LBUTTONDBLCLK);
    CHECK(WaitVisible(true));
    CHECK(!IsIconic(w));
    CHECK(WaitUntil([&] { return GetForegroundWindow() == w; }, 2000));
    RECT r;
    GetWindowRect(w, &r);
    CHECK_EQ_INT(r.right - r.left, 600);

    CheckGroup("menu opens at the cursor on the right button's release");
    PostMessageA(w, WM_SYSCOMMAND, SC_MINIMIZE, 0);
    CHECK(WaitVisible(false));
    // The pointer moves through the X server, and hiding the window sends
    // pointer events of its own: move it once the window is gone, and give
    // the move time to come back before the program reads the position.
    Sleep(300);
    CHECK(WaitUntil([] {
        POINT p;
        SetCursorPos(400, 400);
        return GetCursorPos(&p) && p.x == 400 && p.y == 400;
    }, 3000));
    Sleep(300);
    PostMessageA(w, WM_TRAYICON_MSG, uid, WM_RBUTTONUP);
    HWND menu = NULL;
    if (CHECK(WaitUntil([&] { return (menu = FindTopLevel("#32768", NULL, g_app.pi.dwProcessId)) != NULL; }, 3000))) {
        RECT m;
        GetWindowRect(menu, &m);
        CHECK_EQ_INT(m.left, 400);
        CHECK_EQ_INT(m.bottom, 400);
        // Escape closes it and nothing happens.
        PostMessageA(menu, WM_KEYDOWN, VK_ESCAPE, 0);
        CHECK(WaitUntil([&] { return !IsWindowVisible(menu); }, 3000));
        Sleep(300);
        CHECK(!IsWindowVisible(w));
    }
    CheckCase("first item");
    PostMessageA(w, WM_TRAYICON_MSG, uid, WM_RBUTTONUP);
    menu = NULL;
    if (CHECK(WaitUntil([&] { return (menu = FindTopLevel("#32768", NULL, g_app.pi.dwProcessId)) != NULL; }, 3000))) {
        PostMessageA(menu, WM_KEYDOWN, VK_DOWN, 0);
        PostMessageA(menu, WM_KEYDOWN, VK_RETURN, 0);
        CHECK(WaitVisible(true));
    }
    CheckCase("");

    CheckGroup("command 1007 and a restarted shell");
    PostMessageA(w, WM_SYSCOMMAND, SC_MINIMIZE, 0);
    CHECK(WaitVisible(false));
    PostCommand(w, 1007);
    CHECK(WaitVisible(true));
    // A restarted shell has forgotten the icon; its broadcast brings it back.
    NOTIFYICONDATAA forget = {};
    forget.cbSize = sizeof forget;
    forget.hWnd = w;
    forget.uID = uid;
    CHECK(Shell_NotifyIconA(NIM_DELETE, &forget));
    CHECK(WaitUntil([] { return TrayTip().empty(); }, 3000));
    PostMessageA(w, RegisterWindowMessageA("TaskbarCreated"), 0, 0);
    CHECK_TIP(kTipStopped);
    CHECK(Running());

    CheckGroup("second item: exit");
    // Right after the icon is added again, Wine's tray may still take the
    // focus from a menu that has just opened, which closes it at once; a
    // user would click again, and so does the test (the menu's opening itself
    // is checked above).
    menu = NULL;
    for (int attempt = 0; attempt < 3 && !menu; attempt++) {
        PostMessageA(w, WM_TRAYICON_MSG, uid, WM_RBUTTONUP);
        WaitUntil([&] { return (menu = FindTopLevel("#32768", NULL, g_app.pi.dwProcessId)) != NULL; }, 1500);
    }
    if (CHECK(menu != NULL)) {
        PostMessageA(menu, WM_KEYDOWN, VK_DOWN, 0);
        PostMessageA(menu, WM_KEYDOWN, VK_DOWN, 0);
        PostMessageA(menu, WM_KEYDOWN, VK_RETURN, 0);
    }
    CHECK_EQ_INT(WaitProgramExit(&g_app, 5000), 0);
    CHECK(WaitUntil([] { return TrayTip().empty(); }, 3000));
    return true;
}

// Ending the program (tray command 1008, or the close box) while a download
// runs: exit code 0 at once, without waiting for the transfer.
static bool ScenarioExitDuringDownload(bool closeBox)
{
    // 64 MiB: far more than the socket buffers hold while the client stalls.
    HANDLE f = CreateFileA((g_work + "big.bin").c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    LARGE_INTEGER size;
    size.QuadPart = 64LL << 20;
    SetFilePointerEx(f, size, NULL, FILE_BEGIN);
    SetEndOfFile(f);
    CloseHandle(f);
    if (!Launch(g_work)) return false;
    int port = FreePort();
    if (!StartServer(port)) return false;
    CheckGroup(closeBox ? "close box during a download" : "tray exit during a download");
    SOCKET s = Connect(port);
    if (!CHECK(s != INVALID_SOCKET)) return false;
    std::string req = "GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    send(s, req.data(), (int)req.size(), 0);
    char buf[65536];
    int got = 0, n;
    while (got < (int)sizeof buf && (n = recv(s, buf, sizeof buf, 0)) > 0) got += n;
    CHECK_MSG(got >= (int)sizeof buf, "download did not start (%d bytes)", got);
    CHECK_TIP(kTipRunning);
    double t0 = NowMs();
    if (closeBox) PostMessageA(g_app.main, WM_SYSCOMMAND, SC_CLOSE, 0);
    else PostCommand(g_app.main, 1008);
    long code = WaitProgramExit(&g_app, 5000);
    CHECK_EQ_INT(code, 0);
    CHECK_MSG(NowMs() - t0 < 3000, "took %.0f ms", NowMs() - t0);
    closesocket(s);
    CHECK(WaitUntil([] { return TrayTip().empty(); }, 3000));
    return true;
}

// The folder dialog: no owner, the window stays usable, the choice shows in
// the root field and the log.
static bool ScenarioBrowse()
{
    if (!Launch(g_work)) return false;
    CheckGroup("folder dialog");
    PostClick(Control(kBrowse));
    HWND dialog = NULL;
    DWORD pid = g_app.pi.dwProcessId;
    if (!CHECK(WaitUntil([&] { return (dialog = FindTopLevel("#32770", NULL, pid)) != NULL; }, 8000))) return false;
    CHECK(GetWindow(dialog, GW_OWNER) == NULL);
    bool titled = false;
    for (auto& c : ChildrenOf(dialog))
        if (c.text == "选择网站根目录") titled = true;
    CHECK_MSG(titled, "dialog lacks the title text");
    // The main window still answers while the dialog is open.
    SetText(kPortEdit, "9999");
    CHECK_EQ_STR(Text(kPortEdit), "9999");
    // The site folder from the desktop down: 我的电脑, C:, then the temp path.
    std::vector<std::string> parts = {"我的电脑", "~(C:)"};
    std::string rest = g_work.substr(3, g_work.size() - 4);  // after "C:\", without the last "\"
    for (size_t at = 0; at <= rest.size();) {
        size_t end = rest.find('\\', at);
        if (end == std::string::npos) end = rest.size();
        parts.push_back(rest.substr(at, end - at));
        at = end + 1;
    }
    std::string trace;
    bool picked = PickFolderInDialog(dialog, parts, &trace);
    CHECK_MSG(picked, "tree walk failed: %s", trace.c_str());
    std::string root = SiteRoot();
    if (picked) {
        CHECK(WaitUntil([&] { return !IsWindow(dialog); }, 5000));
        CHECK_TEXT(kRootEdit, root);
        CHECK_LOG("选择网站根目录: " + root);
    } else {
        PostMessageA(dialog, WM_COMMAND, IDCANCEL, 0);
    }
    if (picked) {
        CheckGroup("the chosen folder is served");
        int port = FreePort();
        if (StartServer(port)) {
            CHECK_EQ_STR(Get(port, "/a.txt").body, "hello a");
            StopServer();
        }
    }
    CHECK_EQ_INT(ExitThroughMenu(), 0);
    return true;
}

// Takes over a program that an earlier driver run left running.
static bool Attach()
{
    HWND w = FindWindowA("TolvaneClass", NULL);
    if (!CHECK_MSG(w != NULL, "no Tolvane window")) return false;
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    g_app.pi.hProcess = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_INFORMATION, FALSE, pid);
    g_app.main = w;
    std::vector<ChildInfo> kids = ChildrenOf(w);
    if (!CHECK_MSG(kids.size() == kControlCount, "%d controls", (int)kids.size())) return false;
    for (int i = 0; i < kControlCount; i++) g_controls[i] = kids[(size_t)i].h;
    return true;
}

// Benchmark host: a run with the window open, left running.
static bool Serve(int port, int log)
{
    WriteFile_(g_work + "k1.bin", std::string(1024, 'k'));
    if (!LaunchServingSite(port)) return false;
    if (!log) {
        PostClick(Control(kLogCheck));
        CHECK(WaitUntil([] { return Text(kLogView).empty(); }, 3000));
    }
    CHECK_EQ_STR(Get(port, "/k1.bin").body, std::string(1024, 'k'));
    HandOverProgram();
    return true;
}

// Ends a program left running. After "serve" the site it served is removed
// (here k1.bin, the rest at the end of main); the browser test's site is its own.
static bool Quit(bool servedSite)
{
    if (!Attach()) return false;
    g_work = Text(kRootEdit) + "\\";
    if (servedSite) DeleteFileA((g_work + "k1.bin").c_str());
    CHECK_EQ_INT(ExitThroughMenu(), 0);
    return true;
}

// Leaves a running program with a log longer than its view for the screenshot.
static bool ScenarioShotStart()
{
    int port = LaunchServingSite();
    if (!port) return false;
    for (int i = 0; i < 12; i++) Get(port, i % 3 ? "/a.txt" : "/?from=screenshot");
    Get(port, "/missing.html");
    CHECK_LOG(Fmt("404 错误: 客户端 127.0.0.1 请求 URL /missing.html，实际文件 %s\\missing.html 不存在", SiteRoot().c_str()));
    RECT r;
    GetWindowRect(g_app.main, &r);
    printf("window %ld %ld %ld %ld\n", r.left, r.top, r.right - r.left, r.bottom - r.top);
    HandOverProgram();  // to the screenshot step
    return true;
}

// The log view shows its last line; then the program ends.
static bool ScenarioShotEnd()
{
    if (!Attach()) return false;
    CheckGroup("log view scrolled to its end");
    HWND view = Control(kLogView);
    int lines = (int)SendTo(view, EM_GETLINECOUNT, 0, 0);
    int first = (int)SendTo(view, EM_GETFIRSTVISIBLELINE, 0, 0);
    CHECK_MSG(lines > 15 && first > 0, "%d lines, first visible %d", lines, first);
    // The last character of the last full line lies inside the view
    // (positions count characters).
    std::string text = Text(kLogView);
    int chars = MultiByteToWideChar(CP_ACP, 0, text.data(), (int)text.size(), NULL, 0);
    LRESULT pos = SendTo(view, EM_POSFROMCHAR, (WPARAM)(chars - 3), 0);
    RECT client;
    GetClientRect(view, &client);
    int y = (short)HIWORD(pos);
    CHECK_MSG(pos != -1 && y >= 0 && y < client.bottom, "last line at y=%d, view height %ld", y, client.bottom);
    g_work = Text(kRootEdit) + "\\";  // the site shot-start made
    CHECK_EQ_INT(ExitThroughMenu(), 0);
    return true;
}

// ---- display scaling ----------------------------------------------------------------

// Launch at dpi: the program starts while the prefix's display scale is dpi.
static HWND LaunchAtDpi(int dpi)
{
    if (!CHECK_MSG(StartProgramAtDpi(&g_app, g_exe, "", "TolvaneClass", dpi, g_work, 20000),
                   "no TolvaneClass window from %s at %d DPI", g_exe.c_str(), dpi))
        return NULL;
    WaitUntil([] { return IsWindowVisible(g_app.main) != 0; }, 5000);
    std::vector<ChildInfo> kids = ChildrenOf(g_app.main);
    if (!CHECK_MSG(kids.size() == kControlCount, "%d controls", (int)kids.size())) return NULL;
    for (int i = 0; i < kControlCount; i++) g_controls[i] = kids[(size_t)i].h;
    return g_app.main;
}

static void ExitByMenu() { CHECK_EQ_INT(ExitThroughMenu(), 0); }

static void CheckBoxesTicked(HWND) { CHECK(IsChecked(Control(kLanCheck)) && IsChecked(Control(kLogCheck))); }

static const DpiProgram kDpiProgram = { "tolvane", kTitle, WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, false,
                                        kLayout, kControlCount, kLogView, LaunchAtDpi, ExitByMenu, CheckBoxesTicked };

int main(int argc, char** argv)
{
    DriverInit();
    const char* scenario = argc > 1 ? argv[1] : "";
    g_exe = ProgramBesideDriver("Tolvane.exe");
    // Every text comparison below assumes the program's code page.
    if (!CHECK_MSG(GetACP() == 936, "ANSI code page %u, not 936 (run under LC_ALL=zh_CN.UTF-8)", GetACP()))
        return CheckSummary();
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    CloseHandle(CreateThread(NULL, 0, Watchdog, (LPVOID)(INT_PTR)90, 0, NULL));
    std::string name = scenario;
    // Scenarios that take over a running program, or serve a folder they are given, make no site.
    if (name != "shot-end" && name != "quit" && name != "site" && name != "site-quit") MakeSite(scenario);

    static const char* const kScenarios = "window port run bind lan showlog root load tray exit-menu exit-close browse "
                                          "requests shot-start shot-end serve site quit site-quit dpi";
    CheckGroup(scenario);
    // A scenario answers true only when it ran to its end: one that stopped
    // early fails the driver even when every check it reached passed.
    bool finished;
    if (name == "window") finished = ScenarioWindow();
    else if (name == "port") finished = ScenarioPort();
    else if (name == "run") finished = ScenarioRun();
    else if (name == "bind") finished = ScenarioBind();
    else if (name == "lan") finished = ScenarioLan();
    else if (name == "showlog") finished = ScenarioShowLog();
    else if (name == "root") finished = ScenarioRoot();
    else if (name == "load") finished = ScenarioLoad();
    else if (name == "tray") finished = ScenarioTray();
    else if (name == "exit-menu") finished = ScenarioExitDuringDownload(false);
    else if (name == "exit-close") finished = ScenarioExitDuringDownload(true);
    else if (name == "browse") finished = ScenarioBrowse();
    else if (name == "requests") finished = ScenarioRequests();
    else if (name == "shot-start") finished = ScenarioShotStart();
    else if (name == "shot-end") finished = ScenarioShotEnd();
    else if (name == "serve" && argc == 4) finished = Serve(atoi(argv[2]), atoi(argv[3]));
    else if (name == "site" && argc == 4) finished = ScenarioSite(atoi(argv[2]), argv[3]);
    else if (name == "quit") finished = Quit(true);
    else if (name == "site-quit") finished = Quit(false);
    else if (name == "dpi" && argc >= 3) finished = RunDpiScenario(kDpiProgram, atoi(argv[2]), argc > 3 ? argv[3] : "");
    else {
        printf("usage: tolvane_e2e SCENARIO; scenarios: %s (serve PORT LOG; site PORT ROOT; dpi DPI [SHOTDIR])\n",
               kScenarios);
        return 2;
    }
    CHECK_MSG(finished, "scenario %s stopped before its end", scenario);
    // A scenario that stopped early leaves the program running: end it.
    if (Running()) {
        CHECK_MSG(false, "program still running at the end of the scenario");
        KillProgram(&g_app);
    }
    if (name != "shot-start" && name != "serve" && name != "site" && name != "site-quit") RemoveSite();
    return CheckSummary();
}
