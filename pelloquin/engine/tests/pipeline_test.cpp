// Tests of the image pipeline: the target-size rules in single precision
// (against the real pipeline, output read back independently), the writer
// each output name picks, the fixed values when compress is unticked,
// orientation before the size rules, and reduced JPEG decoding.
#include "batch_settings.h"
#include "check.h"
#include "image_pipeline.h"
#include "formats/format.h"
#include "seams_headless.h"
#include "test_support.h"

#include <stdio.h>
#include <string.h>

#include <png.h>
#include <tiffio.h>

static std::string g_dir;

// The settings as a Start command with these boxes and fields captures them.
static void Settings(int resize, int compress, int fixedW, int fixedH, const char* width, const char* height,
                     const char* ratio, const char* quality = "80", const char* png = "6", const char* tiff = "1")
{
    HeadlessReset();
    HeadlessSetOption(IDC_RESIZE, resize);
    HeadlessSetOption(IDC_COMPRESS, compress);
    HeadlessSetOption(IDC_FIXED_WIDTH, fixedW);
    HeadlessSetOption(IDC_FIXED_HEIGHT, fixedH);
    HeadlessSetField(IDC_WIDTH, width);
    HeadlessSetField(IDC_HEIGHT, height);
    HeadlessSetField(IDC_RATIO, ratio);
    HeadlessSetField(IDC_JPEG_QUALITY, quality);
    HeadlessSetField(IDC_PNG_LEVEL, png);
    HeadlessSetField(IDC_TIFF_LEVEL, tiff);
    snprintf(g_inputDir, sizeof g_inputDir, "%s", g_dir.c_str());
    snprintf(g_outputDir, sizeof g_outputDir, "%s", g_dir.c_str());
    CHECK_EQ_INT(CaptureSettings(), 1);
}

static std::string WritePng(const char* name, int w, int h, int seed)
{
    std::string path = g_dir + "/" + name;
    Rgb im = TestPattern(w, h, seed);
    CHECK(WriteBytes(path, PngBytes(w, h, PNG_COLOR_TYPE_RGB, 8, 0, im.px)));
    return path;
}

static void TestSizeRules()
{
    CheckGroup("target size: the table, through the real pipeline");
    std::string hd = WritePng("hd.png", 1920, 1080, 1), sq900 = WritePng("sq900.png", 900, 900, 2);
    std::string sq200 = WritePng("sq200.png", 200, 200, 3), one = WritePng("one.png", 1, 1, 4), line = WritePng("line.png", 1000, 1, 5);
    struct Case { const char* name; const std::string* in; int fixedW, fixedH; const char *w, *h, *ratio; int expectW, expectH; };
    const Case cases[] = {
        { "1920x1080 fixed width 800", &hd, 1, 0, "800", "600", "80", 800, 450 },
        { "1920x1080 fixed height 600", &hd, 0, 1, "800", "600", "80", 1066, 600 },
        { "1920x1080 both fixed", &hd, 1, 1, "800", "600", "80", 800, 600 },
        { "1920x1080 ratio 80", &hd, 0, 0, "800", "600", "80", 1536, 864 },
        { "900x900 ratio 13", &sq900, 0, 0, "800", "600", "13", 116, 116 },
        { "200x200 ratio 1", &sq200, 0, 0, "800", "600", "1", 2, 2 },
        { "1x1 ratio 50", &one, 0, 0, "800", "600", "50", 1, 1 },
        { "1000x1 fixed width 800", &line, 1, 0, "800", "600", "80", 800, 1 },
        { "1x1 enlarged by fixed sides", &one, 1, 1, "31", "7", "80", 31, 7 },
    };
    for (const Case& c : cases) {
        CheckCase(c.name);
        Settings(1, 0, c.fixedW, c.fixedH, c.w, c.h, c.ratio);
        std::string out = g_dir + "/sized.png";
        CHECK_EQ_INT(ProcessImage(c.in->c_str(), out.c_str()), 1);
        Rgb got;
        if (CHECK(RefDecode(out, &got)))
            CHECK_MSG(got.w == c.expectW && got.h == c.expectH, "got %dx%d, expected %dx%d", got.w, got.h, c.expectW, c.expectH);
        if (g_haveMagick)
            CHECK_EQ_STR(RunTool("identify -format '%wx%h' '" + out + "'"), std::to_string(c.expectW) + "x" + std::to_string(c.expectH));
    }

    CheckGroup("target size: single precision, product before quotient, truncation");
    struct Rule { int fixedW, fixedH, tw, th; float ratio; int w0, h0, expectW, expectH; };
    const Rule rules[] = {
        { 0, 0, 0, 0, 29.0f / 100.0f, 100, 100, 29, 29 },      // 28 in double precision
        { 0, 0, 0, 0, 13.0f / 100.0f, 900, 900, 116, 116 },
        { 1, 0, 9999, 0, 0, 3, 65533, 9999, 218421488 },        // exact quotient 218421489
        { 0, 1, 0, 9973, 0, 7, 65521, 1, 9973 },
        { 0, 0, 0, 0, 2.0f, 65535, 65535, 131070, 131070 },
        { 1, 0, 800, 0, 0, 1000, 1, 800, 1 },
        { 1, 1, -5, 0, 0, 10, 10, 1, 1 },                       // as a later Start may leave it for a moment
    };
    for (const Rule& r : rules) {
        g_fixedWidth = r.fixedW; g_fixedHeight = r.fixedH;
        g_targetWidth = r.tw; g_targetHeight = r.th; g_scaleRatio = r.ratio;
        int w = -7, h = -7;
        CHECK_EQ_INT(ComputeTargetSize(r.w0, r.h0, &w, &h), 1);
        CHECK_MSG(w == r.expectW && h == r.expectH, "%dx%d gave %dx%d, expected %dx%d", r.w0, r.h0, w, h, r.expectW, r.expectH);
    }
    CheckCase("a ratio no side can hold");
    g_fixedWidth = 0; g_fixedHeight = 0; g_scaleRatio = 4.0e7f;  // a Start's raw value before it is corrected
    int w, h;
    CHECK_EQ_INT(ComputeTargetSize(65535, 100, &w, &h), 0);
    g_scaleRatio = 0.8f;
}

