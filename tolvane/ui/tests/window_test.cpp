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
    int controls = 0;
    for (HWND c = GetWindow(window, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT), controls++)
        CHECK_MSG((HFONT)SendMessageA(c, WM_GETFONT, 0, 0) == hMsyhFont, "control %d keeps another font", controls + 1);
    CHECK_EQ_INT(controls, 13);
    for (HWND c = GetWindow(window, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
        std::string why;
        CHECK_MSG(TextFitsControl(c, dpi, &why), "%s", why.c_str());
    }
    // The system's icon sizes: 16 and 32 pixels at 96 DPI, in proportion above.
    CHECK_EQ_INT(IconWidth((HICON)SendMessageA(window, WM_GETICON, ICON_SMALL, 0)), MulDiv(16, dpi, 96));
    CHECK_EQ_INT(IconWidth((HICON)SendMessageA(window, WM_GETICON, ICON_BIG, 0)), MulDiv(32, dpi, 96));
}

struct WindowRun {
    int dpi;
};

static DWORD WINAPI CheckWindow(void* arg)
{
    int dpi = ((WindowRun*)arg)->dpi;
    HWND window = NULL;
    CheckGroup(Fmt("window made at %d DPI", dpi).c_str());
    if (!CHECK(WaitUntil([&] {
            return (window = FindTopLevel("TolvaneClass", NULL, GetCurrentProcessId())) != NULL;
        }, 20000)))
        return 0;
    HDC screen = GetDC(NULL);
    CHECK_EQ_INT(GetDeviceCaps(screen, LOGPIXELSY), dpi);  // the prefix's scale took effect
    ReleaseDC(NULL, screen);
    CHECK_EQ_INT(ProcessDpiAwareness(), 2);  // per monitor, from the manifest
    CheckFontAndIcons(window, dpi);
    // The notification area's icons are small icons at the screen's DPI.
    CHECK_EQ_INT(IconWidth(g_nid.hIcon), MulDiv(16, dpi, 96));

    int target = dpi == 192 ? 96 : 192;
    CheckGroup(Fmt("WM_DPICHANGED from %d to %d DPI", dpi, target).c_str());
    HFONT before = hMsyhFont;
    RECT r, suggested;
    GetWindowRect(window, &r);
    SetRect(&suggested, r.left + 10, r.top + 20, r.left + 10 + MulDiv(r.right - r.left, target, dpi),
            r.top + 20 + MulDiv(r.bottom - r.top, target, dpi));
    SendMessageA(window, WM_DPICHANGED, MAKEWPARAM(target, target), (LPARAM)&suggested);
    CheckFontAndIcons(window, target);
    CHECK_MSG(FontHeight(before) == 0, "the font it replaced was not deleted");
    GetWindowRect(window, &r);
    CHECK_MSG(EqualRect(&r, &suggested), "window at (%ld,%ld)-(%ld,%ld)", r.left, r.top, r.right, r.bottom);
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
    if (argc == 3 && strcmp(argv[1], "at-dpi") == 0) {
        CheckWindowAtDpi(atoi(argv[2]));
        return CheckSummary();
    }
    if (argc == 2) {
        int dpi = atoi(argv[1]);
        long code = RunSelfAtDpi(dpi, Fmt("at-dpi %d", dpi), "TolvaneClass");
        CheckGroup(Fmt("the checks at %d DPI", dpi).c_str());
        CHECK_MSG(code == 0, "the process at %d DPI ended with %ld", dpi, code);
        return CheckSummary();
    }
    CheckIconImages();
    CheckWindowAtDpi(96);
    return CheckSummary();
}
