// Tests of the imaging layer: each decoder on fixtures written with the codec
// libraries (or by hand for BMP), EXIF and TIFF orientation, the size limits,
// hostile and broken files, and the resampler against an exact area average.
#include "check.h"
#include "image_pipeline.h"
#include "formats/format.h"
#include "formats/png_decode.h"
#include "metadata.h"
#include "resample.h"
#include "test_support.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <png.h>
#include <tiffio.h>
#include <zlib.h>

static std::string g_dir;

static int EngineDecode(const std::string& path, Rgb* out)
{
    ImageBitmap* b = LoadImageFile(path.c_str());
    if (!b) return 0;
    *out = FromBitmap(b);
    DeleteImageBitmap(b);
    return 1;
}

static unsigned char OverWhiteRef(int c, int a) { return (unsigned char)floor((c * a + 255.0 * (255 - a)) / 255.0 + 0.5); }

// Upright image from a stored one, built from plain rotations and flips.
static Rgb Orient(const Rgb& in, int o)
{
    int swap = o >= 5;
    Rgb out = MakeRgb(swap ? in.h : in.w, swap ? in.w : in.h);
    for (int Y = 0; Y < out.h; Y++)
        for (int X = 0; X < out.w; X++) {
            int sx, sy;
            switch (o) {
            case 2: sx = in.w - 1 - X; sy = Y; break;               // mirror
            case 3: sx = in.w - 1 - X; sy = in.h - 1 - Y; break;    // half turn
            case 4: sx = X; sy = in.h - 1 - Y; break;               // flip
            case 5: sx = Y; sy = X; break;                          // transpose
            case 6: sx = Y; sy = in.h - 1 - X; break;               // quarter turn clockwise
            case 7: sx = in.w - 1 - Y; sy = in.h - 1 - X; break;    // transverse
            case 8: sx = in.w - 1 - Y; sy = X; break;               // quarter turn anticlockwise
            default: sx = X; sy = Y; break;
            }
            memcpy(RgbAt(out, X, Y), RgbAt(in, sx, sy), 3);
        }
    return out;
}

// ---- PNG ----------------------------------------------------------------------------

static void TestPngVariants()
{
    CheckGroup("PNG decoding: colour types, depths, alpha, interlace");
    const int w = 37, h = 23;
    Rgb src = TestPattern(w, h, 1);
    std::vector<unsigned char> pal, trns;
    for (int i = 0; i < 16; i++) { pal.push_back((unsigned char)(i * 16)); pal.push_back((unsigned char)(255 - i * 9)); pal.push_back((unsigned char)(i * 5)); }
    trns = { 255, 255, 255, 0, 255, 128 };  // index 3 transparent, 5 half

    struct Variant { const char* name; int colorType, depth, interlace; };
    const Variant variants[] = {
        { "rgb8", PNG_COLOR_TYPE_RGB, 8, 0 },        { "rgba8", PNG_COLOR_TYPE_RGBA, 8, 0 },
        { "grey8", PNG_COLOR_TYPE_GRAY, 8, 0 },      { "grey16", PNG_COLOR_TYPE_GRAY, 16, 0 },
        { "greyalpha8", PNG_COLOR_TYPE_GA, 8, 0 },   { "palette8trns", PNG_COLOR_TYPE_PALETTE, 8, 0 },
        { "palette4", PNG_COLOR_TYPE_PALETTE, 4, 0 }, { "grey1", PNG_COLOR_TYPE_GRAY, 1, 0 },
        { "rgb16", PNG_COLOR_TYPE_RGB, 16, 0 },      { "rgb8interlaced", PNG_COLOR_TYPE_RGB, 8, 1 },
        { "rgba8interlaced", PNG_COLOR_TYPE_RGBA, 8, 1 },
    };
    for (const Variant& v : variants) {
        CheckCase(v.name);
        int channels = v.colorType == PNG_COLOR_TYPE_RGB ? 3 : v.colorType == PNG_COLOR_TYPE_RGBA ? 4
                     : v.colorType == PNG_COLOR_TYPE_GA ? 2 : 1;
        size_t rowBytes = ((size_t)w * channels * v.depth + 7) / 8;
        std::vector<unsigned char> rows(rowBytes * h, 0);
        Rgb expect = MakeRgb(w, h);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                const unsigned char* s = RgbAt(src, x, y);
                unsigned char* e = RgbAt(expect, x, y);
                unsigned char* r = &rows[(size_t)y * rowBytes];
                int a = (x * 7 + y * 13) % 256;
                if (v.colorType == PNG_COLOR_TYPE_PALETTE) {
                    int i = (x + y) % 16, alpha = i == 3 ? 0 : i == 5 ? 128 : 255;
                    if (v.depth == 8) r[x] = (unsigned char)i;
                    else r[x / 2] |= (unsigned char)(x % 2 ? i : i << 4);
                    if (v.depth == 4) alpha = 255;
                    for (int c = 0; c < 3; c++) e[c] = OverWhiteRef(pal[3 * (size_t)i + c], alpha);
                } else if (v.depth == 1) {
                    int on = s[0] > 127;
                    if (on) r[x / 8] |= (unsigned char)(0x80 >> (x % 8));
                    e[0] = e[1] = e[2] = on ? 255 : 0;
                } else if (channels <= 2) {
                    int g = s[0];
                    if (v.depth == 16) { r[2 * x] = (unsigned char)g; r[2 * x + 1] = (unsigned char)g; }  // g * 257
                    else { r[channels * x] = (unsigned char)g; if (channels == 2) r[2 * x + 1] = (unsigned char)a; }
                    for (int c = 0; c < 3; c++) e[c] = channels == 2 ? OverWhiteRef(g, a) : (unsigned char)g;
                } else {
                    for (int c = 0; c < 3; c++) {
                        if (v.depth == 16) { r[6 * x + 2 * c] = s[c]; r[6 * x + 2 * c + 1] = s[c]; }
                        else r[channels * x + c] = s[c];
                        e[c] = channels == 4 ? OverWhiteRef(s[c], a) : s[c];
                    }
                    if (channels == 4) r[4 * x + 3] = (unsigned char)a;
                }
            }
        std::string bytes = PngBytes(w, h, v.colorType, v.depth, v.interlace, rows,
                                     v.colorType == PNG_COLOR_TYPE_PALETTE ? pal : std::vector<unsigned char>(),
                                     v.colorType == PNG_COLOR_TYPE_PALETTE && v.depth == 8 ? trns : std::vector<unsigned char>());
        std::string path = g_dir + "/" + v.name + ".png";
        CHECK(WriteBytes(path, bytes));
        Rgb got;
        if (!CHECK(EngineDecode(path, &got))) continue;
        CHECK_EQ_INT(got.w, w);
        CHECK_EQ_INT(got.h, h);
        CHECK_MSG(MaxDiff(got, expect) <= 1, "max difference %d", MaxDiff(got, expect));
    }
}

// ---- PNG image data in one call --------------------------------------------------------
// Files as most writers make them (zlib's 32 KiB window, the stream across
// several IDAT chunks), built by hand so that every row filter comes in
// turn, against libpng's own row reader with the decoder's transformations.

typedef struct PngKind {
    int w, h, colourType, depth, interlace, trns;
} PngKind;

static int KindBits(const PngKind& k)
{
    int samples = k.colourType == 2 ? 3 : k.colourType == 4 ? 2 : k.colourType == 6 ? 4 : 1;
    return samples * k.depth;
}

// The bits of pixel x of a row of bits-wide pixels.
static unsigned GetPixelBits(const unsigned char* row, int x, int bits, unsigned char* wide)
{
    if (bits >= 8) { memcpy(wide, row + (size_t)x * (bits / 8), (size_t)bits / 8); return 0; }
    int at = x * bits;
    return (unsigned)(row[at / 8] >> (8 - bits - at % 8)) & ((1u << bits) - 1);
}

static void SetPixelBits(unsigned char* row, int x, int bits, unsigned v, const unsigned char* wide)
{
    if (bits >= 8) { memcpy(row + (size_t)x * (bits / 8), wide, (size_t)bits / 8); return; }
    int at = x * bits;
    row[at / 8] |= (unsigned char)(v << (8 - bits - at % 8));
}

