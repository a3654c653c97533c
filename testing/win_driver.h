// Cross-process helpers for the end-to-end test drivers: a Windows console
// program in the same Wine prefix and locale as the program under test starts
// it, drives its window through the window system only (as a user's clicks
// and typing would arrive) and reads back what the window shows.
//
// Every message to the program goes through SendMessageTimeout or is posted,
// so a hung program fails a check instead of hanging the run. Texts are the
// program's GBK bytes; ToUtf8 makes them readable in failure output.
#pragma once

#include <windows.h>
#include <commctrl.h>
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <string>
#include <vector>

// ---- time ------------------------------------------------------------------
inline double NowMs()
{
    static LARGE_INTEGER f;
    if (!f.QuadPart) QueryPerformanceFrequency(&f);
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return (double)c.QuadPart * 1000.0 / (double)f.QuadPart;
}

// Polls pred every 20 ms until it holds or timeoutMs has passed.
template <class Pred> bool WaitUntil(Pred pred, int timeoutMs)
{
    double end = NowMs() + timeoutMs;
    for (;;) {
        if (pred()) return true;
        if (NowMs() > end) return false;
        Sleep(20);
    }
}

// ---- texts -----------------------------------------------------------------
inline std::string ToUtf8(const std::string& acp)
{
    if (acp.empty()) return acp;
    std::vector<wchar_t> w(acp.size() + 1);
    int n = MultiByteToWideChar(CP_ACP, 0, acp.data(), (int)acp.size(), w.data(), (int)w.size());
    if (n <= 0) return "<not ACP text>";
    std::string out((size_t)n * 4 + 1, 0);
    int m = WideCharToMultiByte(CP_UTF8, 0, w.data(), n, &out[0], (int)out.size(), NULL, NULL);
    out.resize(m > 0 ? (size_t)m : 0);
    return out;
}

// Captured stdout must not gain "\r" before each "\n".
inline void DriverInit()
{
    _setmode(_fileno(stdout), _O_BINARY);
    setvbuf(stdout, NULL, _IONBF, 0);
}

// ---- messages ----------------------------------------------------------------
inline LRESULT SendTo(HWND h, UINT msg, WPARAM wp, LPARAM lp, bool* ok = nullptr, UINT timeoutMs = 5000)
{
    DWORD_PTR res = 0;
    LRESULT r = SendMessageTimeoutA(h, msg, wp, lp, SMTO_ABORTIFHUNG, timeoutMs, &res);
    if (ok) *ok = r != 0;
    return (LRESULT)res;
}

inline std::string TextOf(HWND h)
{
    // WM_GETTEXT crosses processes with the text marshalled by the system.
    int len = (int)SendTo(h, WM_GETTEXTLENGTH, 0, 0);
    std::vector<char> buf((size_t)(len > 0 ? len : 0) + 256, 0);
    SendTo(h, WM_GETTEXT, (WPARAM)buf.size(), (LPARAM)buf.data());
    return std::string(buf.data());
}

inline bool SetTextOf(HWND h, const std::string& text)
{
    bool ok = false;
    SendTo(h, WM_SETTEXT, 0, (LPARAM)text.c_str(), &ok);
    return ok;
}

inline std::string ClassOf(HWND h)
{
    char c[128] = "";
    GetClassNameA(h, c, sizeof c);
    return c;
}

inline bool IsChecked(HWND button) { return SendTo(button, BM_GETCHECK, 0, 0) == BST_CHECKED; }

// A click as the button itself would report it. Posted, so that a handler
// that opens a message box does not block the driver.
inline void PostClick(HWND button) { PostMessageA(button, BM_CLICK, 0, 0); }
inline void PostCommand(HWND window, int id)
{
    PostMessageA(window, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0);
}

struct ChildInfo {
    HWND h;
    int id;
    std::string cls, text;
    LONG style;
    RECT rect;  // in the parent's client coordinates
};

