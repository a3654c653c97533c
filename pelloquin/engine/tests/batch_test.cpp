// Tests of the batch: counting and name rules, a folder that changes while
// it is scanned, the question before the input folder is written over (its
// spellings, No and Yes), a missing output folder, the completion box and
// its counts, paths that do not fit, tasks and workers that cannot be had,
// the cap on workers, Start given twice, and the shut-down wait. The test plays the window thread through the
// headless seams.
#include "batch_job.h"
#include "batch_job_testing.h"
#include "batch_settings.h"
#include "check.h"
#include "formats/format.h"
#include "seams_headless.h"
#include "test_support.h"

#include <stdio.h>
#include <string.h>

#include <png.h>
#include <tiffio.h>

static const char* kDone = "处理完成!";
static const char* kNone = "输入文件夹中未找到图像文件!";
static const char* kNoFolders = "请选择输入和输出文件夹!";
static const char* kNoFeature = "请至少选择一项功能：缩放/压缩!";
static const char* kOverwrite = "输出文件夹与输入文件夹相同，处理后的图像将覆盖原图。是否继续？";
enum { BATCH_TIMEOUT_MS = 120000 };

static std::string DoneWith(int ok, int failed)
{
    char text[128];
    snprintf(text, sizeof text, "处理完成!\n\n成功: %d 个，失败: %d 个", ok, failed);
    return text;
}

static void WriteImage(const std::string& path, int kind, int w, int h, int seed)
{
    Rgb im = TestPattern(w, h, seed);
    if (kind == 'j') CHECK(WriteBytes(path, JpegBytes(im, 90, 0, 0)));
    else if (kind == 'p') CHECK(WriteBytes(path, PngBytes(w, h, PNG_COLOR_TYPE_RGB, 8, 0, im.px)));
    else if (kind == 't') CHECK(WriteTiffFile(path, w, h, 3, 8, PHOTOMETRIC_RGB, COMPRESSION_LZW, 0, 16, 0, 1, 0, im.px));
}

// Settings as the window would give them: half size, compress ticked.
static void Prepare(const std::string& in, const std::string& out)
{
    HeadlessReset();
    HeadlessSetOption(IDC_RESIZE, 1);
    HeadlessSetOption(IDC_COMPRESS, 1);
    HeadlessSetField(IDC_WIDTH, "800");
    HeadlessSetField(IDC_HEIGHT, "600");
    HeadlessSetField(IDC_RATIO, "50");
    HeadlessSetField(IDC_JPEG_QUALITY, "80");
    HeadlessSetField(IDC_PNG_LEVEL, "6");
    HeadlessSetField(IDC_TIFF_LEVEL, "1");
    snprintf(g_inputDir, sizeof g_inputDir, "%s", in.c_str());
    snprintf(g_outputDir, sizeof g_outputDir, "%s", out.c_str());
}

// Start, then play the window thread until the box; afterwards nothing runs.
static int RunBatch(void)
{
    int before = HeadlessInfoBoxCount();
    RunStartCommand();
    int shown = HeadlessPumpUntilBox(before, BATCH_TIMEOUT_MS);
    WaitForConversions();
    HeadlessPump(0);
    return shown;
}

static const char* LastBox(void) { return HeadlessInfoBox(HeadlessInfoBoxCount() - 1); }

static void CheckNoTemporaries(const std::string& dir)
{
    for (const std::string& n : ListDir(dir)) CHECK_MSG(n.find('~') == std::string::npos, "left behind: %s", n.c_str());
}

static void CheckHalfSize(const std::string& path, int w, int h)
{
    Rgb got;
    if (CHECK_MSG(RefDecode(path, &got), "%s does not decode", path.c_str()))
        CHECK_MSG(got.w == w / 2 && got.h == h / 2, "%s is %dx%d", path.c_str(), got.w, got.h);
}

