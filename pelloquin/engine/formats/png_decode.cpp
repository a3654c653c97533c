// The PNG reader's image data in one piece (see the header). libdeflate
// inflates a whole image in one call at several times zlib's speed; the
// filters are undone one row at a time, each filter kind in a loop of its
// own (Sub, Average and Paeth a whole pixel at a time in SSE2 lanes), and
// each layout has a loop of its own into the bitmap.
#include "png_decode.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <emmintrin.h>
#include <libdeflate.h>

enum { PNG_GREY = 0, PNG_RGB = 2, PNG_PALETTE = 3, PNG_GREY_ALPHA = 4, PNG_RGBA = 6 };

static int Samples(int colourType)
{
    switch (colourType) {
    case PNG_RGB: return 3;
    case PNG_GREY_ALPHA: return 2;
    case PNG_RGBA: return 4;
    default: return 1;
    }
}

static size_t RowBytes(const PngImageInfo* im, size_t width)
{
    return (width * (size_t)(Samples(im->colourType) * im->bitDepth) + 7) / 8;
}

// Adam7: where each pass starts and how far apart its pixels lie.
static const int s_passX[7] = { 0, 4, 0, 2, 0, 1, 0 }, s_passY[7] = { 0, 0, 4, 0, 2, 0, 1 };
static const int s_stepX[7] = { 8, 8, 4, 4, 2, 2, 1 }, s_stepY[7] = { 8, 8, 8, 4, 4, 2, 2 };

static size_t PassSide(int side, int start, int step) { return side > start ? (size_t)(side - start + step - 1) / step : 0; }

size_t PngInflatedBytes(const PngImageInfo* im)
{
    int passes = im->interlaced ? 7 : 1;
    size_t total = 0;
    for (int p = 0; p < passes; p++) {
        size_t w = im->interlaced ? PassSide(im->width, s_passX[p], s_stepX[p]) : (size_t)im->width;
        size_t h = im->interlaced ? PassSide(im->height, s_passY[p], s_stepY[p]) : (size_t)im->height;
        if (!w || !h) continue;  // an empty pass has no rows at all
        size_t row = 1 + RowBytes(im, w);
        if (h > ((size_t)-1 - total) / row) return 0;
        total += h * row;
    }
    return total;
}

// The bitmap's layout: alpha where the file has any, rows of whole words.
static int BitmapChannels(const PngImageInfo* im) { return (im->colourType & 4) || im->transparency ? 4 : 3; }
static long long BitmapStride(const PngImageInfo* im) { return ((long long)im->width * BitmapChannels(im) + 3) & ~3ll; }

// Rows of the bitmap's stride that a non-interlaced image's inflated rows
// need beyond its pixels.
static long long ExtraRows(const PngImageInfo* im, size_t size)
{
    long long stride = BitmapStride(im), pixels = stride * im->height;
    return (long long)size > pixels ? ((long long)size - pixels + stride - 1) / stride : 0;
}

long long PngInflateOverhead(const PngImageInfo* im)
{
    size_t size = PngInflatedBytes(im);
    return im->interlaced ? (long long)size : ExtraRows(im, size) * BitmapStride(im);
}

// ---- filters --------------------------------------------------------------------------
// cur and prev (the row above, undone; zeros above the first) are row
// buffers: ROW_PAD zero bytes before the row (the bytes left of it count as
// 0; at least a pixel's 8, aligned), and ROW_SPARE bytes after it that a
// pixel's store may spill into.
enum { ROW_PAD = 16, ROW_SPARE = 16 };

static void UnfilterSub(const uint8_t* f, uint8_t* cur, size_t n, int bpp)
{
    for (size_t i = 0; i < n; i++) cur[i] = (uint8_t)(f[i] + cur[(ptrdiff_t)i - bpp]);
}

static void UnfilterUp(const uint8_t* f, uint8_t* cur, const uint8_t* prev, size_t n)
{
    for (size_t i = 0; i < n; i++) cur[i] = (uint8_t)(f[i] + prev[i]);
}

static void UnfilterAverage(const uint8_t* f, uint8_t* cur, const uint8_t* prev, size_t n, int bpp)
{
    for (size_t i = 0; i < n; i++) cur[i] = (uint8_t)(f[i] + ((cur[(ptrdiff_t)i - bpp] + prev[i]) >> 1));
}

static void UnfilterPaeth(const uint8_t* f, uint8_t* cur, const uint8_t* prev, size_t n, int bpp)
{
    for (size_t i = 0; i < n; i++) {
        int a = cur[(ptrdiff_t)i - bpp], b = prev[i], c = prev[(ptrdiff_t)i - bpp];
        int pa = abs(b - c), pb = abs(a - c), pc = abs(a + b - 2 * c);
        int pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
        cur[i] = (uint8_t)(f[i] + pred);
    }
}

