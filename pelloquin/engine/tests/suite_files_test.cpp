// Files of the public image test suites (tests/suites, see its README) read
// through the engine against the suites' own expectations, a table of cases
// per format; the kinds they brought up, made here where a fixture shows
// them more plainly (GIF screens and colour tables, TIFF depths, floating
// point, 16-bit CMYK); and TIFF pages written again as what they were.
//   pelloquin_suite_files_test SUITES_FOLDER
#include "check.h"
#include "formats/format.h"
#include "image_pipeline.h"
#include "test_support.h"

#include <algorithm>

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <png.h>
#include <tiffio.h>

// Reads image files through the engine and compares the pixels with expectations obtained another
// way: raw dumps, PNGs, libtiff, or arithmetic done in the test. Suite files go through
// EngineImages and CheckSuiteCases, while handmade files are first written into g_dir and then
// read back. The last group goes a step further, writing decoded TIFF pages out again and
// examining the tags, compression and pixels of the result. The tests take no arguments and build
// their paths from the two strings here, so main must set both, and call InitImaging, before it
// runs them. A failed check usually skips the rest of its case, and later cases still run.
static std::string g_dir, g_suites;

// Every image of a file through the engine, with alpha (255 where the
// bitmap is opaque). 0 when the engine refuses the file.
static int EngineImages(const std::string& path, std::vector<Rgba>* images)
{
    // Cleared first because callers look at the count even after a refusal. A file that opens but
    // fails at a later image leaves the earlier ones in the list, so the return value, not the
    // list, tells whether the file was read.
    images->clear();
    ImageDecoder* dec = OpenImageDecoder(path.c_str());
    if (!dec) return 0;
    int ok = 1;
    for (int i = 0; ok && i < GetImageDecoderCount(dec); i++) {
        // The index is not passed on: successive calls on one decoder give successive images, so
        // the loop has to make one call per image, in order. The first failure clears ok and ends
        // the loop, and the whole file then counts as refused.
        ImageBitmap* b = DecodeImage(dec, 0, 0);
        if (!b) ok = 0;
        else images->push_back(FromBitmapRgba(b));
        DeleteImageBitmap(b);
    }
    CloseImageDecoder(dec);
    return ok;
}

// The file is bare RGBA bytes without a header, so the caller must know its dimensions. The byte
// count is the one thing that can be checked: a 2x2 picture must be exactly 16 bytes.
static Rgba RawRgba(const std::string& path, int w, int h)
{
    Rgba im = MakeRgba(w, h);
    std::string d = ReadBytes(path);
    if (d.size() == im.px.size()) memcpy(im.px.data(), d.data(), d.size());
    else im.w = -1;  // unreadable: no image of that size compares equal
    return im;
}

static Rgba Filled(int w, int h, unsigned r, unsigned g, unsigned b, unsigned a)
{
    Rgba im = MakeRgba(w, h);
    for (size_t i = 0; i < im.px.size(); i += 4) {
        im.px[i] = (unsigned char)r; im.px[i + 1] = (unsigned char)g; im.px[i + 2] = (unsigned char)b; im.px[i + 3] = (unsigned char)a;
    }
    return im;
}

// ---- the suites' files ----------------------------------------------------------------

typedef struct SuiteCase {
    const char* file;            // under the suites folder
    const char* why;             // what the case shows
    // An empty list carries meaning, so a case whose file should be read needs at least one
    // picture here, even if that picture is just a transparent pixel.
    std::vector<Rgba> expect;    // every image; none: the file is refused
} SuiteCase;