static void TestNamesAndCounting(void)
{
    CheckGroup("batch: which files count, subfolders left alone, one box");
    std::string in = TestDir("batch_names_in"), out = TestDir("batch_names_out");
    WriteImage(in + "/a.JPG", 'j', 64, 48, 1);
    WriteImage(in + "/b.Tif", 't', 64, 48, 2);
    WriteImage(in + "/c.tar.png", 'p', 64, 48, 3);
    WriteImage(in + "/d.jpe", 'j', 64, 48, 4);
    WriteImage(in + "/e", 'p', 64, 48, 5);
    WriteImage(in + "/f.png.bak", 'p', 64, 48, 6);
    CreateDirectoryA((in + "/sub.png").c_str(), NULL);
    WriteImage(in + "/sub.png/x.png", 'p', 64, 48, 7);
    Prepare(in, out);
    CHECK(RunBatch());
    CHECK_EQ_INT(HeadlessProgressRange(), 3);
    CHECK_EQ_INT(HeadlessProgressPos(), 3);
    CHECK_EQ_INT(HeadlessNotificationsPosted(), 3);
    CHECK_EQ_INT(HeadlessInfoBoxCount(), 1);
    CHECK_EQ_STR(LastBox(), kDone);
    std::vector<std::string> names = ListDir(out);
    CHECK_EQ_INT(names.size(), 3);
    for (const char* n : { "a.JPG", "b.Tif", "c.tar.png" }) CheckHalfSize(out + "/" + n, 64, 48);
    CHECK_EQ_INT(RefTiffCompression(out + "/b.Tif"), COMPRESSION_LZW);
    RemoveTree(in);
    RemoveTree(out);
}

// While the folder is walked, one of its files goes and two come.
static std::string s_changingDir;
static void ChangeFolder(void)
{
    DeleteFileA((s_changingDir + "/c.png").c_str());
    WriteImage(s_changingDir + "/late1.png", 'p', 64, 48, 8);
    WriteImage(s_changingDir + "/late2.png", 'p', 64, 48, 9);
}

static void TestFolderChanging(void)
{
    CheckGroup("batch: files that come and go while the folder is scanned; the total is what was queued");
    std::string in = TestDir("batch_changing_in"), out = TestDir("batch_changing_out");
    for (const char* n : { "a.png", "b.png", "c.png", "d.png" }) WriteImage(in + "/" + n, 'p', 64, 48, n[0]);
    Prepare(in, out);
    s_changingDir = in;
    g_testDuringScan = ChangeFolder;
    int shown = RunBatch();
    g_testDuringScan = NULL;
    CHECK(shown);
    int total = HeadlessProgressRange();
    CHECK_MSG(total >= 3 && total <= 6, "total %d", total);
    CHECK_EQ_INT(HeadlessNotificationsPosted(), total);
    CHECK_EQ_INT(HeadlessProgressPos(), total);
    CHECK_EQ_INT(g_processedFiles.load(), total);
    CHECK_EQ_INT(HeadlessInfoBoxCount(), 1);
    CHECK_EQ_STR(std::string(LastBox()).substr(0, strlen(kDone)), kDone);
    // Every file counted as written is there.
    CHECK_EQ_INT((int)ListDir(out).size(), total - g_failedFiles.load());
    RemoveTree(in);
    RemoveTree(out);
}

static std::string FullPath(const std::string& path)
{
    char full[1024];
    DWORD n = GetFullPathNameA(path.c_str(), sizeof full, full, NULL);
    return n > 0 && n < sizeof full ? full : "";
}

static std::string Replaced(std::string s, char from, char to)
{
    for (char& c : s) c = c == from ? to : c;
    return s;
}

static std::string UpperAscii(std::string s)
{
    for (char& c : s) c = c >= 'a' && c <= 'z' ? (char)(c - 'a' + 'A') : c;
    return s;
}

