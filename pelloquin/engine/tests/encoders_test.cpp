// Tests of the writers: round trips of every format read back by an
// independent decoder (the codec libraries' plain APIs; natively ImageMagick
// too), the parameters each writer honours, and writes that replace a file
// only when complete.
#include "check.h"
#include "formats/format.h"
#include "formats/png_encode.h"
#include "image_pipeline.h"
#include "quantize.h"
#include "test_support.h"

#include <algorithm>
#include <math.h>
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
    CHECK_EQ_INT(WriteBitmap(bmp, q10, 10), 1);
    CHECK_EQ_INT(WriteBitmap(bmp, q95, 95), 1);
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
        CHECK_EQ_STR(RunTool("identify -format '%m %wx%h' '" + q95 + "'"), "JPEG 160x120");
        CHECK_EQ_STR(RunTool("identify -format '%m %wx%h' '" + q10 + "'"), "JPEG 160x120");
    }
    DeleteImageBitmap(bmp);
}

// What a photograph holds, at any size: soft gradients, a fine texture over
// part of it, hard edges and grain.
static Rgb PhotoLike(int w, int h, int seed)
{
    Rgb im = MakeRgb(w, h);
    unsigned state = 977u + (unsigned)seed * 131u;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            state = state * 1103515245u + 12345u;
            double grain = (double)((state >> 16) & 7) - 3.5;
            double sky = 90 + 60 * sin(x / 53.0 + seed) + 40 * cos(y / 37.0);
            double texture = y > h / 2 ? 28 * sin(x * 0.9 + y * 0.3) * sin(y * 1.3) : 0;
            double edge = (x + 2 * y) % 97 < 20 ? -70 : 0;  // dark bands with sharp sides
            double v[3] = { sky + texture + edge, sky * 0.8 + 30 + texture + edge, 200 - sky * 0.5 + edge };
            unsigned char* p = RgbAt(im, x, y);
            for (int c = 0; c < 3; c++) p[c] = (unsigned char)std::min(255.0, std::max(0.0, v[c] + grain));
        }
    return im;
}

// Smooth colour ramps without grain: JPEG keeps them within a level or two,
// so damage at an edge stands out.
static Rgb SmoothRamps(int w, int h)
{
    Rgb im = MakeRgb(w, h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            unsigned char* p = RgbAt(im, x, y);
            p[0] = (unsigned char)(40 + 170.0 * x / std::max(1, w - 1));
            p[1] = (unsigned char)(200 - 150.0 * y / std::max(1, h - 1));
            p[2] = (unsigned char)(128 + 60 * sin((x + y) / 40.0));
        }
    return im;
}

// The frame type of a JPEG: 0xC0 baseline, 0xC2 progressive (0 when none found).
static int JpegFrameType(const std::string& d)
{
    for (size_t at = 2; at + 4 <= d.size() && (unsigned char)d[at] == 0xFF;) {
        int marker = (unsigned char)d[at + 1];
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) return marker;
        at += 2 + ((unsigned char)d[at + 2] << 8 | (unsigned char)d[at + 3]);
    }
    return 0;
}

// PSNR of the band of rows [y0, y1) and columns [x0, x1) of a and b.
static double PsnrOf(const Rgb& a, const Rgb& b, int x0, int y0, int x1, int y1)
{
    double se = 0;
    for (int y = y0; y < y1; y++)
        for (int x = x0; x < x1; x++)
            for (int c = 0; c < 3; c++) {
                double d = (double)RgbAt(a, x, y)[c] - RgbAt(b, x, y)[c];
                se += d * d;
            }
    double mse = se / ((double)(x1 - x0) * (y1 - y0) * 3);
    return mse > 0 ? 10 * log10(255.0 * 255.0 / mse) : 99;
}

static void TestJpegCompression()
{
    CheckGroup("JPEG: a monotone ladder; fewer bytes than plain libjpeg at a like PSNR; progressive from 50,000 pixels");
    std::string path = g_dir + "/photo.jpg";
    Rgb photo = PhotoLike(480, 320, 3);
    ImageBitmap* bmp = ToBitmap(photo);
    size_t lastBytes = 0;
    double lastPsnr = 0;
    for (int q : { 1, 10, 30, 50, 70, 80, 90, 95, 100 }) {
        CheckCase("quality " + std::to_string(q));
        Rgb got;
        if (!CHECK(WriteBitmap(bmp, path, q) == 1) || !CHECK(RefDecode(path, &got))) continue;
        CHECK(got.w == 480 && got.h == 320);
        size_t bytes = ReadBytes(path).size();
        double psnr = Psnr(got, photo);
        CHECK_MSG(bytes > lastBytes && psnr > lastPsnr, "%llu bytes, %.2f dB after %llu, %.2f dB",
                  (unsigned long long)bytes, psnr, (unsigned long long)lastBytes, lastPsnr);
        lastBytes = bytes;
        lastPsnr = psnr;
    }
    // Plain libjpeg (its standard tables, no optimisation: the writer of
    // old) at the same quality: at least 12% fewer bytes at most 1 dB less
    // PSNR (the perceptual tables and the trellis spend less on what PSNR
    // counts and the eye sees least; here 17 to 22% and 0.2 to 0.7 dB).
    for (int q : { 50, 80, 95 }) {
        CheckCase("against plain libjpeg at quality " + std::to_string(q));
        std::string plainPath = g_dir + "/plain.jpg", plain = JpegBytes(photo, q, 0, 0);
        Rgb got, ref;
        if (!CHECK(WriteBitmap(bmp, path, q) == 1) || !CHECK(WriteBytes(plainPath, plain)) ||
            !CHECK(RefDecode(path, &got)) || !CHECK(RefDecode(plainPath, &ref)))
            continue;
        size_t ours = ReadBytes(path).size();
        double psnr = Psnr(got, photo), plainPsnr = Psnr(ref, photo);
        CHECK_MSG(ours * 100 < plain.size() * 88, "%llu bytes against %llu", (unsigned long long)ours,
                  (unsigned long long)plain.size());
        CHECK_MSG(psnr > plainPsnr - 1.0, "%.2f dB against %.2f dB", psnr, plainPsnr);
    }
    DeleteImageBitmap(bmp);

    // Sizes around the progressive threshold, and sizes that end inside a
    // block or an MCU.
    struct Size { int w, h, progressive; };
    const Size sizes[] = { { 1, 1, 0 }, { 17, 9, 0 }, { 31, 47, 0 }, { 223, 224, 0 }, { 250, 200, 1 }, { 333, 251, 1 }, { 1003, 51, 1 } };
    for (const Size& z : sizes) {
        CheckCase(std::to_string(z.w) + "x" + std::to_string(z.h));
        Rgb src = SmoothRamps(z.w, z.h);
        ImageBitmap* b = ToBitmap(src);
        Rgb got;
        if (CHECK(WriteBitmap(b, path, 90) == 1) && CHECK(RefDecode(path, &got)) && CHECK(got.w == z.w && got.h == z.h)) {
            CHECK_EQ_INT(JpegFrameType(ReadBytes(path)), z.progressive ? 0xC2 : 0xC0);
            double all = Psnr(got, src);
            double right = PsnrOf(got, src, std::max(0, z.w - 3), 0, z.w, z.h);
            double bottom = PsnrOf(got, src, 0, std::max(0, z.h - 3), z.w, z.h);
            // Edges replicated into the blocks and MCUs they end in keep the
            // last columns and rows as good as the rest (within 1.5 dB here);
            // padding of anything else costs them 3 dB and more.
            CHECK_MSG(all > 36 && right > all - 2 && bottom > all - 2, "%.1f dB, right edge %.1f, bottom %.1f", all, right, bottom);
            if (g_haveMagick) {
                std::string expect = "JPEG " + std::to_string(z.w) + "x" + std::to_string(z.h) + (z.progressive ? " JPEG" : " None");
                CHECK_EQ_STR(RunTool("identify -format '%m %wx%h %[interlace]' '" + path + "'"), expect);
            }
        }
        DeleteImageBitmap(b);
    }

    CheckCase("a progressive file keeps the profile and the EXIF block");
    ImageBitmap* meta = ToBitmap(PhotoLike(400, 300, 5));
    std::string icc = DebianProfile("colord/AdobeRGB1998.icc");
    ExifFields fields;
    fields.model = "Camera X1";
    fields.date = "2024:05:06 07:08:09";
    fields.pixelW = 400;
    fields.pixelH = 300;
    std::string exif = ExifBlock(fields);
    if (CHECK(!icc.empty())) {
        meta->icc = CopyBytes(icc.data(), icc.size());
        meta->iccLength = (unsigned)icc.size();
    }
    meta->exif = CopyBytes(exif.data(), exif.size());
    meta->exifLength = (unsigned)exif.size();
    if (CHECK(WriteBitmap(meta, path, 80) == 1)) {
        CHECK_EQ_INT(JpegFrameType(ReadBytes(path)), 0xC2);
        CHECK(FileProfile(path) == icc);
        std::string block = FileExifBlock(path);
        CHECK_EQ_STR(ExifValue(block, EXIF_IFD0, 0x0110), "Camera X1");
        CHECK_EQ_STR(ExifValue(block, EXIF_IFD_EXIF, 0x9003), "2024:05:06 07:08:09");
    }
    DeleteImageBitmap(meta);
}