static void TestWriterByName()
{
    CheckGroup("writer by the output name's extension, in any letter case");
    std::string in = WritePng("src.png", 48, 32, 6);
    Settings(0, 1, 0, 0, "800", "600", "80");
    struct Case { const char* name; const char* magic; int magicLen; };
    const Case cases[] = { { "a.JPEG", "\xFF\xD8\xFF", 3 }, { "b.jpg", "\xFF\xD8\xFF", 3 }, { "c.Png", "\x89PNG", 4 },
                           { "d.TIF", "II*\0", 4 },         { "e.tiff", "II*\0", 4 },        { "f.Bmp", "BM", 2 },
                           { "g.GIF", "GIF8", 4 },          { "h.x.png", "\x89PNG", 4 },     { "i.jpe", NULL, 0 },
                           { "j.png.bak", NULL, 0 },       { "noextension", NULL, 0 } };
    for (const Case& c : cases) {
        CheckCase(c.name);
        std::string out = g_dir + "/out_" + c.name;
        CHECK_EQ_INT(ProcessImage(in.c_str(), out.c_str()), c.magic ? 1 : 0);
        if (c.magic) {
            CHECK_EQ_STR(ReadBytes(out).substr(0, (size_t)c.magicLen), std::string(c.magic, (size_t)c.magicLen));
            Rgb got;
            CHECK(RefDecode(out, &got) && got.w == 48 && got.h == 32);
        } else {
            CHECK(!FileExists(out));
        }
    }
}

static void TestCompressValues()
{
    CheckGroup("compress unticked: JPEG 80 and PNG 6, TIFF still its level");
    std::string in = WritePng("cv.png", 64, 48, 7);
    ImageBitmap* bmp = LoadImageFile(in.c_str());
    if (!CHECK(bmp)) return;
    std::string q80 = g_dir + "/ref80.jpg", q30 = g_dir + "/ref30.jpg", l6 = g_dir + "/ref6.png", l1 = g_dir + "/ref1.png";
    WriteBitmap(bmp, q80, 80);
    WriteBitmap(bmp, q30, 30);
    WriteBitmap(bmp, l6, 6);
    WriteBitmap(bmp, l1, 1);
    DeleteImageBitmap(bmp);

    struct Case { const char* name; int compress; const char *quality, *png, *tiff; const std::string* jpeg; const std::string* pngRef; int tiffTag; };
    const Case cases[] = {
        { "compress ticked", 1, "30", "1", "3", &q30, &l1, COMPRESSION_CCITTFAX4 },
        { "compress unticked", 0, "30", "1", "0", &q80, &l6, COMPRESSION_CCITTFAX4 },  // TIFF keeps the level 3 of before
        { "compress ticked again", 1, "80", "6", "0", &q80, &l6, COMPRESSION_NONE },
    };
    for (const Case& c : cases) {
        CheckCase(c.name);
        Settings(1, c.compress, 0, 0, "800", "600", "100", c.quality, c.png, c.tiff);
        std::string j = g_dir + "/cv_out.jpg", p = g_dir + "/cv_out.png", t = g_dir + "/cv_out.tif";
        CHECK_EQ_INT(ProcessImage(in.c_str(), j.c_str()), 1);
        CHECK_EQ_INT(ProcessImage(in.c_str(), p.c_str()), 1);
        CHECK_EQ_INT(ProcessImage(in.c_str(), t.c_str()), 1);
        CHECK(ReadBytes(j) == ReadBytes(*c.jpeg));
        CHECK(ReadBytes(p) == ReadBytes(*c.pngRef));
        CHECK_EQ_INT(RefTiffCompression(t), c.tiffTag);
    }
}

