// Tray icon of the web server: added when the control window is created,
// its tooltip following the runs, a double click or the menu bringing the
// window back, minimising hiding the window into it.
#include <atomic>
#include <string.h>

#include "control_window.h"
#include "display.h"
#include "dpi_scaling.h"
#include "server_state.h"

static_assert(sizeof(NOTIFYICONDATAA) == 528, "the full notification icon record");

NOTIFYICONDATAA g_nid;
HMENU hTrayMenu;

// The listener writes the tooltip while the window thread may add or remove
// the icon: both copy the record under this lock and call the shell outside it.
static CRITICAL_SECTION g_trayLock;
static std::atomic<int> g_trayLockReady{0};
static UINT g_taskbarCreatedMsg;

UINT TaskbarCreatedMessage(void)
{
    return g_taskbarCreatedMsg;
}

void InitTrayIcon(HWND window)
{
    if (!g_trayLockReady) {
        InitializeCriticalSection(&g_trayLock);
        g_trayLockReady = 1;
    }
    // Sent to every top-level window when the shell (re)starts.
    g_taskbarCreatedMsg = RegisterWindowMessageA("TaskbarCreated");

    // The notification area shows small icons at the screen's DPI.
    HICON icon = LoadIconForSize(GetModuleHandleA(NULL), ICON_RESOURCE_ID, GetSystemMetrics(SM_CXSMICON));
    if (!icon) icon = LoadIconA(NULL, IDI_APPLICATION);

    EnterCriticalSection(&g_trayLock);
    memset(&g_nid, 0, sizeof g_nid);
    g_nid.cbSize = sizeof g_nid;
    g_nid.hWnd = window;
    g_nid.uID = 100;
    g_nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    g_nid.uCallbackMessage = WM_TRAYICON;
    g_nid.hIcon = icon;
    strcpy(g_nid.szTip, "Tolvane - 已停止");
    NOTIFYICONDATAA add = g_nid;
    LeaveCriticalSection(&g_trayLock);
    Shell_NotifyIconA(NIM_ADD, &add);
}

// A restarted shell has forgotten the icon: add it again as it stands.
void OnTaskbarCreated(void)
{
    if (!g_trayLockReady) return;
    EnterCriticalSection(&g_trayLock);
    NOTIFYICONDATAA add = g_nid;
    LeaveCriticalSection(&g_trayLock);
    if (add.hWnd && add.hIcon) Shell_NotifyIconA(NIM_ADD, &add);
}

void SetTrayTip(int running)
{
    if (!g_trayLockReady) return;
    const char* tip = running ? "Tolvane - 运行中" : "Tolvane - 已停止";
    EnterCriticalSection(&g_trayLock);
    strcpy(g_nid.szTip, tip);
    NOTIFYICONDATAA modify = g_nid;
    LeaveCriticalSection(&g_trayLock);
    // Only the tooltip changes; without an icon the request fails, ignored.
    modify.uFlags = NIF_TIP;
    Shell_NotifyIconA(NIM_MODIFY, &modify);
}

void DestroyTrayIcon(void)
{
    if (!g_trayLockReady) return;
    EnterCriticalSection(&g_trayLock);
    NOTIFYICONDATAA remove = g_nid;
    HICON icon = g_nid.hIcon;
    g_nid.hIcon = NULL;
    LeaveCriticalSection(&g_trayLock);
    Shell_NotifyIconA(NIM_DELETE, &remove);
    if (icon) DestroyIcon(icon);
}

void ShowTrayMenu(HWND window, int x, int y)
{
    hTrayMenu = CreatePopupMenu();
    if (!hTrayMenu) return;
    HBRUSH brush = CreateSolidBrush(BACKGROUND_COLOR);
    MENUINFO info;
    memset(&info, 0, sizeof info);
    info.cbSize = sizeof info;
    info.fMask = MIM_BACKGROUND;
    info.hbrBack = brush;
    SetMenuInfo(hTrayMenu, &info);
    AppendMenuA(hTrayMenu, MF_STRING, ID_TRAY_SHOW, "显示窗口");
    AppendMenuA(hTrayMenu, MF_STRING, ID_TRAY_EXIT, "退出程序");
    // Without the foreground the menu would not close on a click elsewhere.
    SetForegroundWindow(window);
    TrackPopupMenu(hTrayMenu, TPM_LEFTALIGN | TPM_BOTTOMALIGN, x, y, 0, window, NULL);
    PostMessageA(window, WM_NULL, 0, 0);
    DestroyMenu(hTrayMenu);
    hTrayMenu = NULL;
    DeleteObject(brush);
}

void RestoreFromTray(HWND window)
{
    ShowWindow(window, SW_RESTORE);
    SetForegroundWindow(window);
}

// WM_TRAYICON: lParam carries the mouse message over the icon.
void OnTrayNotify(HWND window, LPARAM mouseMessage)
{
    if (mouseMessage == WM_LBUTTONDBLCLK) {
        RestoreFromTray(window);
    } else if (mouseMessage == WM_RBUTTONUP) {
        POINT pt;
        GetCursorPos(&pt);
        ShowTrayMenu(window, pt.x, pt.y);
    }
}

// Minimising hides the window: only the tray icon leads back to it.
LRESULT OnSysCommand(HWND window, WPARAM command, LPARAM lParam)
{
    if (command == SC_MINIMIZE && g_isMinToTray) {
        ShowWindow(window, SW_HIDE);
        return 0;
    }
    return DefWindowProcA(window, WM_SYSCOMMAND, command, lParam);
}
