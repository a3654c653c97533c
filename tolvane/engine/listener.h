// The listener thread and the LAN setting.
#pragma once

#include "sysdeps.h"

// Thread entry: cell is a malloc'ed int holding the port (1..65535), freed here.
unsigned __stdcall server_listen_thread(void* cell);
// Sets allowLanAccess (the window's LAN check box): the request gate applies
// it from the next connection on, also while a run waits for one.
void set_lan_access(int allow);