// Sub, Average and Paeth depend on the byte a pixel to the left: byte by
// byte they make one long chain. Pixels of 3 to 8 bytes (RGB, RGBA, and
// their 16-bit forms) are done a whole pixel at a time instead, in the
// 16-bit lanes of an SSE2 register (every x86-64 processor has SSE2).
// A pixel's bytes in the low lanes; the lanes beyond BPP are whatever
// follows, which stays in lanes of its own. Where fewer than 8 bytes are
// left, exactly BPP bytes are read.
template <int BPP> static inline __m128i LoadPixel(const uint8_t* p, size_t left)
{
    __m128i v;
    if (left >= 8) {
        v = _mm_loadl_epi64((const __m128i*)p);
    } else {
        uint64_t x = 0;
        memcpy(&x, p, BPP);
        v = _mm_cvtsi64_si128((long long)x);
    }
    return _mm_unpacklo_epi8(v, _mm_setzero_si128());
}

// Stores the low bytes of the lanes: 8 bytes, those past the pixel's
// written over by the pixels after it, or falling into the row buffer's
// spare bytes.
static inline void StorePixel(uint8_t* p, __m128i v) { _mm_storel_epi64((__m128i*)p, _mm_packus_epi16(v, v)); }

static inline __m128i Abs16(__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }

static inline __m128i Select(__m128i mask, __m128i yes, __m128i no)
{
    return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}

// Paeth's choice: of a (left), b (above) and c (above left), the nearest
// to a + b - c, ties to a, then b; the result x plus it. What depends on a,
// the pixel just done, is kept to a short chain: the distances that do not
// involve a, and x plus b and plus c, are ready before it.
static inline __m128i PaethPixel(__m128i x, __m128i a, __m128i b, __m128i c, __m128i low)
{
    __m128i bc = _mm_sub_epi16(b, c), twoCb = _mm_sub_epi16(c, bc);  // b - c, 2c - b
    __m128i pa = Abs16(bc);                                           // |p - a| = |b - c|
    __m128i pb = _mm_max_epi16(_mm_sub_epi16(a, c), _mm_sub_epi16(c, a));          // |p - b| = |a - c|
    __m128i pc = _mm_max_epi16(_mm_sub_epi16(a, twoCb), _mm_sub_epi16(twoCb, a));  // |p - c| = |a + b - 2c|
    __m128i notA = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
    __m128i xb = _mm_and_si128(_mm_add_epi16(x, b), low), xc = _mm_and_si128(_mm_add_epi16(x, c), low);
    __m128i xa = _mm_and_si128(_mm_add_epi16(x, a), low);
    return Select(notA, Select(_mm_cmpgt_epi16(pb, pc), xc, xb), xa);
}

template <int BPP> static void UnfilterPixels(int type, const uint8_t* f, uint8_t* cur, const uint8_t* prev, size_t n)
{
    const __m128i low = _mm_set1_epi16(0xFF);
    __m128i a = _mm_setzero_si128(), c = a;  // the pixel to the left, and the one above that
    for (size_t i = 0; i < n; i += BPP) {
        // The row above has spare bytes after it: its loads need no care.
        __m128i x = LoadPixel<BPP>(f + i, n - i), b = type == 1 ? a : LoadPixel<BPP>(prev + i, 8);
        if (type == 1) a = _mm_and_si128(_mm_add_epi16(x, a), low);
        else if (type == 3) a = _mm_and_si128(_mm_add_epi16(x, _mm_srli_epi16(_mm_add_epi16(a, b), 1)), low);
        else a = PaethPixel(x, a, b, c, low);
        StorePixel(cur + i, a);
        c = b;
    }
}

// One row: 0 for a filter type that does not exist.
static int Unfilter(int type, const uint8_t* f, uint8_t* cur, const uint8_t* prev, size_t n, int bpp)
{
    if (type < 0 || type > 4) return 0;
    if (type == 0) {
        memcpy(cur, f, n);
    } else if (type == 2) {
        UnfilterUp(f, cur, prev, n);
    } else if (bpp >= 3) {
        switch (bpp) {
        case 3: UnfilterPixels<3>(type, f, cur, prev, n); break;
        case 4: UnfilterPixels<4>(type, f, cur, prev, n); break;
        case 6: UnfilterPixels<6>(type, f, cur, prev, n); break;
        default: UnfilterPixels<8>(type, f, cur, prev, n); break;
        }
    } else if (type == 1) {
        UnfilterSub(f, cur, n, bpp);
    } else if (type == 3) {
        UnfilterAverage(f, cur, prev, n, bpp);
    } else {
        UnfilterPaeth(f, cur, prev, n, bpp);
    }
    return 1;
}

// ---- pixels -----------------------------------------------------------------------------