// Runs a table against the suites folder. The reference pictures are loaded while the caller
// builds the table; one that failed to load has width -1 and shows up here as a size mismatch in
// its own case, rather than stopping the group.
static void CheckSuiteCases(const std::vector<SuiteCase>& cases)
{
    for (const SuiteCase& c : cases) {
        CheckCase(std::string(c.file) + ": " + c.why);
        std::vector<Rgba> got;
        int read = EngineImages(g_suites + "/" + c.file, &got);
        // This branch comes before the check that the file was read, since here a refusal is the
        // pass. The image count in the message helps when a broken file was accepted after all.
        if (c.expect.empty()) {
            CHECK_MSG(!read, "read, %zu images", got.size());
            continue;
        }
        if (!CHECK(read) || !CHECK_MSG(got.size() == c.expect.size(), "%zu images", got.size())) continue;
        for (size_t k = 0; k < got.size(); k++) {
            CHECK_MSG(got[k].w == c.expect[k].w && got[k].h == c.expect[k].h, "image %zu: %dx%d, expected %dx%d", k,
                      got[k].w, got[k].h, c.expect[k].w, c.expect[k].h);
            // Colour where it shows; alpha everywhere.
            int d = MaxDiffRgba(got[k], c.expect[k], 1);
            // A difference of one level is allowed because the engine and the reference may round
            // a scaled sample differently.
            CHECK_MSG(d <= 1, "image %zu differs by %d", k, d);
        }
    }
}

// Gives the expected picture through the test support's reference decoder instead of the engine,
// so that an engine error cannot appear on both sides of the comparison.
static Rgba SuitePng(const char* file)
{
    Rgba im;
    if (!RefDecodeRgba(g_suites + "/" + file, &im)) im.w = -1;
    return im;
}

static void TestGifSuiteFiles()
{
    CheckGroup("GIF suite files: the screen, clipped; empty frames; no image data; code sizes; bad codes");
    // Four cases share this one pixel. Frames without area, and a file without frames, must still
    // yield one image of the screen's size, not an empty list and not a refusal.
    Rgba dot = RawRgba(g_suites + "/gif/transparent-dot.rgba", 1, 1);
    // The two code size cases sit on either side of GIF's limit. LZW codes start one bit wider
    // than the stated code size and may not exceed 12 bits, so 11 is the largest that works and 12
    // would need codes of 13 bits.
    const std::vector<SuiteCase> cases = {
        { "gif/image-outside-bg.gif", "a frame outside the screen is clipped away", { RawRgba(g_suites + "/gif/image-outside-bg.rgba", 2, 2) } },
        { "gif/image-overlap-bg.gif", "a frame over the screen's edge is clipped", { RawRgba(g_suites + "/gif/image-overlap-bg.rgba", 2, 2) } },
        { "gif/image-zero-width.gif", "a frame of no width (and no data)", { dot } },
        { "gif/image-zero-size.gif", "a frame of no size, its local map left out", { dot } },
        { "gif/no-data.gif", "no frame at all: the screen, transparent", { dot } },
        { "gif/max-codes.gif", "code size 11: 12-bit codes from the start, a full table without a clear", { SuitePng("gif/random-image.png") } },
        // The suite expects no image; Chromium shows black, and no read
        // goes past the two colours of the map.
        { "gif/invalid-colors.gif", "an index beyond the map: black, as Chromium shows it", { Filled(1, 1, 0, 0, 0, 255) } },
        { "gif/invalid-code.gif", "a code not yet defined: a corrupt file", {} },
        { "gif/overflow-codes.gif", "a code size of 12: a corrupt file", {} },
    };
    CheckSuiteCases(cases);
}

static void TestBmpSuiteFiles()
{
    CheckGroup("BMP Suite files: RLE pixels skipped, the data offset, OS/2 2.x headers, 2 bits; broken files");
    // The same picture stands as the expectation for two files that differ in their headers, so a
    // pixel offset or header length misread by a few bytes would show as shifted or wrong pixels.
    Rgba pal8 = SuitePng("bmp/pal8.png");
    const std::vector<SuiteCase> cases = {
        { "bmp/pal4rletrns.bmp", "RLE4 deltas and ends of line: skipped pixels transparent", { SuitePng("bmp/pal4rletrns.png") } },
        { "bmp/pal8rletrns.bmp", "RLE8 the same", { SuitePng("bmp/pal8rletrns.png") } },
        { "bmp/pal8offs.bmp", "a gap between the palette and the pixels", { pal8 } },
        { "bmp/pal8os2v2-16.bmp", "an OS/2 2.x header of 16 bytes", { pal8 } },
        { "bmp/pal2.bmp", "2 bits a pixel", { SuitePng("bmp/pal2.png") } },
        { "bmp/badrle.bmp", "runs past the ends of rows: a corrupt file", {} },
        { "bmp/badheadersize.bmp", "a header of 66 bytes, no version's", {} },
    };
    CheckSuiteCases(cases);
}