struct ChildEnum { HWND parent; std::vector<ChildInfo>* out; };
inline BOOL CALLBACK ChildEnumProc(HWND h, LPARAM lp)
{
    ChildEnum* e = (ChildEnum*)lp;
    if (GetParent(h) != e->parent) return TRUE;  // direct children only
    ChildInfo c;
    c.h = h;
    c.id = GetDlgCtrlID(h);
    c.cls = ClassOf(h);
    c.text = TextOf(h);
    c.style = GetWindowLongA(h, GWL_STYLE);
    GetWindowRect(h, &c.rect);
    MapWindowPoints(NULL, e->parent, (POINT*)&c.rect, 2);
    e->out->push_back(c);
    return TRUE;
}

// Direct children in the window system's Z order, which for controls created
// one after another is their creation order.
inline std::vector<ChildInfo> ChildrenOf(HWND parent)
{
    std::vector<ChildInfo> v;
    ChildEnum e = {parent, &v};
    EnumChildWindows(parent, ChildEnumProc, (LPARAM)&e);
    return v;
}

// ---- memory in another process ----------------------------------------------------
// Messages of the common controls that carry a pointer are not marshalled
// between processes: the record they point to is placed in the control's
// own process, and read back from there.
struct RemoteBlock {
    HANDLE process = NULL;
    char* at = NULL;
};

inline bool RemoteAlloc(RemoteBlock* b, HWND control, size_t size)
{
    DWORD pid = 0;
    if (!GetWindowThreadProcessId(control, &pid)) return false;
    b->process = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid);
    if (!b->process) return false;
    b->at = (char*)VirtualAllocEx(b->process, NULL, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    return b->at != NULL;
}

inline void RemoteFree(RemoteBlock* b)
{
    if (b->at) VirtualFreeEx(b->process, b->at, 0, MEM_RELEASE);
    if (b->process) CloseHandle(b->process);
    *b = RemoteBlock();
}

inline bool RemoteWrite(const RemoteBlock& b, size_t offset, const void* data, size_t size)
{
    return WriteProcessMemory(b.process, b.at + offset, data, size, NULL) != 0;
}

inline bool RemoteRead(const RemoteBlock& b, size_t offset, void* data, size_t size)
{
    return ReadProcessMemory(b.process, b.at + offset, data, size, NULL) != 0;
}

inline std::string WideToAcp(const WCHAR* w)
{
    char acp[1024] = "";
    WideCharToMultiByte(CP_ACP, 0, w, -1, acp, sizeof acp, NULL, NULL);
    return acp;
}

// Asks a control of another process for a text: the record (whose text
// pointer field is aimed at a buffer of 260 wide characters placed right
// behind it) is copied into that process, msg is sent with wp and the
// record's address, and the buffer is read back. The text in the ANSI code
// page, or "" when unreadable; a zero reply counts as failure only when
// zeroFails is set.
template <class Record>
std::string RemoteRecordText(HWND control, UINT msg, WPARAM wp, Record rec, LPWSTR Record::*textField, bool zeroFails)
{
    RemoteBlock b;
    std::string out;
    WCHAR text[260] = {0};
    if (RemoteAlloc(&b, control, sizeof rec + sizeof text)) {
        rec.*textField = (LPWSTR)(b.at + sizeof rec);
        bool ok = RemoteWrite(b, 0, &rec, sizeof rec) && RemoteWrite(b, sizeof rec, text, sizeof text);
        LRESULT reply = ok ? SendTo(control, msg, wp, (LPARAM)b.at, &ok) : 0;
        if (ok && (reply || !zeroFails) && RemoteRead(b, sizeof rec, text, sizeof text)) {
            text[259] = 0;
            out = WideToAcp(text);
        }
    }
    RemoteFree(&b);
    return out;
}

// The text of a tree view item, in the ANSI code page ("" when unreadable).
inline std::string TreeItemText(HWND tree, HTREEITEM item)
{
    TVITEMW it = {};
    it.mask = TVIF_TEXT | TVIF_HANDLE;
    it.hItem = item;
    it.cchTextMax = 260;
    return RemoteRecordText(tree, TVM_GETITEMW, 0, it, &TVITEMW::pszText, true);
}