static void TestSameFolderSpellings(void)
{
    CheckGroup("batch: the same folder in and out, however spelt, is asked about; other folders are not");
    // No image files: a Start that goes on past the question ends in the
    // box that says so, one that is answered No shows nothing more.
    std::string dir = TestDir("batch_ask");
    CHECK(WriteBytes(dir + "/readme.txt", "no images here"));
    std::string full = FullPath(dir);
    CHECK(!full.empty());
    // In GBK 乗 is 0x81 0x5C, 傾 0x83 0x41 and 僡 0x83 0x61: second bytes that
    // look like a separator, an "A" and an "a".
    struct Case { const char* name; std::string in, out; int asks; } cases[] = {
        {"the same text", dir, dir, 1},
        {"a trailing backslash", dir, dir + "\\", 1},
        {"a trailing slash on the input", dir + "/", dir, 1},
        {"relative and full", dir, full, 1},
        {"ASCII letter case", full, UpperAscii(full), 1},
        {"forward slashes", Replaced(full, '\\', '/'), full, 1},
        {"dot parts and doubled separators", dir + "\\sub\\..\\.", ".\\\\" + dir, 1},
        {"a name whose last byte is 0x5C, and a trailing separator", dir + "\\乗", dir + "\\乗\\", 1},
        {"a folder whose name begins alike", dir, dir + "_out", 0},
        {"a folder inside", dir, dir + "\\sub", 0},
        {"the folder above", dir + "\\sub", dir, 0},
        {"names that differ in a second byte like a letter", dir + "\\傾", dir + "\\僡", 0},
        {"a second byte 0x5C is no separator", dir + "\\乗\\x", dir + "\\乗x", 0},
    };
    for (const Case& c : cases) {
        CheckCase(c.name);
        Prepare(c.in, c.out);
        HeadlessSetAnswer(0);
        g_totalFiles = 7;
        g_processedFiles = 5;
        RunStartCommand();
        CHECK_EQ_INT(HeadlessQuestionCount(), c.asks);
        if (c.asks) {
            CHECK_EQ_STR(HeadlessQuestion(0), kOverwrite);
            // No: the command ends there, like a Start that fails a check.
            CHECK_EQ_INT(HeadlessInfoBoxCount(), 0);
            CHECK_EQ_INT(HeadlessProgressRange(), -1);
            CHECK_EQ_INT(g_totalFiles, 7);
            CHECK_EQ_INT(g_processedFiles.load(), 5);
        } else {
            CHECK_EQ_INT(HeadlessInfoBoxCount(), 1);
            CHECK_EQ_STR(LastBox(), kNone);
        }
        CHECK_EQ_INT(IsSameFolder(c.in.c_str(), c.out.c_str()), c.asks);
        CHECK_EQ_INT(IsSameFolder(c.out.c_str(), c.in.c_str()), c.asks);
    }
    CheckCase("");

    CheckGroup("batch: the question comes after the other checks of Start");
    struct Order {
        const char* name;
        int resize, compress;
        const char *in, *out;  // "x": the folder, "": none
        int asks;
        const char* box;
    } orders[] = {
        {"no output folder", 1, 1, "x", "", 0, kNoFolders},
        {"neither feature ticked", 0, 0, "x", "x", 0, kNoFeature},
        {"no image files, answered Yes", 1, 0, "x", "x", 1, kNone},
    };
    for (const Order& o : orders) {
        CheckCase(o.name);
        Prepare(o.in[0] ? dir : "", o.out[0] ? dir : "");
        HeadlessSetOption(IDC_RESIZE, o.resize);
        HeadlessSetOption(IDC_COMPRESS, o.compress);
        RunStartCommand();
        CHECK_EQ_INT(HeadlessQuestionCount(), o.asks);
        CHECK_EQ_INT(HeadlessInfoBoxCount(), 1);
        CHECK_EQ_STR(LastBox(), o.box);
    }
    CheckCase("");
    RemoveTree(dir);
}