// 16 bits to 8, rounded as libpng rounds: round(v / 257).
static inline uint8_t Scale16(unsigned v) { return (uint8_t)((v * 255u + 32895u) >> 16); }

static inline unsigned Get16(const uint8_t* p) { return (unsigned)p[0] << 8 | p[1]; }

// Palette indices and greys of up to 8 bits go through a table of their
// pixels: blue, green, red, alpha.
typedef struct PixelTable {
    uint8_t bgra[256][4];
} PixelTable;

static void MakeTable(const PngImageInfo* im, PixelTable* t)
{
    memset(t->bgra, 0, sizeof t->bgra);
    int values = 1 << (im->bitDepth < 8 ? im->bitDepth : 8);
    for (int v = 0; v < values; v++) {
        uint8_t* p = t->bgra[v];
        if (im->colourType == PNG_PALETTE) {
            if (v < im->paletteCount) {
                p[0] = im->palette[v][2];
                p[1] = im->palette[v][1];
                p[2] = im->palette[v][0];
            }
            p[3] = im->transparency && v < im->alphaCount ? im->alpha[v] : 255;
        } else {
            // A small grey spread over 0..255; the key compares the stored
            // value, without the bits the depth cannot hold.
            uint8_t g = (uint8_t)(v * 255 / (values - 1));
            p[0] = p[1] = p[2] = g;
            p[3] = im->transparency && (unsigned)v == (im->key[0] & (unsigned)(values - 1)) ? 0 : 255;
        }
    }
}

// A row of n pixels in the file's layout (raw, undone) into the bitmap's:
// out channels (3 or 4) a pixel.
static void ConvertRow(const PngImageInfo* im, const PixelTable* t, const uint8_t* raw, size_t n, uint8_t* out, int oc)
{
    int depth = im->bitDepth, key = im->transparency;
    switch (im->colourType) {
    case PNG_GREY:
        if (depth == 16) {
            for (size_t x = 0; x < n; x++, raw += 2, out += oc) {
                unsigned v = Get16(raw);
                out[0] = out[1] = out[2] = Scale16(v);
                if (oc == 4) out[3] = v == im->key[0] ? 0 : 255;
            }
            return;
        }
        [[fallthrough]];  // a grey of up to 8 bits is a table index
    case PNG_PALETTE:
        if (depth == 8) {
            for (size_t x = 0; x < n; x++, out += oc) memcpy(out, t->bgra[raw[x]], (size_t)oc);
            return;
        } else {
            int perByte = 8 / depth;
            unsigned mask = (1u << depth) - 1;
            for (size_t x = 0; x < n; x++, out += oc) {
                unsigned v = raw[x / perByte] >> (8 - depth * (int)(x % perByte + 1)) & mask;
                memcpy(out, t->bgra[v], (size_t)oc);
            }
        }
        return;
    case PNG_RGB:
        if (depth == 8) {
            if (!key) {
                for (size_t x = 0; x < n; x++, raw += 3, out += 3) {
                    out[0] = raw[2];
                    out[1] = raw[1];
                    out[2] = raw[0];
                }
                return;
            }
            unsigned kr = im->key[0] & 255, kg = im->key[1] & 255, kb = im->key[2] & 255;
            for (size_t x = 0; x < n; x++, raw += 3, out += 4) {
                out[0] = raw[2];
                out[1] = raw[1];
                out[2] = raw[0];
                out[3] = raw[0] == kr && raw[1] == kg && raw[2] == kb ? 0 : 255;
            }
            return;
        }
        for (size_t x = 0; x < n; x++, raw += 6, out += oc) {
            unsigned r = Get16(raw), g = Get16(raw + 2), b = Get16(raw + 4);
            out[0] = Scale16(b);
            out[1] = Scale16(g);
            out[2] = Scale16(r);
            if (oc == 4) out[3] = r == im->key[0] && g == im->key[1] && b == im->key[2] ? 0 : 255;
        }
        return;
    case PNG_GREY_ALPHA:
        if (depth == 8) {
            for (size_t x = 0; x < n; x++, raw += 2, out += 4) {
                out[0] = out[1] = out[2] = raw[0];
                out[3] = raw[1];
            }
            return;
        }
        for (size_t x = 0; x < n; x++, raw += 4, out += 4) {
            out[0] = out[1] = out[2] = Scale16(Get16(raw));
            out[3] = Scale16(Get16(raw + 2));
        }
        return;
    case PNG_RGBA:
        if (depth == 8) {
            for (size_t x = 0; x < n; x++, raw += 4, out += 4) {
                out[0] = raw[2];
                out[1] = raw[1];
                out[2] = raw[0];
                out[3] = raw[3];
            }
            return;
        }
        for (size_t x = 0; x < n; x++, raw += 8, out += 4) {
            out[0] = Scale16(Get16(raw + 4));
            out[1] = Scale16(Get16(raw + 2));
            out[2] = Scale16(Get16(raw));
            out[3] = Scale16(Get16(raw + 6));
        }
        return;
    default: return;
    }
}