// ---- top-level windows ---------------------------------------------------------
struct TopFind { const char* cls; HWND owner; DWORD pid; HWND found; bool visibleOnly; };
inline BOOL CALLBACK TopFindProc(HWND h, LPARAM lp)
{
    TopFind* a = (TopFind*)lp;
    if (ClassOf(h) != a->cls || (a->visibleOnly && !IsWindowVisible(h))) return TRUE;
    if (a->owner && GetWindow(h, GW_OWNER) != a->owner) return TRUE;
    if (a->pid) {
        DWORD pid = 0;
        GetWindowThreadProcessId(h, &pid);
        if (pid != a->pid) return TRUE;
    }
    a->found = h;
    return FALSE;
}

// A visible top-level window of a class, owned by owner (0: any) and belonging
// to process pid (0: any); with visibleOnly false, hidden ones count too.
inline HWND FindTopLevel(const char* cls, HWND owner = NULL, DWORD pid = 0, bool visibleOnly = true)
{
    TopFind a = {cls, owner, pid, NULL, visibleOnly};
    EnumWindows(TopFindProc, (LPARAM)&a);
    return a.found;
}

// A message box: caption, body text (the static with id 65535) and buttons.
struct MessageBoxInfo {
    HWND h = NULL;
    std::string caption, text;
    int buttons = 0;
    bool hasIcon = false;
};

inline MessageBoxInfo ReadMessageBox(HWND box)
{
    MessageBoxInfo m;
    m.h = box;
    if (!box) return m;
    m.caption = TextOf(box);
    for (auto& c : ChildrenOf(box)) {
        if (c.id == 65535 && _stricmp(c.cls.c_str(), "Static") == 0 && !c.text.empty()) m.text = c.text;
        if (_stricmp(c.cls.c_str(), "Button") == 0) m.buttons++;
        if (_stricmp(c.cls.c_str(), "Static") == 0 && (c.style & SS_ICON)) m.hasIcon = true;
    }
    return m;
}

// Waits for a message box owned by owner and reads it (h NULL: none came).
inline MessageBoxInfo WaitMessageBox(HWND owner, int timeoutMs = 5000, DWORD pid = 0)
{
    HWND box = NULL;
    WaitUntil([&] { return (box = FindTopLevel("#32770", owner, pid)) != NULL; }, timeoutMs);
    // The box is shown before its texts are final only for a moment.
    if (box) Sleep(50);
    return ReadMessageBox(box);
}

// Presses OK (or the only button) and waits for the box to go.
inline bool CloseMessageBox(HWND box, int timeoutMs = 5000)
{
    if (!box) return false;
    PostMessageA(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), (LPARAM)GetDlgItem(box, IDOK));
    return WaitUntil([&] { return !IsWindow(box) || !IsWindowVisible(box); }, timeoutMs);
}

// ---- the program under test ------------------------------------------------------
struct Program {
    PROCESS_INFORMATION pi = {};
    HWND main = NULL;
};

// Starts `"exe" args` (exe a Windows path) in workDir and waits for its
// top-level window of class cls (a shown one, or with visibleOnly false any).
// With shareStdHandles the program writes into the driver's own output (a
// test program started so reports there).
inline bool StartProcessWithWindow(Program* p, const std::string& exe, const std::string& args, bool shareStdHandles,
                                   const std::string& workDir, const char* cls, bool visibleOnly, int timeoutMs)
{
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    if (shareStdHandles) {
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
        si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    }
    std::string cmd = "\"" + exe + "\"" + (args.empty() ? "" : " " + args);
    std::vector<char> line(cmd.begin(), cmd.end());
    line.push_back(0);
    if (!CreateProcessA(NULL, line.data(), NULL, NULL, shareStdHandles, 0, NULL,
                        workDir.empty() ? NULL : workDir.c_str(), &si, &p->pi))
        return false;
    DWORD pid = p->pi.dwProcessId;
    // Stop waiting early when the program has already ended.
    WaitUntil([&] {
        return (p->main = FindTopLevel(cls, NULL, pid, visibleOnly)) != NULL ||
               WaitForSingleObject(p->pi.hProcess, 0) == WAIT_OBJECT_0;
    }, timeoutMs);
    return p->main != NULL;
}