static void TestSameFolder(void)
{
    CheckGroup("batch: input folder as output folder, answered No, then Yes");
    std::string dir = TestDir("batch_same"), elsewhere = TestDir("batch_same_elsewhere");
    const char* names[] = { "one.jpg", "two.png", "three.tiff" };
    WriteImage(dir + "/one.jpg", 'j', 80, 60, 1);
    WriteImage(dir + "/two.png", 'p', 80, 60, 2);
    WriteImage(dir + "/three.tiff", 't', 80, 60, 3);
    std::string originals[3];
    for (int i = 0; i < 3; i++) originals[i] = ReadBytes(dir + "/" + names[i]);

    // A batch into another folder leaves the bar and the counters at 3 of 3.
    Prepare(dir, elsewhere);
    CHECK(RunBatch());
    CHECK_EQ_INT(HeadlessQuestionCount(), 0);
    CHECK_EQ_INT(HeadlessProgressPos(), 3);

    CheckCase("No");
    snprintf(g_outputDir, sizeof g_outputDir, "%s\\", dir.c_str());
    HeadlessSetAnswer(0);
    int boxes = HeadlessInfoBoxCount();
    RunStartCommand();
    CHECK_EQ_INT(HeadlessPump(200), 0);
    CHECK_EQ_INT(HeadlessQuestionCount(), 1);
    CHECK_EQ_INT(HeadlessInfoBoxCount(), boxes);
    CHECK_EQ_INT(HeadlessProgressRange(), 3);
    CHECK_EQ_INT(HeadlessProgressPos(), 3);
    CHECK_EQ_INT(g_totalFiles, 3);
    CHECK_EQ_INT(g_processedFiles.load(), 3);
    CHECK_EQ_INT(HeadlessNotificationsPosted(), 3);
    CHECK_EQ_INT(ListDir(dir).size(), 3);
    for (int i = 0; i < 3; i++) CHECK_MSG(ReadBytes(dir + "/" + names[i]) == originals[i], "%s changed", names[i]);

    CheckCase("Yes");
    HeadlessSetAnswer(1);
    CHECK(RunBatch());
    CHECK_EQ_INT(HeadlessQuestionCount(), 2);
    CHECK_EQ_STR(HeadlessQuestion(1), kOverwrite);
    CHECK_EQ_STR(LastBox(), kDone);
    CHECK_EQ_INT(ListDir(dir).size(), 3);
    for (const char* n : names) CheckHalfSize(dir + "/" + n, 80, 60);
    CheckNoTemporaries(dir);
    CheckCase("");
    RemoveTree(dir);
    RemoveTree(elsewhere);
}

static void TestChineseNames(void)
{
    CheckGroup("batch: folder and file names in the program's text encoding");
    std::string in = TestDir("batch_输入"), out = TestDir("batch_输出");
    WriteImage(in + "/照片.jpg", 'j', 64, 48, 1);
    WriteImage(in + "/图 2.PNG", 'p', 64, 48, 2);
    Prepare(in, out);
    CHECK(RunBatch());
    CHECK_EQ_STR(LastBox(), kDone);
    CheckHalfSize(out + "/照片.jpg", 64, 48);
    CheckHalfSize(out + "/图 2.PNG", 64, 48);
    RemoveTree(in);
    RemoveTree(out);
}

