// The window seams of the image engine for builds without a window: check
// boxes and fields served from values the test sets, written-back values,
// boxes, questions (answered as the test says), bar range and position
// recorded, and notifications counted for the test's own stand-in of the
// window thread.
#include "seams_headless.h"

#include "batch_job.h"
#include "batch_settings.h"
#include "sysdeps.h"
#include "window_seams.h"

#include <stdio.h>
#include <string.h>

enum { MAX_CONTROLS = 32, MAX_TEXT = 64, MAX_BOXES = 64, MAX_BOX_TEXT = 256, MAX_SEEN = 64 };

typedef struct HeadlessControl {
    int id;
    int checked;
    char text[MAX_TEXT];
} HeadlessControl;

// Window-thread state, like the controls it stands for.
static HeadlessControl s_controls[MAX_CONTROLS];
static int s_controlCount;
static char s_boxes[MAX_BOXES][MAX_BOX_TEXT];
static int s_boxCount;
static char s_questions[MAX_BOXES][MAX_BOX_TEXT];
static int s_questionCount;
static int s_answer = 1;
static int s_range = -1, s_pos;
static HeadlessSettings s_seen[MAX_SEEN];
static int s_seenCount;

// Notifications come from workers.
static CRITICAL_SECTION s_lock;
static CONDITION_VARIABLE s_posted;
static int s_pending, s_postedTotal;

static bool InitLock(void)
{
    InitializeCriticalSection(&s_lock);
    InitializeConditionVariable(&s_posted);
    return true;
}

static void EnsureLock(void)
{
    static bool ready = InitLock();
    (void)ready;
}

static HeadlessControl* Control(int id, int create)
{
    for (int i = 0; i < s_controlCount; i++)
        if (s_controls[i].id == id) return &s_controls[i];
    if (!create || s_controlCount == MAX_CONTROLS) return NULL;
    HeadlessControl* c = &s_controls[s_controlCount++];
    memset(c, 0, sizeof *c);
    c->id = id;
    return c;
}

void HeadlessSetOption(int id, int checked)
{
    HeadlessControl* c = Control(id, 1);
    if (c) c->checked = checked;
}

void HeadlessSetField(int id, const char* text)
{
    HeadlessControl* c = Control(id, 1);
    if (c) snprintf(c->text, sizeof c->text, "%s", text);
}

const char* HeadlessFieldText(int id)
{
    HeadlessControl* c = Control(id, 0);
    return c ? c->text : "";
}

// Called at each seam call of the window thread.
static void NoteSettings(void)
{
    if (s_seenCount == MAX_SEEN) return;
    HeadlessSettings* v = &s_seen[s_seenCount++];
    v->width = g_targetWidth.load();
    v->height = g_targetHeight.load();
    v->ratio = g_scaleRatio.load();
    v->quality = g_jpegQuality.load();
    v->png = g_pngCompressLevel.load();
    v->tiff = g_tiffCompressLevel.load();
}

int HeadlessSettingsSeenCount(void) { return s_seenCount; }

HeadlessSettings HeadlessSettingsSeen(int index)
{
    HeadlessSettings none = { 0, 0, 0.0f, 0, 0, 0 };
    return index >= 0 && index < s_seenCount ? s_seen[index] : none;
}

int HeadlessInfoBoxCount(void) { return s_boxCount; }
const char* HeadlessInfoBox(int index) { return index >= 0 && index < s_boxCount ? s_boxes[index] : ""; }
int HeadlessQuestionCount(void) { return s_questionCount; }
const char* HeadlessQuestion(int index) { return index >= 0 && index < s_questionCount ? s_questions[index] : ""; }
void HeadlessSetAnswer(int yes) { s_answer = yes ? 1 : 0; }
int HeadlessProgressRange(void) { return s_range; }
int HeadlessProgressPos(void) { return s_pos; }

int HeadlessNotificationsPosted(void)
{
    EnsureLock();
    EnterCriticalSection(&s_lock);
    int n = s_postedTotal;
    LeaveCriticalSection(&s_lock);
    return n;
}

void HeadlessReset(void)
{
    EnsureLock();
    s_controlCount = 0;
    s_boxCount = 0;
    s_questionCount = 0;
    s_answer = 1;
    s_range = -1;
    s_pos = 0;
    s_seenCount = 0;
    EnterCriticalSection(&s_lock);
    s_pending = s_postedTotal = 0;
    LeaveCriticalSection(&s_lock);
}

int HeadlessPump(int timeoutMs)
{
    EnsureLock();
    unsigned long long deadline = GetTickCount64() + (unsigned long long)(timeoutMs > 0 ? timeoutMs : 0);
    EnterCriticalSection(&s_lock);
    for (;;) {
        unsigned long long now = GetTickCount64();
        if (s_pending > 0 || now >= deadline) break;
        SleepConditionVariableCS(&s_posted, &s_lock, (DWORD)(deadline - now));
    }
    int n = s_pending;
    s_pending = 0;
    LeaveCriticalSection(&s_lock);
    for (int i = 0; i < n; i++) UpdateProgress();
    return n;
}

int HeadlessPumpUntilBox(int boxesBefore, int timeoutMs)
{
    unsigned long long deadline = GetTickCount64() + (unsigned long long)(timeoutMs > 0 ? timeoutMs : 0);
    while (s_boxCount <= boxesBefore) {
        unsigned long long now = GetTickCount64();
        if (now >= deadline) return 0;
        HeadlessPump((int)(deadline - now));
    }
    return 1;
}

// ---- the seams ------------------------------------------------------------------

int IsOptionChecked(int id)
{
    NoteSettings();
    HeadlessControl* c = Control(id, 0);
    return c && c->checked ? 1 : 0;
}

// As GetDlgItemInt reads an unsigned number: optional spaces, decimal digits,
// optional spaces; anything else (a sign, other characters, nothing, a value
// over 32 bits) gives 0.
unsigned ReadNumberField(int id)
{
    NoteSettings();
    const char* s = HeadlessFieldText(id);
    while (*s == ' ') s++;
    if (*s < '0' || *s > '9') return 0;
    unsigned long long v = 0;
    for (; *s >= '0' && *s <= '9'; s++) {
        v = v * 10 + (unsigned)(*s - '0');
        if (v > 0xFFFFFFFFull) return 0;
    }
    while (*s == ' ') s++;
    return *s ? 0 : (unsigned)v;
}

void WriteNumberField(int id, unsigned value)
{
    NoteSettings();
    HeadlessControl* c = Control(id, 1);
    if (c) snprintf(c->text, sizeof c->text, "%u", value);
}

void ShowInfoBox(const char* text)
{
    NoteSettings();
    if (s_boxCount < MAX_BOXES) snprintf(s_boxes[s_boxCount], MAX_BOX_TEXT, "%s", text);
    s_boxCount++;
}

int AskYesNo(const char* text)
{
    NoteSettings();
    if (s_questionCount < MAX_BOXES) snprintf(s_questions[s_questionCount], MAX_BOX_TEXT, "%s", text);
    s_questionCount++;
    return s_answer;
}

void SetProgressRange(int total) { s_range = total; }
void SetProgressPos(int pos) { s_pos = pos; }

void PostProgressNotification(void)
{
    EnsureLock();
    EnterCriticalSection(&s_lock);
    s_pending++;
    s_postedTotal++;
    WakeAllConditionVariable(&s_posted);
    LeaveCriticalSection(&s_lock);
}