static unsigned char PaethOf(int a, int b, int c)
{
    int pa = abs(b - c), pb = abs(a - c), pc = abs(a + b - 2 * c);
    return (unsigned char)(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// The raw rows (file layout, full image) of a kind: gradients with noise,
// every other row in coarse steps (so that Paeth's predictors often tie);
// palette indices also past the palette's 200 entries (they show black).
static std::vector<unsigned char> KindRaw(const PngKind& k)
{
    size_t rb = ((size_t)k.w * KindBits(k) + 7) / 8;
    std::vector<unsigned char> raw(rb * (size_t)k.h);
    unsigned seed = 12345;
    for (int y = 0; y < k.h; y++)
        for (size_t i = 0; i < rb; i++) {
            seed = seed * 1103515245u + 12345u;
            unsigned v = (unsigned)(i * 5 + (size_t)y * 3 + ((seed >> 16) % 24));
            raw[(size_t)y * rb + i] = (unsigned char)(y % 2 ? v & 0xE0 : v);
        }
    return raw;
}

// The image data of a kind: every pass (one, or Adam7's seven) filtered row
// by row, the filter types taken in turn; filterOverride >= 0 puts that
// type on the third row instead.
static std::string KindFiltered(const PngKind& k, const std::vector<unsigned char>& raw, int filterOverride = -1)
{
    static const int px[7] = { 0, 4, 0, 2, 0, 1, 0 }, py[7] = { 0, 0, 4, 0, 2, 0, 1 };
    static const int sx[7] = { 8, 8, 4, 4, 2, 2, 1 }, sy[7] = { 8, 8, 8, 4, 4, 2, 2 };
    int bits = KindBits(k), bpp = bits >= 8 ? bits / 8 : 1, passes = k.interlace ? 7 : 1, n = 0;
    size_t fullRb = ((size_t)k.w * bits + 7) / 8;
    std::string out;
    for (int p = 0; p < passes; p++) {
        int x0 = k.interlace ? px[p] : 0, y0 = k.interlace ? py[p] : 0, dx = k.interlace ? sx[p] : 1, dy = k.interlace ? sy[p] : 1;
        int pw = k.w > x0 ? (k.w - x0 + dx - 1) / dx : 0, ph = k.h > y0 ? (k.h - y0 + dy - 1) / dy : 0;
        if (!pw || !ph) continue;
        size_t rb = ((size_t)pw * bits + 7) / 8;
        std::vector<unsigned char> prev(rb, 0), cur(rb);
        for (int j = 0; j < ph; j++, n++) {
            std::fill(cur.begin(), cur.end(), 0);
            unsigned char wide[8];
            for (int i = 0; i < pw; i++) {
                unsigned v = GetPixelBits(&raw[(size_t)(y0 + j * dy) * fullRb], x0 + i * dx, bits, wide);
                SetPixelBits(cur.data(), i, bits, v, wide);
            }
            int type = n == 2 && filterOverride >= 0 ? filterOverride : n % 5;
            out += (char)type;
            for (size_t i = 0; i < rb; i++) {
                int a = i >= (size_t)bpp ? cur[i - bpp] : 0, b = prev[i], c = i >= (size_t)bpp ? prev[i - bpp] : 0;
                int pred = type == 1 ? a : type == 2 ? b : type == 3 ? (a + b) / 2 : type == 4 ? PaethOf(a, b, c) : 0;
                out += (char)(cur[i] - pred);
            }
            prev = cur;
        }
    }
    return out;
}

static std::string ZlibOf(const std::string& data)
{
    std::string z(compressBound((uLong)data.size()) + 16, '\0');
    uLongf zn = (uLongf)z.size();
    compress2((Bytef*)&z[0], &zn, (const Bytef*)data.data(), (uLong)data.size(), 9);
    z.resize(zn);
    return z;
}

static std::string Be32(unsigned v) { return std::string{ (char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v }; }

// The palette (200 entries) and tRNS of a kind; the colour key is the
// stored value of pixel (1, 0), so that some pixels are transparent.
static void KindChunks(const PngKind& k, const std::vector<unsigned char>& raw, std::string* plte, std::string* trns)
{
    if (k.colourType == 3) {
        int entries = k.depth == 8 ? 200 : 1 << k.depth;
        for (int i = 0; i < entries; i++) { *plte += (char)(i * 37); *plte += (char)(255 - i); *plte += (char)(i * i); }
        if (k.trns)
            for (int i = 0; i < (entries > 2 ? entries / 2 : 1); i++) *trns += (char)(i * 51);
    } else if (k.trns && (k.colourType == 0 || k.colourType == 2)) {
        unsigned char wide[8] = { 0 };
        unsigned v = GetPixelBits(raw.data(), 1, KindBits(k), wide);
        for (int c = 0; c < (k.colourType == 2 ? 3 : 1); c++) {
            unsigned s = k.depth < 8 ? v : k.depth == 8 ? wide[c] : (unsigned)(wide[2 * c] << 8 | wide[2 * c + 1]);
            *trns += (char)(s >> 8);
            *trns += (char)s;
        }
    }
}

// The whole file: the stream cut into three IDAT chunks, then `after`
// (chunks between the image data and IEND).
static std::string KindFile(const PngKind& k, const std::string& z, const std::string& plte, const std::string& trns,
                            const std::string& after = "", int height = -1)
{
    std::string ihdr = Be32((unsigned)k.w) + Be32((unsigned)(height >= 0 ? height : k.h));
    ihdr += (char)k.depth; ihdr += (char)k.colourType; ihdr += '\0'; ihdr += '\0'; ihdr += (char)k.interlace;
    std::string f = std::string("\x89PNG\r\n\x1a\n", 8) + PngChunk("IHDR", ihdr);
    if (!plte.empty()) f += PngChunk("PLTE", plte);
    if (!trns.empty()) f += PngChunk("tRNS", trns);
    size_t a = z.size() / 3, b = z.size() * 2 / 3;
    f += PngChunk("IDAT", z.substr(0, a)) + PngChunk("IDAT", z.substr(a, b - a)) + PngChunk("IDAT", z.substr(b));
    return f + after + PngChunk("IEND", "");
}

typedef struct MemReader { const std::string* s; size_t at; } MemReader;

static void MemRead(png_structp png, png_bytep data, size_t n)
{
    MemReader* r = (MemReader*)png_get_io_ptr(png);
    if (r->at + n > r->s->size()) png_error(png, "truncated");
    memcpy(data, r->s->data() + r->at, n);
    r->at += n;
}

static void QuietWarning(png_structp, png_const_charp) {}
static void QuietError(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// libpng's row reader with the decoder's transformations (palette and small
// greys to 8 bits, tRNS to alpha, 16 bits scaled, grey to RGB), through the
// end of the file. 1 on success.
static int LibpngRows(const std::string& file, Rgba* out)
{
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, NULL, QuietError, QuietWarning);
    png_infop info = png_create_info_struct(png);
    MemReader r = { &file, 0 };
    std::vector<unsigned char> rows;
    if (setjmp(png_jmpbuf(png))) { png_destroy_read_struct(&png, &info, NULL); return 0; }
    png_set_read_fn(png, &r, MemRead);
    png_read_info(png, info);
    png_set_expand(png);
    png_set_scale_16(png);
    png_set_gray_to_rgb(png);
    int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    int w = (int)png_get_image_width(png, info), h = (int)png_get_image_height(png, info), n = png_get_channels(png, info);
    rows.assign((size_t)w * h * n, 0);
    for (int p = 0; p < passes; p++)
        for (int y = 0; y < h; y++) png_read_row(png, &rows[(size_t)y * w * n], NULL);
    png_read_end(png, NULL);
    png_destroy_read_struct(&png, &info, NULL);
    *out = MakeRgba(w, h);
    for (size_t i = 0; i < (size_t)w * h; i++)
        for (int c = 0; c < 4; c++) out->px[4 * i + c] = c < n ? rows[i * n + c] : 255;
    return 1;
}

static void TestPngOneCall()
{
    CheckGroup("PNG: the image data inflated in one call decodes as libpng's row reader");
    struct Named { const char* name; PngKind kind; };
    const Named kinds[] = {
        { "grey1", { 37, 23, 0, 1, 0, 0 } },          { "grey2 tRNS", { 37, 23, 0, 2, 0, 1 } },
        { "grey4", { 37, 23, 0, 4, 0, 0 } },          { "grey8 tRNS", { 37, 23, 0, 8, 0, 1 } },
        { "grey16 tRNS", { 37, 23, 0, 16, 0, 1 } },   { "rgb8", { 37, 23, 2, 8, 0, 0 } },
        { "rgb8 tRNS", { 37, 23, 2, 8, 0, 1 } },      { "rgb16", { 37, 23, 2, 16, 0, 0 } },
        { "rgb16 tRNS", { 37, 23, 2, 16, 0, 1 } },    { "palette1", { 37, 23, 3, 1, 0, 0 } },
        { "palette2 tRNS", { 37, 23, 3, 2, 0, 1 } },  { "palette4", { 37, 23, 3, 4, 0, 0 } },
        { "palette8 tRNS", { 37, 23, 3, 8, 0, 1 } },  { "grey-alpha8", { 37, 23, 4, 8, 0, 0 } },
        { "grey-alpha16", { 37, 23, 4, 16, 0, 0 } },  { "rgba8", { 37, 23, 6, 8, 0, 0 } },
        { "rgba16", { 37, 23, 6, 16, 0, 0 } },        { "rgb8 interlaced", { 37, 23, 2, 8, 1, 0 } },
        { "rgba16 interlaced", { 29, 17, 6, 16, 1, 0 } }, { "palette4 tRNS interlaced", { 9, 7, 3, 4, 1, 1 } },
        { "grey1 interlaced, empty passes", { 3, 2, 0, 1, 1, 0 } }, { "grey-alpha8 interlaced 1x1", { 1, 1, 4, 8, 1, 0 } },
    };
    for (const Named& one : kinds) {
        CheckCase(one.name);
        const PngKind& k = one.kind;
        std::vector<unsigned char> raw = KindRaw(k);
        std::string plte, trns, z = ZlibOf(KindFiltered(k, raw));
        KindChunks(k, raw, &plte, &trns);
        std::string file = KindFile(k, z, plte, trns);
        Rgba expect;
        if (!CHECK(LibpngRows(file, &expect))) continue;
        // The one-call road itself...
        PngImageInfo im;
        memset(&im, 0, sizeof im);
        im.width = k.w; im.height = k.h; im.bitDepth = k.depth; im.colourType = k.colourType; im.interlaced = k.interlace;
        im.paletteCount = (int)plte.size() / 3;
        memcpy(im.palette, plte.data(), plte.size());
        im.transparency = !trns.empty();
        if (k.colourType == 3) { im.alphaCount = (int)trns.size(); memcpy(im.alpha, trns.data(), trns.size()); }
        for (size_t c = 0; c < 3 && 2 * c + 1 < trns.size(); c++)
            im.key[c] = (unsigned)(unsigned char)trns[2 * c] << 8 | (unsigned char)trns[2 * c + 1];
        ImageBitmap* direct = InflatePngImage(&im, (const unsigned char*)z.data(), z.size());
        if (CHECK(direct)) {
            CHECK_EQ_INT(direct->channels, k.trns || (k.colourType & 4) ? 4 : 3);
            Rgba got = FromBitmapRgba(direct);
            CHECK_MSG(MaxDiffRgba(got, expect, 0) == 0, "max difference %d", MaxDiffRgba(got, expect, 0));
        }
        DeleteImageBitmap(direct);
        // ...and the file through the decoder.
        std::string path = g_dir + "/onecall-" + std::to_string(&one - kinds) + ".png";
        CHECK(WriteBytes(path, file));
        ImageBitmap* b = LoadImageFile(path.c_str());
        if (CHECK(b)) {
            Rgba got = FromBitmapRgba(b);
            CHECK_MSG(MaxDiffRgba(got, expect, 0) == 0, "max difference %d", MaxDiffRgba(got, expect, 0));
        }
        DeleteImageBitmap(b);
    }

    // One file, spoilt in the ways that matter: the decoder fails as a whole
    // exactly where libpng does, and otherwise gives libpng's pixels.
    const PngKind k = { 61, 40, 2, 8, 0, 0 };
    std::vector<unsigned char> raw = KindRaw(k);
    std::string filtered = KindFiltered(k, raw), z = ZlibOf(filtered), none;
    std::string good = KindFile(k, z, none, none);
    std::string flipped = z;  // a bit of the deflate data, every CRC still right
    flipped[z.size() / 2] ^= 0x10;
    std::string badCrc = good;
    size_t idat = good.find("IDAT");
    badCrc[idat + 10] ^= 0x01;
    std::string text = PngChunk("tEXt", std::string("Comment\0after the image", 23));
    std::string badText = text;
    badText[badText.size() - 1] ^= 0xFF;
    std::string trailing = z + "more";  // bytes after the end of the zlib stream
    struct Spoilt { const char* name; std::string bytes; int decodes; };
    const Spoilt cases[] = {
        { "whole", good, 1 },
        { "truncated inside the image data", good.substr(0, idat + z.size() / 2), 0 },
        { "a bit flipped in the deflate data", KindFile(k, flipped, none, none), 0 },
        { "a wrong IDAT CRC", badCrc, 0 },
        { "a row missing (declared one taller)", KindFile(k, z, none, none, "", k.h + 1), 0 },
        { "a row more than declared", KindFile(k, z, none, none, "", k.h - 1), 1 },
        { "filter type 5", KindFile(k, ZlibOf(KindFiltered(k, raw, 5)), none, none), 0 },
        { "no IEND", good.substr(0, good.size() - 12), 0 },
        { "an ancillary chunk after the image data", KindFile(k, z, none, none, text), 1 },
        { "an ancillary chunk with a wrong CRC after the image data", KindFile(k, z, none, none, badText), 1 },
        { "an empty IDAT after the last", KindFile(k, z, none, none, PngChunk("IDAT", "")), 1 },
        { "bytes after the zlib stream", KindFile(k, trailing, none, none), 1 },
        { "a second IHDR after the image data", KindFile(k, z, none, none, good.substr(8, 25)), 0 },
    };
    for (const Spoilt& c : cases) {
        CheckCase(c.name);
        Rgba expect;
        int refOk = LibpngRows(c.bytes, &expect);
        CHECK_EQ_INT(refOk, c.decodes);  // the fixture is what it says
        std::string path = g_dir + "/spoilt-" + std::to_string(&c - cases) + ".png";
        CHECK(WriteBytes(path, c.bytes));
        ImageBitmap* b = LoadImageFile(path.c_str());
        CHECK_EQ_INT(b != NULL, c.decodes);
        if (b && refOk) {
            Rgba got = FromBitmapRgba(b);
            CHECK_MSG(MaxDiffRgba(got, expect, 0) == 0, "max difference %d", MaxDiffRgba(got, expect, 0));
        }
        DeleteImageBitmap(b);
    }
}

// ---- GIF ----------------------------------------------------------------------------

static void TestGifVariants()
{
    CheckGroup("GIF decoding: first frame, interlace, transparency, frame offset, local map");
    std::vector<unsigned char> map;
    for (int i = 0; i < 8; i++) { map.push_back((unsigned char)(i * 30)); map.push_back((unsigned char)(200 - i * 20)); map.push_back((unsigned char)(i * 11)); }
    struct Variant { const char* name; int screenW, screenH, left, top, w, h, interlace, transparent, local; };
    const Variant variants[] = {
        { "plain", 21, 13, 0, 0, 21, 13, 0, -1, 0 },
        { "interlaced", 21, 13, 0, 0, 21, 13, 1, -1, 0 },
        { "transparent", 21, 13, 0, 0, 21, 13, 0, 2, 0 },
        { "offset", 30, 20, 5, 3, 21, 13, 0, -1, 0 },
        { "localmap", 21, 13, 0, 0, 21, 13, 1, 4, 1 },
        { "beyondscreen", 10, 10, 4, 2, 21, 13, 0, -1, 0 },  // the canvas grows to hold the frame
    };
    for (const Variant& v : variants) {
        CheckCase(v.name);
        std::vector<unsigned char> idx((size_t)v.w * v.h);
        for (int y = 0; y < v.h; y++)
            for (int x = 0; x < v.w; x++) idx[(size_t)y * v.w + x] = (unsigned char)((x / 2 + y * 3) % 8);
        std::string path = g_dir + "/" + v.name + ".gif";
        CHECK(WriteBytes(path, GifBytes(v.screenW, v.screenH, v.left, v.top, v.w, v.h, v.interlace, v.transparent, idx, map, v.local)));
        int cw = v.screenW > v.left + v.w ? v.screenW : v.left + v.w, ch = v.screenH > v.top + v.h ? v.screenH : v.top + v.h;
        Rgb expect = MakeRgb(cw, ch);
        std::fill(expect.px.begin(), expect.px.end(), 255);
        for (int y = 0; y < v.h; y++)
            for (int x = 0; x < v.w; x++) {
                int i = idx[(size_t)y * v.w + x];
                if (i != v.transparent) memcpy(RgbAt(expect, v.left + x, v.top + y), &map[3 * (size_t)i], 3);
            }
        Rgb got;
        if (!CHECK(EngineDecode(path, &got))) continue;
        CHECK_EQ_INT(got.w, cw);
        CHECK_EQ_INT(got.h, ch);
        CHECK_EQ_INT(MaxDiff(got, expect), 0);
    }
}

// ---- TIFF ---------------------------------------------------------------------------

static void TestTiffVariants()
{
    CheckGroup("TIFF decoding: compression, strips, tiles, byte order, alpha, grey, palette, CMYK, orientation");
    const int w = 37, h = 23;
    Rgb src = TestPattern(w, h, 2);
    struct Variant { const char* name; int spp, bps, photometric, compression, extra, rows, tile, orientation, bigEndian; };
    const Variant variants[] = {
        { "rgb_none_strips3", 3, 8, PHOTOMETRIC_RGB, COMPRESSION_NONE, 0, 3, 0, 1, 0 },
        { "rgb_lzw", 3, 8, PHOTOMETRIC_RGB, COMPRESSION_LZW, 0, 8, 0, 1, 0 },
        { "rgb_deflate_bigendian", 3, 8, PHOTOMETRIC_RGB, COMPRESSION_ADOBE_DEFLATE, 0, 5, 0, 1, 1 },
        { "rgb_packbits_tiled", 3, 8, PHOTOMETRIC_RGB, COMPRESSION_PACKBITS, 0, 0, 16, 1, 0 },
        { "rgba_unassociated", 4, 8, PHOTOMETRIC_RGB, COMPRESSION_LZW, 1, 4, 0, 1, 0 },
        { "grey16", 1, 16, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, 0, 7, 0, 1, 0 },
        { "palette8", 1, 8, PHOTOMETRIC_PALETTE, COMPRESSION_NONE, 0, 23, 0, 1, 0 },
        { "cmyk", 4, 8, PHOTOMETRIC_SEPARATED, COMPRESSION_NONE, 0, 6, 0, 1, 0 },
        { "orientation3", 3, 8, PHOTOMETRIC_RGB, COMPRESSION_NONE, 0, 4, 0, 3, 0 },
        { "orientation6", 3, 8, PHOTOMETRIC_RGB, COMPRESSION_LZW, 0, 4, 0, 6, 0 },
        { "orientation8_tiled", 3, 8, PHOTOMETRIC_RGB, COMPRESSION_NONE, 0, 0, 16, 8, 1 },
    };
    std::vector<unsigned short> cmap(3 * 256);
    for (int i = 0; i < 256; i++) { cmap[(size_t)i] = (unsigned short)(i * 257); cmap[256 + (size_t)i] = (unsigned short)((255 - i) * 257); cmap[512 + (size_t)i] = (unsigned short)((i * 3 % 256) * 257); }
    for (const Variant& v : variants) {
        CheckCase(v.name);
        size_t rowBytes = (size_t)w * v.spp * v.bps / 8;
        std::vector<unsigned char> samples(rowBytes * h);
        Rgb stored = MakeRgb(w, h);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                const unsigned char* s = RgbAt(src, x, y);
                unsigned char* p = &samples[(size_t)y * rowBytes + (size_t)x * v.spp * v.bps / 8];
                unsigned char* e = RgbAt(stored, x, y);
                if (v.photometric == PHOTOMETRIC_PALETTE) {
                    p[0] = s[0];
                    e[0] = s[0]; e[1] = (unsigned char)(255 - s[0]); e[2] = (unsigned char)(s[0] * 3 % 256);
                } else if (v.photometric == PHOTOMETRIC_MINISBLACK) {
                    p[0] = s[1]; p[1] = s[1];  // 16-bit, either byte order gives g * 257
                    e[0] = e[1] = e[2] = s[1];
                } else if (v.photometric == PHOTOMETRIC_SEPARATED) {
                    int k = x % 4 == 0 ? 0 : 40;
                    for (int c = 0; c < 3; c++) { p[c] = (unsigned char)(255 - s[c]); e[c] = (unsigned char)((s[c] * (255 - k) + 127) / 255); }
                    p[3] = (unsigned char)k;
                } else {
                    memcpy(p, s, 3);
                    int a = (x * 11 + y * 5) % 256;
                    if (v.extra) p[3] = (unsigned char)a;
                    for (int c = 0; c < 3; c++) e[c] = v.extra ? OverWhiteRef(s[c], a) : s[c];
                }
            }
        std::string path = g_dir + "/" + v.name + ".tif";
        CHECK(WriteTiffFile(path, w, h, v.spp, v.bps, v.photometric, v.compression, v.extra, v.rows, v.tile,
                            v.orientation, v.bigEndian, samples,
                            v.photometric == PHOTOMETRIC_PALETTE ? cmap : std::vector<unsigned short>()));
        Rgb expect = Orient(stored, v.orientation), got;
        if (!CHECK(EngineDecode(path, &got))) continue;
        CHECK_EQ_INT(got.w, expect.w);
        CHECK_EQ_INT(got.h, expect.h);
        // libtiff rounds alpha and CMYK its own way: one step either side.
        CHECK_MSG(MaxDiff(got, expect) <= 1, "max difference %d", MaxDiff(got, expect));
    }
}

// ---- BMP ----------------------------------------------------------------------------

static void Put16(std::string& s, size_t at, unsigned v) { s[at] = (char)v; s[at + 1] = (char)(v >> 8); }
static void Put32(std::string& s, size_t at, unsigned v) { Put16(s, at, v & 0xFFFF); Put16(s, at + 2, v >> 16); }

// A BMP: file header, info header of hs bytes, masks (after a 40-byte
// header), palette entries (BGRA, or BGR with the 12-byte core header), data.
static std::string BmpFile(unsigned hs, int w, int h, int bpp, int compression, const std::vector<unsigned>& masks,
                           const std::vector<unsigned char>& palette, const std::string& data, unsigned clrUsed = 0)
{
    std::string f(14 + hs, '\0');
    f[0] = 'B'; f[1] = 'M';
    Put32(f, 14, hs);
    if (hs == 12) {
        Put16(f, 18, (unsigned)w); Put16(f, 20, (unsigned)h); Put16(f, 22, 1); Put16(f, 24, (unsigned)bpp);
    } else {
        Put32(f, 18, (unsigned)w); Put32(f, 22, (unsigned)h); Put16(f, 26, 1); Put16(f, 28, (unsigned)bpp);
        Put32(f, 30, (unsigned)compression); Put32(f, 34, (unsigned)data.size()); Put32(f, 46, clrUsed);
        for (size_t i = 0; i < masks.size(); i++) {
            if (hs == 40) { std::string m(4, '\0'); Put32(m, 0, masks[i]); f += m; }
            else Put32(f, 54 + 4 * i, masks[i]);
        }
    }
    for (size_t i = 0; i + 3 < palette.size(); i += 4) {
        f += (char)palette[i]; f += (char)palette[i + 1]; f += (char)palette[i + 2];
        if (hs != 12) f += (char)palette[i + 3];
    }
    Put32(f, 10, (unsigned)f.size());
    f += data;
    Put32(f, 2, (unsigned)f.size());
    return f;
}

static void TestBmpVariants()
{
    CheckGroup("BMP decoding: 1/4/8/16/24/32 bits, bit fields, alpha, RLE8, RLE4, top-down, core header");
    const int w = 13, h = 7;
    Rgb src = TestPattern(w, h, 3);
    std::vector<unsigned char> pal;  // 256 entries BGRA
    for (int i = 0; i < 256; i++) { pal.push_back((unsigned char)(i * 7)); pal.push_back((unsigned char)(255 - i)); pal.push_back((unsigned char)(i * 3)); pal.push_back(0); }
    auto palColour = [&](int i, unsigned char* e) { e[0] = pal[4 * (size_t)i + 2]; e[1] = pal[4 * (size_t)i + 1]; e[2] = pal[4 * (size_t)i]; };

    struct Variant { const char* name; unsigned hs; int bpp, compression, topDown; std::vector<unsigned> masks; };
    const Variant variants[] = {
        { "bpp1", 40, 1, 0, 0, {} },   { "bpp4", 40, 4, 0, 0, {} },   { "bpp8", 40, 8, 0, 0, {} },
        { "bpp8_core", 12, 8, 0, 0, {} }, { "bpp16_555", 40, 16, 0, 0, {} },
        { "bpp16_565", 40, 16, 3, 0, { 0xF800, 0x07E0, 0x001F } },
        { "bpp24", 40, 24, 0, 0, {} }, { "bpp24_topdown", 40, 24, 0, 1, {} }, { "bpp24_core", 12, 24, 0, 0, {} },
        { "bpp32", 40, 32, 0, 0, {} },
        { "bpp32_v5_alpha", 124, 32, 3, 0, { 0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000 } },
        { "bpp32_bitfields_swapped", 108, 32, 3, 1, { 0x000000FF, 0x0000FF00, 0x00FF0000, 0 } },
    };
    for (const Variant& v : variants) {
        CheckCase(v.name);
        size_t rowBytes = (((size_t)w * v.bpp + 31) / 32) * 4;
        std::string data(rowBytes * h, '\0');
        Rgb expect = MakeRgb(w, h);
        for (int y = 0; y < h; y++) {
            size_t row = (size_t)(v.topDown ? y : h - 1 - y) * rowBytes;
            for (int x = 0; x < w; x++) {
                const unsigned char* s = RgbAt(src, x, y);
                unsigned char* e = RgbAt(expect, x, y);
                int i = (x * 5 + y * 3) % (v.bpp == 1 ? 2 : v.bpp == 4 ? 16 : 256);
                if (v.bpp <= 8) {
                    size_t bit = (size_t)x * v.bpp;
                    data[row + bit / 8] = (char)(data[row + bit / 8] | (i << (8 - v.bpp - bit % 8)));
                    palColour(i, e);
                } else if (v.bpp == 16) {
                    int r5 = s[0] >> 3, b5 = s[2] >> 3, g = v.compression ? s[1] >> 2 : s[1] >> 3;
                    unsigned px = v.compression ? (unsigned)(r5 << 11 | g << 5 | b5) : (unsigned)(r5 << 10 | g << 5 | b5);
                    Put16(data, row + 2 * x, px);
                    e[0] = (unsigned char)((r5 * 255 + 15) / 31);
                    e[1] = (unsigned char)(v.compression ? (g * 255 + 31) / 63 : (g * 255 + 15) / 31);
                    e[2] = (unsigned char)((b5 * 255 + 15) / 31);
                } else if (v.bpp == 24) {
                    data[row + 3 * x] = (char)s[2]; data[row + 3 * x + 1] = (char)s[1]; data[row + 3 * x + 2] = (char)s[0];
                    memcpy(e, s, 3);
                } else {
                    int a = (x * 40 + y * 9) % 256;
                    unsigned px;
                    if (v.masks.size() == 4 && v.masks[0] == 0xFF) px = (unsigned)(s[2] << 16 | s[1] << 8 | s[0]);  // swapped
                    else px = (unsigned)(s[0] << 16 | s[1] << 8 | s[2]);
                    px |= (unsigned)a << 24;  // alpha, or a padding byte that must be ignored
                    Put32(data, row + 4 * x, px);
                    int alpha = v.masks.size() == 4 && v.masks[3] ? a : 255;
                    for (int c = 0; c < 3; c++) e[c] = OverWhiteRef(s[c], alpha);
                }
            }
        }
        std::vector<unsigned char> p;
        if (v.bpp <= 8) p.assign(pal.begin(), pal.begin() + 4 * (v.bpp == 1 ? 2 : v.bpp == 4 ? 16 : 256));
        std::string path = g_dir + "/" + v.name + ".bmp";
        CHECK(WriteBytes(path, BmpFile(v.hs, w, v.topDown ? -h : h, v.bpp, v.compression, v.masks, p, data)));
        Rgb got;
        if (!CHECK(EngineDecode(path, &got))) continue;
        CHECK_EQ_INT(got.w, w);
        CHECK_EQ_INT(got.h, h);
        CHECK_MSG(MaxDiff(got, expect) <= 1, "max difference %d", MaxDiff(got, expect));
    }

    // RLE: runs, literals (with padding), a delta, end of line, end of bitmap
    // before the last row (that row stays white). Rows count from the bottom.
    struct Rle { const char* name; int bpp, compression; std::string data; std::vector<std::vector<int>> rows; };
    const Rle rles[] = {
        { "rle8", 8, 1,
          std::string("\x08\x01\x00\x00" "\x00\x03\x02\x03\x04\x00" "\x05\x05\x00\x00" "\x02\x06\x00\x02\x03\x00\x03\x07\x00\x00" "\x00\x01", 26),
          { { 1, 1, 1, 1, 1, 1, 1, 1 }, { 2, 3, 4, 5, 5, 5, 5, 5 }, { 6, 6, -1, -1, -1, 7, 7, 7 }, { -1, -1, -1, -1, -1, -1, -1, -1 } } },
        { "rle4", 4, 2,
          std::string("\x08\x12\x00\x00" "\x00\x05\x34\x56\x70\x00" "\x03\x88\x00\x00" "\x00\x01", 16),
          { { 1, 2, 1, 2, 1, 2, 1, 2 }, { 3, 4, 5, 6, 7, 8, 8, 8 }, { -1, -1, -1, -1, -1, -1, -1, -1 }, { -1, -1, -1, -1, -1, -1, -1, -1 } } },
    };
    for (const Rle& r : rles) {
        CheckCase(r.name);
        std::vector<unsigned char> p(pal.begin(), pal.begin() + 4 * (r.bpp == 4 ? 16 : 256));
        std::string path = g_dir + "/" + r.name + ".bmp";
        CHECK(WriteBytes(path, BmpFile(40, 8, 4, r.bpp, r.compression, {}, p, r.data)));
        Rgb got, expect = MakeRgb(8, 4);
        for (int row = 0; row < 4; row++)
            for (int x = 0; x < 8; x++) {
                unsigned char* e = RgbAt(expect, x, 3 - row);
                int i = r.rows[(size_t)row][(size_t)x];
                if (i < 0) e[0] = e[1] = e[2] = 255; else palColour(i, e);
            }
        if (!CHECK(EngineDecode(path, &got))) continue;
        CHECK_EQ_INT(MaxDiff(got, expect), 0);
    }
}

// ---- JPEG ---------------------------------------------------------------------------

static void TestJpegVariants()
{
    CheckGroup("JPEG decoding: baseline, greyscale, progressive, CMYK, reduced decoding");
    Rgb src = TestPattern(96, 64, 4);
    struct Variant { const char* name; int progressive, grey; };
    const Variant variants[] = { { "baseline", 0, 0 }, { "grey", 0, 1 }, { "progressive", 1, 0 } };
    for (const Variant& v : variants) {
        CheckCase(v.name);
        std::string path = g_dir + "/" + v.name + ".jpg";
        CHECK(WriteBytes(path, JpegBytes(src, 90, v.progressive, v.grey)));
        Rgb got, ref;
        if (!CHECK(EngineDecode(path, &got)) || !CHECK(RefDecode(path, &ref))) continue;
        // The same library decoding the same way: identical pixels.
        CHECK_EQ_INT(MaxDiff(got, ref), 0);
        if (!v.grey) CHECK_MSG(Psnr(got, src) > 30, "PSNR %.1f", Psnr(got, src));
    }

    CheckCase("cmyk adobe");
    std::string path = g_dir + "/cmyk.jpg";
    CHECK(WriteBytes(path, JpegCmykBytes(src, 95)));
    Rgb got;
    if (CHECK(EngineDecode(path, &got))) CHECK_MSG(Psnr(got, src) > 28, "PSNR %.1f (inverted colours?)", Psnr(got, src));

    // Decoding reduced: only while the reduced image still covers the target,
    // and the full size is still reported.
    CheckCase("reduced");
    Rgb big = TestPattern(400, 300, 5);
    path = g_dir + "/big.jpg";
    CHECK(WriteBytes(path, JpegBytes(big, 90, 0, 0)));
    struct Scale { int minW, minH, expectW, expectH; };
    const Scale scales[] = { { 0, 0, 400, 300 }, { 400, 300, 400, 300 }, { 201, 10, 400, 300 }, { 200, 150, 200, 150 },
                             { 100, 75, 100, 75 }, { 60, 20, 100, 75 }, { 30, 30, 50, 38 }, { 1, 1, 50, 38 } };
    for (const Scale& s : scales) {
        ImageDecoder* dec = OpenImageDecoder(path.c_str());
        if (!CHECK(dec)) continue;
        int w0 = 0, h0 = 0;
        GetImageDecoderSize(dec, &w0, &h0);
        CHECK_EQ_INT(w0, 400);
        CHECK_EQ_INT(h0, 300);
        ImageBitmap* b = DecodeImage(dec, s.minW, s.minH);
        CloseImageDecoder(dec);
        if (!CHECK(b)) continue;
        CHECK_MSG(b->width == s.expectW && b->height == s.expectH, "min %dx%d: got %dx%d, expected %dx%d", s.minW, s.minH,
                  b->width, b->height, s.expectW, s.expectH);
        DeleteImageBitmap(b);
    }
    // A reduced decode is close to the area average of the full decode.
    Rgb full;
    if (CHECK(EngineDecode(path, &full))) {
        ImageDecoder* dec = OpenImageDecoder(path.c_str());
        ImageBitmap* half = dec ? DecodeImage(dec, 200, 150) : NULL;
        CloseImageDecoder(dec);
        if (CHECK(half)) {
            double p = Psnr(FromBitmap(half), ReferenceAreaAverage(full, 200, 150));
            CHECK_MSG(p > 35, "reduced decode vs area average: %.1f dB", p);
            DeleteImageBitmap(half);
        }
    }
}

static void TestOrientation()
{
    CheckGroup("EXIF orientation: every value, upright size, reduced decoding");
    Rgb src = TestPattern(40, 24, 6);  // not square, not symmetric
    std::string plain = g_dir + "/orient_plain.jpg";
    CHECK(WriteBytes(plain, JpegWithOrientation(src, 1)));
    Rgb stored;
    CHECK(RefDecode(plain, &stored));
    for (int o = 1; o <= 8; o++) {
        char name[64];
        snprintf(name, sizeof name, "orientation %d", o);
        CheckCase(name);
        std::string path = g_dir + "/orient" + std::to_string(o) + ".jpg";
        CHECK(WriteBytes(path, JpegWithOrientation(src, o)));
        ImageDecoder* dec = OpenImageDecoder(path.c_str());
        if (!CHECK(dec)) continue;
        int w0, h0;
        GetImageDecoderSize(dec, &w0, &h0);
        CHECK_EQ_INT(w0, o >= 5 ? 24 : 40);
        CHECK_EQ_INT(h0, o >= 5 ? 40 : 24);
        ImageBitmap* b = DecodeImage(dec, 0, 0);
        CloseImageDecoder(dec);
        if (!CHECK(b)) continue;
        Rgb got = FromBitmap(b);
        DeleteImageBitmap(b);
        CHECK_EQ_INT(MaxDiff(got, Orient(stored, o)), 0);
        if (g_haveMagick) {
            std::string upright = g_dir + "/orient" + std::to_string(o) + "_magick.png";
            RunTool("convert '" + path + "' -auto-orient '" + upright + "'");
            Rgb im;
            if (CHECK(RefDecode(upright, &im))) CHECK_MSG(Psnr(got, im) > 40, "against ImageMagick -auto-orient: %.1f dB", Psnr(got, im));
        }
    }
    CheckCase("reduced decoding of a turned image");
    Rgb big = TestPattern(160, 96, 7);
    std::string path = g_dir + "/orient6_big.jpg";
    CHECK(WriteBytes(path, JpegWithOrientation(big, 6)));
    ImageDecoder* dec = OpenImageDecoder(path.c_str());
    ImageBitmap* b = dec ? DecodeImage(dec, 48, 80) : NULL;  // upright 96x160: half is 48x80
    CloseImageDecoder(dec);
    if (CHECK(b)) {
        CHECK_EQ_INT(b->width, 48);
        CHECK_EQ_INT(b->height, 80);
        DeleteImageBitmap(b);
    }

    CheckCase("malformed Exif blocks read as orientation 1");
    const std::string blocks[] = {
        std::string("Exif\0\0", 6),
        std::string("Exif\0\0XX*\0\x08\0\0\0", 14),
        std::string("Exif\0\0II*\0\xF0\xFF\xFF\x7F\x01\0", 16),               // IFD far outside
        std::string("Exif\0\0II*\0\x08\0\0\0\xFF\xFF\x12\x01\x03\0", 20),       // count beyond the data
        std::string("Exif\0\0II*\0\x08\0\0\0\x01\0", 16),                     // count, then nothing
        std::string("Exif\0\0MM\0*\0\0\0\x09\0\0\x01\0", 17),                 // count at the last bytes
        std::string("Exif\0\0MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x09\0\0", 28),  // value 9
        std::string("Exif\0\0II*\0\x08\0\0\0\x01\0\x12\x01\x04\0\x01\0\0\0\x06\0\0\0", 28),  // wrong type
    };
    for (const std::string& blk : blocks) {
        // An exact-size copy, so that a read past the block's end shows (ASan).
        std::vector<unsigned char> exact(blk.begin(), blk.end());
        CHECK_EQ_INT(ExifOrientation(exact.data(), (unsigned)exact.size()), 1);
    }
    std::string be("Exif\0\0MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0", 28);
    CHECK_EQ_INT(ExifOrientation((const unsigned char*)be.data(), (unsigned)be.size()), 6);
}

// ---- alpha ------------------------------------------------------------------------------

static int EngineDecodeRgba(const std::string& path, Rgba* out, int* channels)
{
    ImageBitmap* b = LoadImageFile(path.c_str());
    if (!b) return 0;
    *out = FromBitmapRgba(b);
    *channels = b->channels;
    DeleteImageBitmap(b);
    return 1;
}

// Colours of the test pattern with alpha that takes every value, 0 and 255
// included; transparent pixels keep a colour of their own underneath.
static Rgba PatternWithAlpha(int w, int h, int seed)
{
    Rgb src = TestPattern(w, h, seed);
    Rgba im = MakeRgba(w, h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            memcpy(RgbaAt(im, x, y), RgbAt(src, x, y), 3);
            RgbaAt(im, x, y)[3] = (unsigned char)(x < 3 ? 0 : x > w - 4 ? 255 : (x * 7 + y * 13) % 256);
        }
    return im;
}

// A premultiplied sample of one pixel, as a writer of associated alpha stores it.
static unsigned char Premultiply(int c, int a) { return (unsigned char)((c * a + 127) / 255); }

static void TestAlphaDecoding()
{
    CheckGroup("alpha kept by every decoder: PNG, GIF, TIFF, BMP; opaque files stay 24-bit");
    const int w = 29, h = 17;
    Rgba src = PatternWithAlpha(w, h, 5);
    std::vector<unsigned char> rgba(src.px), ga, grey, rgbRows;
    Rgba greyExpect = MakeRgba(w, h);
    for (size_t i = 0; i < (size_t)w * h; i++) {
        ga.push_back(src.px[4 * i + 1]);
        ga.push_back(src.px[4 * i + 3]);
        for (int c = 0; c < 3; c++) greyExpect.px[4 * i + (size_t)c] = src.px[4 * i + 1];
        greyExpect.px[4 * i + 3] = src.px[4 * i + 3];
        for (int c = 0; c < 3; c++) rgbRows.push_back(src.px[4 * i + (size_t)c]);
    }
    // A palette with tRNS: index i has alpha (i * 37) % 256 for the first 12.
    std::vector<unsigned char> pal, trns, idx((size_t)w * h);
    for (int i = 0; i < 16; i++) { pal.push_back((unsigned char)(i * 15)); pal.push_back((unsigned char)(200 - i * 9)); pal.push_back((unsigned char)(i * 4)); }
    for (int i = 0; i < 12; i++) trns.push_back((unsigned char)(i * 37 % 256));
    Rgba palExpect = MakeRgba(w, h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            int i = (x + 2 * y) % 16;
            idx[(size_t)y * w + x] = (unsigned char)i;
            unsigned char* e = RgbaAt(palExpect, x, y);
            memcpy(e, &pal[3 * (size_t)i], 3);
            e[3] = i < 12 ? trns[(size_t)i] : 255;
        }
    // RGB with a tRNS colour key: every pixel of that colour is transparent.
    Rgba keyExpect = MakeRgba(w, h);
    std::vector<unsigned char> keyRows(rgbRows);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            unsigned char* r = &keyRows[3 * ((size_t)y * w + x)];
            if ((x + y) % 5 == 0) { r[0] = 10; r[1] = 20; r[2] = 30; }
            memcpy(RgbaAt(keyExpect, x, y), r, 3);
            RgbaAt(keyExpect, x, y)[3] = (x + y) % 5 == 0 ? 0 : 255;
        }
    std::string keyTrns("\0\x0a\0\x14\0\x1e", 6);
    // TIFF samples: unassociated as they are; associated premultiplied.
    std::vector<unsigned char> assoc(rgba);
    for (size_t i = 0; i < assoc.size(); i += 4)
        for (int c = 0; c < 3; c++) assoc[i + (size_t)c] = Premultiply(assoc[i + (size_t)c], assoc[i + 3]);
    std::vector<unsigned char> rgba16;
    for (unsigned char v : rgba) { rgba16.push_back(v); rgba16.push_back(v); }  // v * 257 either byte order
    // BMP: 32 bits under a version 5 header with an alpha mask, bottom-up.
    std::string bmpAlpha, bmpZero;
    for (int y = h - 1; y >= 0; y--)
        for (int x = 0; x < w; x++) {
            const unsigned char* p = RgbaAt(src, x, y);
            char px[4] = { (char)p[2], (char)p[1], (char)p[0], (char)p[3] };
            bmpAlpha.append(px, 4);
            px[3] = 0;
            bmpZero.append(px, 4);
        }
    const std::vector<unsigned> masks = { 0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000 };
    Rgba opaque(src);
    for (size_t i = 3; i < opaque.px.size(); i += 4) opaque.px[i] = 255;
    // GIF: index 2 transparent; a frame that leaves a margin of the screen.
    std::vector<unsigned char> map, gidx((size_t)w * h);
    for (int i = 0; i < 8; i++) { map.push_back((unsigned char)(i * 30)); map.push_back((unsigned char)(200 - i * 20)); map.push_back((unsigned char)(i * 11)); }
    for (size_t i = 0; i < gidx.size(); i++) gidx[i] = (unsigned char)(i * 3 % 8);
    auto gifExpect = [&](int screenW, int screenH, int left, int top, int transparent) {
        Rgba e = MakeRgba(screenW, screenH);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                int i = gidx[(size_t)y * w + x];
                if (i == transparent) continue;
                unsigned char* q = RgbaAt(e, left + x, top + y);
                memcpy(q, &map[3 * (size_t)i], 3);
                q[3] = 255;
            }
        return e;
    };

    struct Case {
        const char* name;
        std::string bytes;      // the file, or empty: written by libtiff from samples
        const std::vector<unsigned char>* tiff;
        int spp, bps, photometric, extra, planar;
        Rgba expect;
        int channels;           // what the decoded bitmap has
        int minAlpha, tolerance;  // where and how closely colours must agree
    };
    const std::vector<unsigned char> none;
    const Case cases[] = {
        { "png-rgba.png", PngBytes(w, h, PNG_COLOR_TYPE_RGBA, 8, 0, rgba), &none, 0, 0, 0, 0, 0, src, 4, 0, 0 },
        { "png-rgba-interlaced.png", PngBytes(w, h, PNG_COLOR_TYPE_RGBA, 8, 1, rgba), &none, 0, 0, 0, 0, 0, src, 4, 0, 0 },
        { "png-grey-alpha.png", PngBytes(w, h, PNG_COLOR_TYPE_GA, 8, 0, ga), &none, 0, 0, 0, 0, 0, greyExpect, 4, 0, 0 },
        { "png-palette-trns.png", PngBytes(w, h, PNG_COLOR_TYPE_PALETTE, 8, 0, idx, pal, trns), &none, 0, 0, 0, 0, 0, palExpect, 4, 1, 0 },
        { "png-rgb-colour-key.png", PngWithChunks(PngBytes(w, h, PNG_COLOR_TYPE_RGB, 8, 0, keyRows), PngChunk("tRNS", keyTrns)), &none, 0, 0, 0, 0, 0, keyExpect, 4, 1, 0 },
        { "png-rgba-opaque.png", PngBytes(w, h, PNG_COLOR_TYPE_RGBA, 8, 0, opaque.px), &none, 0, 0, 0, 0, 0, opaque, 3, 0, 0 },
        { "gif-transparent.gif", GifBytes(w, h, 0, 0, w, h, 0, 2, gidx, map, 0), &none, 0, 0, 0, 0, 0, gifExpect(w, h, 0, 0, 2), 4, 1, 0 },
        { "gif-margin.gif", GifBytes(w + 6, h + 4, 3, 2, w, h, 1, -1, gidx, map, 0), &none, 0, 0, 0, 0, 0, gifExpect(w + 6, h + 4, 3, 2, -1), 4, 1, 0 },
        { "gif-opaque.gif", GifBytes(w, h, 0, 0, w, h, 0, -1, gidx, map, 0), &none, 0, 0, 0, 0, 0, gifExpect(w, h, 0, 0, -1), 3, 0, 0 },
        { "tiff-unassociated.tif", "", &rgba, 4, 8, PHOTOMETRIC_RGB, 1, 0, src, 4, 1, 0 },
        { "tiff-associated.tif", "", &assoc, 4, 8, PHOTOMETRIC_RGB, 2, 0, src, 4, 64, 2 },
        { "tiff-unassociated-16.tif", "", &rgba16, 4, 16, PHOTOMETRIC_RGB, 1, 0, src, 4, 64, 2 },
        { "tiff-unassociated-planar.tif", "", &rgba, 4, 8, PHOTOMETRIC_RGB, 1, 1, src, 4, 64, 2 },
        { "tiff-grey-alpha.tif", "", &ga, 2, 8, PHOTOMETRIC_MINISBLACK, 1, 0, greyExpect, 4, 1, 0 },
        { "tiff-opaque-alpha.tif", "", &opaque.px, 4, 8, PHOTOMETRIC_RGB, 1, 0, opaque, 3, 0, 0 },
        { "bmp-v5-alpha.bmp", BmpFile(124, w, h, 32, 3, masks, {}, bmpAlpha), &none, 0, 0, 0, 0, 0, src, 4, 0, 0 },
        { "bmp-v4-alpha-zero.bmp", BmpFile(108, w, h, 32, 3, masks, {}, bmpZero), &none, 0, 0, 0, 0, 0, opaque, 3, 0, 0 },
    };
    for (const Case& c : cases) {
        CheckCase(c.name);
        std::string path = g_dir + "/alpha-" + c.name;
        if (c.bytes.empty())
            CHECK(WriteTiffFile(path, w, h, c.spp, c.bps, c.photometric, COMPRESSION_LZW, c.extra, 5, 0, 1, c.bps == 16, *c.tiff,
                                {}, "", c.planar));
        else
            CHECK(WriteBytes(path, c.bytes));
        Rgba got;
        int channels = 0;
        if (!CHECK(EngineDecodeRgba(path, &got, &channels))) continue;
        CHECK_EQ_INT(channels, c.channels);
        // Colour under alpha 0 is kept as the file has it where the file
        // keeps it (minAlpha 0); elsewhere it does not count.
        int diff = MaxDiffRgba(got, c.expect, c.minAlpha);
        CHECK_MSG(diff <= c.tolerance, "max difference %d", diff);
        // ImageMagick paints a GIF's uncovered screen in its background
        // colour; viewers (and this engine) leave it transparent.
        if (g_haveMagick && c.channels == 4 && strcmp(c.name, "gif-margin.gif") != 0) {
            Rgba im;
            if (CHECK(MagickDecodeRgba(path, &im))) {
                int d = MaxDiffRgba(got, im, 64);
                CHECK_MSG(d <= 2, "against ImageMagick's decoding: %d", d);
            }
        }
    }
}

