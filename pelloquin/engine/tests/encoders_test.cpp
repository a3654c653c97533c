// Tests of the encoders: round trips of every format read back by an
// independent decoder (the codec libraries' plain APIs; natively ImageMagick
// too), the parameters each writer honours, the encoder lookup, and writes
// that replace a file only when complete.
#include "check.h"
#include "encoders.h"
#include "imaging.h"
#include "test_support.h"

#include <stdio.h>
#include <string.h>

#include <tiffio.h>

static std::string g_dir;

// No temporary file may stay behind in the folder.
static void CheckNoLeftovers(const std::string& dir)
{
    for (const std::string& n : ListDir(dir)) CHECK_MSG(n.find('~') == std::string::npos, "left behind: %s", n.c_str());
}

static void TestJpegQuality()
{
    CheckGroup("JPEG: quality 10 gives fewer bytes and lower fidelity than 95");
    Rgb src = TestPattern(160, 120, 1);
    ImageBitmap* bmp = ToBitmap(src);
    std::string q10 = g_dir + "/q10.jpg", q95 = g_dir + "/q95.jpg";
    CHECK_EQ_INT(SaveBitmapAsJPEG(bmp, q10.c_str(), 10), 1);
    CHECK_EQ_INT(SaveBitmapAsJPEG(bmp, q95.c_str(), 95), 1);
    Rgb a, b;
    if (CHECK(RefDecode(q10, &a)) && CHECK(RefDecode(q95, &b))) {
        size_t s10 = ReadBytes(q10).size(), s95 = ReadBytes(q95).size();
        CHECK_MSG(s10 * 2 < s95, "%llu bytes at 10, %llu at 95", (unsigned long long)s10, (unsigned long long)s95);
        double p10 = Psnr(a, src), p95 = Psnr(b, src);
        CHECK_MSG(p10 + 5 < p95 && p95 > 30, "PSNR %.1f at 10, %.1f at 95", p10, p95);
        CHECK_EQ_INT(a.w, 160);
        CHECK_EQ_INT(a.h, 120);
    }
    if (g_haveMagick) {
        CHECK_EQ_STR(RunTool("identify -format '%m %wx%h %Q' '" + q95 + "'"), "JPEG 160x120 95");
        CHECK_EQ_STR(RunTool("identify -format '%m %wx%h %Q' '" + q10 + "'"), "JPEG 160x120 10");
    }
    DeleteImageBitmap(bmp);
}

static void TestPngLevels()
{
    CheckGroup("PNG: levels 0 and 9 give identical pixels, 9 fewer bytes");
    Rgb src = TestPattern(150, 100, 2);
    ImageBitmap* bmp = ToBitmap(src);
    std::string l0 = g_dir + "/l0.png", l9 = g_dir + "/l9.png";
    CHECK_EQ_INT(SaveBitmapAsPNG(bmp, l0.c_str(), 0), 1);
    CHECK_EQ_INT(SaveBitmapAsPNG(bmp, l9.c_str(), 9), 1);
    Rgb a, b;
    if (CHECK(RefDecode(l0, &a)) && CHECK(RefDecode(l9, &b))) {
        CHECK_EQ_INT(MaxDiff(a, src), 0);
        CHECK_EQ_INT(MaxDiff(b, src), 0);
        size_t s0 = ReadBytes(l0).size(), s9 = ReadBytes(l9).size();
        CHECK_MSG(s9 < s0 && s0 > 150 * 100 * 3, "%llu bytes at 0, %llu at 9", (unsigned long long)s0, (unsigned long long)s9);
    }
    if (g_haveMagick) {
        CHECK_EQ_STR(RunTool("identify -format '%m %wx%h' '" + l9 + "'"), "PNG 150x100");
        CHECK_MSG(MagickPsnr(l0, l9) >= 99, "ImageMagick sees different pixels");
    }
    DeleteImageBitmap(bmp);
}

