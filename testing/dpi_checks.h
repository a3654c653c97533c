// Display-scaling checks shared by both programs' window tests: the
// end-to-end drivers, which look at the program's window from another
// process, and the in-process window tests, which can also ask for its font
// and icons. A layout is checked against its 96-DPI numbers scaled to the
// window's DPI.
#pragma once

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "check.h"
#include "win_driver.h"

inline SIZE ClientSize(HWND window)
{
    RECT r;
    GetClientRect(window, &r);
    SIZE s = {r.right, r.bottom};
    return s;
}

// ---- from another process -------------------------------------------------------

// Does a window of that style whose client area is client96 at 96 DPI fit
// the screen at dpi? (The system makes a larger one smaller, which no scaled
// layout would survive.) A failed check says how to give the tests a larger
// screen.
inline bool CheckFitsScreenAtDpi(DWORD style, bool menu, SIZE client96, int dpi)
{
    SIZE frame = FrameAtDpi(style, menu, dpi);
    int needW = ScaledLength(client96.cx, dpi) + frame.cx, needH = ScaledLength(client96.cy, dpi) + frame.cy;
    int screenW = GetSystemMetrics(SM_CXSCREEN), screenH = GetSystemMetrics(SM_CYSCREEN);
    return CHECK_MSG(needW <= screenW && needH <= screenH,
                     "the screen (%dx%d) is too small for the window at %d DPI (%dx%d): start Xvfb larger (WINE_SCREEN)",
                     screenW, screenH, dpi, needW, needH);
}

// The window's client area is client96 scaled to dpi: exactly at 96 DPI,
// else within a pixel each way. Prints both.
inline void CheckScaledClientArea(HWND window, SIZE client96, int dpi)
{
    SIZE client = ClientSize(window);
    int slack = dpi == 96 ? 0 : 1;
    CHECK_MSG(labs(client.cx - ScaledLength(client96.cx, dpi)) <= slack &&
                  labs(client.cy - ScaledLength(client96.cy, dpi)) <= slack,
              "client area %ldx%ld; %ldx%ld at 96 DPI", client.cx, client.cy, client96.cx, client96.cy);
    printf("info: client area %ldx%ld at %d DPI, %ldx%ld at 96 DPI\n", client.cx, client.cy, dpi, client96.cx,
           client96.cy);
}

// The control c (text: its text in the program's code page) stands where its
// 96-DPI rectangle x, y, w, h scaled to dpi puts it (IsScaledRect). Prints
// both.
inline void CheckScaledControlRect(const ChildInfo& c, const std::string& text, int x, int y, int w, int h, int dpi)
{
    const RECT& r = c.rect;
    CHECK_MSG(IsScaledRect(r, x, y, w, h, dpi), "at %ld,%ld size %ldx%ld, expected %d,%d size %dx%d", r.left, r.top,
              r.right - r.left, r.bottom - r.top, ScaledLength(x, dpi), ScaledLength(y, dpi), ScaledLength(w, dpi),
              ScaledLength(h, dpi));
    printf("info: %d DPI %-36s %4ld,%4ld %4ldx%-4ld  (96 DPI: %3d,%3d %3dx%d)\n", dpi, ToUtf8(text).c_str(), r.left,
           r.top, r.right - r.left, r.bottom - r.top, x, y, w, h);
}

// Sends a window of another process WM_DPICHANGED for target, suggesting
// the rectangle the system would (where the window is, sized for its client
// area client96 scaled to target), and checks that the window took it.
inline void CheckDpiChangeTo(HWND window, DWORD style, bool menu, SIZE client96, int target)
{
    RECT before, after;
    GetWindowRect(window, &before);
    SIZE frame = FrameAtDpi(style, menu, target);
    RECT suggested = {before.left, before.top, before.left + ScaledLength(client96.cx, target) + frame.cx,
                      before.top + ScaledLength(client96.cy, target) + frame.cy};
    CHECK(SendDpiChanged(window, target, suggested));
    GetWindowRect(window, &after);
    CHECK_MSG(EqualRect(&after, &suggested), "window at (%ld,%ld)-(%ld,%ld), suggested (%ld,%ld)-(%ld,%ld)", after.left,
              after.top, after.right, after.bottom, suggested.left, suggested.top, suggested.right, suggested.bottom);
}

