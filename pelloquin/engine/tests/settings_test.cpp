// Tests of the batch settings: the validation table of the Start command's
// first half, through the headless window seams.
#include "batch_settings.h"
#include "check.h"
#include "seams_headless.h"

#include <stdio.h>
#include <string.h>

// The values every case starts from, so that "left alone" is visible.
static void EarlierValues(void)
{
    // 7 is neither of the values 0 and 1 that the table puts in a box, so a flag that still reads
    // 7 after the call was not written.
    g_useResize = 7; g_useCompress = 7; g_fixedWidth = 7; g_fixedHeight = 7;
    // 0.5f is exact in binary, so it can be compared with ==. These numbers come back as literals
    // in the expected columns of kCases and in the torn-value count of TestValidationTable; change
    // them together.
    g_targetWidth = 111; g_targetHeight = 222; g_scaleRatio = 0.5f;
    g_jpegQuality = 33; g_pngCompressLevel = 4; g_tiffCompressLevel = 2;
}

// One row of the table: what the window holds before the call, then what the call returns and
// leaves behind. The rows are initialised by position, so a new member needs a new column at the
// same place in kCases.
typedef struct Case {
    const char* name;
    int folders;                        // 0 none, 1 input only, 2 both
    int resize, compress, fixedW, fixedH;
    // Texts rather than numbers, because empty fields, signs and trailing letters are cases of
    // their own: "9999x" has to read as 0, not as 9999.
    const char *w, *h, *ratio, *q, *png, *tiff;  // field texts
    // The return value of CaptureSettings: 1 when the batch may start, 0 when it was refused with
    // a message box.
    int result;
    // Expected globals. With only compress ticked the size group keeps 111, 222 and 0.5; with only
    // resize ticked the compression group keeps 33, 4 and 2.
    int ew, eh;
    float eratio;
    int eq, epng, etiff;
    // These differ from the input texts where an out-of-range value was replaced, since the
    // default is written back into the field: a fixed width of "0" ends as "800". A value that is
    // accepted keeps its text as typed, so an empty PNG level stays empty although it counts as 0.
    const char *fw, *fh, *fratio, *fq, *fpng, *ftiff;  // field texts afterwards
    const char* box;                    // NULL: none
} Case;

// Both messages are compared as whole strings with the text of the box, so the wording, the
// punctuation and the encoding of this source have to match those of the code under test.
static const char* kNoFolders = "请选择输入和输出文件夹!";
static const char* kNoFunction = "请至少选择一项功能：缩放/压缩!";