static Rgba ResampleRgba(const Rgba& src, int w, int h)
{
    ImageBitmap* s = ToAlphaBitmap(src);
    ImageBitmap* d = ResampleBitmap(s, w, h);
    Rgba out;
    if (d) {
        CHECK_EQ_INT(d->channels, 4);
        out = FromBitmapRgba(d);
    }
    DeleteImageBitmap(s);
    DeleteImageBitmap(d);
    return out;
}

static void TestResamplerAlpha()
{
    CheckGroup("resampler with alpha: premultiplied, no fringe at a disc's edge, exact area average");
    Rgba disc = DiscOnTransparent(200, 160, 255, 0, 0);
    struct Size { int w, h; };
    for (const Size& s : { Size{ 100, 80 }, Size{ 67, 53 }, Size{ 50, 40 }, Size{ 33, 27 }, Size{ 9, 7 }, Size{ 250, 200 }, Size{ 450, 333 } }) {
        CheckCase("red disc to " + std::to_string(s.w) + "x" + std::to_string(s.h));
        Rgba out = ResampleRgba(disc, s.w, s.h);
        if (!CHECK(out.w == s.w)) continue;
        CHECK_MSG(RedFringe(out) < 0.01, "fringe %.3f", RedFringe(out));
        int partial = 0;
        for (size_t i = 3; i < out.px.size(); i += 4) partial += out.px[i] > 0 && out.px[i] < 255;
        CHECK_MSG(partial > 0, "no soft edge left");  // the edge is still antialiased
        if (s.w < 200) {
            Rgba ref = ReferenceAreaAverageRgba(disc, s.w, s.h);
            CHECK_MSG(MaxDiffRgba(out, ref, 1) <= 1, "against the exact area average: %d", MaxDiffRgba(out, ref, 1));
        }
    }
    const Size sizes[] = { { 97, 61 }, { 33, 29 }, { 37, 11 }, { 5, 3 } };
    Rgba pattern = PatternWithAlpha(97, 61, 8);
    for (const Size& s : sizes) {
        CheckCase("pattern with alpha to " + std::to_string(s.w) + "x" + std::to_string(s.h));
        Rgba out = ResampleRgba(pattern, s.w, s.h), ref = ReferenceAreaAverageRgba(pattern, s.w, s.h);
        // Colour under faint alpha is a ratio of small sums: a step more.
        CHECK_MSG(MaxDiffRgba(out, ref, 16) <= 1 && MaxDiffRgba(out, ref, 1) <= 2, "max difference %d (alpha >= 16), %d",
                  MaxDiffRgba(out, ref, 16), MaxDiffRgba(out, ref, 1));
    }
    CheckCase("fully transparent stays transparent; one colour stays that colour");
    Rgba clear = MakeRgba(40, 30), flat = MakeRgba(40, 30);
    for (size_t i = 0; i < flat.px.size(); i += 4) { flat.px[i] = 12; flat.px[i + 1] = 200; flat.px[i + 2] = 99; flat.px[i + 3] = 77; }
    Rgba a = ResampleRgba(clear, 13, 7), b = ResampleRgba(flat, 13, 7), c = ResampleRgba(flat, 97, 31);
    int bad = 0;
    for (unsigned char v : a.px) bad += v != 0;
    for (const Rgba* im : { &b, &c })
        for (size_t i = 0; i < im->px.size(); i += 4)
            bad += im->px[i] != 12 || im->px[i + 1] != 200 || im->px[i + 2] != 99 || im->px[i + 3] != 77;
    CHECK_EQ_INT(bad, 0);
    if (g_haveMagick) {
        CheckCase("against ImageMagick -scale, which also premultiplies");
        std::string in = g_dir + "/disc.png", scaled = g_dir + "/disc-magick.png";
        CHECK(WriteBytes(in, PngBytes(disc.w, disc.h, PNG_COLOR_TYPE_RGBA, 8, 0, disc.px)));
        RunTool("convert '" + in + "' -scale 67x53! '" + scaled + "'");
        Rgba im, out = ResampleRgba(disc, 67, 53);
        if (CHECK(RefDecodeRgba(scaled, &im))) CHECK_MSG(MaxDiffRgba(out, im, 2) <= 1, "%d", MaxDiffRgba(out, im, 2));
    }
}

