// Test helpers for the running engine over loopback: free ports, client
// connections, reading an answer to its end, and a listener started and
// stopped in the test's own process with the headless display.
#pragma once

#include "display_headless.h"
#include "listener.h"
#include "server_state.h"

#include "check.h"

#include <stdlib.h>
#include <string.h>
#include <string>

// The way connections are accepted, from the test's arguments:
// --accept=first-bytes (Windows: AcceptEx, which the tests under Wine would
// otherwise not use) or --accept=plain; else the system's choice.
inline void TakeAcceptArgument(int argc, char** argv)
{
    for (int i = 1; i < argc; i++) TakeAcceptOption(argv[i]);
}

// ---- client ------------------------------------------------------------------------
inline int FreePort(void)
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    bind(s, (struct sockaddr*)&a, sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, (struct sockaddr*)&a, &len);
    closesocket(s);
    return ntohs(a.sin_port);
}

// A connected client socket (bound to `from` when given), or INVALID_SOCKET.
inline SOCKET Connect(int port, const char* from = NULL, const char* to = "127.0.0.1", int rcvbuf = 0)
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    SetSocketTimeouts(s, 10000, 10000);
    if (rcvbuf) setsockopt(s, SOL_SOCKET, SO_RCVBUF, (const char*)&rcvbuf, sizeof rcvbuf);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    if (from) {
        a.sin_addr.s_addr = inet_addr(from);
        if (bind(s, (struct sockaddr*)&a, sizeof a) != 0) {
            closesocket(s);
            return INVALID_SOCKET;
        }
    }
    a.sin_port = htons((unsigned short)port);
    a.sin_addr.s_addr = inet_addr(to);
    if (connect(s, (struct sockaddr*)&a, sizeof a) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

// Everything the peer sends until it closes (at most 10 s per receive).
inline std::string ReadAll(SOCKET s)
{
    std::string out;
    char buf[65536];
    int got;
    while ((got = recv(s, buf, sizeof buf, 0)) > 0) out.append(buf, (size_t)got);
    return out;
}

// ---- server ----------------------------------------------------------------------
inline HANDLE StartServer(int port, int lan)
{
    HeadlessDisplay before;
    GetHeadlessDisplay(&before);
    allowLanAccess = lan;
    isRunning = 1;
    int* cell = (int*)malloc(sizeof(int));
    *cell = port;
    HANDLE thread = (HANDLE)_beginthreadex(NULL, 0, server_listen_thread, cell, 0, NULL);
    CHECK(thread != NULL);
    // Listening once it has set the tray to running; a failed start clears
    // isRunning. (An older listener still stopping only sets it to stopped.)
    unsigned long long until = GetTickCount64() + 10000;
    for (;;) {
        HeadlessDisplay now;
        GetHeadlessDisplay(&now);
        if (now.trayRunningCalls > before.trayRunningCalls || !isRunning.load()) break;
        if (GetTickCount64() > until) { CHECK_MSG(false, "listener did not start"); break; }
        Sleep(2);
    }
    return thread;
}

inline void StopServer(HANDLE thread)
{
    request_server_stop();
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
}