// A 64-bit floating-point page as libtiff decodes it (the predictor
// undone), its values taken as 0..255.
static Rgba TiffFloat64AsBytes(const std::string& path)
{
    Rgba im;
    // Set before anything can fail, so that every early or unsuccessful way out returns a picture
    // that matches no real size. Success replaces it with MakeRgba's result.
    im.w = -1;
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif) return im;
    uint32_t w = 0, h = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    std::vector<double> v((size_t)w * h);
    // The buffer holds one 8-byte value per pixel, so this fits a single-channel page stored in
    // one strip. A 20x20 page must decode to exactly 3200 bytes; a shorter read is treated as
    // failure instead of comparing half-filled data. libtiff also swaps the bytes to the machine's
    // order here.
    if (TIFFNumberOfStrips(tif) == 1 && TIFFReadEncodedStrip(tif, 0, v.data(), (tmsize_t)(v.size() * 8)) == (tmsize_t)(v.size() * 8)) {
        im = MakeRgba((int)w, (int)h);
        for (size_t i = 0; i < v.size(); i++) {
            // Clamping comes before the cast, because converting an out-of-range double to
            // unsigned char is undefined. Adding 0.5 before floor rounds to nearest: 127.5 becomes
            // 128, -3 becomes 0 and 300 becomes 255.
            unsigned char g = (unsigned char)floor(std::min(255.0, std::max(0.0, v[i])) + 0.5);
            im.px[4 * i] = im.px[4 * i + 1] = im.px[4 * i + 2] = g;
            im.px[4 * i + 3] = 255;
        }
    }
    TIFFClose(tif);
    return im;
}

static void TestTiffSuiteFiles()
{
    CheckGroup("TIFF suite files: 64-bit floating point with the predictor, both byte orders; 12 bits; a broken fax");
    Rgba le = TiffFloat64AsBytes(g_suites + "/tiff/test_float64_predictor2_le_lzw.tif");
    CheckCase("libtiff reads the floating-point reference");
    // Checked apart from the engine, since this picture is the expectation for both byte orders
    // below. If libtiff could not read it, this line says so before the two engine cases fail on
    // size.
    CHECK(le.w == 20 && le.h == 20);
    const std::vector<SuiteCase> cases = {
        { "tiff/test_float64_predictor2_le_lzw.tif", "an 8-bit picture as 64-bit floats, little-endian", { le } },
        { "tiff/test_float64_predictor2_be_lzw.tif", "the same, big-endian", { le } },
        { "tiff/12bit.cropped.tif", "12-bit grey, as ImageMagick reads it", { SuitePng("tiff/12bit.cropped.magick.png") } },
        { "tiff/g4-bad-code.tif", "a G4 page with a bad code word: a corrupt file", {} },
    };
    CheckSuiteCases(cases);
}

// ---- GIF screens and colour tables, made here --------------------------------------------

// A GIF of one frame written byte by byte, with a colour table only where
// asked (giflib will not write a frame without one): every index a code
// of its own after a clear code, so that the table never grows.
static std::string HandGif(int screenW, int screenH, int left, int top, int w, int h, const std::vector<unsigned char>& map,
                           const std::vector<unsigned char>& indices)
{
    std::string g = "GIF89a";
    // GIF stores its 16-bit numbers low byte first, so 300 is written as 44, 1.
    auto put16 = [&](int v) { g += (char)(v & 255); g += (char)(v >> 8); };
    put16(screenW);
    put16(screenH);
    // The high bit announces a global table and the low three bits hold n for 2^(n+1) entries: 1
    // gives 4 colours, the 12 bytes appended below. With 0 the decoder must expect no table, and
    // the frame descriptor, whose flags are also 0, offers no local one.
    g += (char)(map.empty() ? 0 : 0x81);  // a global table of 4 colours
    g += '\0';
    g += '\0';
    if (!map.empty()) g.append((const char*)map.data(), 12);
    g += ',';
    put16(left); put16(top); put16(w); put16(h);
    g += '\0';
    g += (char)2;  // code size: codes of 3 bits
    std::vector<int> bits;
    // Bits are queued lowest first, as GIF packs them. Clear (4) followed by index 0 gives
    // 0,0,1,0,0,0; the next clear adds 0,0, and the first data byte becomes 0x04.
    auto code = [&](int c) { for (int i = 0; i < 3; i++) bits.push_back((c >> i) & 1); };
    // Without the repeated clear the decoder would add table entries and soon widen its codes
    // beyond the 3 bits written here. The price is 6 bits a pixel: 12 pixels and the end code take
    // 75 bits, or 10 bytes.
    for (unsigned char i : indices) { code(4); code(i); }
    code(5);
    std::string data;
    for (size_t i = 0; i < bits.size(); i += 8) {
        int b = 0;
        for (size_t j = 0; j < 8 && i + j < bits.size(); j++) b |= bits[i + j] << j;
        data += (char)b;
    }
    // A data block's length is a single byte, so longer data is split at 255. The zero byte after
    // the loop is an empty block that ends the frame's data.
    for (size_t i = 0; i < data.size(); i += 255) {
        std::string block = data.substr(i, 255);
        g += (char)block.size();
        g += block;
    }
    g += '\0';
    g += ';';
    return g;
}

