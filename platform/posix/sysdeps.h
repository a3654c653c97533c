// POSIX side of the platform layer: the few Windows calls the engines make,
// mapped onto POSIX so that the engines build and run natively on Linux
// (sanitizers, fuzzers, fair benchmarks). Same names as on Windows; the
// engines never learn which side they are on.
//
// Paths: the engines form Windows paths with "\\"; every call here that takes
// a path treats "\\" as a folder separator, as Windows does.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#define PLATFORM_NAME "posix"

typedef int BOOL;
typedef unsigned char BYTE;
typedef unsigned short WORD;
typedef unsigned int DWORD;
typedef unsigned int UINT;
typedef void* HANDLE;
typedef long long LONGLONG;
#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif
#define WINAPI
#define __stdcall
#define MAX_PATH 260
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)
#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0u
#define WAIT_TIMEOUT 258u
#define WAIT_FAILED 0xFFFFFFFFu

// ---- Windows Sockets -------------------------------------------------------
typedef uint64_t SOCKET;
#define INVALID_SOCKET ((SOCKET)~(uint64_t)0)
#define SOCKET_ERROR (-1)
#define MAKEWORD(lo, hi) ((WORD)(((BYTE)(lo)) | ((WORD)((BYTE)(hi))) << 8))
typedef struct WSAData { WORD wVersion; WORD wHighVersion; char szDescription[257]; } WSADATA;
#define WSAETIMEDOUT ETIMEDOUT
#define WSAEWOULDBLOCK EWOULDBLOCK  // also what a blocking accept gives at its receive limit
#define SD_SEND SHUT_WR             // shutdown: no more sending

// Also lifts the process's limit of open descriptors to the most it may
// have: Windows sets no such limit on sockets (nor does Wine, which lifts it
// the same way), and a server with the usual 1024 would refuse connections
// far below the number it is meant to hold.
int WSAStartup(WORD version, WSADATA* data);
int WSACleanup(void);
int WSAGetLastError(void);
// Wakes a thread blocked in accept on the socket, as closing does on Windows.
int closesocket(SOCKET s);
void SetSocketTimeouts(SOCKET s, int recvMs, int sendMs);
struct SendPace;
// Sends headLen bytes of head, then `length` bytes of the open file fd from
// `offset` on, through the socket s at the pace (send_pace.h). The head
// goes out together with the first part of the file. Returns how many file
// bytes were sent; *sendFailed is 1 when the socket failed (peer gone, pace
// not kept), 0 when the file ended or could not be read first. Here a small
// answer goes out in one send, a larger file is copied by the kernel
// (sendfile) with the socket made non-blocking, each wait bounded by the
// pace; the end of the answer may wait for the socket's close or shutdown
// (at most 200 ms), so that it goes with it.
long long SendFileRange(SOCKET s, const char* head, int headLen, int fd, long long offset, long long length,
                        SendPace* pace, int* sendFailed);

// ---- accepting connections ------------------------------------------------------
// How connections are accepted: -1 or 1 with their first bytes (the kernel
// defers the accept until the request is in, and it is received at once
// without waiting), 0 a plain accept. Read when a listening socket is
// prepared.
extern int g_acceptFirstBytes;

// What a thread that waits for connections on a listening socket knows of it.
struct ListenState {
    SOCKET listening;
    int firstBytes;  // 1: accept completes once the first bytes are in
    int waiters;  // threads that may wait in accept at once (the kernel wakes one per connection)
};
// Room the platform needs behind the first bytes (Windows: two addresses).
#define ACCEPT_ADDRESS_ROOM 0
// What waiting for a connection looks like on every platform.
#include "../accept.h"

// ---- threads and locks -----------------------------------------------------
// initFlag: 0, or STACK_SIZE_PARAM_IS_A_RESERVATION (a thread's stack here
// is always reserved whole, so the flag changes nothing).
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x10000u
uintptr_t _beginthreadex(void* security, unsigned stackSize, unsigned (*start)(void*), void* arg,
                         unsigned initFlag, unsigned* threadId);
BOOL CloseHandle(HANDLE h);  // a thread handle: the thread runs on detached
DWORD WaitForSingleObject(HANDLE h, DWORD ms);  // a thread handle: waits for its end
DWORD GetLastError(void);
void SetLastError(DWORD e);
void Sleep(DWORD ms);
unsigned long long GetTickCount64(void);
// The pace of an answer's sending and the receive with a time limit.
#include "../send_pace.h"
int LogicalProcessorCount(void);
// Number of threads the process has now (0 if it can't be told).
int ProcessThreadCount(void);

