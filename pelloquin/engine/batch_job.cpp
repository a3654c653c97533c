// The batch job: the second half of the Start command (the folder scan that
// counts and queues one task per image file, the progress range), a pool of
// at most LogicalProcessorCount() workers that convert the queued files, and
// the progress and completion on the window thread.
//
// The folder is walked once: the total is the number of files queued, so
// that files added or removed while the batch starts (a camera import, a
// sync client) cannot leave the total different from the files counted as
// finished. Every file that the scan finds ends in exactly one increment of
// g_processedFiles and one progress notification: converted, failed, or
// given up (a path that does not fit its buffer, a task that cannot be
// allocated, no worker that can run it, shut-down before it began).
#include "batch_job.h"

#include "batch_job_testing.h"
#include "batch_settings.h"
#include "image_pipeline.h"
#include "window_seams.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int g_totalFiles = 0;
std::atomic<int> g_processedFiles(0);
std::atomic<int> g_failedFiles(0);
CRITICAL_SECTION g_cs;

std::atomic<int> g_testFailTaskAllocs(0);
std::atomic<int> g_testFailWorkerStarts(0);
void (*g_testDuringScan)(void) = NULL;

static int s_completionShown;  // window thread: the box of this batch is shown

// ---- counting ---------------------------------------------------------------

static void CountFinishedFile(int written)
{
    EnterCriticalSection(&g_cs);
    g_processedFiles.store(g_processedFiles.load(std::memory_order_relaxed) + 1);
    if (!written) g_failedFiles.store(g_failedFiles.load(std::memory_order_relaxed) + 1);
    LeaveCriticalSection(&g_cs);
    PostProgressNotification();
}

