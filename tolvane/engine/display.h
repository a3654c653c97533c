// Display operations: the only way the server engine reaches the window.
// The window program implements them on its controls (tolvane/ui); builds
// without a window link display_headless.cpp, where they do nothing visible
// and the root directory is "." unless a test or bench host sets another.
#pragma once

// Shows the current log text in the log view (called after log_cs is released).
void RefreshLogView(void);
// Empties the log view (ClearLog).
void ClearLogView(void);
void SetStatusText(const char* text);
// running: 1 "Tolvane - 运行中", 0 "Tolvane - 已停止".
void SetTrayTip(int running);
void ResetStartButton(void);
// Fills a 260-byte buffer with the root directory, "." when it is empty.
void get_root_directory(char* buffer);