static void TestGifScreens()
{
    CheckGroup("GIF screens: a first frame larger than the screen grows it; later frames are clipped; no colour table");
    const std::vector<unsigned char> map = { 255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 0 };
    std::vector<unsigned char> idx(12);
    // With frames 4 wide the pattern repeats on each row, giving columns of red, green, blue and
    // yellow. A frame clipped or placed a column off therefore shows wrong colours.
    for (size_t i = 0; i < idx.size(); i++) idx[i] = (unsigned char)(i % 4);
    // Works out the expected screen without the engine: pixels past the right or bottom edge are
    // dropped and the uncovered ones keep MakeRgba's values. left and top must not be negative, as
    // there is no check for it. With an empty map just the alpha is set, so the colour stays as
    // MakeRgba left it, which the last case needs to be black.
    auto frameOn = [&](int sw, int sh, int left, int top, int w, int h, const std::vector<unsigned char>& m) {
        Rgba e = MakeRgba(sw, sh);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                if (left + x >= sw || top + y >= sh) continue;
                unsigned char* q = RgbaAt(e, left + x, top + y);
                int i = idx[(size_t)y * w + x];
                if (!m.empty()) memcpy(q, &m[3 * (size_t)i], 3);
                q[3] = 255;
            }
        return e;
    };
    struct Case { const char* name; std::string bytes; Rgba expect; };
    // The first three cases separate growing from clipping. A 4x3 frame exceeds a 2x2 screen,
    // which grows to 1+4 by 1+3, or 5x4. The same frame at (2, 1) on a 4x3 screen also passes the
    // edge, but is no larger than the screen, so just its upper left 2x2 pixels remain.
    const Case cases[] = {
        // Chromium: a 2x2 screen whose first frame is 4x3 at (1, 1) shows 5x4.
        { "first frame larger than the screen", HandGif(2, 2, 1, 1, 4, 3, map, idx), frameOn(5, 4, 1, 1, 4, 3, map) },
        { "a screen of 0 x 0 takes the first frame's size", HandGif(0, 0, 0, 0, 4, 3, map, idx), frameOn(4, 3, 0, 0, 4, 3, map) },
        { "a first frame no larger than the screen, placed over its edge, is clipped", HandGif(4, 3, 2, 1, 4, 3, map, idx), frameOn(4, 3, 2, 1, 4, 3, map) },
        { "neither a global nor a local colour table: black, as Chromium shows it", HandGif(4, 3, 0, 0, 4, 3, {}, idx), frameOn(4, 3, 0, 0, 4, 3, {}) },
    };
    for (const Case& c : cases) {
        CheckCase(c.name);
        std::string path = g_dir + "/screen.gif";
        CHECK(WriteBytes(path, c.bytes));
        std::vector<Rgba> got;
        if (!CHECK(EngineImages(path, &got)) || !CHECK(got.size() == 1)) continue;
        CHECK_MSG(got[0].w == c.expect.w && got[0].h == c.expect.h, "%dx%d", got[0].w, got[0].h);
        CHECK_EQ_INT(MaxDiffRgba(got[0], c.expect, 1), 0);
    }
    CheckCase("an animation's second frame over the screen's edge is clipped");
    {
        GifFrame a, b;
        a.w = 4; a.h = 3; a.indices = idx; a.delay = 10;
        b.left = 2; b.top = 2; b.w = 4; b.h = 3; b.indices.assign(12, 3); b.delay = 10;
        std::string path = g_dir + "/clipped-anim.gif";
        CHECK(WriteBytes(path, AnimatedGifBytes(4, 3, map, 0, { a, b })));
        std::vector<Rgba> got;
        if (CHECK(EngineImages(path, &got)) && CHECK(got.size() == 2)) {
            Rgba e = frameOn(4, 3, 0, 0, 4, 3, map);
            // The second frame covers columns 2 to 5 and rows 2 to 4, of which two pixels in the
            // last row lie on the screen. They turn yellow (index 3) and the rest still shows the
            // first frame, so the engine must return composed screens, not bare frames.
            for (int y = 2; y < 3; y++)
                for (int x = 2; x < 4; x++) memcpy(RgbaAt(e, x, y), "\xff\xff\x00\xff", 4);
            CHECK_MSG(got[1].w == 4 && got[1].h == 3, "%dx%d", got[1].w, got[1].h);
            CHECK_EQ_INT(MaxDiffRgba(got[1], e, 1), 0);
        }
    }
}