// Starts exe (a Windows path) with the given working folder and waits for its
// top-level window of class cls.
inline bool StartProgram(Program* p, const std::string& exe, const char* cls, const std::string& workDir = "",
                         int timeoutMs = 30000)
{
    return StartProcessWithWindow(p, exe, "", false, workDir, cls, true, timeoutMs);
}

// The Windows path of a program in the driver's own folder (the build puts
// the programs and their drivers side by side).
inline std::string ProgramBesideDriver(const char* exeName)
{
    char self[MAX_PATH] = "";
    GetModuleFileNameA(NULL, self, sizeof self);
    std::string dir(self);
    size_t slash = dir.find_last_of("\\/");
    dir = slash == std::string::npos ? std::string() : dir.substr(0, slash + 1);
    return dir + exeName;
}

// Waits for the program to end; its exit code, or -1 when it did not end in
// time (it is then killed, so no test leaves a process behind).
inline long WaitProgramExit(Program* p, int timeoutMs = 10000)
{
    if (!p->pi.hProcess) return -1;
    DWORD r = WaitForSingleObject(p->pi.hProcess, (DWORD)timeoutMs);
    long code = -1;
    if (r == WAIT_OBJECT_0) {
        DWORD c = 0;
        GetExitCodeProcess(p->pi.hProcess, &c);
        code = (long)c;
    } else {
        TerminateProcess(p->pi.hProcess, 99);
        WaitForSingleObject(p->pi.hProcess, 5000);
    }
    CloseHandle(p->pi.hProcess);
    CloseHandle(p->pi.hThread);
    p->pi = PROCESS_INFORMATION();
    p->main = NULL;
    return code;
}

// Ends the program without asking (after a failed test).
inline void KillProgram(Program* p)
{
    if (!p->pi.hProcess) return;
    TerminateProcess(p->pi.hProcess, 98);
    WaitProgramExit(p, 5000);
}

// ---- the folder picker (SHBrowseForFolder) -----------------------------------------
// Wine's picker ignores a path typed into its edit box: a folder is chosen by
// walking its tree view with item handles, reading each item's name from the
// tree (the dialog may have no edit box). components: names from the desktop
// down, e.g. {"我的电脑", "~(Z:)", "tmp", "in"}; a leading "~" matches a part
// of the name. Returns true when the last component was selected and OK posted.
inline bool PickFolderInDialog(HWND dialog, const std::vector<std::string>& components, std::string* trace = nullptr)
{
    HWND tree = NULL;
    for (auto& c : ChildrenOf(dialog))
        if (c.cls == "SysTreeView32") tree = c.h;
    if (!tree) return false;
    HTREEITEM cur = (HTREEITEM)SendTo(tree, TVM_GETNEXTITEM, TVGN_ROOT, 0);
    for (auto& want : components) {
        SendTo(tree, TVM_EXPAND, TVE_EXPAND, (LPARAM)cur);
        HTREEITEM found = NULL;
        // A folder's children may come a moment after it is expanded.
        WaitUntil([&] {
            for (HTREEITEM it = (HTREEITEM)SendTo(tree, TVM_GETNEXTITEM, TVGN_CHILD, (LPARAM)cur); it;
                 it = (HTREEITEM)SendTo(tree, TVM_GETNEXTITEM, TVGN_NEXT, (LPARAM)it)) {
                std::string name = TreeItemText(tree, it);
                if (trace) *trace += "[" + ToUtf8(name) + "]";
                bool match = want[0] == '~' ? name.find(want.substr(1)) != std::string::npos : name == want;
                if (match) {
                    found = it;
                    return true;
                }
            }
            return false;
        }, 3000);
        if (!found) return false;
        cur = found;
        if (trace) *trace += " > ";
    }
    SendTo(tree, TVM_SELECTITEM, TVGN_CARET, (LPARAM)cur);
    Sleep(50);
    PostMessageA(dialog, WM_COMMAND, IDOK, (LPARAM)GetDlgItem(dialog, IDOK));
    return true;
}

