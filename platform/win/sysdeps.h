// Windows side of the platform layer: the engines are written against the
// Windows API, so here it is simply the real headers, plus the few helpers
// whose Windows form is a line or two.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <process.h>
#include <io.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <time.h>

#define PLATFORM_NAME "windows"

// Receive and send time limits of a socket, in milliseconds (0: none).
// Winsock takes a DWORD of milliseconds; a receive that times out fails
// with WSAETIMEDOUT.
static inline void SetSocketTimeouts(SOCKET s, int recvMs, int sendMs)
{
    DWORD r = (DWORD)recvMs, w = (DWORD)sendMs;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, (const char*)&r, sizeof r);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, (const char*)&w, sizeof w);
}

// Number of logical processors the process may use (at least 1).
static inline int LogicalProcessorCount(void)
{
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    return si.dwNumberOfProcessors > 0 ? (int)si.dwNumberOfProcessors : 1;
}

// Is the opened file a regular file (not a device, pipe or folder)?
static inline int IsRegularFileFd(int fd)
{
    struct _stati64 st;
    if (_fstati64(fd, &st) != 0) return 0;
    if ((st.st_mode & _S_IFMT) != _S_IFREG) return 0;
    // The C run-time reports a console or other character device as _S_IFCHR,
    // but be strict: only a disk file counts.
    HANDLE h = (HANDLE)_get_osfhandle(fd);
    return h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_DISK;
}

// 64-bit size of an open file, or -1.
static inline long long FileSizeFd(int fd)
{
    return _filelengthi64(fd);
}