// ---- PNG ----------------------------------------------------------------------------

typedef struct PngChunkInfo {
    std::string type;
    size_t length;
    bool crcOk;
} PngChunkInfo;

static unsigned Be32(const std::string& d, size_t at)
{
    return (unsigned)(unsigned char)d[at] << 24 | (unsigned)(unsigned char)d[at + 1] << 16 |
           (unsigned)(unsigned char)d[at + 2] << 8 | (unsigned)(unsigned char)d[at + 3];
}

// The chunks of a PNG file in order, each CRC checked (with zlib's CRC, not
// the writer's); empty when the signature is wrong, and ending in "?" when a
// chunk runs past the end or bytes follow IEND.
static std::vector<PngChunkInfo> PngChunks(const std::string& d)
{
    std::vector<PngChunkInfo> chunks;
    if (d.compare(0, 8, std::string("\x89PNG\r\n\x1a\n", 8)) != 0) return chunks;
    size_t at = 8;
    while (at < d.size()) {
        if (at + 12 > d.size() || (chunks.size() && chunks.back().type == "IEND")) {
            chunks.push_back({ "?", 0, false });
            break;
        }
        size_t n = Be32(d, at);
        if (at + 12 + n > d.size()) {
            chunks.push_back({ "?", 0, false });
            break;
        }
        unsigned long crc = Crc32(d.data() + at + 4, 4 + n);
        chunks.push_back({ d.substr(at + 4, 4), n, crc == Be32(d, at + 8 + n) });
        at += 12 + n;
    }
    return chunks;
}

// n distinct colours (n <= 511), each used, in runs of varying length.
static Rgb ColoursImage(int w, int h, int n)
{
    Rgb im = MakeRgb(w, h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            int k = ((y * w + x) / (1 + (y % 3))) % n;
            if (y * w + x < n) k = y * w + x;  // every colour appears at least once
            unsigned char* p = RgbAt(im, x, y);
            p[0] = (unsigned char)k;
            p[1] = (unsigned char)(20 + 100 * (k >> 8));
            p[2] = (unsigned char)(k * 53);
        }
    return im;
}

// Screen-like graphics: a vertical gradient, a window with a title bar and
// lines of "text" in a few grey levels; more than 256 colours, far fewer than
// a photo.
static Rgb ScreenPattern(int w, int h)
{
    static const unsigned char glyphs[4][7] = { { 0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E },
                                                { 0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E },
                                                { 0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E },
                                                { 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11, 0x11 } };
    Rgb im = MakeRgb(w, h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            unsigned char* p = RgbAt(im, x, y);
            int c[3] = { 40 + y * 150 / h, 90 + (x + y) * 120 / (w + h), 140 + x * 110 / w };
            if (x >= w / 8 && x < w * 7 / 8 && y >= h / 6 && y < h * 5 / 6) {
                int ty = y - h / 6, tx = x - w / 8;
                if (ty < 14) {
                    c[0] = 43; c[1] = 87; c[2] = 154;
                } else {
                    c[0] = c[1] = c[2] = 240;
                    int row = (ty - 18) % 12, col = tx % 6, g = (tx / 6 * 7 + ty / 12 * 3) % 5;
                    if (ty >= 18 && row < 7 && col < 5 && g < 4 && (glyphs[g][row] >> (4 - col) & 1))
                        c[0] = c[1] = c[2] = (col == 0 || col == 4) ? 120 : 30;  // softer edges
                }
            }
            for (int k = 0; k < 3; k++) p[k] = (unsigned char)c[k];
        }
    return im;
}

// A screen with a photo in it: more colours than flat graphics, and the
// repeats of a screen beside the photo.
static Rgb ScreenWithPhoto(int w, int h)
{
    Rgb im = ScreenPattern(w, h), photo = TestPattern(w / 2, h / 2, 9);
    for (int y = 0; y < h / 2; y++) memcpy(RgbAt(im, w / 4, h / 4 + y), RgbAt(photo, 0, y), (size_t)3 * (w / 2));
    return im;
}

// 1 when the writer takes the image for flat graphics (few colours).
static int IsFlatForPng(const Rgb& im)
{
    ImageBitmap* bmp = ToBitmap(im);
    PngData* png = StartPngData(bmp, 1);
    int flat = png->flat;
    FreePngData(png);
    DeleteImageBitmap(bmp);
    return flat;
}

