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