static void TestFailures(void)
{
    CheckGroup("batch: failures counted once each, and the box says so");
    std::string in = TestDir("batch_fail_in"), out = TestDir("batch_fail_out");
    WriteImage(in + "/a.png", 'p', 40, 30, 1);
    WriteImage(in + "/b.jpg", 'j', 40, 30, 2);
    WriteImage(in + "/c.tif", 't', 40, 30, 3);

    CheckCase("output folder missing");
    Prepare(in, out + "/missing");
    CHECK(RunBatch());
    CHECK_EQ_STR(LastBox(), DoneWith(0, 3));
    CHECK_EQ_INT(HeadlessNotificationsPosted(), 3);
    CHECK_EQ_INT(HeadlessProgressPos(), 3);

    CheckCase("one file undecodable, an older output of its name kept");
    CHECK(WriteBytes(in + "/d.gif", "GIF89a but nothing more"));
    CHECK(WriteBytes(out + "/d.gif", "older output"));
    Prepare(in, out);
    CHECK(RunBatch());
    CHECK_EQ_INT(HeadlessInfoBoxCount(), 1);
    CHECK_EQ_STR(LastBox(), DoneWith(3, 1));
    CHECK_EQ_STR(ReadBytes(out + "/d.gif"), "older output");
    DeleteFileA((in + "/d.gif").c_str());

    CheckCase("a task that cannot be allocated");
    g_testFailTaskAllocs = 1;
    Prepare(in, out);
    CHECK(RunBatch());
    CHECK_EQ_STR(LastBox(), DoneWith(2, 1));
    CHECK_EQ_INT(HeadlessNotificationsPosted(), 3);
    g_testFailTaskAllocs = 0;

    CheckCase("no worker can be started");
    g_testFailWorkerStarts = 1000;
    Prepare(in, out);
    CHECK(RunBatch());
    CHECK_EQ_STR(LastBox(), DoneWith(0, 3));
    CHECK_EQ_INT(HeadlessNotificationsPosted(), 3);
    g_testFailWorkerStarts = 0;

    CheckCase("the first worker cannot be started");
    g_testFailWorkerStarts = 1;
    Prepare(in, out);
    CHECK(RunBatch());
    CHECK_EQ_STR(LastBox(), DoneWith(2, 1));
    g_testFailWorkerStarts = 0;

    CheckCase("output paths that do not fit 260 bytes");
    // The output folder need not exist: a path that fits fails at the write,
    // one that does not fit fails before a task is made. Each counts once.
    std::string longOut = out + "/" + std::string(250 - out.size() - 1, 'o');
    CHECK_EQ_INT(longOut.size(), 250);
    Prepare(in, longOut);  // "\\a.png" fits (256), the others too; now add a long name
    WriteImage(in + "/a_rather_long_file_name.png", 'p', 40, 30, 4);  // 250 + 1 + 26 > 259
    CHECK(RunBatch());
    CHECK_EQ_STR(LastBox(), DoneWith(0, 4));
    CHECK_EQ_INT(HeadlessNotificationsPosted(), 4);

    CheckCase("no image files");
    std::string empty = TestDir("batch_empty");
    CHECK(WriteBytes(empty + "/readme.txt", "nothing to see"));
    Prepare(empty, out);
    RunStartCommand();
    CHECK_EQ_INT(HeadlessInfoBoxCount(), 1);
    CHECK_EQ_STR(LastBox(), kNone);
    CHECK_EQ_INT(HeadlessProgressRange(), -1);
    CHECK_EQ_INT(HeadlessPump(50), 0);
    CheckCase("input folder missing");
    Prepare(empty + "/missing", out);
    RunStartCommand();
    CHECK_EQ_STR(LastBox(), kNone);
    RemoveTree(empty);
    CheckNoTemporaries(out);
    RemoveTree(in);
    RemoveTree(out);
}

