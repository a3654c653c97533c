// Test helpers: the activity log as lines without their timestamps, and a
// bounded wait for lines that other threads write.
#pragma once

#include "server_state.h"

#include <string>
#include <vector>

inline std::string LogText()
{
    InitLogLock();
    EnterCriticalSection(&log_cs);
    std::string text(log_buf, (size_t)log_len);
    LeaveCriticalSection(&log_cs);
    return text;
}

// "[YYYY-MM-DD HH:MM:SS] " at the start of a line.
inline bool HasStamp(const std::string& line)
{
    static const char shape[] = "[0000-00-00 00:00:00] ";
    if (line.size() < 22) return false;
    for (int i = 0; i < 22; i++) {
        char c = line[(size_t)i];
        if (shape[i] == '0' ? (c < '0' || c > '9') : c != shape[i]) return false;
    }
    return true;
}

// The log's complete lines, timestamps removed.
inline std::vector<std::string> LogLines()
{
    std::string text = LogText();
    std::vector<std::string> lines;
    size_t at = 0, end;
    while ((end = text.find("\r\n", at)) != std::string::npos) {
        std::string line = text.substr(at, end - at);
        lines.push_back(HasStamp(line) ? line.substr(22) : line);
        at = end + 2;
    }
    return lines;
}

inline bool LogHas(const std::string& line)
{
    for (const std::string& l : LogLines())
        if (l == line) return true;
    return false;
}

inline bool LogHasPrefix(const std::string& prefix)
{
    for (const std::string& l : LogLines())
        if (l.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
}

// Waits (at most ms) until the log holds at least n lines.
inline bool WaitLogLines(size_t n, unsigned ms = 5000)
{
    unsigned long long until = GetTickCount64() + ms;
    while (LogLines().size() < n) {
        if (GetTickCount64() > until) return false;
        Sleep(5);
    }
    return true;
}

inline bool WaitLogPrefix(const std::string& prefix, unsigned ms = 5000)
{
    unsigned long long until = GetTickCount64() + ms;
    while (!LogHasPrefix(prefix)) {
        if (GetTickCount64() > until) return false;
        Sleep(5);
    }
    return true;
}