// ---- several images: animated GIFs, multi-page TIFFs -----------------------------------------

// Every image of a file through the engine's decoder, and what it says of them.
typedef struct Decoded {
    std::vector<Rgba> images;
    std::vector<int> delays;
    std::vector<std::pair<int, int>> announced;  // GetImageDecoderSize before each
    int count = 0, animation = 0, loop = -2, complete = 0;
} Decoded;

static Decoded DecodeAll(const std::string& path)
{
    Decoded r;
    ImageDecoder* dec = OpenImageDecoder(path.c_str());
    if (!dec) return r;
    r.count = GetImageDecoderCount(dec);
    r.animation = IsImageDecoderAnimation(dec);
    r.loop = GetImageDecoderLoopCount(dec);
    for (int i = 0; i < r.count; i++) {
        int w, h;
        GetImageDecoderSize(dec, &w, &h);
        r.announced.push_back({ w, h });
        ImageBitmap* b = DecodeImage(dec, 0, 0);
        if (!b) break;
        r.images.push_back(FromBitmapRgba(b));
        r.delays.push_back(b->delay);
        DeleteImageBitmap(b);
    }
    r.complete = (int)r.images.size() == r.count && DecodeImage(dec, 0, 0) == NULL;  // and nothing after the last
    CloseImageDecoder(dec);
    return r;
}