// The rows pin down the limits from both sides. A fixed width of 1 or 10000 stays, while 0 and
// 10001 become 800; with its box unticked even 10001 is stored as typed. The ratio is replaced by
// 80 outside 1 to 200, even when both sides are fixed. Quality 0 and 101 become 80, PNG level 10
// becomes 6 and TIFF level 4 becomes 1, while level 0 is accepted for both.
static const Case kCases[] = {
    // name                     fold rs cp fw fh  w        h       ratio  q      png   tiff  res  ew     eh   eratio        eq  epng etiff  fields afterwards
    { "width 0 fixed",           2, 1, 0, 1, 0, "0",     "600",  "80",  "80",  "6",  "1",  1, 800,   600, 0.8f,          33, 4, 2,  "800",   "600", "80", "80", "6", "1", NULL },
    { "width empty fixed",       2, 1, 0, 1, 0, "",      "600",  "80",  "80",  "6",  "1",  1, 800,   600, 0.8f,          33, 4, 2,  "800",   "600", "80", "80", "6", "1", NULL },
    { "width 10001 fixed",       2, 1, 0, 1, 0, "10001", "600",  "80",  "80",  "6",  "1",  1, 800,   600, 0.8f,          33, 4, 2,  "800",   "600", "80", "80", "6", "1", NULL },
    { "width -5 fixed",          2, 1, 0, 1, 0, "-5",    "600",  "80",  "80",  "6",  "1",  1, 800,   600, 0.8f,          33, 4, 2,  "800",   "600", "80", "80", "6", "1", NULL },
    { "width 1 fixed",           2, 1, 0, 1, 0, "1",     "600",  "80",  "80",  "6",  "1",  1, 1,     600, 0.8f,          33, 4, 2,  "1",     "600", "80", "80", "6", "1", NULL },
    { "width 10000 fixed",       2, 1, 0, 1, 0, "10000", "600",  "80",  "80",  "6",  "1",  1, 10000, 600, 0.8f,          33, 4, 2,  "10000", "600", "80", "80", "6", "1", NULL },
    { "width 0 unticked",        2, 1, 0, 0, 0, "0",     "600",  "80",  "80",  "6",  "1",  1, 0,     600, 0.8f,          33, 4, 2,  "0",     "600", "80", "80", "6", "1", NULL },
    { "width empty unticked",    2, 1, 0, 0, 0, "",      "600",  "80",  "80",  "6",  "1",  1, 0,     600, 0.8f,          33, 4, 2,  "",      "600", "80", "80", "6", "1", NULL },
    { "width 10001 unticked",    2, 1, 0, 0, 0, "10001", "600",  "80",  "80",  "6",  "1",  1, 10001, 600, 0.8f,          33, 4, 2,  "10001", "600", "80", "80", "6", "1", NULL },
    { "height 0 fixed",          2, 1, 0, 0, 1, "800",   "0",    "80",  "80",  "6",  "1",  1, 800,   600, 0.8f,          33, 4, 2,  "800",   "600", "80", "80", "6", "1", NULL },
    { "height 10001 fixed",      2, 1, 0, 1, 1, "800",   "10001","80",  "80",  "6",  "1",  1, 800,   600, 0.8f,          33, 4, 2,  "800",   "600", "80", "80", "6", "1", NULL },
    { "height 9999 unticked",    2, 1, 0, 1, 0, "800",   "9999x","80",  "80",  "6",  "1",  1, 800,   0,   0.8f,          33, 4, 2,  "800",   "9999x","80", "80", "6", "1", NULL },
    { "width and height 0 fixed",2, 1, 0, 1, 1, "0",     "0",    "80",  "80",  "6",  "1",  1, 800,   600, 0.8f,          33, 4, 2,  "800",   "600", "80", "80", "6", "1", NULL },
    { "ratio 200",               2, 1, 0, 0, 0, "800",   "600",  "200", "80",  "6",  "1",  1, 800,   600, 2.0f,          33, 4, 2,  "800",   "600", "200", "80", "6", "1", NULL },
    { "ratio 201",               2, 1, 0, 0, 0, "800",   "600",  "201", "80",  "6",  "1",  1, 800,   600, 0.8f,          33, 4, 2,  "800",   "600", "80", "80", "6", "1", NULL },
    { "ratio 0",                 2, 1, 0, 0, 0, "800",   "600",  "0",   "80",  "6",  "1",  1, 800,   600, 0.8f,          33, 4, 2,  "800",   "600", "80", "80", "6", "1", NULL },
    { "ratio empty",             2, 1, 0, 0, 0, "800",   "600",  "",    "80",  "6",  "1",  1, 800,   600, 0.8f,          33, 4, 2,  "800",   "600", "80", "80", "6", "1", NULL },
    { "ratio 1",                 2, 1, 0, 0, 0, "800",   "600",  "1",   "80",  "6",  "1",  1, 800,   600, 1.0f / 100.0f, 33, 4, 2,  "800",   "600", "1",  "80", "6", "1", NULL },
    { "ratio 13",                2, 1, 0, 0, 0, "800",   "600",  "13",  "80",  "6",  "1",  1, 800,   600, 13.0f / 100.0f,33, 4, 2,  "800",   "600", "13", "80", "6", "1", NULL },
    { "ratio tested while fixed",2, 1, 0, 1, 1, "800",   "600",  "201", "80",  "6",  "1",  1, 800,   600, 0.8f,          33, 4, 2,  "800",   "600", "80", "80", "6", "1", NULL },
    { "quality 0",               2, 0, 1, 0, 0, "800",   "600",  "80",  "0",   "6",  "1",  1, 111,   222, 0.5f,          80, 6, 1,  "800",   "600", "80", "80", "6", "1", NULL },
    { "quality 101",             2, 0, 1, 0, 0, "800",   "600",  "80",  "101", "6",  "1",  1, 111,   222, 0.5f,          80, 6, 1,  "800",   "600", "80", "80", "6", "1", NULL },
    { "quality 100",             2, 0, 1, 0, 0, "800",   "600",  "80",  "100", "6",  "1",  1, 111,   222, 0.5f,          100, 6, 1, "800",   "600", "80", "100", "6", "1", NULL },
    { "png empty",               2, 0, 1, 0, 0, "800",   "600",  "80",  "80",  "",   "1",  1, 111,   222, 0.5f,          80, 0, 1,  "800",   "600", "80", "80", "",  "1", NULL },
    { "png 10",                  2, 0, 1, 0, 0, "800",   "600",  "80",  "80",  "10", "1",  1, 111,   222, 0.5f,          80, 6, 1,  "800",   "600", "80", "80", "6", "1", NULL },
    { "tiff empty",              2, 0, 1, 0, 0, "800",   "600",  "80",  "80",  "6",  "",   1, 111,   222, 0.5f,          80, 6, 0,  "800",   "600", "80", "80", "6", "",  NULL },
    { "tiff 4",                  2, 0, 1, 0, 0, "800",   "600",  "80",  "80",  "6",  "4",  1, 111,   222, 0.5f,          80, 6, 1,  "800",   "600", "80", "80", "6", "1", NULL },
    { "quality 0, png 10, tiff 4",2,0, 1, 0, 0, "800",   "600",  "80",  "0",   "10", "4",  1, 111,   222, 0.5f,          80, 6, 1,  "800",   "600", "80", "80", "6", "1", NULL },
    { "tiff 3",                  2, 0, 1, 0, 0, "800",   "600",  "80",  "80",  "6",  "3",  1, 111,   222, 0.5f,          80, 6, 3,  "800",   "600", "80", "80", "6", "3", NULL },
    { "compress unticked: quality 500 not read", 2, 1, 0, 0, 0, "800", "600", "80", "500", "6", "1", 1, 800, 600, 0.8f, 33, 4, 2, "800", "600", "80", "500", "6", "1", NULL },
    { "neither ticked",          2, 0, 0, 1, 0, "0",     "0",    "0",   "0",   "99", "99", 0, 111,   222, 0.5f,          33, 4, 2,  "0",     "0",   "0",  "0",  "99", "99", kNoFunction },
    { "output folder missing",   1, 1, 1, 1, 1, "0",     "0",    "0",   "0",   "99", "99", 0, 111,   222, 0.5f,          33, 4, 2,  "0",     "0",   "0",  "0",  "99", "99", kNoFolders },
    { "no folders",              0, 1, 1, 0, 0, "0",     "0",    "0",   "0",   "99", "99", 0, 111,   222, 0.5f,          33, 4, 2,  "0",     "0",   "0",  "0",  "99", "99", kNoFolders },
};