// The window as the screen shows it, into shotDir\name (nothing without a
// shotDir; a note when the screen is too small to show it whole).
inline void ShotInto(HWND window, const std::string& shotDir, const std::string& name)
{
    if (shotDir.empty()) return;
    RECT r;
    GetWindowRect(window, &r);
    if (r.left < 0 || r.top < 0 || r.right > GetSystemMetrics(SM_CXSCREEN) || r.bottom > GetSystemMetrics(SM_CYSCREEN)) {
        printf("info: no screenshot %s: the window (%ld,%ld)-(%ld,%ld) is not all on the screen\n", name.c_str(),
               r.left, r.top, r.right, r.bottom);
        return;
    }
    Sleep(500);  // painted
    CHECK(SaveWindowShot(window, shotDir + "\\" + name));
}

// A control as a window's layout places it at 96 DPI.
struct ControlLayout {
    const char* cls;
    const char* text;
    LONG style;
    int x, y, w, h, id;
};

// Every control of window where its 96-DPI layout scaled to dpi puts it;
// classes, texts and ids as at 96 DPI. The control at changingText (-1:
// none) keeps no text of its own (a log view).
inline void CheckScaledControls(HWND window, const ControlLayout* layout, int count, int changingText, int dpi)
{
    std::vector<ChildInfo> kids = ChildrenOf(window);
    if (!CHECK_MSG((int)kids.size() == count, "%d controls", (int)kids.size())) return;
    for (int i = 0; i < count; i++) {
        const ControlLayout& e = layout[i];
        const ChildInfo& c = kids[(size_t)i];
        CheckCase(std::to_string(dpi) + " DPI, #" + std::to_string(i + 1) + " " + ToUtf8(e.text));
        CHECK_MSG(_stricmp(c.cls.c_str(), e.cls) == 0, "class %s", c.cls.c_str());
        if (i != changingText) CHECK_EQ_STR(c.text, e.text);
        CHECK_EQ_INT(c.id, e.id);
        CheckScaledControlRect(c, e.text, e.x, e.y, e.w, e.h, dpi);
    }
    CheckCase("");
}

// What the display-scaling scenario needs of one program.
struct DpiProgram {
    const char* name;  // screenshots are <name>-dpi-<dpi>.bmp and <name>-dpi-<dpi>-to-<target>.bmp
    const char* title;
    DWORD style;       // the main window's, and whether it has a menu
    bool menu;
    const ControlLayout* layout;
    int controls, changingText;
    // Starts the program with the prefix's display scale at dpi: its main
    // window once visible, or null (the program then ended).
    HWND (*Launch)(int dpi);
    // Ends it as a user would, checking that it exits with 0.
    void (*Exit)(void);
    // What else holds of the window just started (null: nothing).
    void (*CheckStarted)(HWND window);
};

// The program started at dpi: its client area and every control scaled from
// 96 DPI (the client area measured at 96 DPI first), texts as they were;
// then a WM_DPICHANGED (to 192 DPI, or from 192 down to 96) scales
// everything again and puts the window where the message suggests. With
// shotDir, the window before and after the change is saved there. True when
// the scenario ran to its end.
inline bool RunDpiScenario(const DpiProgram& p, int dpi, const std::string& shotDir)
{
    // Rectangles in the screen's pixels, whatever the driver's own DPI.
    SetProcessDPIAware();
    CheckGroup("client area at 96 DPI");
    HWND w = p.Launch(96);
    if (!w) return false;
    SIZE client96 = ClientSize(w);
    p.Exit();

    CheckGroup(("started at " + std::to_string(dpi) + " DPI").c_str());
    if (!CheckFitsScreenAtDpi(p.style, p.menu, client96, dpi)) return false;
    if (!(w = p.Launch(dpi))) return false;
    CHECK_EQ_STR(TextOf(w), p.title);
    CHECK(p.menu == (GetMenu(w) != NULL));
    if (p.CheckStarted) p.CheckStarted(w);
    CheckScaledClientArea(w, client96, dpi);
    CheckScaledControls(w, p.layout, p.controls, p.changingText, dpi);
    std::string shot = std::string(p.name) + "-dpi-" + std::to_string(dpi);
    ShotInto(w, shotDir, shot + ".bmp");

    int target = dpi == 192 ? 96 : 192;
    CheckGroup(("WM_DPICHANGED from " + std::to_string(dpi) + " to " + std::to_string(target) + " DPI").c_str());
    CheckDpiChangeTo(w, p.style, p.menu, client96, target);
    CheckScaledControls(w, p.layout, p.controls, p.changingText, target);
    ShotInto(w, shotDir, shot + "-to-" + std::to_string(target) + ".bmp");
    p.Exit();
    return true;
}