// ---- the notification area ---------------------------------------------------------
// Tooltip texts (in the ANSI code page) of the icons in Wine's stand-alone
// tray window, which Wine shows when no XEmbed tray manager runs (as under
// Xvfb with openbox). Each icon there is a "__winex11_tray_icon" child window
// with a tool in a tooltip control owned by the tray window; the controls
// live in the shell's process, so a text is fetched with TTM_GETTEXTW through
// a buffer placed in that process.
inline std::string TooltipToolText(HWND tooltip, HWND tool)
{
    TTTOOLINFOW ti = {};
    ti.cbSize = sizeof ti;
    ti.hwnd = tool;
    ti.uId = (UINT_PTR)tool;
    return RemoteRecordText(tooltip, TTM_GETTEXTW, 260, ti, &TTTOOLINFOW::lpszText, false);
}

struct OwnedFind { HWND owner; const char* cls; std::vector<HWND>* out; };
inline BOOL CALLBACK OwnedFindProc(HWND h, LPARAM lp)
{
    OwnedFind* f = (OwnedFind*)lp;
    if (GetWindow(h, GW_OWNER) == f->owner && ClassOf(h) == f->cls) f->out->push_back(h);
    return TRUE;
}

inline std::vector<std::string> TrayTips()
{
    std::vector<std::string> tips;
    HWND tray = FindWindowA("__winex11_standalone_tray", NULL);
    if (!tray) return tips;
    std::vector<HWND> tooltips;
    OwnedFind f = {tray, TOOLTIPS_CLASSA, &tooltips};
    EnumWindows(OwnedFindProc, (LPARAM)&f);
    for (auto& icon : ChildrenOf(tray)) {
        if (icon.cls != "__winex11_tray_icon") continue;
        for (HWND tooltip : tooltips) {
            std::string text = TooltipToolText(tooltip, icon.h);
            if (!text.empty()) {
                tips.push_back(text);
                break;
            }
        }
    }
    return tips;
}

// ---- screenshots -------------------------------------------------------------------

// A window as the screen shows it, as a 24-bit BMP file.
inline bool SaveWindowShot(HWND h, const std::string& path)
{
    RECT r;
    GetWindowRect(h, &r);
    int w = r.right - r.left, ht = r.bottom - r.top;
    HDC screen = GetDC(NULL);
    HDC mem = CreateCompatibleDC(screen);
    HBITMAP bmp = CreateCompatibleBitmap(screen, w, ht);
    HGDIOBJ old = SelectObject(mem, bmp);
    BitBlt(mem, 0, 0, w, ht, screen, r.left, r.top, SRCCOPY);
    SelectObject(mem, old);
    BITMAPINFOHEADER bih = {};
    bih.biSize = sizeof bih;
    bih.biWidth = w;
    bih.biHeight = ht;
    bih.biPlanes = 1;
    bih.biBitCount = 24;
    int stride = (w * 3 + 3) & ~3;
    std::vector<unsigned char> px((size_t)stride * ht);
    GetDIBits(mem, bmp, 0, ht, px.data(), (BITMAPINFO*)&bih, DIB_RGB_COLORS);
    DeleteObject(bmp);
    DeleteDC(mem);
    ReleaseDC(NULL, screen);
    BITMAPFILEHEADER bfh = {};
    bfh.bfType = 0x4d42;
    bfh.bfOffBits = sizeof bfh + sizeof bih;
    bfh.bfSize = bfh.bfOffBits + (DWORD)px.size();
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    fwrite(&bfh, sizeof bfh, 1, f);
    fwrite(&bih, sizeof bih, 1, f);
    fwrite(px.data(), 1, px.size(), f);
    fclose(f);
    return true;
}

// ---- display scaling ---------------------------------------------------------------
// Wine reads the display's DPI (HKCU\Control Panel\Desktop\LogPixels) and
// its X11 driver's settings once, as a process starts. A program is started
// at another DPI by setting the values for its start only: the old ones are
// put back as soon as the program's window exists, so the prefix stays as it
// was for every other test.

// A registry value of the user as it was (had: it existed).
struct SavedValue {
    const char* key = nullptr;
    const char* name = nullptr;
    bool had = false;
    DWORD type = 0;
    BYTE data[64] = {};
    DWORD size = 0;
};