static void TestValidationTable(void)
{
    CheckGroup("Start, first half: folders, boxes, fields and their ranges");
    for (const Case& c : kCases) {
        CheckCase(c.name);
        // The reset comes before the set-up because boxes, field texts and recorded settings are
        // checked per row; two refused rows in succession must each count exactly one message box.
        HeadlessReset();
        EarlierValues();
        // The folder buffers are globals that outlive a row, so an absent folder is written as an
        // empty string instead of being skipped. A count of 1 gives the input folder alone.
        snprintf(g_inputDir, sizeof g_inputDir, "%s", c.folders >= 1 ? "C:\\in" : "");
        snprintf(g_outputDir, sizeof g_outputDir, "%s", c.folders >= 2 ? "C:\\out" : "");
        HeadlessSetOption(IDC_RESIZE, c.resize);
        HeadlessSetOption(IDC_COMPRESS, c.compress);
        HeadlessSetOption(IDC_FIXED_WIDTH, c.fixedW);
        HeadlessSetOption(IDC_FIXED_HEIGHT, c.fixedH);
        HeadlessSetField(IDC_WIDTH, c.w);
        HeadlessSetField(IDC_HEIGHT, c.h);
        HeadlessSetField(IDC_RATIO, c.ratio);
        HeadlessSetField(IDC_JPEG_QUALITY, c.q);
        HeadlessSetField(IDC_PNG_LEVEL, c.png);
        HeadlessSetField(IDC_TIFF_LEVEL, c.tiff);

        // The one call under test; the checks below look at what it left in the globals, the
        // fields and the message boxes.
        CHECK_EQ_INT(CaptureSettings(), c.result);
        CHECK_EQ_INT(g_targetWidth.load(), c.ew);
        CHECK_EQ_INT(g_targetHeight.load(), c.eh);
        // Exact comparison works because the table builds its ratios with the same float division,
        // 13.0f / 100.0f for "13". Nine significant digits tell any two different floats apart in
        // the failure message.
        CHECK_MSG(g_scaleRatio.load() == c.eratio, "ratio %.9g, expected %.9g", g_scaleRatio.load(), c.eratio);
        CHECK_EQ_INT(g_jpegQuality.load(), c.eq);
        CHECK_EQ_INT(g_pngCompressLevel.load(), c.epng);
        CHECK_EQ_INT(g_tiffCompressLevel.load(), c.etiff);
        // The fields are read back because a replaced value has to be visible to the user, not
        // just stored.
        CHECK_EQ_STR(HeadlessFieldText(IDC_WIDTH), c.fw);
        CHECK_EQ_STR(HeadlessFieldText(IDC_HEIGHT), c.fh);
        CHECK_EQ_STR(HeadlessFieldText(IDC_RATIO), c.fratio);
        CHECK_EQ_STR(HeadlessFieldText(IDC_JPEG_QUALITY), c.fq);
        CHECK_EQ_STR(HeadlessFieldText(IDC_PNG_LEVEL), c.fpng);
        CHECK_EQ_STR(HeadlessFieldText(IDC_TIFF_LEVEL), c.ftiff);
        CHECK_EQ_INT(HeadlessInfoBoxCount(), c.box ? 1 : 0);
        if (c.box) CHECK_EQ_STR(HeadlessInfoBox(0), c.box);
        // The flags: read unless the folders are missing.
        if (c.folders == 2) {
            // This also covers the row with neither function ticked: it is refused, yet its boxes
            // have already been stored, the fixed width of 1 included.
            CHECK_EQ_INT(g_useResize.load(), c.resize);
            CHECK_EQ_INT(g_useCompress.load(), c.compress);
            CHECK_EQ_INT(g_fixedWidth.load(), c.fixedW);
            CHECK_EQ_INT(g_fixedHeight.load(), c.fixedH);
        } else {
            // Still 7, which shows that the folders are tested before any box is stored.
            CHECK_EQ_INT(g_useResize.load(), 7);
            CHECK_EQ_INT(g_fixedHeight.load(), 7);
        }
        CHECK_EQ_INT(HeadlessProgressRange(), -1);  // the batch counters and bar are not touched here
        // A worker of an earlier batch reads the settings meanwhile: each one
        // must be its earlier or its final value, never a raw one on its way
        // to being replaced.
        int torn = 0;
        // Each comparison adds 0 or 1, so torn counts fields, not snapshots. For "width 0 fixed" a
        // seen width of 111 or 800 adds nothing, while the raw 0 adds one.
        for (int i = 0; i < HeadlessSettingsSeenCount(); i++) {
            HeadlessSettings v = HeadlessSettingsSeen(i);
            torn += (v.width != 111 && v.width != c.ew) + (v.height != 222 && v.height != c.eh) +
                    (v.ratio != 0.5f && v.ratio != c.eratio) + (v.quality != 33 && v.quality != c.eq) +
                    (v.png != 4 && v.png != c.epng) + (v.tiff != 2 && v.tiff != c.etiff);
        }
        // Without at least one snapshot the loop above would have nothing to examine and the next
        // check would pass emptily.
        CHECK(HeadlessSettingsSeenCount() > 0);
        CHECK_MSG(torn == 0, "%d settings seen with a value that was about to be replaced", torn);
    }
    CheckCase("ratio field 80 gives exactly the initial 0.8");
    // Both operands are exact floats and the quotient is rounded to the nearest float, as the
    // literal is, so the two are the same bits.
    CHECK(80.0f / 100.0f == 0.8f);
}