static std::vector<unsigned char> Fill(int w, int h, int (*colour)(int x, int y))
{
    std::vector<unsigned char> v((size_t)w * h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) v[(size_t)y * w + x] = (unsigned char)colour(x, y);
    return v;
}

static void TestGifAnimationDecoding()
{
    CheckGroup("animated GIF: every frame composed as a viewer shows it (disposal, transparency, small frames)");
    // Colours: 0 red, 1 green, 2 blue, 3 white, 4 black (transparent where asked).
    const std::vector<unsigned char> map = { 255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255, 0, 0, 0 };
    CheckCase("by hand: 2 x 1, disposal to background, then to the previous screen");
    {
        GifFrame a, b, c;
        a.w = 2; a.h = 1; a.indices = { 0, 1 }; a.disposal = 2; a.delay = 5;
        b.left = 1; b.w = 1; b.h = 1; b.indices = { 2 }; b.disposal = 3; b.delay = 6;
        c.w = 1; c.h = 1; c.indices = { 3 }; c.delay = 7;
        std::string path = g_dir + "/anim-hand.gif";
        CHECK(WriteBytes(path, AnimatedGifBytes(2, 1, map, 0, { a, b, c })));
        Decoded d = DecodeAll(path);
        if (CHECK(d.complete && d.count == 3)) {
            const unsigned char want[3][8] = { { 255, 0, 0, 255, 0, 255, 0, 255 },   // red, green
                                               { 0, 0, 0, 0, 0, 0, 255, 255 },       // cleared, blue
                                               { 255, 255, 255, 255, 0, 0, 0, 0 } }; // white, cleared again
            for (int k = 0; k < 3; k++) CHECK_MSG(memcmp(d.images[(size_t)k].px.data(), want[k], 8) == 0, "frame %d", k);
            CHECK(d.delays == std::vector<int>({ 5, 6, 7 }));
            CHECK(d.animation);
            CHECK_EQ_INT(d.loop, 0);
        }
    }
    // A 40 x 30 screen; a full first frame, then frames smaller than the
    // screen with every disposal, transparency and a local colour map.
    GifFrame f0, f1, f2, f3, f4;
    f0.w = 40; f0.h = 30; f0.delay = 10;
    f0.indices = Fill(40, 30, [](int x, int y) { return (x / 5 + y / 5) % 3; });
    f1.left = 5; f1.top = 4; f1.w = 12; f1.h = 9; f1.disposal = 1; f1.transparent = 4; f1.delay = 20;
    f1.indices = Fill(12, 9, [](int x, int y) { return (x + y) % 3 ? 3 : 4; });
    f2.left = 20; f2.top = 10; f2.w = 15; f2.h = 15; f2.disposal = 2; f2.transparent = 1; f2.delay = 0;
    f2.indices = Fill(15, 15, [](int x, int y) { return x < y ? 1 : 2; });
    f3.left = 0; f3.top = 20; f3.w = 10; f3.h = 10; f3.disposal = 3; f3.delay = 30;
    f3.indices = Fill(10, 10, [](int x, int y) { return (x * y) % 4; });
    f3.localMap = { 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120 };
    f4.left = 30; f4.top = 0; f4.w = 10; f4.h = 30; f4.transparent = 0; f4.delay = 40;
    f4.indices = Fill(10, 30, [](int x, int y) { return (x + y) % 2 ? 0 : 4; });
    struct Case { const char* name; std::vector<GifFrame> frames; int loop; int transparentStart; };
    GifFrame clearStart = f0;
    clearStart.transparent = 2;  // the screen starts with holes
    const Case cases[] = {
        { "every disposal, transparency, a local map, looping forever", { f0, f1, f2, f3, f4 }, 0, 0 },
        { "played 3 times, transparent holes from the start", { clearStart, f1, f2, f3, f4 }, 3, 1 },
        { "played once (no loop extension)", { f0, f2, f1 }, -1, 0 },
    };
    for (const Case& c : cases) {
        CheckCase(c.name);
        std::string path = g_dir + "/anim.gif";
        CHECK(WriteBytes(path, AnimatedGifBytes(40, 30, map, c.loop, c.frames)));
        Decoded d = DecodeAll(path);
        std::vector<Rgba> ref;
        std::vector<int> delays;
        int loop;
        if (!CHECK(d.complete) || !CHECK(RefGifFrames(path, &ref, &delays, &loop))) continue;
        CHECK_EQ_INT(d.count, (int)c.frames.size());
        CHECK(d.animation);
        CHECK_EQ_INT(d.loop, c.loop);
        CHECK(d.delays == delays);
        for (size_t k = 0; k < ref.size() && k < d.images.size(); k++) {
            CHECK_MSG(MaxDiffRgba(d.images[k], ref[k], 1) == 0, "frame %d differs by %d", (int)k, MaxDiffRgba(d.images[k], ref[k], 1));
            CHECK(d.announced[k] == std::make_pair(40, 30));
        }
        if (g_haveMagick) {
            // ImageMagick's -coalesce: its first frame keeps GIF's background
            // colour where nothing is drawn, so compare from a screen that
            // the first frame covers.
            std::string raw = RunTool("convert '" + path + "' -coalesce -depth 8 rgba:-");
            if (CHECK(raw.size() == ref.size() * 40 * 30 * 4))
                for (size_t k = 0; k < ref.size(); k++) {
                    Rgba im = MakeRgba(40, 30);
                    memcpy(im.px.data(), raw.data() + k * im.px.size(), im.px.size());
                    CHECK_MSG(MaxDiffRgba(d.images[k], im, 1) == 0, "frame %d against -coalesce: %d", (int)k,
                              MaxDiffRgba(d.images[k], im, 1));
                }
        }
    }
}