// ---- TIFF kinds beyond libtiff's RGBA interface ----------------------------------------

// Packs samples of bps bits from the high bit, rows starting on a byte.
static std::vector<unsigned char> Pack(const std::vector<unsigned>& samples, int perRow, int bps)
{
    std::vector<unsigned char> out;
    // Row length is rounded up to whole bytes: 13 samples of 12 bits are 156 bits and take 20
    // bytes, the last 4 bits staying 0. Samples that do not fill a row are dropped by the
    // division.
    size_t rows = samples.size() / (size_t)perRow, rowBytes = ((size_t)perRow * bps + 7) / 8;
    out.assign(rows * rowBytes, 0);
    for (size_t r = 0; r < rows; r++)
        for (int i = 0; i < perRow; i++)
            for (int b = 0; b < bps; b++) {
                size_t bit = (size_t)i * bps + b;
                // A sample's highest bit goes first. 0xABC at the start of a 12-bit row becomes
                // 0xAB and then 0xC in the upper half of the next byte, where the following sample
                // joins it. The bits are only ever set, so the buffer has to start at zero.
                if ((samples[r * perRow + i] >> (bps - 1 - b)) & 1) out[r * rowBytes + bit / 8] |= (unsigned char)(0x80 >> (bit % 8));
            }
    return out;
}

static std::vector<unsigned char> FloatBytes(const std::vector<float>& v)
{
    std::vector<unsigned char> out(v.size() * 4);
    memcpy(out.data(), v.data(), out.size());
    return out;
}

