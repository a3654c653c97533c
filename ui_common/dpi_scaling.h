// Display scaling shared by both programs' windows. Layouts, window sizes and
// font heights are written in 96-DPI units and scaled by the DPI of the
// window they belong to, so a window is as large, and its text as readable,
// at 125 %, 150 % or 200 % as the rest of the desktop. The newer per-monitor
// functions are looked up at run time: on systems without them the screen's
// DPI stands in.
#pragma once

#include "sysdeps.h"

// value96 (a length at 96 DPI) at dpi, rounded as MulDiv rounds.
int ScaleForDpi(int value96, int dpi);

// The screen's DPI (the system DPI of a DPI-aware process).
int ScreenDpi(void);

// The DPI a window is shown at (the screen's where the system cannot tell).
int WindowDpi(HWND window);

// A system metric (GetSystemMetrics index) at dpi.
int SystemMetricForDpi(int index, int dpi);

// Outer size at dpi of a window whose outer size at 96 DPI is width96 x
// height96: its client area scaled, framed by the system's frame at dpi.
SIZE WindowSizeForDpi(int width96, int height96, DWORD style, BOOL menu, DWORD exStyle, int dpi);

// Pixel size of the image of icon group `group` that an icon of `size`
// pixels is made from: the smallest one at least that large (so icons are
// only ever scaled down), else the largest; 0 when the group is missing.
int IconImageSizeFor(HINSTANCE module, int group, int size);

// An icon of size x size pixels made from that image (LoadImage's own
// choice when the group cannot be read); the caller destroys it.
HICON LoadIconForSize(HINSTANCE module, int group, int size);

// Gives the window its small and big icons at dpi, from icon group `group`,
// and destroys the ones they replace.
void SetWindowIconsForDpi(HWND window, HINSTANCE module, int group, int dpi);
