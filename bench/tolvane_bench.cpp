// Bench host: runs the Tolvane listener without a window so the bench script
// can time it against other servers.
// Usage: tolvane_bench_host PORT ROOT [SECONDS] [--accept=first-bytes|plain]
// (--accept: how connections are accepted on Windows, to compare the two
// under Wine; the system's choice when left out). Logging stays on, as in
// the program; the log lives in memory only.
#include "display_headless.h"
#include "listener.h"
#include "server_state.h"

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s PORT ROOT [SECONDS] [--accept=first-bytes|plain]\n", argv[0]);
        return 2;
    }
    int port = atoi(argv[1]);
    int seconds = argc > 3 ? atoi(argv[3]) : 600;
    if (argc > 4) TakeAcceptOption(argv[4]);
    InitLogLock();
    SetHeadlessRoot(argv[2]);
    parse_default_pages(NULL);
    allowLanAccess = 0;  // loopback only
    isRunning = 1;
    int* cell = (int*)malloc(sizeof(int));
    *cell = port;
    HANDLE listener = (HANDLE)_beginthreadex(NULL, 0, server_listen_thread, cell, 0, NULL);
    if (!listener) return 1;

    unsigned long long until = GetTickCount64() + (unsigned long long)seconds * 1000;
    int announced = 0;
    while (isRunning.load() && GetTickCount64() < until) {
        HeadlessDisplay d;
        GetHeadlessDisplay(&d);
        if (!announced && d.tray == 1) {
            printf("listening on 127.0.0.1:%d\n", port);
            fflush(stdout);
            announced = 1;
        }
        Sleep(50);
    }
    request_server_stop();
    WaitForSingleObject(listener, INFINITE);
    CloseHandle(listener);
    // The last lines say how the run ended (a bind failure, for one).
    EnterCriticalSection(&log_cs);
    const char* end = log_buf + log_len;
    const char* from = end;
    for (int lines = 0; from > log_buf && lines < 3; from--)
        if (from[-1] == '\n' && from != end) lines++;
    fwrite(from, 1, (size_t)(end - from), stderr);
    LeaveCriticalSection(&log_cs);
    return announced ? 0 : 1;
}