static void TestConcurrency(void)
{
    CheckGroup("batch: at most one worker per logical processor");
    int cap = LogicalProcessorCount();
    std::string in = TestDir("batch_cap_in"), out = TestDir("batch_cap_out");
    int files = 4 * cap + 3;
    for (int i = 0; i < files; i++) WriteImage(in + "/f" + std::to_string(i) + ".png", 'p', 120, 90, i);
    Prepare(in, out);
    ResetBatchPeakWorkers();
    CHECK(RunBatch());
    CHECK_EQ_STR(LastBox(), kDone);
    CHECK_MSG(BatchPeakWorkers() >= 1 && BatchPeakWorkers() <= cap, "peak %d workers, cap %d", BatchPeakWorkers(), cap);
    CHECK_EQ_INT(ListDir(out).size(), files);
    CHECK_EQ_INT(g_processedFiles.load(), files);

    CheckGroup("batch: photos converted with their profiles and EXIF on many workers at once");
    // Three kinds, each several times under different names: CMYK JPEGs
    // converted with their profile, Adobe RGB PNGs written as GIF (converted
    // to sRGB), JPEGs with a profile and EXIF written as PNG (both kept). The
    // copies of one kind must come out byte for byte the same.
    std::string metaIn = TestDir("batch_meta_in"), metaOut = TestDir("batch_meta_out");
    Rgb im = TestPattern(96, 64, 9);
    std::string cmykIcc = DebianProfile("ghostscript/default_cmyk.icc"), adobe = DebianProfile("colord/AdobeRGB1998.icc");
    std::vector<unsigned char> cmyk;
    for (size_t i = 0; i < im.px.size(); i += 3) {
        for (int c = 0; c < 3; c++) cmyk.push_back(im.px[i + (size_t)c]);
        cmyk.push_back((unsigned char)(200 + i % 56));
    }
    ExifFields fields;
    fields.orientation = 6;
    fields.model = "batch";
    fields.pixelW = 96;
    fields.pixelH = 64;
    const std::string kinds[3] = { JpegFromSamples(96, 64, 4, cmyk, 90, cmykIcc, ""),
                                   PngWithChunks(PngBytes(96, 64, PNG_COLOR_TYPE_RGB, 8, 0, im.px), IccpChunk(adobe)),
                                   JpegWithMetadata(im, 90, adobe, ExifBlock(fields)) };
    const char* ext[3] = { "jpg", "gif", "png" };
    int copies = 2 * cap + 1;
    for (int k = 0; k < 3; k++)
        for (int i = 0; i < copies; i++)
            CHECK(WriteBytes(metaIn + "/k" + std::to_string(k) + "_" + std::to_string(i) + "." + ext[k], kinds[k]));
    Prepare(metaIn, metaOut);
    CHECK(RunBatch());
    CHECK_EQ_STR(LastBox(), kDone);
    for (int k = 0; k < 3; k++) {
        std::string first = ReadBytes(metaOut + "/k" + std::to_string(k) + "_0." + ext[k]);
        CHECK_MSG(!first.empty(), "kind %d: no output", k);
        for (int i = 1; i < copies; i++)
            CHECK_MSG(ReadBytes(metaOut + "/k" + std::to_string(k) + "_" + std::to_string(i) + "." + ext[k]) == first,
                      "kind %d copy %d differs", k, i);
    }
    CHECK(FileProfile(metaOut + "/k0_0.jpg").empty());
    CHECK(FileProfile(metaOut + "/k2_0.png") == adobe);
    CHECK_EQ_STR(ExifValue(FileExifBlock(metaOut + "/k2_0.png"), EXIF_IFD0, 0x0112), "1");
    RemoveTree(metaIn);
    RemoveTree(metaOut);

    CheckGroup("batch: Start twice during a batch");
    RemoveTree(out);
    CreateDirectoryA(out.c_str(), NULL);
    Prepare(in, out);
    int before = HeadlessInfoBoxCount();
    RunStartCommand();
    RunStartCommand();  // counters reset; the first batch's files count into the second
    CHECK(HeadlessPumpUntilBox(before, BATCH_TIMEOUT_MS));
    WaitForConversions();
    HeadlessPump(0);
    CHECK_EQ_INT(HeadlessInfoBoxCount(), before + 1);  // once per batch
    CHECK_EQ_INT(HeadlessProgressRange(), files);
    int processed = g_processedFiles.load();
    CHECK_MSG(processed >= files && processed <= 2 * files, "processed %d", processed);
    CHECK_EQ_INT(HeadlessNotificationsPosted(), 2 * files);
    CHECK_EQ_INT(ListDir(out).size(), files);
    for (int i = 0; i < files; i++) CheckHalfSize(out + "/f" + std::to_string(i) + ".png", 120, 90);

    CheckGroup("batch: the shut-down wait drops what has not begun and waits for the rest");
    RemoveTree(out);
    CreateDirectoryA(out.c_str(), NULL);
    Prepare(in, out);
    RunStartCommand();
    CHECK(HeadlessPump(BATCH_TIMEOUT_MS) >= 1);  // the first file is done, others are under way
    WaitForConversions();
    CHECK_EQ_INT(g_processedFiles.load(), files);
    int written = (int)ListDir(out).size();
    CHECK_EQ_INT(g_failedFiles.load(), files - written);
    CheckNoTemporaries(out);
    for (const std::string& n : ListDir(out)) CheckHalfSize(out + "/" + n, 120, 90);
    CHECK(HeadlessPumpUntilBox(HeadlessInfoBoxCount(), 5000));
    printf("   (%d of %d files were converted before the wait returned)\n", written, files);
    RemoveTree(in);
    RemoveTree(out);
}

int main(int argc, char** argv)
{
    ParseTestArgs(argc, argv);
    InitializeCriticalSection(&g_cs);
    InitImaging();
    TestNamesAndCounting();
    TestFolderChanging();
    TestSameFolderSpellings();
    TestSameFolder();
    TestChineseNames();
    TestFailures();
    TestConcurrency();
    WaitForConversions();
    DeleteCriticalSection(&g_cs);
    return CheckSummary();
}