// The LZW decoder takes two roads: a frame of 8-bit codes that covers no
// more than the screen's area is decoded whole, each string copied from
// what was decoded before; a larger one (clipped) row by row, each string
// walked back from its last index. Both against the frame composed here,
// over every shape that moves a row's end: interlaced passes of every
// height, one-pixel rows and columns, strings longer than a row, clipping
// at each edge, transparency, few and many colours.
static void TestGifLzwRoads()
{
    CheckGroup("GIF LZW: frames decoded whole and row by row, against the frame composed here");
    // RUNS repeats over the frame's rows taken as one line: long strings
    // that end anywhere in a row, over rows that start differently.
    enum { NOISE, STRIPES, FLAT, RUNS };
    struct Case { const char* name; int screenW, screenH, left, top, w, h, interlace, transparent, colours, pattern; };
    const Case cases[] = {
        { "whole: noise of 256 colours", 40, 30, 0, 0, 40, 30, 0, -1, 256, NOISE },
        { "whole: interlaced, 13 rows", 21, 13, 0, 0, 21, 13, 1, -1, 16, STRIPES },
        { "whole: interlaced, 1 row", 21, 13, 0, 0, 21, 1, 1, -1, 16, NOISE },
        { "whole: interlaced, 2 rows", 21, 13, 0, 0, 21, 2, 1, -1, 16, NOISE },
        { "whole: interlaced, 5 rows", 21, 13, 0, 0, 21, 5, 1, -1, 16, NOISE },
        { "whole: interlaced, 9 rows", 21, 13, 0, 0, 21, 9, 1, 2, 16, NOISE },
        { "whole: one pixel wide", 5, 40, 2, 0, 1, 40, 0, -1, 4, NOISE },
        { "whole: one pixel tall", 40, 5, 0, 3, 40, 1, 0, -1, 4, STRIPES },
        { "whole: clipped at the right and the bottom", 32, 24, 20, 15, 16, 10, 0, -1, 16, NOISE },
        { "whole: interlaced and clipped, transparent", 32, 24, 25, 3, 16, 25, 1, 1, 8, STRIPES },
        { "whole: two colours (the smallest code size)", 30, 20, 0, 0, 30, 20, 0, -1, 2, NOISE },
        { "whole: one colour, strings longer than rows", 300, 200, 0, 0, 300, 200, 0, -1, 2, FLAT },
        { "whole: runs across the rows' ends", 37, 29, 0, 0, 37, 29, 0, -1, 4, RUNS },
        { "row by row: larger than the screen, clipped", 20, 16, 4, 2, 40, 30, 0, -1, 256, NOISE },
        { "row by row: interlaced, transparent", 20, 16, 0, 0, 33, 27, 1, 3, 16, STRIPES },
        { "row by row: strings across many rows", 100, 50, 0, 0, 300, 200, 0, -1, 2, FLAT },
        { "row by row: rows of 3, strings far longer", 1, 10, 0, 0, 3, 400, 0, -1, 2, FLAT },
        { "row by row: runs across the rows' ends", 20, 16, 0, 0, 37, 29, 0, -1, 4, RUNS },
        { "row by row: runs, interlaced, clipped", 20, 16, 3, 2, 23, 41, 1, 2, 4, RUNS },
        { "row by row: interlaced, rows of 1", 3, 3, 1, 1, 1, 50, 1, -1, 4, NOISE },
        { "starting beyond the screen: nothing shows", 40, 30, 45, 0, 40, 30, 0, -1, 16, NOISE },
    };
    for (const Case& c : cases) {
        CheckCase(c.name);
        std::vector<unsigned char> map;
        for (int i = 0; i < c.colours; i++) {
            map.push_back((unsigned char)(i * 37 + 5));
            map.push_back((unsigned char)(255 - i));
            map.push_back((unsigned char)(i * 11 % 256));
        }
        // The screen first painted with colour 0 whole, then the frame.
        GifFrame back, f;
        back.w = c.screenW;
        back.h = c.screenH;
        back.indices.assign((size_t)c.screenW * c.screenH, 0);
        f.left = c.left; f.top = c.top; f.w = c.w; f.h = c.h;
        f.interlace = c.interlace;
        f.transparent = c.transparent;
        unsigned seed = 99;
        for (int y = 0; y < c.h; y++)
            for (int x = 0; x < c.w; x++) {
                seed = seed * 1103515245u + 12345u;
                int v = c.pattern == NOISE ? (int)(seed >> 16) : c.pattern == STRIPES ? x / 3 + y
                        : c.pattern == RUNS ? (y * c.w + x) / 3 : 1;
                f.indices.push_back((unsigned char)(v % c.colours));
            }
        Rgba want = MakeRgba(c.screenW, c.screenH);
        for (int y = 0; y < c.screenH; y++)
            for (int x = 0; x < c.screenW; x++) {
                int fx = x - c.left, fy = y - c.top, i = 0;
                if (fx >= 0 && fx < c.w && fy >= 0 && fy < c.h && f.indices[(size_t)fy * c.w + fx] != c.transparent)
                    i = f.indices[(size_t)fy * c.w + fx];
                memcpy(RgbaAt(want, x, y), &map[3 * (size_t)i], 3);
                RgbaAt(want, x, y)[3] = 255;
            }
        std::string path = g_dir + "/lzw.gif";
        CHECK(WriteBytes(path, AnimatedGifBytes(c.screenW, c.screenH, map, 0, { back, f })));
        Decoded d = DecodeAll(path);
        if (!CHECK(d.complete && d.images.size() == 2)) continue;
        CHECK(d.images[1].w == c.screenW && d.images[1].h == c.screenH);
        CHECK_MSG(MaxDiffRgba(d.images[1], want, 0) == 0, "differs by %d", MaxDiffRgba(d.images[1], want, 0));
    }
}

// Pages of different sizes, layouts and orientations, written by libtiff.
static std::string ThreePageTiff(const std::string& path, std::vector<Rgb>* upright)
{
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (!tif) return "";
    struct Page { int w, h, spp, compression, orientation; };
    const Page pages[] = { { 37, 23, 3, COMPRESSION_LZW, 1 }, { 20, 31, 4, COMPRESSION_ADOBE_DEFLATE, 6 },
                           { 64, 16, 1, COMPRESSION_CCITTFAX4, 1 } };
    upright->clear();
    for (int i = 0; i < 3; i++) {
        const Page& p = pages[i];
        Rgb src = TestPattern(p.w, p.h, 20 + i), stored = MakeRgb(p.w, p.h);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, (uint32_t)p.w);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, (uint32_t)p.h);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, p.spp);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, p.spp == 1 ? 1 : 8);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, p.spp == 1 ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_RGB);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, p.compression);
        TIFFSetField(tif, TIFFTAG_ORIENTATION, p.orientation);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, p.h);  // one strip: its offset in the directory itself
        TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
        TIFFSetField(tif, TIFFTAG_PAGENUMBER, i, 3);
        if (p.spp == 4) {
            uint16_t extra = EXTRASAMPLE_UNASSALPHA;
            TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
        }
        std::vector<unsigned char> row((size_t)p.w * p.spp);
        for (int y = 0; y < p.h; y++) {
            std::fill(row.begin(), row.end(), 0);
            for (int x = 0; x < p.w; x++) {
                const unsigned char* c = RgbAt(src, x, y);
                unsigned char* e = RgbAt(stored, x, y);
                if (p.spp == 1) {
                    int black = c[0] < 128;
                    if (black) row[(size_t)x / 8] |= (unsigned char)(0x80 >> (x % 8));
                    memset(e, black ? 0 : 255, 3);
                } else {
                    memcpy(&row[(size_t)x * p.spp], c, 3);
                    memcpy(e, c, 3);
                    if (p.spp == 4) {
                        int a = x * 255 / (p.w - 1);
                        row[(size_t)x * 4 + 3] = (unsigned char)a;
                        for (int k = 0; k < 3; k++) e[k] = OverWhiteRef(c[k], a);
                    }
                }
            }
            TIFFWriteScanline(tif, row.data(), (uint32_t)y, 0);
        }
        TIFFWriteDirectory(tif);
        upright->push_back(Orient(stored, p.orientation));
    }
    TIFFClose(tif);
    return ReadBytes(path);
}

