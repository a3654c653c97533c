// Pelloquin's window: the entry point, the main window with its controls and
// commands, and the help menu. Window thread only.
#pragma once

#include "sysdeps.h"

// Identifiers of the window's own commands and controls; the engine's
// settings controls are in batch_settings.h.
enum {
    IDC_BROWSE_INPUT = 1001, IDC_BROWSE_OUTPUT = 1002, IDC_START = 1003, IDC_EXIT = 1004,
    IDC_INPUT_PATH = 1005, IDC_OUTPUT_PATH = 1006, IDC_PROGRESS = 1016,
    IDM_USAGE_HELP = 2001, IDM_ABOUT = 2002,
};
// Posted by a worker each time it has finished a file.
#define WM_PROGRESS_NOTIFY (WM_USER + 1)

extern HWND g_hwnd;         // null until CreateWindowExA has returned
extern HWND g_hProgress;
extern HFONT g_hNormalFont;

void CreateNormalFont(void);
void DestroyNormalFont(void);
void SetControlFont(HWND control);
void InitControls(HWND parent);
void SelectFolder(HWND owner, char* path, const char* title);
LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// help_menu.cpp
void CreateMenus(HWND hwnd);
void ShowUsageHelp(HWND owner);
void ShowAboutDialog(HWND owner);