inline SavedValue SetUserValue(const char* key, const char* name, DWORD type, const void* data, DWORD size)
{
    SavedValue saved;
    saved.key = key;
    saved.name = name;
    HKEY k;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, key, 0, NULL, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, NULL, &k, NULL) !=
        ERROR_SUCCESS)
        return saved;
    saved.size = sizeof saved.data;
    saved.had = RegQueryValueExA(k, name, NULL, &saved.type, saved.data, &saved.size) == ERROR_SUCCESS;
    RegSetValueExA(k, name, 0, type, (const BYTE*)data, size);
    RegCloseKey(k);
    return saved;
}

inline void RestoreUserValue(const SavedValue& saved)
{
    HKEY k;
    if (!saved.key || RegOpenKeyExA(HKEY_CURRENT_USER, saved.key, 0, KEY_SET_VALUE, &k) != ERROR_SUCCESS) return;
    if (saved.had) RegSetValueExA(k, saved.name, 0, saved.type, saved.data, saved.size);
    else RegDeleteValueA(k, saved.name);
    RegCloseKey(k);
}

struct SavedDpi {
    SavedValue logPixels, decorated;
};

// The DPI for programs started from now on. Wine also draws their frames
// itself (as Windows would, at that DPI), rather than the window manager,
// whose frames keep one size and would leave the window's own frame area
// partly uncovered.
inline SavedDpi SetPrefixDpi(int dpi)
{
    SavedDpi saved;
    DWORD value = (DWORD)dpi;
    saved.logPixels = SetUserValue("Control Panel\\Desktop", "LogPixels", REG_DWORD, &value, sizeof value);
    saved.decorated = SetUserValue("Software\\Wine\\X11 Driver", "Decorated", REG_SZ, "N", 2);
    return saved;
}

inline void RestorePrefixDpi(const SavedDpi& saved)
{
    RestoreUserValue(saved.logPixels);
    RestoreUserValue(saved.decorated);
}

// Starts `"exe" args` at dpi, sharing the driver's standard handles (a test
// program started so reports into the same output), and waits for its
// top-level window of class cls, shown or not.
inline bool StartProgramAtDpi(Program* p, const std::string& exe, const std::string& args, const char* cls, int dpi,
                              const std::string& workDir = "", int timeoutMs = 30000)
{
    SavedDpi saved = SetPrefixDpi(dpi);
    bool started = StartProcessWithWindow(p, exe, args, true, workDir, cls, false, timeoutMs);
    RestorePrefixDpi(saved);
    return started;
}

// A length of a 96-DPI layout at dpi, rounded as MulDiv rounds.
inline int ScaledLength(int value96, int dpi) { return MulDiv(value96, dpi, 96); }

// Is r (left, top, width, height) the 96-DPI rectangle x, y, w, h scaled to
// dpi? Exactly at 96 DPI, else within a pixel each (every number is rounded
// on its own).
inline bool IsScaledRect(const RECT& r, int x, int y, int w, int h, int dpi)
{
    int slack = dpi == 96 ? 0 : 1;
    auto within = [&](long got, int want96) {
        long want = ScaledLength(want96, dpi);
        return got - want <= slack && want - got <= slack;
    };
    return within(r.left, x) && within(r.top, y) && within(r.right - r.left, w) && within(r.bottom - r.top, h);
}

// A function of user32 by name (test programs build for older systems too).
template <class Fn> Fn User32Function(const char* name)
{
    return (Fn)(void*)GetProcAddress(GetModuleHandleA("user32.dll"), name);
}

// The size of the frame (outer minus client size) of a window of that style
// at dpi, as the system has it.
inline SIZE FrameAtDpi(DWORD style, bool menu, int dpi)
{
    typedef BOOL(WINAPI * AdjustFn)(RECT*, DWORD, BOOL, DWORD, UINT);
    AdjustFn adjust = User32Function<AdjustFn>("AdjustWindowRectExForDpi");
    RECT r = {0, 0, 0, 0};
    if (adjust) adjust(&r, style, menu, 0, (UINT)dpi);
    SIZE s = {r.right - r.left, r.bottom - r.top};
    return s;
}

