// Pelloquin's window code in-process, on a stand-in engine that records the
// calls, for what a user cannot provoke: the start-up failures (the imaging
// library does not start, the window class cannot be registered, the window
// cannot be created), each read and closed from a second thread, and
// progress totals beyond the bar's 16-bit range; and for what another
// process cannot see under Wine (WM_GETFONT and WM_GETICON answer only
// within the process): the font and icons at the DPI the window is made at
// and after a WM_DPICHANGED.
//
//   pelloquin_window_test        at the prefix's display scale (96 DPI)
//   pelloquin_window_test DPI    the window checks in a process started at DPI
#include <stdlib.h>
#include <string.h>

#include <string>

#include "batch_job.h"
#include "batch_settings.h"
#include "check.h"
#include "dpi_checks.h"
#include "formats/format.h"
#include "main_window.h"
#include "win_driver.h"
#include "window_seams.h"

// ---- stand-in engine ------------------------------------------------------------
char g_inputDir[260], g_outputDir[260];
CRITICAL_SECTION g_cs;
static int s_initResult = 1;
static std::string s_calls;

int InitImaging(void)
{
    s_calls += "init ";
    return s_initResult;
}
void WaitForConversions(void) { s_calls += "wait "; }
void RunStartCommand(void) {}
void UpdateProgress(void) {}

// ---- the box, read from another thread -------------------------------------------
struct SeenBox {
    MessageBoxInfo box;
    HWND owner;
    bool windowExisted;
};

static DWORD WINAPI CloseErrorBox(void* out)
{
    SeenBox* seen = (SeenBox*)out;
    HWND box = NULL;
    WaitUntil([&] { return (box = FindTopLevel("#32770", NULL, GetCurrentProcessId())) != NULL; }, 10000);
    if (!box) return 0;
    Sleep(50);
    seen->box = ReadMessageBox(box);
    seen->owner = GetWindow(box, GW_OWNER);
    seen->windowExisted = FindWindowA("PelloquinClass", NULL) != NULL;
    CloseMessageBox(box);
    return 0;
}

// Refuses the creation of the main window (its class only).
static LRESULT CALLBACK RefuseMainWindow(int code, WPARAM wParam, LPARAM lParam)
{
    if (code == HCBT_CREATEWND) {
        CBT_CREATEWNDA* c = (CBT_CREATEWNDA*)lParam;
        if (!IS_INTRESOURCE(c->lpcs->lpszClass) && strcmp(c->lpcs->lpszClass, "PelloquinClass") == 0) return 1;
    }
    return CallNextHookEx(NULL, code, wParam, lParam);
}

static LRESULT CALLBACK PlainWndProc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcA(h, m, w, l); }

static void CheckStartupFailures();
static void CheckProgressRange();
static void CheckWindowAtDpi(int dpi);

int main(int argc, char** argv)
{
    DriverInit();
    CheckGroup("code page");
    if (!CHECK_MSG(GetACP() == 936, "GetACP() = %u", GetACP())) return CheckSummary();
    if (RunDpiArguments(argc, argv, "PelloquinClass", CheckWindowAtDpi)) return CheckSummary();
    CheckStartupFailures();
    CheckProgressRange();
    CheckWindowAtDpi(96);
    return CheckSummary();
}

struct FailureCase {
    const char* name;
    int initResult;
    bool classTaken, creationRefused;
    const char* text;
    const char* calls;  // the stand-in engine's calls, in order
};

static const FailureCase kCases[] = {
    // No batch can have started: nothing to wait for.
    {"imaging library fails", 0, false, false, "GDI+ 初始化失败!", "init "},
    {"class registration fails", 1, true, false, "窗口类注册失败!", "init wait "},
    {"window creation fails", 1, false, true, "窗口创建失败!", "init wait "},
};