static void TestOrientationAndReduction()
{
    CheckGroup("pipeline: upright size for the rules; reduced JPEG decoding keeps quality");
    CheckCase("orientation 6 with fixed width 12");
    std::string in = g_dir + "/turned.jpg";
    CHECK(WriteBytes(in, JpegWithOrientation(TestPattern(40, 24, 8), 6)));
    Settings(1, 0, 1, 0, "12", "600", "80");
    std::string out = g_dir + "/turned_out.png";
    CHECK_EQ_INT(ProcessImage(in.c_str(), out.c_str()), 1);
    Rgb got;
    if (CHECK(RefDecode(out, &got))) CHECK_MSG(got.w == 12 && got.h == 20, "got %dx%d", got.w, got.h);

    CheckCase("half size through reduced decoding");
    Rgb src = TestPattern(640, 480, 9);
    in = g_dir + "/photo.jpg";
    CHECK(WriteBytes(in, JpegBytes(src, 92, 0, 0)));
    Settings(1, 1, 0, 0, "800", "600", "50", "95");
    out = g_dir + "/photo_half.png";
    CHECK_EQ_INT(ProcessImage(in.c_str(), out.c_str()), 1);
    ImageBitmap* full = LoadImageFile(in.c_str());
    ImageBitmap* ref = full ? ResizeBitmap(full, 320, 240) : NULL;
    if (CHECK(ref) && CHECK(RefDecode(out, &got))) {
        double p = Psnr(got, FromBitmap(ref));
        CHECK_MSG(p > 35, "against decoding in full and averaging: %.1f dB", p);
        if (g_haveMagick) {
            std::string scaled = g_dir + "/photo_magick.png";
            RunTool("convert '" + in + "' -scale 50% '" + scaled + "'");
            double m = MagickPsnr(out, scaled);
            CHECK_MSG(m > 35, "against ImageMagick -scale 50%%: %.1f dB", m);
        }
    }
    DeleteImageBitmap(full);
    DeleteImageBitmap(ref);

    CheckCase("undecodable input, existing output untouched");
    std::string bad = g_dir + "/bad.png", existing = g_dir + "/existing.png";
    CHECK(WriteBytes(bad, "not a picture"));
    CHECK(WriteBytes(existing, "keep me"));
    CHECK_EQ_INT(ProcessImage(bad.c_str(), existing.c_str()), 0);
    CHECK_EQ_STR(ReadBytes(existing), "keep me");
    CheckCase("over-large target fails before decoding");
    Settings(1, 0, 1, 0, "10000", "600", "80");
    std::string tall = WritePng("tall.png", 1, 3000, 10);  // 10000 x 30,000,000
    CHECK_EQ_INT(ProcessImage(tall.c_str(), (g_dir + "/tall_out.png").c_str()), 0);
    CHECK(!FileExists(g_dir + "/tall_out.png"));
}