// Pixel width of an icon (0: none).
inline int IconWidth(HICON icon)
{
    ICONINFO info;
    if (!icon || !GetIconInfo(icon, &info)) return 0;
    BITMAP bm = {};
    GetObjectA(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bm, &bm);
    if (info.hbmColor) DeleteObject(info.hbmColor);
    if (info.hbmMask) DeleteObject(info.hbmMask);
    return bm.bmWidth;
}

// Sends WM_DPICHANGED for dpi, with the window rectangle the system would
// suggest, to a window of another process. The rectangle is placed in that
// process: Wine passes the message's pointer on as it is. True when the
// message was answered.
inline bool SendDpiChanged(HWND window, int dpi, const RECT& suggested)
{
    RemoteBlock b;
    bool ok = RemoteAlloc(&b, window, sizeof suggested) && RemoteWrite(b, 0, &suggested, sizeof suggested);
    if (ok) SendTo(window, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), (LPARAM)b.at, &ok);
    RemoteFree(&b);
    return ok;
}

// Runs this test program again with args, in a process started at dpi (see
// StartProgramAtDpi) that makes a window of class cls and reports into our
// output. Its exit code (-1: it did not start, or did not end in time and
// was killed).
inline long RunSelfAtDpi(int dpi, const std::string& args, const char* cls, int timeoutMs = 60000)
{
    char self[MAX_PATH] = "";
    GetModuleFileNameA(NULL, self, sizeof self);
    Program child;
    StartProgramAtDpi(&child, self, args, cls, dpi);
    return child.pi.hProcess ? WaitProgramExit(&child, timeoutMs) : -1;
}

// The process's DPI awareness as the system reports it (0 unaware, 1 system,
// 2 per monitor; -1 where the system cannot tell).
inline int ProcessDpiAwareness()
{
    typedef DPI_AWARENESS_CONTEXT(WINAPI * GetContextFn)(void);
    typedef DPI_AWARENESS(WINAPI * AwarenessFn)(DPI_AWARENESS_CONTEXT);
    GetContextFn context = User32Function<GetContextFn>("GetThreadDpiAwarenessContext");
    AwarenessFn awareness = User32Function<AwarenessFn>("GetAwarenessFromDpiAwarenessContext");
    return context && awareness ? (int)awareness(context()) : -1;
}

// The pixel height a font was made with (its LOGFONT's lfHeight; 0: no font).
inline LONG FontHeight(HFONT font)
{
    LOGFONTA lf;
    return font && GetObjectA(font, sizeof lf, &lf) == (int)sizeof lf ? lf.lfHeight : 0;
}

// Does the text of a label, button or check box fit its control, in the
// control's own font? (A check box's box and gap take 16 pixels at 96 DPI.)
// Other controls (fields, views) scroll their text: true. why: what
// overflows.
inline bool TextFitsControl(HWND control, int dpi, std::string* why)
{
    char cls[64] = "", text[512] = "";
    GetClassNameA(control, cls, sizeof cls);
    bool button = _stricmp(cls, "Button") == 0;
    if (!button && _stricmp(cls, "Static") != 0) return true;
    GetWindowTextA(control, text, sizeof text);
    HDC dc = GetDC(control);
    HGDIOBJ old = SelectObject(dc, (HFONT)SendMessageA(control, WM_GETFONT, 0, 0));
    SIZE ext = {0, 0};
    GetTextExtentPoint32A(dc, text, (int)strlen(text), &ext);
    SelectObject(dc, old);
    ReleaseDC(control, dc);
    RECT r;
    GetClientRect(control, &r);
    LONG style = GetWindowLongA(control, GWL_STYLE) & BS_TYPEMASK;
    bool box = button && (style == BS_CHECKBOX || style == BS_AUTOCHECKBOX);
    LONG need = ext.cx + (box ? MulDiv(16, dpi, 96) : 0);
    char buf[256];
    snprintf(buf, sizeof buf, "\"%s\" needs %ldx%ld, has %ldx%ld", ToUtf8(text).c_str(), need, ext.cy, r.right,
             r.bottom);
    *why = buf;
    return need <= r.right && ext.cy <= r.bottom;
}
