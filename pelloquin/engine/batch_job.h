// The batch: counting, the workers, progress and completion.
#pragma once

#include "sysdeps.h"
#include <atomic>

extern int g_totalFiles;                    // window thread only
extern std::atomic<int> g_processedFiles;  // changed under g_cs
extern CRITICAL_SECTION g_cs;

typedef struct ImageTask {
    char* inputPath;   // 260-byte heap buffers, freed by the worker
    char* outputPath;
} ImageTask;

// The whole Start command (settings, then the batch): window thread.
void RunStartCommand(void);
void EnumerateFiles(const char* folder);
unsigned __stdcall ProcessThread(void* task);
// Window thread, once per progress notification.
void UpdateProgress(void);
// At shut-down, after the message loop: files not yet begun are dropped
// (each still counted once), and the call returns when no conversion is
// running any more, so no output is left half-written.
void WaitForConversions(void);