// Pictures with transparency made by ImageMagick, halved by the pipeline in
// their own format: alpha survives, no fringe, and the pixels agree with
// ImageMagick's own area average (-scale, which premultiplies too).
static void TestAlphaEndToEnd()
{
    CheckGroup("transparency end to end: ImageMagick's PNG, TIFF, BMP and GIF halved, against -scale 50%");
    if (!g_haveMagick) {
        printf("   (ImageMagick not at hand: skipped)\n");
        return;
    }
    std::string logo = g_dir + "/logo.png", soft = g_dir + "/soft.png";
    RunTool("convert -size 240x180 xc:none -fill red -draw 'circle 120 90 120 12' PNG32:'" + logo + "'");
    // A soft edge: alpha blurred under red, then every transparent pixel black again.
    RunTool("convert '" + logo + "' -background red -alpha background -channel A -blur 0x4 +channel -background black "
            "-alpha background PNG32:'" + soft + "'");
    struct Case { const char* name; const char* convert; int binary; };
    const Case cases[] = {
        { "logo.png", "", 0 },
        { "soft.png", "", 0 },
        { "soft.tif", "-compress LZW", 0 },
        { "soft.bmp", "-define bmp:format=bmp4", 0 },
        { "logo.gif", "", 1 },
    };
    Settings(1, 0, 0, 0, "800", "600", "50");
    for (const Case& c : cases) {
        CheckCase(c.name);
        std::string in = g_dir + "/in-" + c.name, out = g_dir + "/out-" + c.name, ref = g_dir + "/ref-" + c.name + ".png";
        std::string from = strncmp(c.name, "soft", 4) == 0 ? soft : logo;
        RunTool("convert '" + from + "' " + c.convert + " '" + in + "'");
        RunTool("convert '" + in + "' -scale 50% PNG32:'" + ref + "'");
        if (!CHECK(ProcessImage(in.c_str(), out.c_str()) == 1)) continue;
        CHECK_EQ_STR(RunTool("identify -format '%wx%h %A' '" + out + "'"), "120x90 True");
        Rgba got, want;
        if (!CHECK(MagickDecodeRgba(out, &got)) || !CHECK(MagickDecodeRgba(ref, &want))) continue;
        CHECK_MSG(RedFringe(got) < 0.01, "fringe %.3f", RedFringe(got));
        if (!c.binary) {
            CHECK_MSG(MaxDiffRgba(got, want, 2) <= 1, "against -scale 50%%: %d", MaxDiffRgba(got, want, 2));
            continue;
        }
        // GIF: alpha is all or nothing, at half.
        int wrong = 0;
        for (size_t i = 3; i < got.px.size(); i += 4)
            if (abs(want.px[i] - 128) > 2) wrong += got.px[i] != (want.px[i] >= 128 ? 255 : 0);
        CHECK_EQ_INT(wrong, 0);
    }
}