static void TestTiffLevels()
{
    CheckGroup("TIFF: each level gives its compression; G3/G4 bilevel by the threshold");
    Rgb src = TestPattern(90, 70, 3);
    ImageBitmap* bmp = ToBitmap(src);
    struct Level { int level, tag; const char* magick; int bilevel; };
    const Level levels[] = { { 0, COMPRESSION_NONE, "None", 0 }, { 1, COMPRESSION_LZW, "LZW", 0 },
                             { 2, COMPRESSION_CCITTFAX3, "Fax", 1 }, { 3, COMPRESSION_CCITTFAX4, "Group4", 1 } };
    Rgb bilevel = MakeRgb(90, 70);
    std::vector<int> clear(90 * 70);  // luminance not within a step of the threshold
    for (int y = 0; y < 70; y++)
        for (int x = 0; x < 90; x++) {
            const unsigned char* s = RgbAt(src, x, y);
            double luma = 0.299 * s[0] + 0.587 * s[1] + 0.114 * s[2];
            memset(RgbAt(bilevel, x, y), luma < TIFF_BILEVEL_THRESHOLD ? 0 : 255, 3);
            clear[(size_t)y * 90 + x] = luma < TIFF_BILEVEL_THRESHOLD - 1 || luma > TIFF_BILEVEL_THRESHOLD + 1;
        }
    for (const Level& l : levels) {
        CheckCase("level " + std::to_string(l.level));
        std::string path = g_dir + "/level" + std::to_string(l.level) + ".tif";
        CHECK_EQ_INT(SaveBitmapAsTIFF(bmp, path.c_str(), l.level), 1);
        CHECK_EQ_INT(RefTiffCompression(path), l.tag);
        Rgb got;
        if (CHECK(RefDecode(path, &got))) {
            // Luminance right at the threshold may fall either way.
            int off = 0;
            for (int y = 0; y < 70 && got.w == 90; y++)
                for (int x = 0; x < 90; x++)
                    if (!l.bilevel || clear[(size_t)y * 90 + x])
                        off += memcmp(RgbAt(got, x, y), RgbAt(l.bilevel ? bilevel : src, x, y), 3) != 0;
            CHECK_MSG(got.w == 90 && off == 0, "%d pixels differ", off);
        }
        if (g_haveMagick)
            CHECK_EQ_STR(RunTool("identify -format '%m %wx%h %C' '" + path + "'"), std::string("TIFF 90x70 ") + l.magick);
    }
    CheckCase("levels outside 0..3 fail");
    for (int level : { 4, -1, 100 }) {
        std::string path = g_dir + "/bad_level.tif";
        CHECK_EQ_INT(SaveBitmapAsTIFF(bmp, path.c_str(), level), 0);
        CHECK(!FileExists(path));
    }
    DeleteImageBitmap(bmp);
}

static void TestGifAndBmp()
{
    CheckGroup("GIF: at most 256 colours; exact when the image has no more");
    Rgb photo = TestPattern(120, 90, 4);
    ImageBitmap* bmp = ToBitmap(photo);
    std::string path = g_dir + "/photo.gif";
    CHECK_EQ_INT(SaveBitmapAsGIF(bmp, path.c_str()), 1);
    Rgb got;
    if (CHECK(RefDecode(path, &got))) {
        CHECK_MSG(CountColours(got) <= 256, "%d colours", CountColours(got));
        CHECK_MSG(Psnr(got, photo) > 28, "PSNR %.1f", Psnr(got, photo));
    }
    if (g_haveMagick) CHECK_EQ_STR(RunTool("identify -format '%m %wx%h' '" + path + "'"), "GIF 120x90");
    DeleteImageBitmap(bmp);

    Rgb few = MakeRgb(64, 40);
    for (int y = 0; y < 40; y++)
        for (int x = 0; x < 64; x++) {
            unsigned char* p = RgbAt(few, x, y);
            p[0] = (unsigned char)(x * 4); p[1] = (unsigned char)((y % 4) * 80); p[2] = 7;  // 256 colours exactly
        }
    bmp = ToBitmap(few);
    path = g_dir + "/few.gif";
    CHECK_EQ_INT(SaveBitmapAsGIF(bmp, path.c_str()), 1);
    if (CHECK(RefDecode(path, &got))) CHECK_EQ_INT(MaxDiff(got, few), 0);
    DeleteImageBitmap(bmp);

    CheckGroup("BMP: standard 24-bit header, pixels exact");
    Rgb src = TestPattern(33, 17, 5);  // rows need padding
    bmp = ToBitmap(src);
    path = g_dir + "/image.bmp";
    CHECK_EQ_INT(SaveBitmapAsBMP(bmp, path.c_str()), 1);
    std::string d = ReadBytes(path);
    auto u32 = [&](size_t at) { return (unsigned)(unsigned char)d[at] | (unsigned)(unsigned char)d[at + 1] << 8 | (unsigned)(unsigned char)d[at + 2] << 16 | (unsigned)(unsigned char)d[at + 3] << 24; };
    auto u16 = [&](size_t at) { return (unsigned)(unsigned char)d[at] | (unsigned)(unsigned char)d[at + 1] << 8; };
    if (CHECK(d.size() == 54 + 100 * 17)) {
        CHECK(d[0] == 'B' && d[1] == 'M');
        CHECK_EQ_INT(u32(2), d.size());
        CHECK_EQ_INT(u32(6), 0);
        CHECK_EQ_INT(u32(10), 54);
        CHECK_EQ_INT(u32(14), 40);
        CHECK_EQ_INT(u32(18), 33);
        CHECK_EQ_INT(u32(22), 17);
        CHECK_EQ_INT(u16(26), 1);
        CHECK_EQ_INT(u16(28), 24);
        CHECK_EQ_INT(u32(30), 0);
        CHECK_EQ_INT(u32(34), 100 * 17);
        CHECK_EQ_INT(u32(46), 0);
    }
    if (CHECK(RefDecode(path, &got))) CHECK_EQ_INT(MaxDiff(got, src), 0);
    if (g_haveMagick) {
        CHECK_EQ_STR(RunTool("identify -format '%m %wx%h %[type]' '" + path + "'"), "BMP3 33x17 TrueColor");
        std::string png = g_dir + "/image_from_bmp.png";
        RunTool("convert '" + path + "' '" + png + "'");
        Rgb im;
        if (CHECK(RefDecode(png, &im))) CHECK_EQ_INT(MaxDiff(im, src), 0);
    }
    DeleteImageBitmap(bmp);
    CheckNoLeftovers(g_dir);
}