// ---- in the program's own process -------------------------------------------------

// This process's window of class cls, once it is there (null after 20 s),
// with the screen at dpi (the prefix's scale took effect) and the process
// per-monitor aware (from the manifest).
inline HWND WaitOwnWindowAtDpi(const char* cls, int dpi)
{
    HWND window = NULL;
    if (!CHECK(WaitUntil([&] { return (window = FindTopLevel(cls, NULL, GetCurrentProcessId())) != NULL; }, 20000)))
        return NULL;
    HDC screen = GetDC(NULL);
    CHECK_EQ_INT(GetDeviceCaps(screen, LOGPIXELSY), dpi);
    ReleaseDC(NULL, screen);
    CHECK_EQ_INT(ProcessDpiAwareness(), 2);
    return window;
}

// Every control of the window uses font (but except, which draws no text),
// there are `controls` of them, each one's text fits it, and the window's
// icons have the system's sizes at dpi (16 and 32 pixels at 96 DPI).
inline void CheckControlsFontAndIcons(HWND window, HFONT font, HWND except, int controls, int dpi)
{
    int n = 0;
    for (HWND c = GetWindow(window, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT), n++) {
        if (c != except)
            CHECK_MSG((HFONT)SendMessageA(c, WM_GETFONT, 0, 0) == font, "control %d keeps another font", n + 1);
        std::string why;
        CHECK_MSG(TextFitsControl(c, dpi, &why), "%s", why.c_str());
    }
    CHECK_EQ_INT(n, controls);
    CHECK_EQ_INT(IconWidth((HICON)SendMessageA(window, WM_GETICON, ICON_SMALL, 0)), MulDiv(16, dpi, 96));
    CHECK_EQ_INT(IconWidth((HICON)SendMessageA(window, WM_GETICON, ICON_BIG, 0)), MulDiv(32, dpi, 96));
}

// Sends the process's own window WM_DPICHANGED from dpi to target,
// suggesting its rectangle scaled and moved by 10, 20; checks that the
// window took it.
inline void CheckOwnDpiChange(HWND window, int dpi, int target)
{
    RECT r, suggested;
    GetWindowRect(window, &r);
    SetRect(&suggested, r.left + 10, r.top + 20, r.left + 10 + MulDiv(r.right - r.left, target, dpi),
            r.top + 20 + MulDiv(r.bottom - r.top, target, dpi));
    SendMessageA(window, WM_DPICHANGED, MAKEWPARAM(target, target), (LPARAM)&suggested);
    GetWindowRect(window, &r);
    CHECK_MSG(EqualRect(&r, &suggested), "window at (%ld,%ld)-(%ld,%ld)", r.left, r.top, r.right, r.bottom);
}

// The two ways a window test runs at a display scale:
//   PROGRAM DPI          runs this program again, as "PROGRAM at-dpi DPI", in
//                        a process started at DPI (its window: class cls),
//                        and checks that it ended with 0
//   PROGRAM at-dpi DPI   checkAtDpi(DPI), in this process
// True when argv asked for one of them (the caller then returns
// CheckSummary()).
inline bool RunDpiArguments(int argc, char** argv, const char* cls, void (*checkAtDpi)(int))
{
    if (argc == 3 && strcmp(argv[1], "at-dpi") == 0) {
        checkAtDpi(atoi(argv[2]));
        return true;
    }
    if (argc != 2) return false;
    int dpi = atoi(argv[1]);
    long code = RunSelfAtDpi(dpi, "at-dpi " + std::to_string(dpi), cls);
    CheckGroup(("the checks at " + std::to_string(dpi) + " DPI").c_str());
    CHECK_MSG(code == 0, "the process at %d DPI ended with %ld", dpi, code);
    return true;
}