static void TestTiffPagesDecoding()
{
    CheckGroup("multi-page TIFF: every page, in order, each of its own size and orientation");
    std::string path = g_dir + "/pages.tif";
    std::vector<Rgb> upright;
    CHECK(!ThreePageTiff(path, &upright).empty());
    Decoded d = DecodeAll(path);
    if (!CHECK(d.complete) || !CHECK_MSG(d.count == 3, "%d pages", d.count)) return;
    CHECK(!d.animation);
    for (int k = 0; k < 3; k++) {
        CheckCase("page " + std::to_string(k + 1));
        CHECK(d.announced[(size_t)k] == std::make_pair(upright[(size_t)k].w, upright[(size_t)k].h));
        Rgb got = OverWhiteRgb(d.images[(size_t)k]);
        CHECK_MSG(MaxDiff(got, upright[(size_t)k]) <= 1, "max difference %d", MaxDiff(got, upright[(size_t)k]));
    }
}

// ---- limits and broken files ------------------------------------------------------------

static std::string PngDeclaring(unsigned w, unsigned h)
{
    std::string ihdr(13, '\0');
    for (int i = 0; i < 4; i++) { ihdr[(size_t)i] = (char)(w >> (24 - 8 * i)); ihdr[4 + (size_t)i] = (char)(h >> (24 - 8 * i)); }
    ihdr[8] = 8; ihdr[9] = 2;  // 8-bit RGB
    // Rows of zeros (filter byte 0) compress to almost nothing.
    std::string raw;
    if ((unsigned long long)w * h <= 70000) raw.assign((size_t)h * (1 + 3 * (size_t)w), '\0');
    std::string z(compressBound((uLong)raw.size()) + 16, '\0');
    uLongf zn = (uLongf)z.size();
    compress2((Bytef*)&z[0], &zn, (const Bytef*)raw.data(), (uLong)raw.size(), 9);
    z.resize(zn);
    return std::string("\x89PNG\r\n\x1a\n", 8) + PngChunk("IHDR", ihdr) + PngChunk("IDAT", z) + PngChunk("IEND", "");
}

// A TIFF by hand: 8-bit RGB of the declared size, one strip whose data is
// `present` bytes of the `claimed` it says it has.
static std::string TiffDeclaring(unsigned w, unsigned h, unsigned claimed, unsigned present)
{
    std::string t("II*\0\x08\0\0\0", 8);
    struct Entry { unsigned tag, type, count, value; };
    unsigned dataAt = 8 + 2 + 9 * 12 + 4 + 8;
    const Entry e[] = { { 256, 4, 1, w }, { 257, 4, 1, h }, { 258, 3, 1, 8 }, { 259, 3, 1, 1 }, { 262, 3, 1, 2 },
                        { 273, 4, 1, dataAt }, { 277, 3, 1, 3 }, { 278, 4, 1, h }, { 279, 4, 1, claimed } };
    std::string ifd(2 + 9 * 12 + 4, '\0');
    Put16(ifd, 0, 9);
    for (int i = 0; i < 9; i++) {
        Put16(ifd, 2 + 12 * (size_t)i, e[i].tag); Put16(ifd, 4 + 12 * (size_t)i, e[i].type);
        Put32(ifd, 6 + 12 * (size_t)i, e[i].count); Put32(ifd, 10 + 12 * (size_t)i, e[i].value);
    }
    t += ifd;
    t += std::string(8, '\0');
    t += std::string(present, '\x55');
    return t;
}

static std::string RepeatBytes(const char* unit, size_t times)
{
    std::string s;
    s.reserve(strlen(unit) * times);
    for (size_t i = 0; i < times; i++) s += unit;
    return s;
}

static std::string Truncated(const std::string& s, int percent) { return s.substr(0, s.size() * (size_t)percent / 100); }

static void TestBrokenAndHostile()
{
    CheckGroup("broken and hostile files: 0, no output, no crash, no huge allocation");
    Rgb src = TestPattern(64, 48, 8);
    std::string jpeg = JpegBytes(src, 90, 0, 0), pjpeg = JpegBytes(src, 90, 1, 0);
    std::string png = PngBytes(64, 48, PNG_COLOR_TYPE_RGB, 8, 0, src.px);
    std::vector<unsigned char> idx(64 * 48), map;
    for (size_t i = 0; i < idx.size(); i++) idx[i] = (unsigned char)(i * 7 % 64);
    for (int i = 0; i < 64 * 3; i++) map.push_back((unsigned char)(i * 5));
    std::string gif = GifBytes(64, 48, 0, 0, 64, 48, 0, -1, idx, map, 0);
    std::string tiffPath = g_dir + "/valid.tif";
    WriteTiffFile(tiffPath, 64, 48, 3, 8, PHOTOMETRIC_RGB, COMPRESSION_LZW, 0, 48, 0, 1, 0, src.px);
    std::string tiff = ReadBytes(tiffPath);

    std::string badCrc = png;
    badCrc[badCrc.size() / 2] ^= 0x20;  // inside IDAT: its CRC no longer matches
    std::string jpegHuge = jpeg;        // SOF0 patched to 65500 x 65500
    size_t sof = jpegHuge.find("\xFF\xC0");
    if (sof != std::string::npos) { jpegHuge[sof + 5] = (char)0xFF; jpegHuge[sof + 6] = (char)0xDC; jpegHuge[sof + 7] = (char)0xFF; jpegHuge[sof + 8] = (char)0xDC; }
    std::string gifHuge = gif;          // screen and frame 65535 x 65535
    Put16(gifHuge, 6, 65535); Put16(gifHuge, 8, 65535);
    size_t desc = 13 + 3 * 64;           // after the global colour map
    if (gifHuge.size() > desc + 9 && gifHuge[desc] == ',') { Put16(gifHuge, desc + 5, 65535); Put16(gifHuge, desc + 7, 65535); }
    std::string bmp24 = BmpFile(40, 4, 4, 24, 0, {}, {}, std::string(48, '\x40'));
    auto bmpWith = [&](size_t at, unsigned v, int bytes) { std::string b = bmp24; if (bytes == 2) Put16(b, at, v); else Put32(b, at, v); return b; };
    std::string noIend = png.substr(0, png.size() - 12);

    struct Case { const char* name; std::string bytes; };
    const Case cases[] = {
        { "zero-byte.jpg", "" },
        { "text.jpg", "This is not a picture, only a text file named like one.\n" },
        { "truncated.jpg", Truncated(jpeg, 60) },
        { "truncated-progressive.jpg", Truncated(pjpeg, 50) },
        { "headers-only.jpg", jpeg.substr(0, jpeg.find("\xFF\xDA") + 14) },
        { "truncated.png", Truncated(png, 60) },
        { "no-iend.png", noIend },
        { "bad-crc.png", badCrc },
        { "truncated.gif", Truncated(gif, 60) },
        { "header-only.gif", gif.substr(0, 13) },
        { "truncated.tif", Truncated(tiff, 60) },
        { "strip-beyond-end.tif", TiffDeclaring(64, 48, 64 * 48 * 3, 500) },
        { "bmp-width-huge.bmp", bmpWith(18, 0x7FFFFFFF, 4) },
        { "bmp-height-min.bmp", bmpWith(22, 0x80000000u, 4) },
        { "bmp-width-negative.bmp", bmpWith(18, 0xFFFFFFF0u, 4) },
        { "bmp-bpp-7.bmp", bmpWith(28, 7, 2) },
        { "bmp-compression-9.bmp", bmpWith(30, 9, 4) },
        { "bmp-header-size.bmp", bmpWith(14, 9999, 4) },
        { "bmp-data-beyond-end.bmp", bmpWith(10, 0x7FFFFF00, 4) },
        { "bmp-truncated.bmp", Truncated(bmp24, 80) },
        { "bmp-rle-unterminated.bmp", BmpFile(40, 8, 4, 8, 1, {}, std::vector<unsigned char>(1024, 0), std::string("\x08\x01\x00\x00\x04\x02", 6)) },
        // Runs that go on along one row far past its end: more pixels than an
        // int can count, then the file ends without an end of bitmap.
        { "bmp-rle-endless-row.bmp", BmpFile(40, 4, 2, 8, 1, {}, std::vector<unsigned char>(1024, 0), RepeatBytes("\xFF\x01", 8500000)) },
        { "png-100000x100000.png", PngDeclaring(100000, 100000) },
        { "png-20000x20000.png", PngDeclaring(20000, 20000) },  // 1.2 GB: over the byte limit
        { "png-65536x1.png", PngDeclaring(65536, 1) },          // over the side limit
        { "tiff-100000x100000.tif", TiffDeclaring(100000, 100000, 0xFFFFFFF0u, 64) },
        { "bmp-100000x100000.bmp", bmpWith(22, 100000, 4).replace(18, 4, std::string("\xA0\x86\x01\x00", 4)) },
        { "gif-65535x65535.gif", gifHuge },
        { "jpeg-65500x65500.jpg", jpegHuge },
    };
    for (const Case& c : cases) {
        CheckCase(c.name);
        std::string in = g_dir + "/bad_in_" + c.name, out = g_dir + "/bad_out_" + c.name;
        CHECK(WriteBytes(in, c.bytes));
        unsigned long long t0 = GetTickCount64();
        ImageBitmap* b = LoadImageFile(in.c_str());
        CHECK(b == NULL);
        DeleteImageBitmap(b);
        CHECK_EQ_INT(ProcessImage(in.c_str(), out.c_str()), 0);
        CHECK(!FileExists(out));
        unsigned long long ms = GetTickCount64() - t0;
        CHECK_MSG(ms < 20000, "took %llu ms", ms);  // a bound against runaway work, not a speed goal
    }
    CheckCase("leftovers");
    for (const std::string& n : ListDir(g_dir)) CHECK_MSG(n.compare(0, 8, "bad_out_") != 0, "left behind: %s", n.c_str());

    CheckCase("the side limit itself is accepted");
    std::string edge = g_dir + "/png-65535x1.png";
    CHECK(WriteBytes(edge, PngDeclaring(65535, 1)));
    ImageBitmap* b = LoadImageFile(edge.c_str());
    if (CHECK(b)) { CHECK_EQ_INT(b->width, 65535); CHECK_EQ_INT(b->height, 1); }
    DeleteImageBitmap(b);

    CheckCase("limits");
    CHECK(ImageSizeAllowed(65535, 1));
    CHECK(!ImageSizeAllowed(65536, 1));
    CHECK(!ImageSizeAllowed(0, 5));
    CHECK(!ImageSizeAllowed(5, -1));
    CHECK(ImageSizeAllowed(18000, 19000));   // 1,026,000,000 bytes
    CHECK(!ImageSizeAllowed(19000, 19000));  // 1,083,000,000 bytes
    CHECK(CreateImageBitmap(70000, 2) == NULL);
}

// Sets a tag's (single, inline) value in the n-th directory of a classic
// little-endian TIFF: the test's way to break one page.
static int PatchTiffTag(std::string& t, int page, unsigned tag, unsigned value)
{
    auto u16 = [&](size_t at) { return (unsigned)(unsigned char)t[at] | (unsigned)(unsigned char)t[at + 1] << 8; };
    auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    if (t.compare(0, 4, std::string("II*\0", 4)) != 0) return 0;
    size_t ifd = u32(4);
    for (int i = 0; i < page && ifd; i++) ifd = u32(ifd + 2 + 12 * (size_t)u16(ifd));
    if (!ifd || ifd + 2 > t.size()) return 0;
    for (unsigned e = 0; e < u16(ifd); e++) {
        size_t at = ifd + 2 + 12 * (size_t)e;
        if (u16(at) != tag) continue;
        Put32(t, at + 8, value);
        return 1;
    }
    return 0;
}