static void TestNumberField(void)
{
    // The number reader is tested through the width field with the fixed width unticked; otherwise
    // a 0 would be replaced by 800 and the result could not be seen.
    CheckGroup("number fields read as an unsigned number, 0 when the text does not translate");
    struct Field { const char* text; unsigned value; };
    // Surrounding spaces and leading zeros are accepted; a sign, a letter or an inner space makes
    // the whole text 0. 4294967295 is the largest 32-bit value, and one more overflows to 0
    // instead of wrapping.
    const Field fields[] = { { "", 0 }, { "0", 0 }, { "42", 42 }, { " 42 ", 42 }, { "-5", 0 }, { "+5", 0 }, { "12abc", 0 },
                             { "4294967295", 4294967295u }, { "4294967296", 0 }, { "007", 7 }, { "1 2", 0 } };
    for (const Field& f : fields) {
        CheckCase(f.text);
        HeadlessReset();
        // Resize has to be ticked, since the width field is not read without it.
        HeadlessSetOption(IDC_RESIZE, 1);
        HeadlessSetField(IDC_WIDTH, f.text);
        // Non-empty folders let the call get past its first test and on to the fields.
        snprintf(g_inputDir, sizeof g_inputDir, "in");
        snprintf(g_outputDir, sizeof g_outputDir, "out");
        CaptureSettings();
        // The cast lets 4294967295 match even where the width is held as a signed -1.
        CHECK_EQ_INT((unsigned)g_targetWidth.load(), f.value);
    }
}

int main(void)
{
    TestValidationTable();
    TestNumberField();
    // The summary of the checks becomes the exit code, so it has to come after both groups.
    return CheckSummary();
}
