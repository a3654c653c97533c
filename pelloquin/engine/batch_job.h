// The batch: counting, the workers, progress and completion.
#pragma once

#include "sysdeps.h"
#include <atomic>

extern int g_totalFiles;                    // files queued by the batch's scan; window thread only
extern std::atomic<int> g_processedFiles;  // changed under g_cs
extern std::atomic<int> g_failedFiles;     // of those, the ones not written; changed under g_cs
extern CRITICAL_SECTION g_cs;

typedef struct ImageTask {
    char* inputPath;   // 260-byte heap buffers, freed by the worker
    char* outputPath;
    struct ImageTask* next;  // the queue of tasks waiting for a worker
} ImageTask;

// The whole Start command (settings, then the batch): window thread.
void RunStartCommand(void);
// Scans the folder once, queues one task per image file, the largest files
// first, and counts each in g_totalFiles (window thread). At most
// LogicalProcessorCount() conversions run at once: workers are started up to
// that many and each takes queued tasks until none is left.
void EnumerateFiles(const char* folder);
// Converts one file, frees the task, counts the file and posts one progress
// notification. Runs on a worker; result 0.
unsigned __stdcall ProcessThread(void* task);
// Window thread, once per progress notification: moves the bar, and when the
// count reaches the total shows the completion box, once per batch: "处理完成!"
// when every file was written, else with the counts of written and failed files.
void UpdateProgress(void);
// At shut-down, after the message loop: files not yet begun are dropped
// (each still counted once), and the call returns when no conversion is
// running any more, so no output is left half-written.
void WaitForConversions(void);
