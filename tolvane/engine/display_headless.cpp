// The display operations without a window: nothing is shown, the root
// directory is "." unless a host sets another, and what the engine would
// have shown is recorded so that tests can assert it.
#include "display.h"
#include "display_headless.h"
#include "sysdeps.h"

#include <atomic>
#include <string.h>

static CRITICAL_SECTION g_display_cs;
static char g_root[260];
static HeadlessDisplay g_display = {"", -1, 0, 0, 0, 0, 0};
// Counted without the lock: it is on every log line's path.
static std::atomic<int> g_refreshes{0};

static void Lock(void)
{
    static const int initialised = (InitializeCriticalSection(&g_display_cs), 1);
    (void)initialised;
    EnterCriticalSection(&g_display_cs);
}

static void Unlock(void) { LeaveCriticalSection(&g_display_cs); }

void SetHeadlessRoot(const char* root)
{
    Lock();
    size_t n = root ? strlen(root) : 0;
    if (n > 259) n = 259;
    if (n) memcpy(g_root, root, n);
    g_root[n] = 0;
    Unlock();
}

void HoldHeadlessDisplay(int hold)
{
    if (hold) Lock();
    else Unlock();
}

void GetHeadlessDisplay(HeadlessDisplay* out)
{
    Lock();
    *out = g_display;
    Unlock();
    out->logRefreshes = g_refreshes.load();
}

void RefreshLogView(void) { g_refreshes++; }

void ClearLogView(void)
{
    Lock();
    g_display.logViewClears++;
    Unlock();
}

void SetStatusText(const char* text)
{
    Lock();
    size_t n = strlen(text);
    if (n > sizeof g_display.status - 1) n = sizeof g_display.status - 1;
    memcpy(g_display.status, text, n);
    g_display.status[n] = 0;
    g_display.statusChanges++;
    Unlock();
}

void SetTrayTip(int running)
{
    Lock();
    g_display.tray = running ? 1 : 0;
    if (running) g_display.trayRunningCalls++;
    Unlock();
}

void ResetStartButton(void)
{
    Lock();
    g_display.startButtonResets++;
    Unlock();
}

void get_root_directory(char* buffer)
{
    Lock();
    if (g_root[0]) memcpy(buffer, g_root, strlen(g_root) + 1);
    else memcpy(buffer, ".", 2);
    Unlock();
}