static int IsImageEntry(const WIN32_FIND_DATAA* fd)
{
    return !(fd->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && HasImageExtension(fd->cFileName);
}

static int FormPath(char* out, const char* folder, const char* name)
{
    int n = snprintf(out, 260, "%s\\%s", folder, name);
    return n >= 0 && n < 260;
}

// ---- the worker pool ----------------------------------------------------------

static CRITICAL_SECTION s_poolLock;
static CONDITION_VARIABLE s_poolIdle;  // signalled when the last worker ends
static ImageTask* s_queueHead;
static ImageTask* s_queueTail;
static int s_workers;       // started and not yet ended
static int s_peakWorkers;
static int s_maxWorkers;

static bool InitPool(void)
{
    InitializeCriticalSection(&s_poolLock);
    InitializeConditionVariable(&s_poolIdle);
    s_maxWorkers = LogicalProcessorCount();
    return true;
}

static void EnsurePool(void)
{
    static bool ready = InitPool();  // once, whichever thread comes first
    (void)ready;
}

static int TakeTestFailure(std::atomic<int>& pending)
{
    int n = pending.load();
    while (n > 0)
        if (pending.compare_exchange_weak(n, n - 1)) return 1;
    return 0;
}

static void* AllocTaskPart(size_t size)
{
    return TakeTestFailure(g_testFailTaskAllocs) ? NULL : malloc(size);
}

static void FreeTask(ImageTask* t)
{
    free(t->inputPath);
    free(t->outputPath);
    free(t);
}

// Takes queued tasks until there are none; then ends.
static unsigned __stdcall PoolWorker(void* unused)
{
    (void)unused;
    for (;;) {
        EnterCriticalSection(&s_poolLock);
        ImageTask* t = s_queueHead;
        if (!t) {
            if (--s_workers == 0) WakeAllConditionVariable(&s_poolIdle);
            LeaveCriticalSection(&s_poolLock);
            return 0;
        }
        s_queueHead = t->next;
        if (!s_queueHead) s_queueTail = NULL;
        LeaveCriticalSection(&s_poolLock);
        ProcessThread(t);
    }
}

static int StartWorker(void)
{
    if (TakeTestFailure(g_testFailWorkerStarts)) return 0;
    uintptr_t h = _beginthreadex(NULL, 0, PoolWorker, NULL, 0, NULL);
    if (!h) return 0;
    CloseHandle((HANDLE)h);  // detached: the pool's count says when it ends
    return 1;
}

static void SubmitTask(ImageTask* t)
{
    EnsurePool();
    t->next = NULL;
    EnterCriticalSection(&s_poolLock);
    if (s_queueTail) s_queueTail->next = t; else s_queueHead = t;
    s_queueTail = t;
    int start = s_workers < s_maxWorkers;
    if (start && ++s_workers > s_peakWorkers) s_peakWorkers = s_workers;
    LeaveCriticalSection(&s_poolLock);
    if (!start || StartWorker()) return;
    // No new worker. The running ones take the task; when there are none,
    // the queue holds only this task and it fails here.
    EnterCriticalSection(&s_poolLock);
    ImageTask* orphans = NULL;
    if (--s_workers == 0) {
        orphans = s_queueHead;
        s_queueHead = s_queueTail = NULL;
        WakeAllConditionVariable(&s_poolIdle);
    }
    LeaveCriticalSection(&s_poolLock);
    while (orphans) {
        ImageTask* next = orphans->next;
        FreeTask(orphans);
        CountFinishedFile(0);
        orphans = next;
    }
}

int BatchPeakWorkers(void)
{
    EnsurePool();
    EnterCriticalSection(&s_poolLock);
    int n = s_peakWorkers;
    LeaveCriticalSection(&s_poolLock);
    return n;
}

void ResetBatchPeakWorkers(void)
{
    EnsurePool();
    EnterCriticalSection(&s_poolLock);
    s_peakWorkers = s_workers;
    LeaveCriticalSection(&s_poolLock);
}

// ---- the batch ----------------------------------------------------------------

unsigned __stdcall ProcessThread(void* task)
{
    ImageTask* t = (ImageTask*)task;
    int written = ProcessImage(t->inputPath, t->outputPath);
    FreeTask(t);
    CountFinishedFile(written);
    return 0;
}

static void QueueFile(const char* folder, const char* name)
{
    char* in = (char*)AllocTaskPart(260);
    char* out = (char*)AllocTaskPart(260);
    ImageTask* t = (ImageTask*)AllocTaskPart(sizeof *t);
    if (!in || !out || !t || !FormPath(in, folder, name) || !FormPath(out, g_outputDir, name)) {
        free(in);
        free(out);
        free(t);
        CountFinishedFile(0);
        return;
    }
    t->inputPath = in;
    t->outputPath = out;
    SubmitTask(t);
}

// An image file of the scan, waiting to be queued.
typedef struct FoundFile {
    unsigned long long size;
    int order;  // in the scan
    char name[MAX_PATH];
} FoundFile;

// Largest first, so that the last files to finish are small ones and no
// large file is left running alone at the end; the scan's order otherwise.
static int LargerFirst(const void* a, const void* b)
{
    const FoundFile* x = (const FoundFile*)a;
    const FoundFile* y = (const FoundFile*)b;
    if (x->size != y->size) return x->size > y->size ? -1 : 1;
    return x->order - y->order;
}

void EnumerateFiles(const char* folder)
{
    char pattern[260];
    if (!FormPath(pattern, folder, "*.*")) return;
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA(pattern, &fd);
    if (h == INVALID_HANDLE_VALUE) return;
    FoundFile* found = NULL;
    int count = 0, capacity = 0, first = 1;
    do {
        if (IsImageEntry(&fd)) {
            g_totalFiles++;
            if (count == capacity) {
                int grown = capacity ? 2 * capacity : 64;
                FoundFile* more = (FoundFile*)realloc(found, sizeof *more * (size_t)grown);
                if (more) {
                    found = more;
                    capacity = grown;
                }
            }
            if (count < capacity) {
                FoundFile* f = &found[count];
                f->size = (unsigned long long)fd.nFileSizeHigh << 32 | fd.nFileSizeLow;
                f->order = count++;
                memcpy(f->name, fd.cFileName, sizeof f->name);
            } else {
                QueueFile(folder, fd.cFileName);  // no room to wait: at once
            }
        }
        if (first && g_testDuringScan) g_testDuringScan();
        first = 0;
    } while (FindNextFileA(h, &fd));
    FindClose(h);
    if (count > 1) qsort(found, (size_t)count, sizeof *found, LargerFirst);
    for (int i = 0; i < count; i++) QueueFile(folder, found[i].name);
    free(found);
}

static void StartBatch(void)
{
    g_totalFiles = 0;
    EnterCriticalSection(&g_cs);
    g_processedFiles.store(0);
    g_failedFiles.store(0);
    LeaveCriticalSection(&g_cs);
    s_completionShown = 0;
    SetProgressPos(0);

    // Notifications of the files queued wait for this thread, which sets
    // the range before it handles them.
    EnumerateFiles(g_inputDir);
    if (g_totalFiles == 0) {
        ShowInfoBox("输入文件夹中未找到图像文件!");
        return;
    }
    SetProgressRange(g_totalFiles);
}

void RunStartCommand(void)
{
    if (CaptureSettings()) StartBatch();
}

void UpdateProgress(void)
{
    int done = g_processedFiles.load();
    SetProgressPos(done);
    if (done < g_totalFiles || s_completionShown) return;
    // Set before the box: its modal loop handles further notifications.
    s_completionShown = 1;
    EnterCriticalSection(&g_cs);
    int processed = g_processedFiles.load(), failed = g_failedFiles.load();
    LeaveCriticalSection(&g_cs);
    if (failed == 0) {
        ShowInfoBox("处理完成!");
    } else {
        char text[128];
        snprintf(text, sizeof text, "处理完成!\n\n成功: %d 个，失败: %d 个", processed - failed, failed);
        ShowInfoBox(text);
    }
}

void WaitForConversions(void)
{
    EnsurePool();
    EnterCriticalSection(&s_poolLock);
    ImageTask* dropped = s_queueHead;
    s_queueHead = s_queueTail = NULL;
    LeaveCriticalSection(&s_poolLock);
    while (dropped) {
        ImageTask* next = dropped->next;
        FreeTask(dropped);
        CountFinishedFile(0);
        dropped = next;
    }
    EnterCriticalSection(&s_poolLock);
    while (s_workers > 0) SleepConditionVariableCS(&s_poolIdle, &s_poolLock, INFINITE);
    LeaveCriticalSection(&s_poolLock);
}
