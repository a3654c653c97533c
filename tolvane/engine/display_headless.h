// Hooks of the display operations for builds without a window (tests, the
// bench host): they set the root directory and read back what the engine
// showed.
#pragma once

struct HeadlessDisplay {
    char status[256];      // last SetStatusText text, "" before any
    int tray;              // last SetTrayTip state: 1 running, 0 stopped, -1 never set
    int statusChanges;     // SetStatusText calls so far
    int trayRunningCalls;  // SetTrayTip(1) calls so far
    int startButtonResets; // ResetStartButton calls so far
    int logRefreshes;      // RefreshLogView calls so far
    int logViewClears;     // ClearLogView calls so far
};

// The root directory get_root_directory reports; NULL or "" gives ".".
void SetHeadlessRoot(const char* root);
void GetHeadlessDisplay(HeadlessDisplay* out);
// hold 1: every later display operation of a server thread (status line,
// tray, start button, root directory, log view clearing) waits until the
// same caller releases it with hold 0. A listener then stops short of its
// accept loop with its socket listening, so tests can line connections up.
void HoldHeadlessDisplay(int hold);