static void TestPngRoundTrips()
{
    CheckGroup("PNG: every level writes a valid file of exactly the pixels, in the smallest layout");
    struct Fixture { const char* name; Rgb im; int colourType, bitDepth; };
    const Fixture fixtures[] = {
        { "photo-like 150x100", TestPattern(150, 100, 2), 2, 8 },
        { "photo-like 300x200, more colours than flat graphics", TestPattern(300, 200, 4), 2, 8 },
        { "screen-like 160x120", ScreenPattern(160, 120), 2, 8 },
        { "screen with a photo 320x240", ScreenWithPhoto(320, 240), 2, 8 },
        { "2 colours, 13 wide (1 bit, a part byte)", ColoursImage(13, 9, 2), 3, 1 },
        { "4 colours, 7 wide (2 bits)", ColoursImage(7, 11, 4), 3, 2 },
        { "16 colours, 5 wide (4 bits)", ColoursImage(5, 40, 16), 3, 4 },
        { "17 colours (8 bits)", ColoursImage(33, 20, 17), 3, 8 },
        { "256 colours", ColoursImage(64, 40, 256), 3, 8 },
        { "257 colours: RGB", ColoursImage(64, 40, 257), 2, 8 },
        { "1x1", ColoursImage(1, 1, 1), 3, 1 },
        { "1 wide, 300 high", TestPattern(1, 300, 3), 2, 8 },
    };
    CHECK(!IsFlatForPng(fixtures[1].im) && !IsFlatForPng(fixtures[3].im) && IsFlatForPng(fixtures[2].im));
    for (const Fixture& f : fixtures) {
        ImageBitmap* bmp = ToBitmap(f.im);
        std::string ref = g_dir + "/ref.png";
        std::vector<unsigned char> rows(f.im.px.begin(), f.im.px.end());
        CHECK(WriteBytes(ref, PngBytes(f.im.w, f.im.h, 2, 8, 0, rows)));
        for (int level = 0; level <= 9; level++) {
            CheckCase(std::string(f.name) + ", level " + std::to_string(level));
            std::string path = g_dir + "/rt" + std::to_string(level) + ".png";
            if (!CHECK(WriteBitmap(bmp, path, level) == 1)) continue;
            std::string d = ReadBytes(path);
            std::vector<PngChunkInfo> chunks = PngChunks(d);
            std::string order;
            int crcs = 1, idatMax = 0;
            for (const PngChunkInfo& c : chunks) {
                if (order.empty() || order.compare(order.size() - 4, 4, c.type) != 0) order += c.type;
                crcs &= c.crcOk;
                if (c.type == "IDAT" && (int)c.length > idatMax) idatMax = (int)c.length;
            }
            int indexed = level > 0 && f.colourType == 3;
            CHECK_EQ_STR(order, indexed ? "IHDRPLTEIDATIEND" : "IHDRIDATIEND");
            CHECK(crcs);
            if (CHECK(d.size() > 33)) {
                CHECK_EQ_INT(Be32(d, 16), f.im.w);
                CHECK_EQ_INT(Be32(d, 20), f.im.h);
                CHECK_EQ_INT((unsigned char)d[24], indexed ? f.bitDepth : 8);
                CHECK_EQ_INT((unsigned char)d[25], indexed ? 3 : 2);
                CHECK_EQ_INT((unsigned char)d[28], 0);  // not interlaced
            }
            Rgb got;
            if (CHECK(RefDecode(path, &got))) CHECK_EQ_INT(MaxDiff(got, f.im), 0);
            if (level == 0) CHECK(d.size() >= (size_t)f.im.w * f.im.h * 3);  // stored, not compressed
            if (g_havePngcheck) CHECK_EQ_STR(RunTool("pngcheck -q '" + path + "' && echo ok"), "ok\n");
            if (g_haveMagick && (level == 0 || level == 1 || level == 6 || level == 9))
                CHECK_EQ_STR(RunTool("compare -metric AE '" + path + "' '" + ref + "' null:"), "0");
        }
        DeleteImageBitmap(bmp);
    }

    CheckGroup("PNG: a large stream is split into IDAT chunks of at most 1 MiB");
    Rgb noise = MakeRgb(700, 600);
    unsigned state = 99;
    for (unsigned char& v : noise.px) v = (unsigned char)((state = state * 1103515245u + 12345u) >> 16);
    ImageBitmap* bmp = ToBitmap(noise);
    for (int level : { 0, 6 }) {
        CheckCase("level " + std::to_string(level));
        std::string path = g_dir + "/noise.png";
        CHECK_EQ_INT(WriteBitmap(bmp, path, level), 1);
        std::vector<PngChunkInfo> chunks = PngChunks(ReadBytes(path));
        size_t idats = 0, total = 0, largest = 0;
        for (const PngChunkInfo& c : chunks)
            if (c.type == "IDAT") {
                idats++;
                total += c.length;
                largest = std::max(largest, c.length);
            }
        CHECK_MSG(idats >= 2 && largest <= (1u << 20) && total > 700 * 600 * 3, "%d IDAT chunks, %llu bytes, largest %llu",
                  (int)idats, (unsigned long long)total, (unsigned long long)largest);
        Rgb got;
        if (CHECK(RefDecode(path, &got))) CHECK_EQ_INT(MaxDiff(got, noise), 0);
        if (g_havePngcheck) CHECK_EQ_STR(RunTool("pngcheck -q '" + path + "' && echo ok"), "ok\n");
    }
    DeleteImageBitmap(bmp);
    CheckNoLeftovers(g_dir);
}

