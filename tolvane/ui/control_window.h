// Window-side state of Tolvane shared by the control window, the tray icon
// and the display operations: the window handles and the private messages.
#pragma once

#include "sysdeps.h"
#include <shellapi.h>

// Notifications of the tray icon (lParam: the mouse message).
#define WM_TRAYICON (WM_USER + 1)
// Posted by RefreshLogView: show the current log text (at most one queued).
#define WM_REFRESH_LOG (WM_APP + 1)
// Timer that shows the log when a refresh came too soon after the last one.
#define REFRESH_TIMER_ID 1

#define ID_ROOT_BUTTON 1
#define ID_START_BUTTON 2
#define ID_LAN_CHECK 3
#define ID_SHOWLOG_CHECK 4
#define ID_TRAY_SHOW 1007
#define ID_TRAY_EXIT 1008

#define ICON_RESOURCE_ID 1000
#define BACKGROUND_COLOR RGB(249, 250, 251)
#define TEXT_COLOR RGB(31, 41, 55)

// Set on the window thread while the window is created, before any server
// thread exists; server threads only read them (and test them with IsWindow).
extern HINSTANCE hInst;
extern HWND hWnd;
extern HWND hPortEdit, hRootEdit, hRootBtn, hDefaultPagesEdit, hStartBtn, hLogEdit;
extern HWND hLocalIpStatic, hLanAccessCheck, hShowLogCheck;
extern HFONT hMsyhFont;
extern HBRUSH hBgBrush;

// Tray icon (tray_icon.cpp).
extern NOTIFYICONDATAA g_nid;
extern HMENU hTrayMenu;
void InitTrayIcon(HWND window);
void ShowTrayMenu(HWND window, int x, int y);
void DestroyTrayIcon(void);
void OnTrayNotify(HWND window, LPARAM mouseMessage);
LRESULT OnSysCommand(HWND window, WPARAM command, LPARAM lParam);
void RestoreFromTray(HWND window);
// The shell's "TaskbarCreated" message (0 until the icon is first added).
UINT TaskbarCreatedMessage(void);
void OnTaskbarCreated(void);

// Window side of the display operations (display_window.cpp).
void InitRootText(void);
void OnRootTextChanged(void);
void OnRefreshLog(void);
void OnRefreshTimer(HWND window);
