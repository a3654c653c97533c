// The window seams without a window, for tests and the bench host: the test
// sets check boxes and field texts, reads back what the engine wrote and
// showed, and plays the window thread by handing posted progress
// notifications to UpdateProgress.
#pragma once

// Check box states and field texts the engine reads (unset: unticked, empty).
void HeadlessSetOption(int id, int checked);
void HeadlessSetField(int id, const char* text);
// A field's text as the engine left it ("" when unset).
const char* HeadlessFieldText(int id);

// Information boxes shown so far, oldest first.
int HeadlessInfoBoxCount(void);
const char* HeadlessInfoBox(int index);
// Yes/No questions asked so far, oldest first, and the answer each gets:
// 1 Yes or 0 No. Without a window there is no one to ask, and the caller
// chose the folders itself: Yes unless the test sets No.
int HeadlessQuestionCount(void);
const char* HeadlessQuestion(int index);
void HeadlessSetAnswer(int yes);
// The progress bar: the total last given to SetProgressRange (-1: never) and
// the last position.
int HeadlessProgressRange(void);
int HeadlessProgressPos(void);
// Progress notifications posted so far.
int HeadlessNotificationsPosted(void);

// The size and level settings as a worker would have read them at each seam
// call of the window thread (reading or writing a field, a box), oldest
// first: what a running batch may see while a Start command goes on.
typedef struct HeadlessSettings {
    int width, height;
    float ratio;
    int quality, png, tiff;
} HeadlessSettings;
int HeadlessSettingsSeenCount(void);
HeadlessSettings HeadlessSettingsSeen(int index);

// Forgets options, fields, boxes, questions, bar, settings seen and
// notification counts; the answer is Yes again.
void HeadlessReset(void);

// The window thread's part: waits up to timeoutMs for posted notifications
// and runs UpdateProgress once for each; the number handled.
int HeadlessPump(int timeoutMs);
// Pumps until an information box beyond the first `boxesBefore` is shown or
// timeoutMs have passed; 1 when a box came.
int HeadlessPumpUntilBox(int boxesBefore, int timeoutMs);