static void CheckStartupFailures()
{
    CheckGroup("start-up failures: one error box, no window, exit code 0");
    HINSTANCE self = GetModuleHandleA(NULL);
    for (const FailureCase& c : kCases) {
        CheckCase(c.name);
        s_initResult = c.initResult;
        s_calls.clear();
        if (c.classTaken) {
            WNDCLASSEXA wc = {};
            wc.cbSize = sizeof wc;
            wc.lpfnWndProc = PlainWndProc;
            wc.hInstance = self;
            wc.lpszClassName = "PelloquinClass";
            CHECK(RegisterClassExA(&wc) != 0);
        }
        HHOOK hook = c.creationRefused ? SetWindowsHookExA(WH_CBT, RefuseMainWindow, NULL, GetCurrentThreadId()) : NULL;

        SeenBox seen = {};
        HANDLE reader = CreateThread(NULL, 0, CloseErrorBox, &seen, 0, NULL);
        int code = WinMain(self, NULL, (LPSTR) "", SW_SHOWDEFAULT);
        WaitForSingleObject(reader, 15000);
        CloseHandle(reader);
        if (hook) UnhookWindowsHookEx(hook);
        UnregisterClassA("PelloquinClass", self);

        CHECK_EQ_INT(code, 0);
        CHECK(seen.box.h != NULL);
        CHECK_EQ_STR(seen.box.caption, "错误");
        CHECK_EQ_STR(seen.box.text, c.text);
        CHECK_EQ_INT(seen.box.buttons, 1);
        CHECK(seen.box.hasIcon);
        CHECK_MSG(seen.owner == NULL, "the box has an owner");
        CHECK_MSG(!seen.windowExisted, "a main window existed");
        CHECK_EQ_STR(s_calls, c.calls);
        CHECK_MSG(g_hNormalFont == NULL, "the font was not released");
    }
}

static void CheckProgressRange()
{
    CheckGroup("progress range, within and beyond 16 bits");
    InitCommonControls();
    HWND parent = CreateWindowExA(0, "STATIC", "", WS_POPUP, 0, 0, 100, 100, NULL, NULL, NULL, NULL);
    g_hProgress = CreateWindowExA(0, PROGRESS_CLASSA, "", WS_CHILD | PBS_SMOOTH, 0, 0, 50, 10, parent, NULL, NULL, NULL);
    for (int total : {1, 8, 65535, 65536, 70000, 2000000}) {
        CheckCase("total " + std::to_string(total));
        SetProgressRange(total);
        CHECK_EQ_INT(SendMessageA(g_hProgress, PBM_GETRANGE, TRUE, 0), 0);
        CHECK_EQ_INT(SendMessageA(g_hProgress, PBM_GETRANGE, FALSE, 0), total);
        SetProgressPos(total - 1);
        CHECK_EQ_INT(SendMessageA(g_hProgress, PBM_GETPOS, 0, 0), total - 1);
    }
    DestroyWindow(parent);
    g_hProgress = NULL;
}

// ---- display scaling ---------------------------------------------------------------

// Font, its use by every control but the bar, and the window's icons, all at dpi.
static void CheckFontAndIcons(HWND window, int dpi)
{
    CheckCase(std::to_string(dpi) + " DPI");
    CHECK_EQ_INT(FontHeight(g_hNormalFont), MulDiv(-12, dpi, 96));
    LOGFONTA lf = {};
    GetObjectA(g_hNormalFont, sizeof lf, &lf);
    CHECK_EQ_STR(lf.lfFaceName, "微软雅黑");
    CheckControlsFontAndIcons(window, g_hNormalFont, g_hProgress, 29, dpi);
}

static DWORD WINAPI CheckWindow(void* arg)
{
    int dpi = *(int*)arg;
    CheckGroup(("window made at " + std::to_string(dpi) + " DPI").c_str());
    HWND window = WaitOwnWindowAtDpi("PelloquinClass", dpi);
    if (!window) return 0;
    CheckFontAndIcons(window, dpi);

    int target = dpi == 192 ? 96 : 192;
    CheckGroup(("WM_DPICHANGED from " + std::to_string(dpi) + " to " + std::to_string(target) + " DPI").c_str());
    HFONT before = g_hNormalFont;
    CheckOwnDpiChange(window, dpi, target);
    CheckFontAndIcons(window, target);
    CHECK_MSG(FontHeight(before) == 0, "the font it replaced was not deleted");
    PostMessageA(window, WM_CLOSE, 0, 0);
    return 0;
}

// Runs WinMain (on the stand-in engine) with the checks beside it.
static void CheckWindowAtDpi(int dpi)
{
    s_initResult = 1;
    s_calls.clear();
    HANDLE checker = CreateThread(NULL, 0, CheckWindow, &dpi, 0, NULL);
    int code = WinMain(GetModuleHandleA(NULL), NULL, (LPSTR) "", SW_SHOWNORMAL);
    WaitForSingleObject(checker, 30000);
    CloseHandle(checker);
    CheckGroup("WinMain's end");
    CHECK_EQ_INT(code, 0);
    CHECK_EQ_STR(s_calls, "init wait ");
    CHECK_MSG(g_hNormalFont == NULL, "the font was not released");
}
