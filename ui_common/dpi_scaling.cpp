// Display scaling shared by both programs' windows (see dpi_scaling.h).
#include "dpi_scaling.h"

#include <string.h>

// Functions of newer systems (Windows 10 1607 on), looked up once.
typedef UINT(WINAPI* GetDpiForWindowFn)(HWND);
typedef int(WINAPI* GetSystemMetricsForDpiFn)(int, UINT);
typedef BOOL(WINAPI* AdjustWindowRectExForDpiFn)(RECT*, DWORD, BOOL, DWORD, UINT);

static FARPROC User32Function(const char* name)
{
    // GetModuleHandleA finds only an already loaded DLL and takes no reference, so there is
    // nothing to free. NULL, for a missing module or export alike, sends the callers to their
    // fallbacks.
    HMODULE user32 = GetModuleHandleA("user32.dll");
    return user32 ? GetProcAddress(user32, name) : NULL;
}

// Through void*: the types of the looked-up functions are known here, not to
// the compiler.
template <class Fn> static Fn Lookup(const char* name)
{
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(User32Function(name)));
}

int ScaleForDpi(int value96, int dpi)
{
    // MulDiv keeps a 64-bit intermediate and rounds to nearest: 13 at 144 DPI is 19.5 and gives
    // 20.
    return MulDiv(value96, dpi, USER_DEFAULT_SCREEN_DPI);
}

int ScreenDpi(void)
{
    HDC screen = GetDC(NULL);
    int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSY) : 0;
    if (screen) ReleaseDC(NULL, screen);
    // Callers divide by this result, so it must never be 0.
    return dpi > 0 ? dpi : USER_DEFAULT_SCREEN_DPI;
}

int WindowDpi(HWND window)
{
    // The static keeps a failed lookup too, so the export is searched for only once.
    static GetDpiForWindowFn getDpiForWindow = Lookup<GetDpiForWindowFn>("GetDpiForWindow");
    int dpi = getDpiForWindow && window ? (int)getDpiForWindow(window) : 0;
    return dpi > 0 ? dpi : ScreenDpi();
}

int SystemMetricForDpi(int index, int dpi)
{
    static GetSystemMetricsForDpiFn metricForDpi = Lookup<GetSystemMetricsForDpiFn>("GetSystemMetricsForDpi");
    if (metricForDpi) return metricForDpi(index, (UINT)dpi);
    // GetSystemMetrics answers at the screen's DPI, hence that divisor: 16 on a 96-DPI screen
    // becomes 32 for 192.
    return MulDiv(GetSystemMetrics(index), dpi, ScreenDpi());
}

// The frame's size (outer minus client) at dpi.
static SIZE FrameForDpi(DWORD style, BOOL menu, DWORD exStyle, int dpi)
{
    static AdjustWindowRectExForDpiFn adjustForDpi = Lookup<AdjustWindowRectExForDpiFn>("AdjustWindowRectExForDpi");
    RECT r = {0, 0, 0, 0};
    SIZE frame;
    // Adjusting an empty rectangle moves its edges out by the borders and caption alone, so its
    // extent is the frame.
    if (adjustForDpi && adjustForDpi(&r, style, menu, exStyle, (UINT)dpi)) {
        frame.cx = r.right - r.left;
        frame.cy = r.bottom - r.top;
        return frame;
    }
    // Without it the system's frame is the one at the screen's DPI.
    AdjustWindowRectEx(&r, style, menu, exStyle);
    int screen = ScreenDpi();
    frame.cx = MulDiv(r.right - r.left, dpi, screen);
    frame.cy = MulDiv(r.bottom - r.top, dpi, screen);
    return frame;
}

SIZE WindowSizeForDpi(int width96, int height96, DWORD style, BOOL menu, DWORD exStyle, int dpi)
{
    // The frame need not grow in proportion to the DPI, so only the client part is scaled. With a
    // width of 400, a 96-DPI frame of 16 and a frame of 22 at 192 DPI, the result is 384 * 2 + 22
    // = 790. At 96 DPI the two frames cancel out.
    SIZE frame96 = FrameForDpi(style, menu, exStyle, USER_DEFAULT_SCREEN_DPI);
    SIZE frame = FrameForDpi(style, menu, exStyle, dpi);
    SIZE size;
    size.cx = ScaleForDpi(width96 - frame96.cx, dpi) + frame.cx;
    size.cy = ScaleForDpi(height96 - frame96.cy, dpi) + frame.cy;
    return size;
}

