// Tolvane's control window in-process, for what another process cannot see
// of it under Wine (WM_GETFONT and WM_GETICON answer only within the
// process): its font and icons at the DPI the window is made at and after a
// WM_DPICHANGED, the tray icon's size, and which image of the icon group an
// icon of each size is made from. The real WinMain runs on the main thread;
// a second thread checks the window and closes it.
//
//   tolvane_window_test        at the prefix's display scale (96 DPI)
//   tolvane_window_test DPI    the window checks in a process started at DPI
#include "control_window.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "check.h"
#include "dpi_checks.h"
#include "dpi_scaling.h"
#include "win_driver.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int);

static const int kIconGroup = 1000;

static std::string Fmt(const char* format, int a, int b = 0)
{
    char buf[256];
    snprintf(buf, sizeof buf, format, a, b);
    return buf;
}

// Font, its use by every control, window and tray icons, all at dpi.
static void CheckFontAndIcons(HWND window, int dpi)
{
    CheckCase(Fmt("%d DPI", dpi));
    CHECK_EQ_INT(FontHeight(hMsyhFont), MulDiv(-13, dpi, 96));
    LOGFONTA lf = {};
    GetObjectA(hMsyhFont, sizeof lf, &lf);
    CHECK_EQ_STR(lf.lfFaceName, "Microsoft YaHei");
    CheckControlsFontAndIcons(window, hMsyhFont, NULL, 13, dpi);
}

struct WindowRun {
    int dpi;
};

static DWORD WINAPI CheckWindow(void* arg)
{
    int dpi = ((WindowRun*)arg)->dpi;
    CheckGroup(Fmt("window made at %d DPI", dpi).c_str());
    HWND window = WaitOwnWindowAtDpi("TolvaneClass", dpi);
    if (!window) return 0;
    CheckFontAndIcons(window, dpi);
    // The notification area's icons are small icons at the screen's DPI.
    CHECK_EQ_INT(IconWidth(g_nid.hIcon), MulDiv(16, dpi, 96));

    int target = dpi == 192 ? 96 : 192;
    CheckGroup(Fmt("WM_DPICHANGED from %d to %d DPI", dpi, target).c_str());
    HFONT before = hMsyhFont;
    CheckOwnDpiChange(window, dpi, target);
    CheckFontAndIcons(window, target);
    CHECK_MSG(FontHeight(before) == 0, "the font it replaced was not deleted");
    CHECK_EQ_INT(ProcessDpiAwareness(), 2);
    PostMessageA(window, WM_CLOSE, 0, 0);
    return 0;
}

// Runs WinMain with the checks beside it; its exit code must be 0.
static void CheckWindowAtDpi(int dpi)
{
    WindowRun run = {dpi};
    HANDLE checker = CreateThread(NULL, 0, CheckWindow, &run, 0, NULL);
    int code = WinMain(GetModuleHandleA(NULL), NULL, (LPSTR) "", SW_SHOWNORMAL);
    WaitForSingleObject(checker, 30000);
    CloseHandle(checker);
    CheckGroup("WinMain's end");
    CHECK_EQ_INT(code, 0);
}

// Each size is made from the smallest image at least as large, so an icon
// is never an enlarged smaller image; beyond the largest, the largest.
static void CheckIconImages()
{
    CheckGroup("icon image for each size");
    HINSTANCE self = GetModuleHandleA(NULL);
    struct { int size, image; } cases[] = {
        {16, 16}, {20, 32}, {24, 32}, {32, 32}, {40, 48}, {48, 48}, {56, 64}, {64, 64}, {96, 64}, {256, 64},
    };
    for (auto& c : cases) {
        CheckCase(Fmt("%d px", c.size));
        CHECK_EQ_INT(IconImageSizeFor(self, kIconGroup, c.size), c.image);
        HICON icon = LoadIconForSize(self, kIconGroup, c.size);
        CHECK_EQ_INT(IconWidth(icon), c.size);
        if (icon) DestroyIcon(icon);
    }
    CheckCase("missing group");
    CHECK_EQ_INT(IconImageSizeFor(self, 999, 24), 0);
    CHECK(LoadIconForSize(self, 999, 24) == NULL);
}

int main(int argc, char** argv)
{
    DriverInit();
    CheckGroup("code page");
    if (!CHECK_MSG(GetACP() == 936, "GetACP() = %u", GetACP())) return CheckSummary();
    if (RunDpiArguments(argc, argv, "TolvaneClass", CheckWindowAtDpi)) return CheckSummary();
    CheckIconImages();
    CheckWindowAtDpi(96);
    return CheckSummary();
}
