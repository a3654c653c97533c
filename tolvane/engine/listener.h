// The listener thread and local-address detection.
#pragma once

#include "sysdeps.h"

// Thread entry: cell is a malloc'ed int holding the port (1..65535), freed here.
unsigned __stdcall server_listen_thread(void* cell);
// Finds the first non-loopback IPv4 address into g_local_ip and logs it.
void GetLocalIP(void);
// The stop request: clears isRunning, then closes the listening socket if one
// is open. The socket is closed exactly once, by whoever takes it out of
// server_fd first. Never waits for a server thread.
void request_server_stop(void);
// Sets allowLanAccess (the window's LAN check box): the request gate applies
// it from the next connection on, also while a run waits for one.
void set_lan_access(int allow);
// 1 once a stop request has taken the listening socket of the run that
// published it when the stop count was `taken`.
int run_socket_taken(unsigned taken);
