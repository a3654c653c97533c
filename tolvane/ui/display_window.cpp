// The display operations on the control window: the server engine reports
// through them from any thread. Nothing here makes a server thread wait for
// the window thread during a request: their log refreshes are posted and
// merged, and the root folder is read from a copy that the window keeps
// current.
#include "display.h"

#include <atomic>
#include <string.h>

#include "control_window.h"
#include "server_state.h"

// 1 while a WM_REFRESH_LOG is queued: lines logged meanwhile ride on it.
static std::atomic<int> g_refreshPending{0};

// The root field's text, copied on every change (guarded by g_rootLock).
static CRITICAL_SECTION g_rootLock;
static char g_rootText[260];

static void ShowLogNow(void);

// Lines of the window thread itself (the user's commands, the start-up
// lines) are shown at once: they answer what the user just did. Lines of
// server threads are merged and paced (below).
void RefreshLogView(void)
{
    HWND view = hLogEdit;
    if (!view) return;
    static const DWORD windowThread = GetWindowThreadProcessId(view, NULL);
    if (GetCurrentThreadId() == windowThread) {
        ShowLogNow();
        return;
    }
    if (g_refreshPending.exchange(1)) return;
    // The parent, not hWnd: lines are logged while the window is still being
    // created, before WinMain has stored its handle.
    if (!IsWindow(view) || !PostMessageA(GetParent(view), WM_REFRESH_LOG, 0, 0)) g_refreshPending = 0;
}

// Rest of the log view between two refreshes: at least 100 ms, and seven
// times as long as the last refresh took (at most 3 s). Each refresh sets
// the whole text (up to 100 KB), which can take long (under Wine, with the
// CJK font, 0.2 to 0.6 s when the server is busy and the log full); so under
// load the window thread takes at most about an eighth of a core from the
// server, and the view still follows within a few seconds, showing the
// whole log ending at its newest line.
#define REFRESH_MIN_GAP_MS 100
#define REFRESH_MAX_GAP_MS 3000
#define REFRESH_GAP_FACTOR 7

static DWORD g_lastRefresh;                   // window thread only: tick count at the end of the last refresh
static DWORD g_refreshGap = REFRESH_MIN_GAP_MS;  // window thread only

// The pending mark is cleared before the copy is taken, so a line appended
// after the copy queues a refresh of its own.
static void ShowLogNow(void)
{
    static char text[LOG_BUF_SIZE];
    g_refreshPending = 0;
    if (!hLogEdit || !IsWindow(hLogEdit)) return;
    DWORD start = GetTickCount();
    EnterCriticalSection(&log_cs);
    int len = log_len;
    memcpy(text, log_buf, (size_t)len);
    text[len] = 0;
    LeaveCriticalSection(&log_cs);
    SetWindowTextA(hLogEdit, text);
    SendMessageA(hLogEdit, EM_SETSEL, (WPARAM)len, (LPARAM)len);
    SendMessageA(hLogEdit, EM_SCROLLCARET, 0, 0);
    g_lastRefresh = GetTickCount();
    DWORD gap = REFRESH_GAP_FACTOR * (g_lastRefresh - start);
    g_refreshGap = gap < REFRESH_MIN_GAP_MS ? REFRESH_MIN_GAP_MS : gap > REFRESH_MAX_GAP_MS ? REFRESH_MAX_GAP_MS : gap;
}

// Window thread: WM_REFRESH_LOG. Too soon after the last refresh, the timer
// shows the log at the end of the rest; the pending mark stays set
// meanwhile, so new lines post nothing.
void OnRefreshLog(void)
{
    DWORD since = GetTickCount() - g_lastRefresh;
    if (g_lastRefresh && since < g_refreshGap && hLogEdit && IsWindow(hLogEdit) &&
        SetTimer(GetParent(hLogEdit), REFRESH_TIMER_ID, g_refreshGap - since, NULL))
        return;
    ShowLogNow();
}

// Window thread: WM_TIMER of REFRESH_TIMER_ID.
void OnRefreshTimer(HWND window)
{
    KillTimer(window, REFRESH_TIMER_ID);
    ShowLogNow();
}

void ClearLogView(void)
{
    if (hLogEdit && IsWindow(hLogEdit)) SetWindowTextA(hLogEdit, "");
}

void SetStatusText(const char* text)
{
    if (hLocalIpStatic && IsWindow(hLocalIpStatic)) SetWindowTextA(hLocalIpStatic, text);
}

void ResetStartButton(void)
{
    if (hStartBtn && IsWindow(hStartBtn)) SetWindowTextA(hStartBtn, "启动服务器");
}

// Window thread, before the root field exists.
void InitRootText(void)
{
    InitializeCriticalSection(&g_rootLock);
}

// Window thread: the root field was created or its text changed.
void OnRootTextChanged(void)
{
    char text[260] = "";
    GetWindowTextA(hRootEdit, text, sizeof text);
    EnterCriticalSection(&g_rootLock);
    memcpy(g_rootText, text, sizeof text);
    LeaveCriticalSection(&g_rootLock);
}

void get_root_directory(char* buffer)
{
    HWND field = hRootEdit;
    buffer[0] = 0;
    if (field && IsWindow(field)) {
        EnterCriticalSection(&g_rootLock);
        memcpy(buffer, g_rootText, sizeof g_rootText);
        LeaveCriticalSection(&g_rootLock);
    }
    if (!buffer[0]) strcpy(buffer, ".");
}