static void TestEncoderLookup()
{
    CheckGroup("encoder lookup: exact MIME type, CLSID untouched when none matches");
    const wchar_t* known[] = { L"image/bmp", L"image/jpeg", L"image/gif", L"image/tiff", L"image/png" };
    CLSID ids[5];
    for (int i = 0; i < 5; i++) CHECK_EQ_INT(GdiplusGetEncoderClsid(known[i], &ids[i]), 1);
    for (int i = 0; i < 5; i++)
        for (int j = i + 1; j < 5; j++) CHECK(memcmp(&ids[i], &ids[j], sizeof(CLSID)) != 0);
    const wchar_t* unknown[] = { L"image/JPEG", L"Image/png", L"image/jpg", L"image/png ", L"image/tif", L"", L"image/webp" };
    for (const wchar_t* m : unknown) {
        CLSID c;
        memset(&c, 0xAB, sizeof c);
        CHECK_EQ_INT(GdiplusGetEncoderClsid(m, &c), 0);
        unsigned char* p = (unsigned char*)&c;
        int untouched = 1;
        for (size_t i = 0; i < sizeof c; i++) untouched &= p[i] == 0xAB;
        CHECK(untouched);
    }
}

static void TestAtomicWrites()
{
    CheckGroup("writes: a failed write leaves the existing file and no temporary file");
    std::string dir = TestDir("encoders_atomic");
    ImageBitmap* bmp = ToBitmap(TestPattern(40, 30, 6));
    const std::string before = "the earlier file of this name";
    struct Case { const char* name; int level; int expectOk; int png; };
    const Case cases[] = { { "fail.png", 10, 0, 1 }, { "fail.tif", 7, 0, 0 }, { "ok.png", 6, 1, 1 }, { "ok.tif", 1, 1, 0 } };
    for (const Case& c : cases) {
        CheckCase(c.name);
        std::string path = dir + "/" + c.name;
        CHECK(WriteBytes(path, before));
        int ok = c.png ? SaveBitmapAsPNG(bmp, path.c_str(), c.level) : SaveBitmapAsTIFF(bmp, path.c_str(), c.level);
        CHECK_EQ_INT(ok, c.expectOk);
        if (c.expectOk) {
            Rgb got;
            CHECK(RefDecode(path, &got) && got.w == 40);
        } else {
            CHECK_EQ_STR(ReadBytes(path), before);
        }
    }
    CheckCase("a path of 259 bytes, too long for the usual temporary name");
    std::string deep = dir + "/" + std::string(259 - dir.size() - 7, 'd');
    CHECK(CreateDirectoryA(deep.c_str(), NULL));
    std::string longest = deep + "/x.png";
    CHECK_EQ_INT(longest.size(), 259);
    CHECK_EQ_INT(SaveBitmapAsPNG(bmp, longest.c_str(), 6), 1);
    Rgb got;
    CHECK(RefDecode(longest, &got) && got.w == 40);
    CheckNoLeftovers(deep);
    CHECK_EQ_INT(ListDir(deep).size(), 1);
    RemoveTree(deep);
    CheckCase("missing folder");
    CHECK_EQ_INT(SaveBitmapAsJPEG(bmp, (dir + "/no/such/folder/x.jpg").c_str(), 80), 0);
    CHECK_EQ_INT(SaveBitmapAsBMP(bmp, (dir + "/no/x.bmp").c_str()), 0);
    CheckCase("a null bitmap");
    CHECK_EQ_INT(SaveBitmapAsGIF(NULL, (dir + "/null.gif").c_str()), 0);
    CHECK(!FileExists(dir + "/null.gif"));
    CheckNoLeftovers(dir);
    CHECK_EQ_INT(ListDir(dir).size(), 4);
    DeleteImageBitmap(bmp);
    RemoveTree(dir);
}

static void TestStartup()
{
    CheckGroup("start-up and shut-down");
    CHECK_EQ_INT(InitGDIPlus(), 1);
    CHECK(g_gdiplusToken != 0);
    UninitGDIPlus();
    CHECK(g_gdiplusToken == 0);
    UninitGDIPlus();  // a second call does nothing
    CHECK(g_gdiplusToken == 0);
    CHECK_EQ_INT(InitGDIPlus(), 1);
}

int main(int argc, char** argv)
{
    ParseTestArgs(argc, argv);
    TestStartup();
    g_dir = TestDir("encoders");
    TestJpegQuality();
    TestPngLevels();
    TestTiffLevels();
    TestGifAndBmp();
    TestEncoderLookup();
    TestAtomicWrites();
    UninitGDIPlus();
    int rc = CheckSummary();
    if (rc == 0) RemoveTree(g_dir);
    return rc;
}
