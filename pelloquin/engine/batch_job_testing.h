// Test hooks of the batch: failures that cannot be provoked from outside, and
// the peak number of workers.
#pragma once

#include <atomic>

// The next N allocations of a task (its record or a path) fail.
extern std::atomic<int> g_testFailTaskAllocs;
// The next N worker starts fail.
extern std::atomic<int> g_testFailWorkerStarts;
// Called once per folder scan, after its first entry: to add and remove
// files while the folder is walked.
extern void (*g_testDuringScan)(void);
// The most workers that ran at once since the last reset.
int BatchPeakWorkers(void);
void ResetBatchPeakWorkers(void);