static void TestPngLadder()
{
    CheckGroup("PNG: a higher level never gives a file more than 1% larger; 9 well below 1");
    struct Fixture { const char* name; Rgb im; };
    const Fixture fixtures[] = { { "photo-like", TestPattern(320, 240, 7) }, { "screen-like", ScreenPattern(480, 360) },
                                 { "screen with a photo", ScreenWithPhoto(480, 360) },
                                 { "palette", ColoursImage(300, 200, 40) } };
    for (const Fixture& f : fixtures) {
        CheckCase(f.name);
        ImageBitmap* bmp = ToBitmap(f.im);
        size_t sizes[10];
        for (int level = 0; level <= 9; level++) {
            std::string path = g_dir + "/ladder.png";
            CHECK_EQ_INT(WriteBitmap(bmp, path, level), 1);
            sizes[level] = ReadBytes(path).size();
        }
        std::string all;
        for (size_t s : sizes) all += " " + std::to_string(s);
        for (int level = 2; level <= 9; level++)
            CHECK_MSG(sizes[level] * 100 <= sizes[level - 1] * 101, "level %d larger than %d:%s", level, level - 1, all.c_str());
        CHECK_MSG(sizes[9] * 100 < sizes[1] * 97 && sizes[1] * 2 < sizes[0], "sizes:%s", all.c_str());
        DeleteImageBitmap(bmp);
    }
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
        CHECK_EQ_INT(WriteBitmap(bmp, path, l.level), 1);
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
        CHECK_EQ_INT(WriteBitmap(bmp, path, level), 0);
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
    CHECK_EQ_INT(WriteBitmap(bmp, path), 1);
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
    CHECK_EQ_INT(WriteBitmap(bmp, path), 1);
    if (CHECK(RefDecode(path, &got))) CHECK_EQ_INT(MaxDiff(got, few), 0);
    DeleteImageBitmap(bmp);

    CheckGroup("BMP: standard 24-bit header, pixels exact");
    Rgb src = TestPattern(33, 17, 5);  // rows need padding
    bmp = ToBitmap(src);
    // Whatever the bitmap's padding bytes hold (a decoder or the resampler
    // leaves them unset), the file's padding is zeros.
    for (int y = 0; y < bmp->height; y++) memset(bmp->bits + (size_t)y * bmp->stride + 99, 0xAB, 1);
    path = g_dir + "/image.bmp";
    CHECK_EQ_INT(WriteBitmap(bmp, path), 1);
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
        int padding = 0;
        for (int y = 0; y < 17; y++) padding |= d[54 + (size_t)y * 100 + 99];
        CHECK_EQ_INT(padding, 0);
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

// ---- alpha ------------------------------------------------------------------------------

// Colours of the test pattern under alpha that takes every value.
static Rgba AlphaPattern(int w, int h, int seed)
{
    Rgb src = TestPattern(w, h, seed);
    Rgba im = MakeRgba(w, h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            memcpy(RgbaAt(im, x, y), RgbAt(src, x, y), 3);
            RgbaAt(im, x, y)[3] = (unsigned char)((x * 9 + y * 5) % 256);
        }
    return im;
}

// n colours with alpha (some translucent, one transparent), in runs.
static Rgba FewColoursWithAlpha(int w, int h, int n)
{
    Rgba im = MakeRgba(w, h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            int k = (x / 3 + y * 7) % n;
            unsigned char* p = RgbaAt(im, x, y);
            p[0] = (unsigned char)(k * 41); p[1] = (unsigned char)(255 - k * 13); p[2] = (unsigned char)(k * 7);
            p[3] = (unsigned char)(k == 0 ? 0 : k % 3 == 0 ? 255 : k * 29 % 256);
            if (k == 0) p[0] = p[1] = p[2] = 0;
        }
    return im;
}

static void TestAlphaWriters()
{
    CheckGroup("writers with alpha: PNG (RGBA, grey and alpha, palette with tRNS), TIFF, BMP, GIF; JPEG over white");
    Rgba pattern = AlphaPattern(61, 37, 3), few = FewColoursWithAlpha(61, 37, 40), grey = AlphaPattern(61, 37, 4);
    for (size_t i = 0; i < grey.px.size(); i += 4) grey.px[i] = grey.px[i + 2] = grey.px[i + 1];
    struct Png { const char* name; const Rgba* im; int colourType; };
    const Png pngs[] = { { "many colours: RGBA", &pattern, 6 }, { "grey: grey and alpha", &grey, 4 },
                         { "40 colours: palette and tRNS", &few, 3 } };
    for (const Png& f : pngs) {
        ImageBitmap* bmp = ToAlphaBitmap(*f.im);
        for (int level : { 0, 1, 6, 9 }) {
            CheckCase(std::string(f.name) + ", level " + std::to_string(level));
            std::string path = g_dir + "/alpha" + std::to_string(level) + ".png";
            if (!CHECK_MSG(WriteBitmap(bmp, path, level) == 1, "not written")) continue;
            std::string d = ReadBytes(path);
            std::string order;
            size_t trnsLength = 0;
            for (const PngChunkInfo& c : PngChunks(d)) {
                if (order.empty() || order.compare(order.size() - 4, 4, c.type) != 0) order += c.type;
                CHECK(c.crcOk);
                if (c.type == "tRNS") trnsLength = c.length;
            }
            int indexed = f.colourType == 3 && level > 0, type = indexed ? 3 : f.colourType == 3 ? 6 : f.colourType;
            CHECK_EQ_STR(order, indexed ? "IHDRPLTEtRNSIDATIEND" : "IHDRIDATIEND");
            if (CHECK(d.size() > 33)) CHECK_EQ_INT((unsigned char)d[25], type);
            if (indexed) {
                // Only the entries that are not opaque: they come first.
                int translucent = 0;
                for (int k = 0; k < 40; k++) translucent += !(k != 0 && k % 3 == 0);
                CHECK_EQ_INT(trnsLength, translucent);
            }
            Rgba got;
            // Colour under alpha 0 need not survive (a palette keeps one transparent entry).
            if (CHECK(RefDecodeRgba(path, &got))) CHECK_EQ_INT(MaxDiffRgba(got, *f.im, 1), 0);
            if (g_havePngcheck) CHECK_EQ_STR(RunTool("pngcheck -q '" + path + "' && echo ok"), "ok\n");
        }
        DeleteImageBitmap(bmp);
    }

    ImageBitmap* bmp = ToAlphaBitmap(pattern);
    for (int level : { 0, 1 }) {
        CheckCase("TIFF level " + std::to_string(level) + ": an unassociated alpha sample");
        std::string path = g_dir + "/alpha" + std::to_string(level) + ".tif";
        CHECK_EQ_INT(WriteBitmap(bmp, path, level), 1);
        TIFF* tif = TIFFOpen(path.c_str(), "r");
        if (CHECK(tif)) {
            uint16_t spp = 0, count = 0, *types = NULL;
            TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
            CHECK_EQ_INT(spp, 4);
            CHECK(TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &count, &types) && count == 1 && types[0] == EXTRASAMPLE_UNASSALPHA);
            TIFFClose(tif);
        }
        // libtiff's reference premultiplies: colour is only good where alpha is high.
        Rgba got;
        if (CHECK(RefDecodeRgba(path, &got))) CHECK_MSG(MaxDiffRgba(got, pattern, 128) <= 1, "%d", MaxDiffRgba(got, pattern, 128));
        if (g_haveMagick) {
            Rgba im;
            if (CHECK(MagickDecodeRgba(path, &im))) CHECK_MSG(MaxDiffRgba(im, pattern, 1) <= 1, "ImageMagick: %d", MaxDiffRgba(im, pattern, 1));
        }
    }
    CheckCase("TIFF level 3: bilevel over white");
    std::string g4 = g_dir + "/alpha3.tif";
    CHECK_EQ_INT(WriteBitmap(bmp, g4, 3), 1);
    Rgb g4got, white = OverWhiteRgb(pattern);
    if (CHECK(RefDecode(g4, &g4got))) {
        int wrong = 0;
        for (size_t i = 0; i < white.px.size(); i += 3) {
            double luma = 0.299 * white.px[i] + 0.587 * white.px[i + 1] + 0.114 * white.px[i + 2];
            if (fabs(luma - TIFF_BILEVEL_THRESHOLD) > 2) wrong += (g4got.px[i] == 0) != (luma < TIFF_BILEVEL_THRESHOLD);
        }
        CHECK_EQ_INT(wrong, 0);
    }

    CheckCase("BMP: 32 bits under a version 5 header with an alpha mask");
    std::string bmpPath = g_dir + "/alpha.bmp";
    CHECK_EQ_INT(WriteBitmap(bmp, bmpPath), 1);
    std::string d = ReadBytes(bmpPath);
    auto u32 = [&](size_t at) { return (unsigned)(unsigned char)d[at] | (unsigned)(unsigned char)d[at + 1] << 8 | (unsigned)(unsigned char)d[at + 2] << 16 | (unsigned)(unsigned char)d[at + 3] << 24; };
    if (CHECK(d.size() == 138 + 61 * 37 * 4)) {
        CHECK_EQ_INT(u32(2), d.size());
        CHECK_EQ_INT(u32(10), 138);
        CHECK_EQ_INT(u32(14), 124);
        CHECK_EQ_INT((unsigned char)d[28], 32);
        CHECK_EQ_INT(u32(30), 3);  // bit fields
        CHECK_EQ_INT(u32(54), 0x00FF0000);
        CHECK_EQ_INT(u32(66), 0xFF000000);
        CHECK_EQ_INT(u32(70), 0x73524742);  // 'sRGB'
    }
    Rgba got;
    if (CHECK(RefDecodeRgba(bmpPath, &got))) CHECK_EQ_INT(MaxDiffRgba(got, pattern, 0), 0);
    if (g_haveMagick) {
        Rgba im;
        if (CHECK(MagickDecodeRgba(bmpPath, &im))) CHECK_EQ_INT(MaxDiffRgba(im, pattern, 1), 0);
    }

    CheckCase("GIF: alpha below half is the transparent colour");
    ImageBitmap* fewBmp = ToAlphaBitmap(few);
    for (const ImageBitmap* b : { (const ImageBitmap*)fewBmp, (const ImageBitmap*)bmp }) {
        std::string path = g_dir + "/alpha.gif";
        CHECK_EQ_INT(WriteBitmap(b, path), 1);
        Rgba src = FromBitmapRgba(b), gif;
        if (!CHECK(RefDecodeRgba(path, &gif))) continue;
        int wrongAlpha = 0, wrongColour = 0;
        for (size_t i = 0; i < src.px.size(); i += 4) {
            wrongAlpha += gif.px[i + 3] != (src.px[i + 3] < 128 ? 0 : 255);
            // 40 colours come out exact.
            if (b == fewBmp && src.px[i + 3] >= 128) wrongColour += memcmp(&gif.px[i], &src.px[i], 3) != 0;
        }
        CHECK_EQ_INT(wrongAlpha, 0);
        CHECK_EQ_INT(wrongColour, 0);
        if (g_haveMagick) CHECK_EQ_STR(RunTool("identify -format '%A' '" + path + "'"), "True");
    }
    DeleteImageBitmap(fewBmp);

    CheckCase("JPEG: composed over white, the same file as the picture over white");
    std::string jpg = g_dir + "/alpha.jpg", flat = g_dir + "/over-white.jpg";
    ImageBitmap* overWhite = ToBitmap(OverWhiteRgb(pattern));
    CHECK_EQ_INT(WriteBitmap(bmp, jpg, 95), 1);
    CHECK_EQ_INT(WriteBitmap(overWhite, flat, 95), 1);
    CHECK(ReadBytes(jpg) == ReadBytes(flat));
    DeleteImageBitmap(overWhite);
    DeleteImageBitmap(bmp);
    CheckNoLeftovers(g_dir);
}

