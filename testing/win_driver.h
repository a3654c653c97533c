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

// Starts exe (a Windows path) with the given working folder and waits for its
// top-level window of class cls.
inline bool StartProgram(Program* p, const std::string& exe, const char* cls, const std::string& workDir = "",
                         int timeoutMs = 30000)
{
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    std::string cmd = "\"" + exe + "\"";
    std::vector<char> line(cmd.begin(), cmd.end());
    line.push_back(0);
    if (!CreateProcessA(NULL, line.data(), NULL, NULL, FALSE, 0, NULL, workDir.empty() ? NULL : workDir.c_str(), &si,
                        &p->pi))
        return false;
    DWORD pid = p->pi.dwProcessId;
    // Stop waiting early when the program has already ended.
    WaitUntil([&] {
        return (p->main = FindTopLevel(cls, NULL, pid)) != NULL || WaitForSingleObject(p->pi.hProcess, 0) == WAIT_OBJECT_0;
    }, timeoutMs);
    return p->main != NULL;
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