// Files of several images through the pipeline: an animated GIF and a
// multi-page TIFF made by ImageMagick, checked with gifsicle and identify;
// and an animation too large to be held, decoded a second time.
static void TestSeveralImages()
{
    CheckGroup("animations and pages end to end: every frame and page, resized, delays and loop kept");
    if (g_haveMagick) {
        CheckCase("ImageMagick's animation of 3 frames, delay 20, looping, halved");
        std::string in = g_dir + "/anim.gif", out = g_dir + "/anim-out.gif", ref = g_dir + "/anim-ref.png";
        RunTool("convert -delay 20 -loop 0 -size 160x120 xc:white \\( -size 160x120 xc:yellow -fill red -draw 'circle 80 60 80 20' \\) "
                "\\( -size 160x120 xc:none -fill green -draw 'rectangle 20 20 120 100' \\) -dispose background '" + in + "'");
        Settings(1, 0, 0, 0, "800", "600", "50");
        CHECK_EQ_INT(ProcessImage(in.c_str(), out.c_str()), 1);
        if (RunTool("gifsicle --version").find("Gifsicle") != std::string::npos) {
            std::string info = RunTool("gifsicle --info '" + out + "'");
            CHECK_MSG(info.find("3 images") != std::string::npos && info.find("logical screen 80x60") != std::string::npos &&
                      info.find("loop forever") != std::string::npos, "%s", info.c_str());
            size_t delays = 0;
            for (size_t at = 0; (at = info.find("delay 0.20s", at)) != std::string::npos; at++) delays++;
            CHECK_EQ_INT(delays, 3);
        }
        CHECK_EQ_STR(RunTool("identify -format '%T %Wx%H,' '" + out + "'"), "20 80x60,20 80x60,20 80x60,");
        // Frame by frame against ImageMagick's own coalesced area average.
        std::string mine = RunTool("convert '" + out + "' -coalesce -depth 8 rgba:-");
        std::string theirs = RunTool("convert '" + in + "' -coalesce -scale 50% -depth 8 rgba:-");
        if (CHECK(mine.size() == theirs.size() && mine.size() == 3 * 80 * 60 * 4))
            for (int k = 0; k < 3; k++) {
                Rgba a = MakeRgba(80, 60), b = MakeRgba(80, 60);
                memcpy(a.px.data(), mine.data() + (size_t)k * a.px.size(), a.px.size());
                memcpy(b.px.data(), theirs.data() + (size_t)k * b.px.size(), b.px.size());
                double psnr = Psnr(OverWhiteRgb(a), OverWhiteRgb(b));
                CHECK_MSG(psnr > 30, "frame %d: %.1f dB", k, psnr);
            }

        CheckCase("a scanned document of 3 pages (fax coding, pages of their own sizes), fixed width 400");
        std::string doc = g_dir + "/doc.tif", docOut = g_dir + "/doc-out.tif";
        RunTool("convert -size 800x1100 xc:white -fill black -draw 'rectangle 100 100 700 140' "
                "\\( -size 850x1000 xc:white -fill black -draw 'circle 400 500 400 300' \\) "
                "\\( -size 600x600 xc:white -fill black -draw 'rectangle 50 50 550 90' \\) -monochrome -compress Group4 '" + doc + "'");
        CHECK_EQ_STR(RunTool("identify -format '%wx%h %C,' '" + doc + "'"), "800x1100 Group4,850x1000 Group4,600x600 Group4,");
        for (const char* level : { "2", "3" }) {
            Settings(1, 1, 1, 0, "400", "600", "80", "80", "6", level);
            CHECK_EQ_INT(ProcessImage(doc.c_str(), docOut.c_str()), 1);
            std::string code = level[0] == '2' ? "Fax" : "Group4";
            CHECK_EQ_STR(RunTool("identify -format '%wx%h %C,' '" + docOut + "'"),
                         "400x550 " + code + ",400x470 " + code + ",400x400 " + code + ",");
        }
    }

    CheckCase("written over itself (the same folder for input and output), as a still and as an animation");
    {
        const std::vector<unsigned char> map = { 0, 0, 0, 255, 255, 255, 200, 30, 30, 30, 30, 200 };
        std::vector<GifFrame> frames(3);
        for (int k = 0; k < 3; k++) {
            frames[(size_t)k].w = 30; frames[(size_t)k].h = 20; frames[(size_t)k].delay = 10;
            frames[(size_t)k].indices.assign(600, (unsigned char)(k + 1));
        }
        // Windows refuses to replace a file that is open: the input must be
        // let go of, however many of its frames the writer took.
        Settings(1, 0, 0, 0, "800", "600", "50");
        for (const char* name : { "self.gif", "self-as-still.png" }) {
            std::string path = g_dir + "/" + name;
            CHECK(WriteBytes(path, AnimatedGifBytes(30, 20, map, 0, frames)));
            CHECK_EQ_INT(ProcessImage(path.c_str(), path.c_str()), 1);
            Rgb got;
            if (CHECK(RefDecode(path, &got))) CHECK(got.w == 15 && got.h == 10);
        }
        std::vector<Rgba> shown;
        std::vector<int> delays;
        int loop;
        CHECK(RefGifFrames(g_dir + "/self.gif", &shown, &delays, &loop) && shown.size() == 3);
    }

    CheckCase("an animation too large to keep: decoded twice, the same frames");
    {
        // 40 frames of 1000 x 700 (84 MB as 24-bit bitmaps): over the 64 MB
        // that are kept for the palette's pass.
        const std::vector<unsigned char> map = { 0, 0, 0, 255, 255, 255, 200, 30, 30, 30, 30, 200 };
        std::vector<GifFrame> frames(40);
        for (int k = 0; k < 40; k++) {
            GifFrame& f = frames[(size_t)k];
            f.w = 1000; f.h = 700; f.delay = 4;
            f.indices.assign(1000 * 700, 1);
            for (int y = 100; y < 200; y++) memset(&f.indices[(size_t)y * 1000 + 20 * (size_t)k], 2 + k % 2, 100);
        }
        std::string in = g_dir + "/big.gif", out = g_dir + "/big-out.gif";
        CHECK(WriteBytes(in, AnimatedGifBytes(1000, 700, map, 0, frames)));
        Settings(0, 1, 0, 0, "800", "600", "50");  // compress only: the frames as they are
        CHECK_EQ_INT(ProcessImage(in.c_str(), out.c_str()), 1);
        std::vector<Rgba> a, b;
        std::vector<int> da, db;
        int la, lb;
        if (CHECK(RefGifFrames(in, &a, &da, &la)) && CHECK(RefGifFrames(out, &b, &db, &lb)) && CHECK(a.size() == b.size())) {
            int wrong = 0;
            for (size_t k = 0; k < a.size(); k++) wrong += MaxDiffRgba(a[k], b[k], 1) != 0;
            CHECK_EQ_INT(wrong, 0);
            CHECK(da == db && la == lb);
        }
    }
}

int main(int argc, char** argv)
{
    ParseTestArgs(argc, argv);
    InitImaging();
    g_dir = TestDir("pipeline");
    TestSizeRules();
    TestWriterByName();
    TestCompressValues();
    TestOrientationAndReduction();
    TestAlphaEndToEnd();
    TestSeveralImages();
    return SummaryRemovingDir(g_dir);
}