// ---- the image ----------------------------------------------------------------------------

static int Inflate(const unsigned char* zlib, size_t n, unsigned char* out, size_t size)
{
    // The window a stream declares is the one zlib (libpng's road) holds
    // it to; libdeflate always allows 32 KiB. Other windows (small images
    // that some writers shrink it for) go the streaming way.
    if (n < 2 || zlib[0] != 0x78) return 0;
    struct libdeflate_decompressor* dec = libdeflate_alloc_decompressor();
    if (!dec) return 0;
    size_t in = 0, got = 0;
    enum libdeflate_result r = libdeflate_zlib_decompress_ex(dec, zlib, n, out, size, &in, &got);
    libdeflate_free_decompressor(dec);
    // Exactly the rows and nothing after them; the streaming reader
    // decides about a stream that is shorter, longer or followed by more.
    return r == LIBDEFLATE_SUCCESS && in == n && got == size;
}

ImageBitmap* InflatePngImage(const PngImageInfo* im, const unsigned char* zlib, size_t n)
{
    size_t size = PngInflatedBytes(im);
    if (!size) return NULL;
    int oc = BitmapChannels(im);
    int bpp = (Samples(im->colourType) * im->bitDepth + 7) / 8;
    size_t fullRow = RowBytes(im, (size_t)im->width);
    PixelTable* table = (PixelTable*)malloc(sizeof *table);
    uint8_t* rows = (uint8_t*)calloc(2, ROW_PAD + fullRow + ROW_SPARE);
    uint8_t* line = im->interlaced ? (uint8_t*)malloc((size_t)im->width * 4) : NULL;
    ImageBitmap* bmp = NULL;
    uint8_t* filtered = NULL;  // the inflated rows
    int ok = table && rows && (line || !im->interlaced);
    if (ok && !im->interlaced) {
        // The rows go into the tail of the bitmap's block, made as many rows
        // taller as they need beyond its pixels. Row y of pixels ends no
        // later than the inflated row y + 1 begins, so each is undone
        // before its bytes are written over.
        long long stride = BitmapStride(im), extra = ExtraRows(im, size);
        if (im->height + extra <= IMAGE_MAX_SIDE)
            bmp = oc == 4 ? CreateAlphaBitmap(im->width, im->height + (int)extra)
                          : CreateImageBitmap(im->width, im->height + (int)extra);
        if (bmp) {
            filtered = bmp->bits + (size_t)(stride * (im->height + extra)) - size;
            bmp->height = im->height;  // the block stays as large; the rows beyond are spare
        }
    } else if (ok) {
        bmp = oc == 4 ? CreateAlphaBitmap(im->width, im->height) : CreateImageBitmap(im->width, im->height);
        filtered = (uint8_t*)malloc(size);
    }
    ok = ok && bmp && filtered && Inflate(zlib, n, filtered, size);
    if (ok) MakeTable(im, table);
    const uint8_t* f = filtered;
    for (int p = 0; ok && p < (im->interlaced ? 7 : 1); p++) {
        int x0 = im->interlaced ? s_passX[p] : 0, y0 = im->interlaced ? s_passY[p] : 0;
        int dx = im->interlaced ? s_stepX[p] : 1, dy = im->interlaced ? s_stepY[p] : 1;
        size_t w = PassSide(im->width, x0, dx), h = PassSide(im->height, y0, dy);
        if (!w || !h) continue;
        size_t rb = RowBytes(im, w);
        uint8_t *cur = rows + ROW_PAD, *prev = cur + fullRow + ROW_SPARE + ROW_PAD;
        memset(prev, 0, rb);  // the row above a pass's first
        for (size_t j = 0; ok && j < h; j++, f += 1 + rb) {
            ok = Unfilter(f[0], f + 1, cur, prev, rb, bpp);
            uint8_t* out = bmp->bits + (size_t)(y0 + j * dy) * bmp->stride;
            if (!im->interlaced) {
                ConvertRow(im, table, cur, w, out, oc);
            } else {
                ConvertRow(im, table, cur, w, line, oc);
                for (size_t i = 0; i < w; i++) memcpy(out + (x0 + i * dx) * oc, line + i * oc, (size_t)oc);
            }
            uint8_t* t = cur;
            cur = prev;
            prev = t;
        }
    }
    if (im->interlaced) free(filtered);
    free(table);
    free(rows);
    free(line);
    if (!ok) {
        DeleteImageBitmap(bmp);
        return NULL;
    }
    return bmp;
}
