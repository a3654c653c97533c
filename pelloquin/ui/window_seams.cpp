// What the image engine needs of Pelloquin's window, done on its controls:
// the option boxes and number fields, the progress bar, the information
// boxes, the Yes/No question and the workers' progress notification.
#include "main_window.h"

#include <commctrl.h>

#include "window_seams.h"

int IsOptionChecked(int id)
{
    return IsDlgButtonChecked(g_hwnd, id) == BST_CHECKED;
}

unsigned ReadNumberField(int id)
{
    return GetDlgItemInt(g_hwnd, id, NULL, FALSE);
}

void WriteNumberField(int id, unsigned value)
{
    SetDlgItemInt(g_hwnd, id, value, FALSE);
}

void ShowInfoBox(const char* text)
{
    MessageBoxA(g_hwnd, text, "提示", MB_OK | MB_ICONINFORMATION);
}

// No is the default: Enter alone does not write over anything. A box that
// cannot be shown answers 0, which counts as No.
int AskYesNo(const char* text)
{
    return MessageBoxA(g_hwnd, text, "提示", MB_YESNO | MB_DEFBUTTON2 | MB_ICONWARNING) == IDYES;
}

void SetProgressRange(int total)
{
    // PBM_SETRANGE holds 16-bit bounds; larger totals need the 32-bit form.
    if (total > 65535)
        SendMessageA(g_hProgress, PBM_SETRANGE32, 0, total);
    else
        SendMessageA(g_hProgress, PBM_SETRANGE, 0, MAKELPARAM(0, total));
}

void SetProgressPos(int pos)
{
    SendMessageA(g_hProgress, PBM_SETPOS, (WPARAM)pos, 0);
}

// Worker threads: the one way they reach the window.
void PostProgressNotification(void)
{
    PostMessageA(g_hwnd, WM_PROGRESS_NOTIFY, 0, 0);
}