// ---- several images -----------------------------------------------------------------------

// Bitmaps as a frame source, counting how the writer reads them.
typedef struct ListFrames {
    FrameSource pub;
    std::vector<ImageBitmap*> images;
    size_t at = 0;
    int rewinds = 0, handedOut = 0;
} ListFrames;

static const ImageBitmap* ListNext(FrameSource* src)
{
    ListFrames* l = (ListFrames*)src;
    if (l->at >= l->images.size()) return NULL;
    l->handedOut++;
    return l->images[l->at++];
}

static int ListRewind(FrameSource* src)
{
    ListFrames* l = (ListFrames*)src;
    l->at = 0;
    l->rewinds++;
    return 1;
}

static void InitList(ListFrames* l, int animation, int loop)
{
    memset(&l->pub, 0, sizeof l->pub);
    l->pub.count = (int)l->images.size();
    l->pub.animation = animation;
    l->pub.loopCount = loop;
    l->pub.Next = ListNext;
    l->pub.Rewind = ListRewind;
}

static void FreeList(ListFrames* l)
{
    for (ImageBitmap* b : l->images) DeleteImageBitmap(b);
    l->images.clear();
}

// Adds f to the list as a frame shown for delay.
static void AddFrame(ListFrames* l, const Rgba& f, int delay)
{
    ImageBitmap* b = ToAlphaBitmap(f);
    b->delay = delay;
    l->images.push_back(b);
}

// Writes the list as an animation that loops `loop` times to path, and reads
// its frames back as giflib shows them: 1 when both worked and every frame
// came back.
static int WriteAndReadBack(ListFrames* l, int loop, const std::string& path, std::vector<Rgba>* got,
                            std::vector<int>* delays, int* gotLoop)
{
    InitList(l, 1, loop);
    CHECK_EQ_INT(WriteFrames(&l->pub, path, 0), 1);
    return CHECK(RefGifFrames(path, got, delays, gotLoop)) &&
           CHECK_MSG(got->size() == l->images.size(), "%d frames", (int)got->size());
}

// A frame of a small animation: a background that never changes (a
// gradient of few colours) and a square that moves; from frame 2 on a hole
// opens where the square was (it turns transparent: the writer has to
// dispose of the frame before to clear it).
static Rgba AnimationFrame(int w, int h, int k, int photo)
{
    Rgba f = MakeRgba(w, h);
    Rgb detail = TestPattern(w, h, 40);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            unsigned char* p = RgbaAt(f, x, y);
            if (photo) memcpy(p, RgbAt(detail, x, y), 3);
            else { p[0] = (unsigned char)(x / 8 * 30); p[1] = (unsigned char)(y / 8 * 40); p[2] = 90; }
            p[3] = 255;
            int sx = 4 + 6 * k, sy = 5 + 3 * k;
            if (x >= sx && x < sx + 10 && y >= sy && y < sy + 8) { p[0] = 250; p[1] = 240; p[2] = 20; }
            if (k >= 2 && x >= 4 && x < 14 && y >= 5 && y < 13) p[3] = 0;
        }
    return f;
}