static void TestTiffKinds()
{
    CheckGroup("TIFF kinds libtiff's RGBA interface refuses: 12-bit, 4-bit grey with alpha, 16-bit CMYK, floating point");
    // The odd width makes a 12-bit row end in the middle of a byte, which catches a reader that
    // forgets the padding. There are 91 pixels, so the ramps below divide by 90 to reach both ends
    // of their scale.
    const int w = 13, h = 7;
    // rows holds the samples as they go into the file, and expect the 8-bit picture they should
    // give. lo and hi are the sample range to record, both 0 standing for none. channels is what
    // the engine's bitmap should have: 3 even for grey, 4 when the file carries alpha.
    struct Case { const char* name; int spp, bps, format, photometric, extra; std::vector<unsigned char> rows; double lo, hi; Rgba expect; int channels; };
    std::vector<Case> cases;
    {
        std::vector<unsigned> s;
        Rgba e = MakeRgba(w, h);
        for (int i = 0; i < w * h; i++) {
            unsigned v = (unsigned)(i * 4095 / (w * h - 1));
            s.push_back(v);
            unsigned char g = (unsigned char)((v * 255 + 2047) / 4095);
            memcpy(&e.px[4 * (size_t)i], std::vector<unsigned char>{ g, g, g, 255 }.data(), 4);
        }
        cases.push_back({ "12-bit grey, every level of the scale", 1, 12, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISBLACK, 0, Pack(s, w, 12), 0, 0, e, 3 });
    }
    {
        std::vector<unsigned> s;
        Rgba e = MakeRgba(w, h);
        for (int i = 0; i < w * h; i++) {
            // 15 * 17 is 255, so multiplying by 17 spreads 4 bits over 8 exactly. Alpha changes
            // every third pixel while grey changes at each one, so swapped samples cannot pass
            // unnoticed.
            unsigned g = (unsigned)(i % 16), a = (unsigned)((i / 3) % 16);
            s.push_back(g);
            s.push_back(a);
            unsigned char px[4] = { (unsigned char)(g * 17), (unsigned char)(g * 17), (unsigned char)(g * 17), (unsigned char)(a * 17) };
            memcpy(&e.px[4 * (size_t)i], px, 4);
        }
        cases.push_back({ "4-bit grey with alpha", 2, 4, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISBLACK, 1, Pack(s, 2 * w, 4), 0, 0, e, 4 });
    }
    {
        std::vector<unsigned char> rows;
        Rgba e = MakeRgba(w, h);
        for (int i = 0; i < w * h; i++) {
            unsigned ink[4] = { (unsigned)(i * 700 % 65536), (unsigned)(i * 1300 % 65536), (unsigned)(i * 333 % 65536), (unsigned)(i * 97 % 20000) };
            for (unsigned v : ink) { uint16_t x = (uint16_t)v; rows.insert(rows.end(), (unsigned char*)&x, (unsigned char*)&x + 2); }
            unsigned char k[4];
            // Ink is first rounded to 8 bits and then combined with black, in that order. At i =
            // 10 the first ink is 7000, which gives 27, and black is 970, which gives 4; red is
            // then 228 * 251 / 255 = 224.
            for (int c = 0; c < 4; c++) k[c] = (unsigned char)((ink[c] * 255 + 32767) / 65535);
            unsigned char px[4] = { (unsigned char)((255 - k[0]) * (255 - k[3]) / 255), (unsigned char)((255 - k[1]) * (255 - k[3]) / 255),
                                    (unsigned char)((255 - k[2]) * (255 - k[3]) / 255), 255 };
            memcpy(&e.px[4 * (size_t)i], px, 4);
        }
        cases.push_back({ "16-bit CMYK (libtiff's formula, without a profile)", 4, 16, SAMPLEFORMAT_UINT, PHOTOMETRIC_SEPARATED, 0, rows, 0, 0, e, 3 });
    }
    {
        std::vector<float> v;
        Rgba e = MakeRgba(w, h), e255 = MakeRgba(w, h), phase = MakeRgba(w, h);
        for (int i = 0; i < w * h; i++) {
            float f = -1.0f + 3.0f * (float)i / (float)(w * h - 1);  // -1 .. 2
            v.push_back(f);
            // The same samples serve two cases. At i = 45 the value is 0.5: over the recorded
            // range of -0.5 to 1 it lies two thirds of the way up and gives 170, while over the
            // data's own -1 to 2 it is the middle and gives 128.
            double t = (f - -0.5) / 1.5;  // the file's range: -0.5 .. 1
            unsigned char g = (unsigned char)floor(std::min(1.0, std::max(0.0, t)) * 255 + 0.5);
            unsigned char ge[4] = { g, g, g, 255 };
            memcpy(&e.px[4 * (size_t)i], ge, 4);
            unsigned char p = (unsigned char)floor((f + 1.0) / 3.0 * 255 + 0.5);  // its own least to largest
            unsigned char pe[4] = { p, p, p, 255 };
            memcpy(&phase.px[4 * (size_t)i], pe, 4);
        }
        cases.push_back({ "32-bit floats over SMinSampleValue..SMaxSampleValue, clipped", 1, 32, SAMPLEFORMAT_IEEEFP, PHOTOMETRIC_MINISBLACK, 0, FloatBytes(v), -0.5, 1.0, e, 3 });
        cases.push_back({ "32-bit floats without a range: from their least to their largest", 1, 32, SAMPLEFORMAT_IEEEFP, PHOTOMETRIC_MINISBLACK, 0, FloatBytes(v), 0, 0, phase, 3 });
        std::vector<float> bytes;
        for (int i = 0; i < w * h; i++) {
            bytes.push_back((float)(i * 255 / (w * h - 1)));
            unsigned char g = (unsigned char)(i * 255 / (w * h - 1)), ge[4] = { g, g, g, 255 };
            memcpy(&e255.px[4 * (size_t)i], ge, 4);
        }
        cases.push_back({ "32-bit floats without a range, all within 0..255: as 8-bit values", 1, 32, SAMPLEFORMAT_IEEEFP, PHOTOMETRIC_MINISBLACK, 0, FloatBytes(bytes), 0, 0, e255, 3 });
    }
    for (const Case& c : cases) {
        CheckCase(c.name);
        std::string path = g_dir + "/kind.tif";
        if (!CHECK(WriteTiffFile(path, w, h, c.spp, c.bps, c.photometric, COMPRESSION_LZW, c.extra, 3, 0, 1, 0, c.rows, {}, "",
                                 0, c.format, c.lo, c.hi)))
            continue;
        ImageBitmap* b = LoadImageFile(path.c_str());
        if (!CHECK(b)) continue;
        CHECK_EQ_INT(b->channels, c.channels);
        Rgba got = FromBitmapRgba(b);
        DeleteImageBitmap(b);
        int d = MaxDiffRgba(got, c.expect, 1);
        CHECK_MSG(d <= 1, "differs by %d", d);
    }
}