static void TestSeveralImagesBroken()
{
    CheckGroup("several images: a broken or excessive one fails the whole file cleanly, leaving nothing");
    const std::vector<unsigned char> map = { 255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255 };
    std::vector<GifFrame> frames(3);
    for (int k = 0; k < 3; k++) {
        frames[(size_t)k].w = 48; frames[(size_t)k].h = 32; frames[(size_t)k].delay = 20;
        frames[(size_t)k].indices.resize(48 * 32);
        for (size_t i = 0; i < frames[(size_t)k].indices.size(); i++) frames[(size_t)k].indices[i] = (unsigned char)((i * 7 + (size_t)k * 13) % 4);
    }
    std::string anim = AnimatedGifBytes(48, 32, map, 0, frames);
    // The frame bomb: 100,000 frames of one pixel on a screen of 1000 x 1000
    // (2.4 MB of file, 100 gigapixels of frames as shown).
    GifFrame tiny;
    tiny.w = 1; tiny.h = 1; tiny.indices = { 1 };
    std::string one = AnimatedGifBytes(1000, 1000, map, 0, { tiny });
    size_t head = 13 + 12, frameBytes = one.size() - head - 1;  // after the 4-colour map; before the trailer
    std::string bomb = one.substr(0, head);
    bomb.reserve(head + frameBytes * 100000 + 1);
    for (int i = 0; i < 100000; i++) bomb.append(one, head, frameBytes);
    bomb += ';';
    std::string path = g_dir + "/pages.tif";
    std::vector<Rgb> upright;
    std::string tiff = ThreePageTiff(path, &upright);
    std::string badStrip = tiff, badLink = tiff;
    CHECK(PatchTiffTag(badStrip, 2, 273, 0x7FFFFFF0u));  // the third page's strip lies past the end
    // Four pages of 10000 x 10000 declared: each within the limits, not all four.
    auto pagesDeclaring = [](unsigned pages) {
        std::string t("II*\0\x08\0\0\0", 8);
        const unsigned ifdBytes = 2 + 9 * 12 + 4;
        for (unsigned page = 0; page < pages; page++) {
            std::string ifd(ifdBytes, '\0');
            struct Entry { unsigned tag, type, value; };
            const Entry e[] = { { 256, 4, 10000 }, { 257, 4, 10000 }, { 258, 3, 8 }, { 259, 3, 1 }, { 262, 3, 1 },
                                { 273, 4, 0x7FFFFF00u }, { 277, 3, 1 }, { 278, 4, 10000 }, { 279, 4, 100000000 } };
            Put16(ifd, 0, 9);
            for (int i = 0; i < 9; i++) {
                Put16(ifd, 2 + 12 * (size_t)i, e[i].tag); Put16(ifd, 4 + 12 * (size_t)i, e[i].type);
                Put32(ifd, 6 + 12 * (size_t)i, 1); Put32(ifd, 10 + 12 * (size_t)i, e[i].value);
            }
            if (page + 1 < pages) Put32(ifd, ifdBytes - 4, 8 + (page + 1) * ifdBytes);
            t += ifd;
        }
        return t;
    };
    std::string manyPages = pagesDeclaring(4);
    // The second page's link to the third points into the middle of nowhere.
    {
        auto u16 = [&](size_t at) { return (unsigned)(unsigned char)badLink[at] | (unsigned)(unsigned char)badLink[at + 1] << 8; };
        size_t ifd = u16(4) | u16(6) << 16;
        ifd = u16(ifd + 2 + 12 * (size_t)u16(ifd)) | u16(ifd + 4 + 12 * (size_t)u16(ifd)) << 16;  // the second
        Put32(badLink, ifd + 2 + 12 * (size_t)u16(ifd), (unsigned)badLink.size() - 3);
    }
    struct Case { const char* name; std::string bytes; int firstDecodes; };
    const Case cases[] = {
        { "frame-bomb.gif", bomb, 0 },
        { "truncated-frame.gif", anim.substr(0, anim.size() - 40), 0 },
        { "third-page-strip-past-end.tif", badStrip, 1 },
        { "four-pages-over-the-limit.tif", manyPages, 0 },
        { "third-page-link-broken.tif", badLink, -1 },
    };
    for (const Case& c : cases) {
        CheckCase(c.name);
        std::string in = g_dir + "/several_in_" + c.name, out = g_dir + "/several_out_" + c.name;
        CHECK(WriteBytes(in, c.bytes));
        unsigned long long t0 = GetTickCount64();
        // A broken later page may leave the first readable on its own.
        ImageBitmap* b = LoadImageFile(in.c_str());
        if (c.firstDecodes >= 0) CHECK_EQ_INT(b != NULL, c.firstDecodes);
        DeleteImageBitmap(b);
        CHECK_EQ_INT(ProcessImage(in.c_str(), out.c_str()), 0);
        CHECK(!FileExists(out));
        // The same through a writer that takes every image.
        std::string outTif = out + ".tif";
        CHECK_EQ_INT(ProcessImage(in.c_str(), outTif.c_str()), 0);
        CHECK(!FileExists(outTif));
        unsigned long long ms = GetTickCount64() - t0;
        CHECK_MSG(ms < 20000, "took %llu ms", ms);  // a bound against runaway work, not a speed goal
    }
    CheckCase("three such pages are within the limits");
    std::string three = g_dir + "/several_three.tif";
    CHECK(WriteBytes(three, pagesDeclaring(3)));
    ImageDecoder* dec = OpenImageDecoder(three.c_str());
    if (CHECK(dec)) CHECK_EQ_INT(GetImageDecoderCount(dec), 3);
    CloseImageDecoder(dec);
    CheckCase("the broken page comes after the good ones");
    std::string strip = g_dir + "/several_strip.tif";
    CHECK(WriteBytes(strip, badStrip));
    Decoded d = DecodeAll(strip);
    CHECK_EQ_INT(d.count, 3);
    CHECK_EQ_INT(d.images.size(), 2);
    CheckCase("nothing left behind");
    for (const std::string& n : ListDir(g_dir))
        CHECK_MSG(n.compare(0, 12, "several_out_") != 0 && n.find('~') == std::string::npos, "left behind: %s", n.c_str());
}

// ---- resampler ------------------------------------------------------------------------

static Rgb Checkerboard(int w, int h)
{
    Rgb im = MakeRgb(w, h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) memset(RgbAt(im, x, y), (x + y) % 2 ? 255 : 0, 3);
    return im;
}

static Rgb Resample(const Rgb& src, int w, int h)
{
    ImageBitmap* s = ToBitmap(src);
    ImageBitmap* d = ResampleBitmap(s, w, h);
    Rgb out;
    if (d) out = FromBitmap(d);
    DeleteImageBitmap(s);
    DeleteImageBitmap(d);
    return out;
}

static void TestResampler()
{
    CheckGroup("resampler: exact area average when shrinking, linear when enlarging");
    // Even ratios: every target pixel covers as many black as white pixels.
    for (int f : { 2, 4, 6, 8 }) {
        CheckCase("checkerboard " + std::to_string(f) + ":1");
        Rgb out = Resample(Checkerboard(8 * f, 6 * f), 8, 6);
        int lo = 255, hi = 0;
        for (unsigned char v : out.px) { lo = v < lo ? v : lo; hi = v > hi ? v : hi; }
        CHECK_MSG(lo >= 127 && hi <= 128, "values %d..%d", lo, hi);
        CheckCase("stripes " + std::to_string(f) + ":1");
        Rgb stripes = MakeRgb(8 * f, 3);
        for (int y = 0; y < 3; y++)
            for (int x = 0; x < 8 * f; x++) memset(RgbAt(stripes, x, y), x % 2 ? 255 : 0, 3);
        out = Resample(stripes, 8, 3);
        lo = 255; hi = 0;
        for (unsigned char v : out.px) { lo = v < lo ? v : lo; hi = v > hi ? v : hi; }
        CHECK_MSG(lo >= 127 && hi <= 128, "values %d..%d", lo, hi);
    }

    struct Size { int sw, sh, w, h; };
    const Size sizes[] = { { 97, 61, 33, 29 }, { 50, 40, 37, 11 }, { 13, 7, 5, 3 }, { 200, 3, 7, 1 }, { 9, 9, 9, 4 }, { 640, 480, 213, 160 } };
    for (const Size& s : sizes) {
        char name[64];
        snprintf(name, sizeof name, "%dx%d to %dx%d", s.sw, s.sh, s.w, s.h);
        CheckCase(name);
        Rgb src = TestPattern(s.sw, s.sh, s.sw);
        Rgb out = Resample(src, s.w, s.h), ref = ReferenceAreaAverage(src, s.w, s.h);
        CHECK_MSG(MaxDiff(out, ref) <= 1, "max difference to the exact area average %d", MaxDiff(out, ref));
        double mi = 0, mo = 0;
        for (unsigned char v : src.px) mi += v;
        for (unsigned char v : out.px) mo += v;
        CHECK_MSG(fabs(mi / src.px.size() - mo / out.px.size()) < 0.5, "mean %.2f -> %.2f", mi / src.px.size(), mo / out.px.size());
        if (s.sw == 640) CHECK_MSG(Psnr(out, ref) > 50, "PSNR against the box reference %.1f", Psnr(out, ref));
        if (g_haveMagick) {
            std::string in = g_dir + "/rs_in.png", scaled = g_dir + "/rs_magick.png";
            WriteBytes(in, PngBytes(s.sw, s.sh, PNG_COLOR_TYPE_RGB, 8, 0, src.px));
            RunTool("convert '" + in + "' -scale " + std::to_string(s.w) + "x" + std::to_string(s.h) + "! '" + scaled + "'");
            Rgb im;
            if (CHECK(RefDecode(scaled, &im))) CHECK_MSG(Psnr(out, im) > 45, "against ImageMagick -scale: %.1f dB", Psnr(out, im));
        }
    }

    CheckCase("checkerboard 3:1: five of nine or four of nine");
    Rgb odd = Resample(Checkerboard(24, 18), 8, 6);
    int wrong = odd.w != 8;
    for (int y = 0; y < 6 && !wrong; y++)
        for (int x = 0; x < 8; x++) wrong += RgbAt(odd, x, y)[0] != ((x + y) % 2 ? 142 : 113);
    CHECK_EQ_INT(wrong, 0);

    CheckCase("constant stays constant");
    for (const Size& s : { Size{ 50, 30, 17, 7 }, Size{ 17, 7, 50, 30 }, Size{ 7, 1, 1, 9 }, Size{ 1, 1, 13, 2 } }) {
        Rgb c = MakeRgb(s.sw, s.sh);
        for (size_t i = 0; i < c.px.size(); i += 3) { c.px[i] = 123; c.px[i + 1] = 45; c.px[i + 2] = 250; }
        Rgb out = Resample(c, s.w, s.h);
        int bad = 0;
        for (size_t i = 0; i < out.px.size(); i += 3) bad += out.px[i] != 123 || out.px[i + 1] != 45 || out.px[i + 2] != 250;
        CHECK_EQ_INT(bad, 0);
    }

    CheckCase("enlarging interpolates between pixel centres");
    Rgb two = MakeRgb(2, 1);
    memset(RgbAt(two, 1, 0), 255, 3);
    Rgb four = Resample(two, 4, 1);
    const int expect[4] = { 0, 64, 191, 255 };
    for (int x = 0; x < 4 && four.w == 4; x++) CHECK_EQ_INT(RgbAt(four, x, 0)[0], expect[x]);
    Rgb ramp = MakeRgb(3, 3);
    for (int y = 0; y < 3; y++)
        for (int x = 0; x < 3; x++) memset(RgbAt(ramp, x, y), x * 100 + y * 20, 3);
    Rgb big = Resample(ramp, 12, 12);
    int distinct = CountColours(big), monotonic = 1;
    for (int y = 0; y < 12 && big.w == 12; y++)
        for (int x = 1; x < 12; x++) monotonic &= RgbAt(big, x, y)[0] >= RgbAt(big, x - 1, y)[0];
    CHECK(monotonic);
    CHECK_MSG(distinct > 9, "%d distinct values: blocky, not interpolated", distinct);

    CheckCase("bad sizes");
    ImageBitmap* s = ToBitmap(TestPattern(8, 8, 1));
    CHECK(ResampleBitmap(s, 0, 5) == NULL);
    CHECK(ResampleBitmap(s, 5, -1) == NULL);
    CHECK(ResizeBitmap(s, 70000, 1) == NULL);
    CHECK(ResizeBitmap(s, 19000, 19000) == NULL);
    CHECK(ResizeBitmap(NULL, 5, 5) == NULL);
    DeleteImageBitmap(s);
}

int main(int argc, char** argv)
{
    ParseTestArgs(argc, argv);
    InitImaging();
    g_dir = TestDir("imaging");
    TestPngVariants();
    TestPngOneCall();
    TestGifVariants();
    TestGifLzwRoads();
    TestTiffVariants();
    TestBmpVariants();
    TestJpegVariants();
    TestOrientation();
    TestAlphaDecoding();
    TestGifAnimationDecoding();
    TestTiffPagesDecoding();
    TestBrokenAndHostile();
    TestSeveralImagesBroken();
    TestResampler();
    TestResamplerAlpha();
    return SummaryRemovingDir(g_dir);
}