static void TestAnimationWriter()
{
    CheckGroup("GIF animation: every frame, delays, loop count and transparency kept; exact colours, steady ones");
    struct Case { const char* name; int photo, loop, frames; std::vector<int> delays; };
    const Case cases[] = {
        { "few colours, looping forever", 0, 0, 5, { 10, 20, 0, 7, 65535 } },
        { "few colours, played twice", 0, 2, 3, { 5, 5, 5 } },
        { "no loop extension", 0, -1, 2, { 100, 1 } },
        { "many colours (a photo behind)", 1, 0, 4, { 8, 8, 8, 8 } },
    };
    for (const Case& c : cases) {
        CheckCase(c.name);
        ListFrames list;
        std::vector<Rgba> source;
        for (int k = 0; k < c.frames; k++) {
            source.push_back(AnimationFrame(60, 40, k, c.photo));
            AddFrame(&list, source.back(), c.delays[(size_t)k]);
        }
        // A frame that shows exactly what the one before showed stays a frame.
        source.push_back(source.back());
        AddFrame(&list, source.back(), 3);
        std::string path = g_dir + "/anim.gif";
        std::vector<Rgba> got;
        std::vector<int> delays;
        int loop;
        int back = WriteAndReadBack(&list, c.loop, path, &got, &delays, &loop);
        CHECK_MSG(list.pub.keepFrames && list.rewinds == 1, "keep %d, rewinds %d", list.pub.keepFrames, list.rewinds);
        if (!back) {
            FreeList(&list);
            continue;
        }
        std::vector<int> want = c.delays;
        want.push_back(3);
        CHECK(delays == want);
        CHECK_EQ_INT(loop, c.loop);
        // Alpha exactly; colours exactly with few of them, closely with many.
        int alphaWrong = 0, worst = 0;
        for (size_t k = 0; k < got.size(); k++) {
            for (size_t i = 0; i < got[k].px.size(); i += 4) alphaWrong += got[k].px[i + 3] != source[k].px[i + 3];
            worst = std::max(worst, MaxDiffRgba(got[k], source[k], 255));
        }
        CHECK_EQ_INT(alphaWrong, 0);
        if (!c.photo) CHECK_EQ_INT(worst, 0);
        else {
            Rgb a = OverWhiteRgb(got[1]), b = OverWhiteRgb(source[1]);
            CHECK_MSG(Psnr(a, b) > 28, "PSNR %.1f", Psnr(a, b));
        }
        // Steady colours: a pixel the source shows alike in every frame comes
        // out alike in every frame.
        int flicker = 0;
        for (size_t i = 0; i < source[0].px.size(); i += 4) {
            int same = 1, kept = 1;
            for (size_t k = 1; k < source.size(); k++) {
                same &= memcmp(&source[k].px[i], &source[0].px[i], 4) == 0;
                kept &= memcmp(&got[k].px[i], &got[0].px[i], 4) == 0;
            }
            flicker += same && !kept;
        }
        CHECK_EQ_INT(flicker, 0);
        if (g_haveMagick) {
            CHECK_EQ_STR(RunTool("identify -format '%T ' '" + path + "'"), [&] {
                std::string t;
                for (int d : want) t += std::to_string(d) + " ";
                return t;
            }());
        }
        FreeList(&list);
    }
    CheckCase("frames of 200 colours each, 400 together: each frame's colours exact in a palette of its own");
    {
        // Frame k: 200 colours of its own in a 20x10 block, the rest of the
        // screen one colour; so every frame fits a palette, all do not.
        ListFrames list;
        std::vector<Rgba> source;
        for (int k = 0; k < 3; k++) {
            Rgba f = MakeRgba(30, 20);
            for (int y = 0; y < 20; y++)
                for (int x = 0; x < 30; x++) {
                    unsigned char* p = RgbaAt(f, x, y);
                    int i = y * 20 + x;
                    if (x < 20 && y < 10) { p[0] = (unsigned char)(i + 40 * k); p[1] = (unsigned char)(k * 90 + i % 7); p[2] = (unsigned char)(255 - i); }
                    else { p[0] = 10; p[1] = 20; p[2] = 30; }
                    p[3] = 255;
                }
            source.push_back(f);
            AddFrame(&list, f, 10);
        }
        std::vector<Rgba> got;
        std::vector<int> delays;
        int loop;
        if (WriteAndReadBack(&list, 0, g_dir + "/local-palettes.gif", &got, &delays, &loop))
            for (size_t k = 0; k < got.size(); k++) CHECK_MSG(MaxDiffRgba(got[k], source[k], 1) == 0, "frame %zu differs by %d", k, MaxDiffRgba(got[k], source[k], 1));
        FreeList(&list);
    }
    CheckCase("one frame of more than 255 colours is reduced; the others stay exact");
    {
        ListFrames list;
        std::vector<Rgba> source;
        for (int k = 0; k < 3; k++) {
            Rgba f = k == 1 ? AnimationFrame(60, 40, 0, 1) : AnimationFrame(60, 40, k, 0);
            source.push_back(f);
            AddFrame(&list, f, 10);
        }
        std::vector<Rgba> got;
        std::vector<int> delays;
        int loop;
        if (WriteAndReadBack(&list, 0, g_dir + "/one-reduced.gif", &got, &delays, &loop)) {
            CHECK_EQ_INT(MaxDiffRgba(got[0], source[0], 255), 0);
            CHECK_EQ_INT(MaxDiffRgba(got[2], source[2], 255), 0);
            Rgb a = OverWhiteRgb(got[1]), b = OverWhiteRgb(source[1]);
            CHECK_MSG(Psnr(a, b) > 28, "PSNR %.1f", Psnr(a, b));
        }
        FreeList(&list);
    }
    CheckCase("smaller than the frames: changed rectangles, unchanged pixels transparent");
    {
        ListFrames list;
        for (int k = 0; k < 3; k++) list.images.push_back(ToAlphaBitmap(AnimationFrame(200, 150, k, 0)));
        InitList(&list, 1, 0);
        std::string path = g_dir + "/anim-size.gif", still = g_dir + "/still.gif";
        CHECK_EQ_INT(WriteFrames(&list.pub, path, 0), 1);
        CHECK_EQ_INT(WriteBitmap(list.images[0], still), 1);
        // Three frames in little more than one: only the square moves.
        size_t a = ReadBytes(path).size(), s1 = ReadBytes(still).size();
        CHECK_MSG(a < s1 * 3 / 2, "%llu bytes for three frames, %llu for one", (unsigned long long)a, (unsigned long long)s1);
        FreeList(&list);
    }

    CheckGroup("TIFF: every image a page, in order, each at the level; other formats take the first");
    ListFrames pages;
    std::vector<Rgb> sources;
    const int sizes[3][2] = { { 50, 30 }, { 21, 40 }, { 64, 16 } };
    for (int k = 0; k < 3; k++) {
        sources.push_back(TestPattern(sizes[k][0], sizes[k][1], 50 + k));
        pages.images.push_back(ToBitmap(sources.back()));
    }
    InitList(&pages, 0, -1);
    for (int level : { 1, 3 }) {
        CheckCase("level " + std::to_string(level));
        pages.at = 0;
        std::string path = g_dir + "/pages" + std::to_string(level) + ".tif";
        CHECK_EQ_INT(WriteFrames(&pages.pub, path, level), 1);
        std::vector<Rgb> got;
        if (!CHECK(RefTiffPages(path, &got)) || !CHECK_MSG(got.size() == 3, "%d pages", (int)got.size())) continue;
        for (int k = 0; k < 3; k++) {
            CHECK(got[(size_t)k].w == sizes[k][0] && got[(size_t)k].h == sizes[k][1]);
            if (level == 1) CHECK_EQ_INT(MaxDiff(got[(size_t)k], sources[(size_t)k]), 0);
        }
        if (g_haveMagick)
            CHECK_EQ_STR(RunTool("identify -format '%wx%h %C %p/%n,' '" + path + "'"),
                         level == 1 ? "50x30 LZW 0/3,21x40 LZW 1/3,64x16 LZW 2/3," : "50x30 Group4 0/3,21x40 Group4 1/3,64x16 Group4 2/3,");
    }
    for (std::string ext : { ".png", ".jpg", ".bmp", ".gif" }) {
        pages.at = 0;
        pages.handedOut = 0;
        std::string path = g_dir + "/first" + ext;
        CHECK_EQ_INT(WriteFrames(&pages.pub, path, ext == ".png" ? 6 : 80), 1);
        CHECK_EQ_INT(pages.handedOut, 1);  // the first page alone is decoded
        Rgb got;
        if (CHECK(RefDecode(path, &got))) CHECK(got.w == 50 && got.h == 30);
    }
    FreeList(&pages);

    CheckCase("a source that fails partway leaves no file");
    ListFrames broken;
    for (int k = 0; k < 3; k++) broken.images.push_back(ToBitmap(TestPattern(30, 20, k)));
    InitList(&broken, 1, 0);
    broken.pub.count = 4;  // the fourth never comes
    broken.pub.failed = 0;
    std::string bad = g_dir + "/broken.tif";
    struct Failing { static const ImageBitmap* Next(FrameSource* src) {
        const ImageBitmap* b = ListNext(src);
        if (!b) src->failed = 1;
        return b;
    } };
    broken.pub.Next = Failing::Next;
    CHECK_EQ_INT(WriteFrames(&broken.pub, bad, 1), 0);
    CHECK(!FileExists(bad));
    broken.at = 0;
    broken.pub.failed = 0;
    bad = g_dir + "/broken.gif";
    CHECK_EQ_INT(WriteFrames(&broken.pub, bad, 0), 0);
    CHECK(!FileExists(bad));
    FreeList(&broken);
    CheckNoLeftovers(g_dir);
}

// ---- GIF animations of many colours: which palette a frame takes ----------------------------

// A frame of thousands of colours: a smooth field in the hues of its scene
// with a fine ripple, and a square that moves.
static Rgba SceneFrame(int w, int h, int k, int scene)
{
    Rgba f = MakeRgba(w, h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            unsigned char* p = RgbaAt(f, x, y);
            int ripple = (x * 7 + y * 13) % 5;
            if (scene == 0) { p[0] = (unsigned char)(120 + x * 100 / w + ripple); p[1] = (unsigned char)(40 + y * 80 / h); p[2] = (unsigned char)(30 + (x + y) % 7); }
            else { p[0] = (unsigned char)(20 + ripple); p[1] = (unsigned char)(60 + x * 90 / w); p[2] = (unsigned char)(140 + y * 100 / h); }
            int sx = 4 + 5 * k, sy = 6 + 2 * k;
            if (x >= sx && x < sx + 12 && y >= sy && y < sy + 12) p[0] = p[1] = p[2] = 240;
            p[3] = 255;
        }
    return f;
}

// Which frames of a GIF file carry a colour table of their own.
static std::vector<int> LocalTables(const std::string& g)
{
    std::vector<int> local;
    size_t at = 13;
    if (g.size() < 13) return local;
    if (g[10] & 0x80) at += 3u << ((g[10] & 7) + 1);
    auto skipBlocks = [&]() { while (at < g.size() && g[at]) at += 1 + (unsigned char)g[at]; at++; };
    while (at < g.size()) {
        unsigned char type = (unsigned char)g[at++];
        if (type == 0x21) { at++; skipBlocks(); continue; }
        if (type != 0x2C || at + 9 > g.size()) break;
        unsigned char flags = (unsigned char)g[at + 8];
        at += 9;
        local.push_back((flags & 0x80) != 0);
        if (flags & 0x80) at += 3u << ((flags & 7) + 1);
        at++;  // the LZW code size
        skipBlocks();
    }
    return local;
}