typedef struct { pthread_mutex_t m; } CRITICAL_SECTION;
void InitializeCriticalSection(CRITICAL_SECTION* cs);
void DeleteCriticalSection(CRITICAL_SECTION* cs);
void EnterCriticalSection(CRITICAL_SECTION* cs);
void LeaveCriticalSection(CRITICAL_SECTION* cs);

typedef struct { pthread_cond_t c; } CONDITION_VARIABLE;
void InitializeConditionVariable(CONDITION_VARIABLE* cv);
BOOL SleepConditionVariableCS(CONDITION_VARIABLE* cv, CRITICAL_SECTION* cs, DWORD ms);
void WakeConditionVariable(CONDITION_VARIABLE* cv);
void WakeAllConditionVariable(CONDITION_VARIABLE* cv);

// ---- run-time library files ------------------------------------------------
#define _O_RDONLY O_RDONLY
#define _O_WRONLY O_WRONLY
#define _O_RDWR O_RDWR
#define _O_CREAT O_CREAT
#define _O_EXCL O_EXCL
#define _O_TRUNC O_TRUNC
#define _O_BINARY 0
#define _S_IREAD 0400
#define _S_IWRITE 0200
int _open(const char* path, int flags, ...);
int _read(int fd, void* buf, unsigned count);
int _write(int fd, const void* buf, unsigned count);
int _close(int fd);
long long _lseeki64(int fd, long long offset, int origin);
int _access(const char* path, int mode);
int IsRegularFileFd(int fd);
long long FileSizeFd(int fd);
// The size of the open file when it is a regular file, else -1 (one fstat).
long long RegularFileSizeFd(int fd);
int localtime_s(struct tm* out, const time_t* t);

// ---- files by their Unicode names ------------------------------------------
// Natively a narrow name is already the file system's name, and a UTF-8 name
// is used as it is: the same calls as _open and _access.
int OpenFileUtf8(const char* path, int flags, int mode = 0);  // mode as for _open with _O_CREAT
int FileExistsUtf8(const char* path);  // 1 when a file or folder of the name exists
BOOL CreateDirectoryUtf8(const char* path);  // test fixtures
BOOL DeleteFileUtf8(const char* path);
BOOL RemoveDirectoryUtf8(const char* path);
// A text in the program's text encoding as UTF-8, into out[cap]: its length,
// or -1 when it does not fit. Natively a copy: narrow names are the file
// system's bytes, which are what a UTF-8 name joins.
int TextToUtf8(const char* text, char* out, int cap);
// UTF-8 as a text in the program's text encoding (GBK, code page 936, as the
// programs' texts are), into out[cap] (cut to fit): each character GBK can't
// show becomes one "?", as does each byte that isn't valid UTF-8. Returns the length.
int Utf8ToText(const char* utf8, char* out, int cap);

// ---- Windows file search and file operations ------------------------------
#define FILE_ATTRIBUTE_READONLY 0x1u
#define FILE_ATTRIBUTE_DIRECTORY 0x10u
#define FILE_ATTRIBUTE_NORMAL 0x80u
#define MOVEFILE_REPLACE_EXISTING 0x1u
typedef struct {
    DWORD dwFileAttributes;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    char cFileName[MAX_PATH];
} WIN32_FIND_DATAA;
HANDLE FindFirstFileA(const char* pattern, WIN32_FIND_DATAA* data);
BOOL FindNextFileA(HANDLE h, WIN32_FIND_DATAA* data);
BOOL FindClose(HANDLE h);
BOOL MoveFileExA(const char* from, const char* to, DWORD flags);
BOOL DeleteFileA(const char* path);
BOOL CreateDirectoryA(const char* path, void* security);
// The full form of a path, resolved by its text alone as Windows does: a
// relative path below the working folder, "." and ".." parts and repeated
// separators ("\\" or "/") resolved, a trailing separator kept; "/" between
// the parts. The folders need not exist. Returns the length without the
// terminator, or, when buf (size bytes) is too small, the size it needs; 0
// on failure. filePart, when given, points at the last part in buf (NULL
// when the path ends with a separator).
DWORD GetFullPathNameA(const char* path, DWORD size, char* buf, char** filePart);
// Is c the first byte of a two-byte character of the programs' text
// encoding (GBK, code page 936: 0x81 to 0xFE)? The second byte of such a
// character may be a "\\" or a letter.
BOOL IsDBCSLeadByte(BYTE c);
DWORD GetCurrentThreadId(void);
DWORD GetCurrentProcessId(void);

BOOL RemoveDirectoryA(const char* path);  // an empty folder
