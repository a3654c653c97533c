// The listener thread (start-up, the run's handler threads, stop sequence)
// and the LAN setting. The listening socket is published in server_fd and
// released through server_state.h, whose rules say who closes it.
#include "listener.h"
#include "display.h"
#include "handler_threads.h"
#include "server_state.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

void set_lan_access(int allow)
{
    allowLanAccess.store(allow);
    nudge_accept_waits();
}

static void FailStart(void)
{
    ResetStartButton();
    isRunning.store(0);
}

// The process keeps one registration with the socket layer for its whole
// life, taken by the first listener: a stop's release then never ends the
// layer under connections still being served, which finish as they would
// have. (A registration per connection would do the same, but the socket
// layer's count is not safe against many threads changing it at once.)
static int HoldSocketLayer(void)
{
    WSADATA wsa;
    return WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
}

unsigned __stdcall server_listen_thread(void* cell)
{
    int port = *(int*)cell;
    free(cell);

    static const int held = HoldSocketLayer();
    (void)held;
    WSADATA wsa;
    int rc = WSAStartup(MAKEWORD(2, 2), &wsa);
    if (rc != 0) {
        AppendLog("WSA初始化失败，错误: %d", rc);
        FailStart();
        return 0;
    }

    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) {
        AppendLog("创建Socket失败，错误: %d", WSAGetLastError());
        WSACleanup();
        FailStart();
        return 0;
    }

    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, (const char*)&one, sizeof one);
    // The time limits of a connection, as they are at the start of the run:
    // every accepted socket takes them over from the listening socket (on
    // Windows and Linux alike, as the connection comes in). Setting them on
    // each connection instead would cost two calls, which under Wine are
    // four round trips to its server.
    int recvMs = g_recv_timeout_ms.load(), sendMs = g_send_timeout_ms.load();
    SetSocketTimeouts(s, recvMs, sendMs);

    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons((unsigned short)port);
    addr.sin_addr.s_addr = allowLanAccess.load() ? htonl(INADDR_ANY) : inet_addr("127.0.0.1");
    // The backlog is the longest the system allows: a burst of connections
    // that come faster than they are accepted waits in it instead of being
    // refused (Windows) or dropped until the client tries again a second later.
    int failed = 0;
    if (bind(s, (struct sockaddr*)&addr, sizeof addr) != 0) {
        AppendLog("绑定端口 %d 失败，错误: %d", port, WSAGetLastError());
        failed = 1;
    } else if (listen(s, SOMAXCONN) != 0) {
        AppendLog("监听端口 %d 失败，错误: %d", port, WSAGetLastError());
        failed = 1;
    }
    if (failed) {
        closesocket(s);
        WSACleanup();
        FailStart();
        return 0;
    }
    // Published only once it listens: a stop that comes earlier finds
    // nothing to close and cannot pull the socket away in the middle of its
    // set-up; the first leader then ends this run at once.
    ServerRun run;
    memset(&run, 0, sizeof run);
    PrepareListening(&run.listen, s);
    run.recvMs = recvMs;
    run.sendMs = sendMs;
    run.taken = publish_server_socket(s);

    char root[260];
    get_root_directory(root);
    AppendLog("服务器启动成功，监听端口: %d，根目录: %s", port, root);
    int lan = allowLanAccess.load();
    AppendLog("局域网访问: %s", lan ? "已允许" : "已禁止");
    char status[256];
    if (lan)
        snprintf(status, sizeof status, "访问地址: http://%s:%d (局域网) / http://127.0.0.1:%d (本地)", g_local_ip,
                 port, port);
    else
        snprintf(status, sizeof status, "访问地址: http://127.0.0.1:%d (仅本地)", port);
    SetStatusText(status);
    SetTrayTip(1);

    serve_connections(&run);

    release_server_socket(s, run.taken);
    FinishListening(&run.listen);
    end_idle_handlers();
    WSACleanup();
    AppendLog("服务器停止");
    SetStatusText("服务器已停止");
    SetTrayTip(0);
    return 0;
}