// ---- TIFF pages written as what they were -----------------------------------------------

static int TiffTag16(const std::string& path, uint32_t tag)
{
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif) return -1;
    uint16_t v = 0;
    int ok = TIFFGetFieldDefaulted(tif, tag, &v);
    TIFFClose(tif);
    return ok ? v : -1;
}

static void TestTiffKept()
{
    CheckGroup("TIFF written as what it was: bilevel 1 bit, grey 8 bits, few colours a palette; no larger than 1.5x its source");
    struct Case { const char* file; int level; int bits, photometric; };
    const Case cases[] = {
        { "tiff/miniswhite-1c-1b.tiff", 0, 1, PHOTOMETRIC_MINISWHITE },
        { "tiff/miniswhite-1c-1b.tiff", 1, 1, PHOTOMETRIC_MINISWHITE },
        { "tiff/minisblack-1c-8b.tiff", 0, 8, PHOTOMETRIC_MINISBLACK },
        { "tiff/minisblack-1c-8b.tiff", 1, 8, PHOTOMETRIC_MINISBLACK },
        { "tiff/palette-1c-4b.tiff", 0, 4, PHOTOMETRIC_PALETTE },
        { "tiff/palette-1c-4b.tiff", 1, 4, PHOTOMETRIC_PALETTE },
        { "tiff/g4-multi.tiff", 3, 1, PHOTOMETRIC_MINISWHITE },  // a fax of two pages, at its own G4
        { "tiff/g4-multi.tiff", 1, 1, PHOTOMETRIC_MINISWHITE },  // the same fax at LZW: still 1 bit
    };
    // Indexed by the level given to the writer, so the order must follow the engine's levels: 0
    // none, 1 LZW, 2 G3, 3 G4.
    static const uint16_t compressions[4] = { COMPRESSION_NONE, COMPRESSION_LZW, COMPRESSION_CCITTFAX3, COMPRESSION_CCITTFAX4 };
    for (const Case& c : cases) {
        CheckCase(std::string(c.file) + " at level " + std::to_string(c.level));
        std::string src = g_suites + "/" + c.file, out = g_dir + "/kept.tif";
        ImageDecoder* dec = OpenImageDecoder(src.c_str());
        if (!CHECK(dec)) continue;
        // All pages are decoded before the decoder is closed, and the bitmaps are used after that.
        // This list owns them until the writing is done.
        std::vector<ImageBitmap*> pages;
        for (int i = 0; i < GetImageDecoderCount(dec); i++) {
            ImageBitmap* b = DecodeImage(dec, 0, 0);
            if (b) pages.push_back(b);
        }
        CHECK_EQ_INT((long long)pages.size(), GetImageDecoderCount(dec));
        CloseImageDecoder(dec);
        // The bitmap stays 24-bit whatever the file was.
        for (ImageBitmap* b : pages) CHECK_EQ_INT(b->channels, 3);
        std::vector<Rgb> want, got;
        CHECK(RefTiffPages(src, &want));
        int ok = 1;
        {
            // pub has to be the first member, because Next receives a pointer to it and casts that
            // back to the whole struct to find the list and the position.
            struct { FrameSource pub; std::vector<ImageBitmap*>* list; size_t at; } s;
            memset(&s.pub, 0, sizeof s.pub);
            s.list = &pages;
            s.at = 0;
            s.pub.count = (int)pages.size();
            // The lambda captures nothing, which is what allows it to become a plain function
            // pointer. It lends out the pages in order and returns NULL after the last; the
            // bitmaps still belong to the list and are deleted after WriteFrames returns.
            s.pub.Next = [](FrameSource* f) -> const ImageBitmap* {
                // Source and output are both read by the reference reader, so a pixel changed
                // either in decoding or in writing shows up in the comparison further down.
                auto* me = (decltype(s)*)f;
                return me->at < me->list->size() ? (*me->list)[me->at++] : NULL;
            };
            ok = WriteFrames(&s.pub, out, c.level);
        }
        for (ImageBitmap* b : pages) DeleteImageBitmap(b);
        if (!CHECK(ok)) continue;
        CHECK_EQ_INT(TiffTag16(out, TIFFTAG_BITSPERSAMPLE), c.bits);
        CHECK_EQ_INT(TiffTag16(out, TIFFTAG_PHOTOMETRIC), c.photometric);
        CHECK_EQ_INT(RefTiffCompression(out), compressions[c.level]);
        // Every page's pixels as they were.
        if (CHECK(RefTiffPages(out, &got)) && CHECK(got.size() == want.size()))
            for (size_t k = 0; k < got.size(); k++) CHECK_MSG(MaxDiff(got[k], want[k]) == 0, "page %zu differs by %d", k, MaxDiff(got[k], want[k]));
        // At the source's own compression, about its size.
        if (RefTiffCompression(src) == compressions[c.level]) {
            double ratio = (double)ReadBytes(out).size() / (double)ReadBytes(src).size();
            CHECK_MSG(ratio <= 1.5, "%.2f times the source", ratio);
        }
    }
    CheckCase("a colour page at G3 and G4: bilevel by the threshold, as before");
    {
        Rgb im = TestPattern(40, 30, 3);
        ImageBitmap* b = ToBitmap(im);
        // The fax formats can hold nothing but 1-bit pixels, so here the colour page must be
        // reduced. The bitmap is then used again for the LZW page, which must still come out as
        // RGB, so it is deleted after both.
        for (int level = 2; level <= 3; level++) {
            std::string out = g_dir + "/colour-fax.tif";
            CHECK(WriteBitmap(b, out, level));
            CHECK_EQ_INT(TiffTag16(out, TIFFTAG_BITSPERSAMPLE), 1);
            CHECK_EQ_INT(RefTiffCompression(out), compressions[level]);
        }
        // A photo at LZW stays RGB.
        std::string out = g_dir + "/colour.tif";
        CHECK(WriteBitmap(b, out, 1));
        CHECK_EQ_INT(TiffTag16(out, TIFFTAG_PHOTOMETRIC), PHOTOMETRIC_RGB);
        CHECK_EQ_INT(TiffTag16(out, TIFFTAG_SAMPLESPERPIXEL), 3);
        DeleteImageBitmap(b);
    }
}

int main(int argc, char** argv)
{
    ParseTestArgs(argc, argv);
    // Stopping one short of the end keeps argv[i + 1] valid, so a final --suites without a folder
    // leaves g_suites empty and leads to the usage message. If the option is repeated, the last
    // one counts.
    for (int i = 1; i + 1 < argc; i++)
        if (strcmp(argv[i], "--suites") == 0) g_suites = argv[i + 1];
    if (g_suites.empty()) {
        fprintf(stderr, "usage: pelloquin_suite_files_test --suites FOLDER\n");
        return 2;
    }
    // Some suite files are broken on purpose, and libtiff would otherwise print its complaints
    // among the test results. Failures are still seen through return values.
    TIFFSetWarningHandler(NULL);
    TIFFSetErrorHandler(NULL);
    InitImaging();
    g_dir = TestDir("suite_files");
    TestGifSuiteFiles();
    TestBmpSuiteFiles();
    TestTiffSuiteFiles();
    TestGifScreens();
    TestTiffKinds();
    TestTiffKept();
    return SummaryRemovingDir(g_dir);
}