static void TestAnimationPalettes()
{
    CheckGroup("GIF animation of many colours: one shared palette, a palette of its own for frames its colours serve badly");
    // The colour reduction works the same on every platform (integers, and
    // floating point without library functions whose results may differ):
    // the files' CRCs, the same natively and under Wine. (A change of the
    // colour reduction changes them: take the new ones from a native run.)
    struct Case { const char* name; std::vector<int> scenes; unsigned long crc; };
    const Case cases[] = {
        { "one scene: every frame in the global palette", { 0, 0, 0, 0, 0, 0, 0, 0 }, 0x61b04219 },
        { "a scene change and back: the changed frames take a palette of their own", { 0, 0, 0, 0, 0, 0, 1, 1, 0, 0 }, 0x0ed815c9 },
        { "it begins with the scene the others lack", { 1, 0, 0, 0, 0, 0, 0, 0, 0, 0 }, 0xbdc78c90 },
    };
    for (const Case& c : cases) {
        CheckCase(c.name);
        ListFrames list;
        std::vector<Rgba> source;
        for (size_t k = 0; k < c.scenes.size(); k++) {
            source.push_back(SceneFrame(64, 48, (int)k, c.scenes[k]));
            Rgb rgb = OverWhiteRgb(source.back());
            CHECK_MSG(CountColours(rgb) > 255, "frame %d: %d colours", (int)k, CountColours(rgb));
            AddFrame(&list, source.back(), 10);
        }
        std::string path = g_dir + "/scenes.gif";
        std::vector<Rgba> got;
        std::vector<int> delays;
        int loop;
        if (!WriteAndReadBack(&list, 0, path, &got, &delays, &loop)) {
            FreeList(&list);
            continue;
        }
        // A frame of the scene that the others lack has a table of its own;
        // the others, in the global palette, have none; and every frame
        // comes out close to its source.
        std::string bytes = ReadBytes(path);
        CHECK_MSG(Crc32(bytes.data(), bytes.size()) == c.crc, "CRC %08lx", Crc32(bytes.data(), bytes.size()));
        std::vector<int> local = LocalTables(bytes), want;
        for (size_t k = 0; k < c.scenes.size(); k++) want.push_back(c.scenes[k] == 1);
        CHECK(local == want);
        for (size_t k = 0; k < got.size(); k++) {
            double psnr = Psnr(OverWhiteRgb(got[k]), OverWhiteRgb(source[k]));
            CHECK_MSG(psnr > 41, "frame %d: PSNR %.2f", (int)k, psnr);
        }
        // What stands still keeps its colour from frame to frame of a scene.
        int flicker = 0;
        for (size_t k = 1; k < got.size(); k++) {
            if (c.scenes[k] != c.scenes[k - 1]) continue;
            for (int y = 0; y < 48; y++)
                for (int x = 0; x < 64; x++)
                    flicker += memcmp(RgbaAt(source[k], x, y), RgbaAt(source[k - 1], x, y), 4) == 0 &&
                               memcmp(RgbaAt(got[k], x, y), RgbaAt(got[k - 1], x, y), 4) != 0;
        }
        CHECK_EQ_INT(flicker, 0);
        FreeList(&list);
    }
    CheckCase("a still of many colours, diffused where smooth: the same bytes on every platform");
    ImageBitmap* still = ToAlphaBitmap(SceneFrame(200, 150, 3, 0));
    std::string path = g_dir + "/scene-still.gif";
    CHECK_EQ_INT(WriteBitmap(still, path), 1);
    std::string bytes = ReadBytes(path);
    CHECK_MSG(Crc32(bytes.data(), bytes.size()) == 0x55a56860, "CRC %08lx", Crc32(bytes.data(), bytes.size()));
    DeleteImageBitmap(still);
}

// ---- GIF colour reduction on a photograph ------------------------------------------------
// A nature photograph of Debian's mate-backgrounds, brought down to 320
// pixels wide by the engine: real texture and smooth sky-like parts that
// no synthetic pattern has. The floor is what the colour reduction reaches
// (36.6 dB) less about half a decibel; a median cut with a few k-means
// passes and Floyd-Steinberg error diffusion everywhere reached 33.6.
static const char* const GIF_PHOTO = "/usr/share/backgrounds/mate/nature/LadyBird.jpg";
enum { GIF_PHOTO_WIDTH = 320 };
static const double GIF_PHOTO_FLOOR = 36.0;

static void TestGifPhotoPalette()
{
    CheckGroup("GIF colour reduction on a photograph: a fidelity floor, exact nearest entries, steady animation colours");
    ImageBitmap* full = LoadImageFile(GIF_PHOTO);
    if (!CHECK_MSG(full, "%s (package mate-backgrounds)", GIF_PHOTO)) return;
    ImageBitmap* photo = ResizeBitmap(full, GIF_PHOTO_WIDTH, full->height * GIF_PHOTO_WIDTH / full->width);
    DeleteImageBitmap(full);
    if (!CHECK(photo)) return;
    Rgb src = FromBitmap(photo);

    CheckCase("a still: PSNR above the floor, most of the 256 entries in use");
    std::string path = g_dir + "/photo-still.gif";
    CHECK_EQ_INT(WriteBitmap(photo, path), 1);
    Rgb got;
    if (CHECK(RefDecode(path, &got))) {
        double psnr = Psnr(got, src);
        CHECK_MSG(psnr >= GIF_PHOTO_FLOOR, "PSNR %.2f, floor %.2f", psnr, GIF_PHOTO_FLOOR);
        CHECK_MSG(CountColours(got) <= 256 && CountColours(got) >= 200, "%d colours", CountColours(got));
    }

    CheckCase("the nearest entry of every colour is exactly the nearest, the first of equals");
    ColourHistogram* hist = NewColourHistogram();
    NearestColours* nearest = NewNearestColours();
    ColourPalette pal;
    if (CHECK(hist && nearest)) {
        CHECK(AddToHistogram(hist, photo));
        PaletteFromHistogram(hist, 256, &pal);
        CHECK_EQ_INT(pal.count, 256);
        InitNearestColours(nearest, &pal);
        // The photo's colours, and colours all over the cube (the lists of
        // cells far from every entry are the long ones).
        std::vector<unsigned> colours;
        for (size_t i = 0; i < src.px.size(); i += 3) colours.push_back((unsigned)src.px[i] << 16 | src.px[i + 1] << 8 | src.px[i + 2]);
        unsigned seed = 7;
        for (int i = 0; i < 20000; i++) colours.push_back((seed = seed * 1103515245u + 12345u) >> 8 & 0xFFFFFF);
        int wrong = 0;
        for (unsigned c : colours) {
            int r = c >> 16, g = c >> 8 & 255, b = c & 255, best = 0;
            long bestD = -1;
            for (int i = 0; i < pal.count; i++) {
                long dr = r - pal.rgb[i][0], dg = g - pal.rgb[i][1], db = b - pal.rgb[i][2], d = dr * dr + dg * dg + db * db;
                if (bestD < 0 || d < bestD) { bestD = d; best = i; }
            }
            wrong += NearestColour(nearest, r, g, b) != best;
        }
        CHECK_MSG(wrong == 0, "%d of %d colours", wrong, (int)colours.size());

        // The same lists made again for a palette of 64 entries: none of the
        // first palette's may stay.
        ColourPalette small;
        PaletteFromHistogram(hist, 64, &small);
        CHECK_EQ_INT(small.count, 64);
        InitNearestColours(nearest, &small);
        wrong = 0;
        for (unsigned c : colours) {
            int r = c >> 16, g = c >> 8 & 255, b = c & 255, best = 0;
            long bestD = -1;
            for (int i = 0; i < small.count; i++) {
                long dr = r - small.rgb[i][0], dg = g - small.rgb[i][1], db = b - small.rgb[i][2], d = dr * dr + dg * dg + db * db;
                if (bestD < 0 || d < bestD) { bestD = d; best = i; }
            }
            wrong += NearestColour(nearest, r, g, b) != best;
        }
        CHECK_MSG(wrong == 0, "64 entries: %d of %d colours", wrong, (int)colours.size());
    }

    CheckCase("a histogram counted by differences, or emptied and counted again, gives the same palette");
    ColourHistogram* diff = NewColourHistogram();
    if (CHECK(hist && diff)) {
        ColourPalette want, got;
        PaletteFromHistogram(hist, 256, &want);
        // Three of every pixel, then two taken away; a colour the photo
        // lacks comes and goes (its cell ends empty).
        int counted = 1;
        for (int pass = 0; pass < 2; pass++)
            for (size_t i = 0; i < src.px.size(); i += 3)
                counted &= CountColour(diff, (uint32_t)src.px[i] << 16 | src.px[i + 1] << 8 | src.px[i + 2], pass ? -2 : 3);
        CHECK(counted && CountColour(diff, 0x00FF00, -7) && CountColour(diff, 0x00FF00, 7));
        PaletteFromHistogram(diff, 256, &got);
        CHECK(got.count == want.count && memcmp(got.rgb, want.rgb, sizeof got.rgb) == 0);
        ClearHistogram(diff);
        CHECK(AddToHistogram(diff, photo));
        PaletteFromHistogram(diff, 256, &got);
        CHECK(got.count == want.count && memcmp(got.rgb, want.rgb, sizeof got.rgb) == 0);
    }
    FreeColourHistogram(diff);
    FreeColourHistogram(hist);
    FreeNearestColours(nearest);

    CheckCase("an animation of the photo: one palette, colours steady where the picture stays");
    ListFrames list;
    std::vector<Rgb> frames;
    for (int k = 0; k < 3; k++) {
        Rgb f = src;
        for (int y = 20; y < 44; y++)
            for (int x = 30 + 40 * k; x < 54 + 40 * k; x++) memset(RgbAt(f, x, y), 250, 3);
        frames.push_back(f);
        list.images.push_back(ToBitmap(f));
    }
    std::vector<Rgba> shown;
    std::vector<int> delays;
    int loop;
    if (WriteAndReadBack(&list, 0, g_dir + "/photo-anim.gif", &shown, &delays, &loop)) {
        int flicker = 0;
        for (int y = 0; y < src.h; y++)
            for (int x = 0; x < src.w; x++) {
                int same = 1, kept = 1;
                for (int k = 1; k < 3; k++) {
                    same &= memcmp(RgbAt(frames[(size_t)k], x, y), RgbAt(frames[0], x, y), 3) == 0;
                    kept &= memcmp(RgbaAt(shown[(size_t)k], x, y), RgbaAt(shown[0], x, y), 4) == 0;
                }
                flicker += same && !kept;
            }
        CHECK_EQ_INT(flicker, 0);
        for (int k = 0; k < 3; k++) {
            double psnr = Psnr(OverWhiteRgb(shown[(size_t)k]), frames[(size_t)k]);
            CHECK_MSG(psnr >= GIF_PHOTO_FLOOR - 1, "frame %d: PSNR %.2f", k, psnr);
        }
    }
    FreeList(&list);
    DeleteImageBitmap(photo);
}

