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
#include <tlhelp32.h>
#include <io.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <string.h>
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

// Number of threads the process has now (0 if it can't be told).
static inline int ProcessThreadCount(void)
{
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return 0;
    DWORD self = GetCurrentProcessId();
    int n = 0;
    THREADENTRY32 e;
    e.dwSize = sizeof e;
    for (BOOL more = Thread32First(snap, &e); more; more = Thread32Next(snap, &e))
        if (e.th32OwnerProcessID == self) n++;
    CloseHandle(snap);
    return n;
}

// ---- accepting connections ------------------------------------------------------
// How connections are accepted: -1 the best way the system offers (AcceptEx
// taking the request with the connection on Windows; a plain accept under
// Wine, whose AcceptEx costs more round trips to its server than accept and
// a receive together), 0 always a plain accept, 1 always AcceptEx (tests).
// Read when a listening socket is prepared.
extern int g_acceptFirstBytes;

// What a thread that waits for connections on a listening socket knows of it.
struct ListenState {
    SOCKET listening;
    int firstBytes;  // 1: AcceptEx takes the first bytes with the connection
    HANDLE waiting;  // with firstBytes: set when a connection waits that no AcceptEx has taken
    int waiters;     // threads that may wait for connections at once
};
// Room the platform needs behind the first bytes: AcceptEx writes both
// addresses there, each 16 bytes longer than a sockaddr_in.
#define ACCEPT_ADDRESS_ROOM (2 * ((int)sizeof(struct sockaddr_in) + 16))
// What waiting for a connection looks like on every platform.
#include "../accept.h"

// Is the opened file a regular file (not a device, pipe or folder)?
// The size of the open file when it is a regular file (not a device, pipe
// or folder), else -1: one look where a server asks both for each request.
static inline long long RegularFileSizeFd(int fd)
{
    struct _stati64 st;
    if (_fstati64(fd, &st) != 0) return -1;
    if ((st.st_mode & _S_IFMT) != _S_IFREG) return -1;
    // The C run-time reports a console or other character device as _S_IFCHR,
    // but be strict: only a disk file counts.
    HANDLE h = (HANDLE)_get_osfhandle(fd);
    return h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_DISK ? (long long)st.st_size : -1;
}

static inline int IsRegularFileFd(int fd) { return RegularFileSizeFd(fd) >= 0; }

// ---- files by their Unicode names ---------------------------------------------
// The narrow run-time calls take names in the ANSI code page, which can't
// name every file (emoji, most scripts outside GBK). These take the name as
// UTF-8 and go through the wide calls. A name longer than MAX_PATH - 1 UTF-16
// units, or one that isn't valid UTF-8, names no file.
static inline int Utf8ToWidePath(const char* utf8, wchar_t* out)
{
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, out, MAX_PATH) > 0;
}

// _open by a UTF-8 name (mode as for _open with _O_CREAT); -1 when it
// can't be opened.
static inline int OpenFileUtf8(const char* path, int flags, int mode = 0)
{
    wchar_t w[MAX_PATH];
    return Utf8ToWidePath(path, w) ? _wopen(w, flags, mode) : -1;
}

// CreateDirectory, DeleteFile and RemoveDirectory by a UTF-8 name (test fixtures).
static inline BOOL CreateDirectoryUtf8(const char* path)
{
    wchar_t w[MAX_PATH];
    return Utf8ToWidePath(path, w) && CreateDirectoryW(w, NULL);
}

static inline BOOL DeleteFileUtf8(const char* path)
{
    wchar_t w[MAX_PATH];
    return Utf8ToWidePath(path, w) && DeleteFileW(w);
}

static inline BOOL RemoveDirectoryUtf8(const char* path)
{
    wchar_t w[MAX_PATH];
    return Utf8ToWidePath(path, w) && RemoveDirectoryW(w);
}

// 1 when a file or folder of this UTF-8 name exists.
static inline int FileExistsUtf8(const char* path)
{
    wchar_t w[MAX_PATH];
    return Utf8ToWidePath(path, w) && _waccess(w, 0) == 0;
}

// A text in the program's text encoding (the ANSI code page) as UTF-8, into
// out[cap]: its length, or -1 when it does not fit.
static inline int TextToUtf8(const char* text, char* out, int cap)
{
    wchar_t w[1024];
    if (MultiByteToWideChar(CP_ACP, 0, text, -1, w, 1024) <= 0) return -1;
    int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, out, cap, NULL, NULL);
    return n > 0 ? n - 1 : -1;
}

// UTF-8 as a text in the program's text encoding, into out[cap] (cut to
// fit): each character the code page can't show becomes one "?", as does
// each byte that isn't valid UTF-8. Returns the length.
static inline int Utf8ToText(const char* utf8, char* out, int cap)
{
    int used = 0;
    const unsigned char* p = (const unsigned char*)utf8;
    while (*p && used < cap - 1) {
        // One character: its UTF-8 length from the lead byte, then the
        // whole sequence converted (an invalid one fails).
        int len = *p < 0x80 ? 1 : *p >= 0xF0 ? 4 : *p >= 0xE0 ? 3 : *p >= 0xC0 ? 2 : 1;
        for (int i = 1; i < len; i++)
            if (p[i] == 0) len = i;
        wchar_t w[2];
        char mb[8];
        BOOL lossy = FALSE;
        int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, (const char*)p, len, w, 2);
        int n = units > 0 ? WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, w, units, mb, sizeof mb, NULL, &lossy) : 0;
        if (n <= 0 || lossy) {
            mb[0] = '?';
            n = 1;
            if (units <= 0) len = 1;  // not UTF-8: one "?" per byte
        }
        if (n > cap - 1 - used) break;
        memcpy(out + used, mb, (size_t)n);
        used += n;
        p += len;
    }
    out[used] = 0;
    return used;
}

// 64-bit size of an open file, or -1.
static inline long long FileSizeFd(int fd)
{
    return _filelengthi64(fd);
}

// The pace of an answer's sending and the receive with a time limit.
#include "../send_pace.h"

// Sends headLen bytes of head, then `length` bytes of the open file fd from
// `offset` on, through the blocking socket s at the pace (send_pace.h). The
// head goes out together with the first part of the file. Returns how many
// file bytes were sent; *sendFailed is 1 when the socket failed (peer gone,
// pace not kept), 0 when the file ended or could not be read first. Here:
// 8192-byte chunks, one read and one send each.
static inline long long SendFileRange(SOCKET s, const char* head, int headLen, int fd, long long offset,
                                      long long length, SendPace* pace, int* sendFailed)
{
    char chunk[8192];
    long long sent = 0;
    int fill = headLen < (int)sizeof chunk ? headLen : 0;
    *sendFailed = 0;
    if (fill) memcpy(chunk, head, (size_t)fill);
    else if (headLen > 0 && !SendPaced(s, head, headLen, pace)) {
        *sendFailed = 1;
        return 0;
    }
    if (length > 0 && _lseeki64(fd, offset, SEEK_SET) != offset) length = 0;
    for (;;) {
        int want = (int)sizeof chunk - fill;
        if (want > length - sent) want = (int)(length - sent);
        int got = want > 0 ? _read(fd, chunk + fill, (unsigned)want) : 0;
        int total = fill + (got > 0 ? got : 0);
        if (total > 0 && !SendPaced(s, chunk, total, pace)) {
            *sendFailed = 1;
            return sent;
        }
        if (got <= 0) return sent;
        sent += got;
        fill = 0;
    }
}