// ---- icons -----------------------------------------------------------------------

#pragma pack(push, 2)
struct IconGroupEntry {  // GRPICONDIRENTRY
    BYTE width, height, colors, reserved;
    WORD planes, bitCount;
    DWORD bytesInRes;
    // Packing to 2 bytes makes an entry 14 bytes long; default alignment would pad it to 16 and
    // misplace every entry after the first.
    WORD id;
};
#pragma pack(pop)

static const void* ResourceData(HINSTANCE module, LPCSTR name, LPCSTR type, DWORD* size)
{
    HRSRC found = FindResourceA(module, name, type);
    HGLOBAL loaded = found ? LoadResource(module, found) : NULL;
    *size = found ? SizeofResource(module, found) : 0;
    return loaded ? LockResource(loaded) : NULL;
}

// The chosen image of the group: its resource id and pixel size (0: none).
static int ChooseIconImage(HINSTANCE module, int group, int size, WORD* id)
{
    DWORD bytes = 0;
    const BYTE* dir = (const BYTE*)ResourceData(module, MAKEINTRESOURCEA(group), (LPCSTR)RT_GROUP_ICON, &bytes);
    // The entries follow a 6-byte header whose last WORD is their count. This return leaves *id
    // unwritten.
    if (!dir || bytes < 6) return 0;
    WORD count;
    memcpy(&count, dir + 4, sizeof count);
    int best = 0, largest = 0;
    WORD bestId = 0, largestId = 0;
    // The count comes from the resource, so each entry must also fit in its size: four entries
    // need 6 + 4 * 14 = 62 bytes.
    for (WORD i = 0; i < count && 6 + (i + 1) * sizeof(IconGroupEntry) <= bytes; i++) {
        IconGroupEntry e;
        memcpy(&e, dir + 6 + i * sizeof e, sizeof e);
        int side = e.width ? e.width : 256;  // 0 stands for 256
        // With images of 16, 32, 48 and 64, size 24 skips 16, takes 32 and keeps it. Size 96
        // matches none, so best stays 0 and the largest, 64, is used below.
        if (side >= size && (!best || side < best)) {
            best = side;
            bestId = e.id;
        }
        if (side > largest) {
            largest = side;
            largestId = e.id;
        }
    }
    if (!best) {
        best = largest;
        bestId = largestId;
    }
    *id = bestId;
    return best;
}

int IconImageSizeFor(HINSTANCE module, int group, int size)
{
    WORD id;
    return ChooseIconImage(module, group, size, &id);
}

HICON LoadIconForSize(HINSTANCE module, int group, int size)
{
    WORD id = 0;
    DWORD bytes = 0;
    const void* image = ChooseIconImage(module, group, size, &id)
                            ? ResourceData(module, MAKEINTRESOURCEA(id), (LPCSTR)RT_ICON, &bytes)
                            : NULL;
    HICON icon = image ? CreateIconFromResourceEx((PBYTE)image, bytes, TRUE, 0x00030000, size, size, LR_DEFAULTCOLOR)
                       : NULL;
    // Loaded without LR_SHARED, so this icon too is the caller's to destroy.
    if (!icon) icon = (HICON)LoadImageA(module, MAKEINTRESOURCEA(group), IMAGE_ICON, size, size, 0);
    return icon;
}

void SetWindowIconsForDpi(HWND window, HINSTANCE module, int group, int dpi)
{
    HICON smallIcon = LoadIconForSize(module, group, SystemMetricForDpi(SM_CXSMICON, dpi));
    HICON bigIcon = LoadIconForSize(module, group, SystemMetricForDpi(SM_CXICON, dpi));
    // WM_SETICON returns the icon it replaces. The old ones are destroyed only after both new ones
    // are set, and must therefore be unshared icons that nothing else still uses.
    HICON oldSmall = (HICON)SendMessageA(window, WM_SETICON, ICON_SMALL, (LPARAM)smallIcon);
    HICON oldBig = (HICON)SendMessageA(window, WM_SETICON, ICON_BIG, (LPARAM)bigIcon);
    if (oldSmall) DestroyIcon(oldSmall);
    // One handle may have served as both icons and must not be destroyed twice.
    if (oldBig && oldBig != oldSmall) DestroyIcon(oldBig);
}