static void TestAtomicWrites()
{
    CheckGroup("writes: a failed write leaves the existing file and no temporary file");
    std::string dir = TestDir("encoders_atomic");
    ImageBitmap* bmp = ToBitmap(TestPattern(40, 30, 6));
    const std::string before = "the earlier file of this name";
    struct Case { const char* name; int level; int expectOk; };
    const Case cases[] = { { "fail.png", 10, 0 }, { "fail-1.png", -1, 0 }, { "fail.tif", 7, 0 },
                           { "ok.png", 6, 1 }, { "ok.tif", 1, 1 } };
    for (const Case& c : cases) {
        CheckCase(c.name);
        std::string path = dir + "/" + c.name;
        CHECK(WriteBytes(path, before));
        int ok = WriteBitmap(bmp, path, c.level);  // the name's extension picks the writer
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
    CHECK_EQ_INT(WriteBitmap(bmp, longest, 6), 1);
    Rgb got;
    CHECK(RefDecode(longest, &got) && got.w == 40);
    CheckNoLeftovers(deep);
    CHECK_EQ_INT(ListDir(deep).size(), 1);
    RemoveTree(deep);
    CheckCase("missing folder");
    CHECK_EQ_INT(WriteBitmap(bmp, (dir + "/no/such/folder/x.jpg"), 80), 0);
    CHECK_EQ_INT(WriteBitmap(bmp, (dir + "/no/x.bmp")), 0);
    CHECK_EQ_INT(WriteBitmap(bmp, (dir + "/no/x.png"), 6), 0);
    CheckCase("a null bitmap");
    CHECK_EQ_INT(WriteBitmap(NULL, (dir + "/null.gif")), 0);
    CHECK(!FileExists(dir + "/null.gif"));
    CheckNoLeftovers(dir);
    CHECK_EQ_INT(ListDir(dir).size(), 5);
    DeleteImageBitmap(bmp);
    RemoveTree(dir);
}

// Run with the size of written files capped (its ctest entry runs it under
// "ulimit -f 512"): writes that fail partway, as on a full disk.
static void TestDiskFull()
{
    CheckGroup("a write that fails partway (file size capped, as on a full disk) fails and leaves nothing");
    std::string dir = TestDir("encoders_full");
    Rgb noise = MakeRgb(700, 600);  // 1.2 MB in any format, over the cap
    unsigned state = 5;
    for (unsigned char& v : noise.px) v = (unsigned char)((state = state * 1103515245u + 12345u) >> 16);
    ImageBitmap* big = ToBitmap(noise);
    ImageBitmap* small = ToBitmap(ScreenPattern(64, 48));
    struct Case { const char* name; int kind, value; };  // kind: 0 PNG, 1 BMP, 2 TIFF, 3 JPEG
    const Case cases[] = { { "png0.png", 0, 0 }, { "png6.png", 0, 6 }, { "png9.png", 0, 9 }, { "bmp.bmp", 1, 0 },
                           { "tiff.tif", 2, 0 }, { "jpeg.jpg", 3, 100 } };
    for (const Case& c : cases) {
        CheckCase(c.name);
        for (int existing = 0; existing <= 1; existing++) {
            std::string path = dir + "/" + (existing ? "old-" : "") + c.name;
            if (existing) CHECK(WriteBytes(path, "the earlier file"));
            int ok = c.kind == 0 ? WriteBitmap(big, path, c.value)
                   : c.kind == 1 ? WriteBitmap(big, path)
                   : c.kind == 2 ? WriteBitmap(big, path, c.value)
                                 : WriteBitmap(big, path, c.value);
            CHECK_EQ_INT(ok, 0);
            if (existing) CHECK_EQ_STR(ReadBytes(path), "the earlier file");
            else CHECK(!FileExists(path));
        }
    }
    CheckCase("a file under the cap is still written");
    std::string path = dir + "/small.png";
    CHECK_EQ_INT(WriteBitmap(small, path, 6), 1);
    Rgb got;
    CHECK(RefDecode(path, &got) && got.w == 64);
    CheckNoLeftovers(dir);
    CHECK_EQ_INT(ListDir(dir).size(), 7);
    DeleteImageBitmap(big);
    DeleteImageBitmap(small);
    RemoveTree(dir);
}

static void TestStartup()
{
    CheckGroup("start-up, which may come again");
    CHECK_EQ_INT(InitImaging(), 1);
    CHECK_EQ_INT(InitImaging(), 1);
}

int main(int argc, char** argv)
{
    ParseTestArgs(argc, argv);
    TestStartup();
    if (argc > 1 && strcmp(argv[1], "--disk-full") == 0) {
        TestDiskFull();
        return CheckSummary();
    }
    g_dir = TestDir("encoders");
    TestJpegQuality();
    TestJpegCompression();
    TestPngRoundTrips();
    TestPngLadder();
    TestTiffLevels();
    TestGifAndBmp();
    TestAlphaWriters();
    TestAnimationWriter();
    TestAnimationPalettes();
    TestGifPhotoPalette();
    TestAtomicWrites();
    return SummaryRemovingDir(g_dir);
}
