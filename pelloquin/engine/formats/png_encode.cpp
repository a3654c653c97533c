// The PNG writer's image data (see the header): colour layout, row filters
// and the zlib stream. Each filter kind runs over a whole row in a loop of
// its own, without branches inside, so that the compiler can vectorise it:
// choosing among five filters must stay cheap next to the compression.
#include "png_encode.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <libdeflate.h>
#include <zlib.h>

// The ladder. Level 0 stores the rows as they are (no filter, no
// compression). Levels 1 to 9 filter every row with the filter that its
// bytes suggest (adaptive: the least sum of absolute signed differences) and
// store images of at most 256 colours with a palette. Flat graphics (few
// colours: screens, diagrams) are also compressed unfiltered, the smaller
// stream kept (the row heuristic does not see the repeats that deflate finds
// there), with libdeflate at a level that grows with ours:
//   level      0   1   2   3   4   5   6   7   8   9
//   libdeflate 0   1   3   4   5   6   7   9   11  12
// 1 is libdeflate's fastest parser; 2 to 6 its greedy and lazy ones, 6 (the
// default) the balance of size and time; 7 its slowest lazy one; 8 and 9 its
// near-optimal parser, several times slower, for the smallest files.
// libdeflate's 2 is left out: on screen graphics it gives larger files than
// its 1 (it settles for short matches). The near-optimal parser can lose to
// the lazy one on flat graphics, so levels 8 and 9 compare the filter
// strategies of such an image at level 7 first and keep that stream when
// their own pass does no better.
// Photos (more colours) are coded run-length (CompressPhotoRows) at every
// level 1 to 7, and with libdeflate at the level's setting as well only
// where a sample of the rows shows its matches paying off clearly; at 8 and
// 9 the near-optimal parser runs as well. The smaller stream is kept, so a
// photo is never larger than its run-length coding, gives about one size
// from 1 to 7, and 8 and 9 may shave a little off.
// A step up gives a file no larger than about the one below. Levels outside
// 0..9 are refused.
int PngLevelPlan(int level, PngPlan* plan)
{
    static const signed char deflateLevels[10] = { 0, 1, 3, 4, 5, 6, 7, 9, 11, 12 };
    if (level < 0 || level > 9) return 0;
    plan->deflateLevel = deflateLevels[level];
    plan->palette = level > 0;
    plan->strategies = level == 0 ? PNG_ROWS_UNFILTERED : PNG_ROWS_ADAPTIVE;
    plan->flatStrategies = level == 0 ? 0 : PNG_ROWS_UNFILTERED;
    return 1;
}

// ---- layout -------------------------------------------------------------------------

// Entries that are not opaque first (by alpha), so that the tRNS chunk
// lists only them; then brightness, then the colour itself: a total order.
static uint64_t PaletteKey(const unsigned char* rgb, unsigned alpha)
{
    return (uint64_t)(alpha == 255) << 56 | (uint64_t)alpha << 48 |
           (uint64_t)(299u * rgb[0] + 587u * rgb[1] + 114u * rgb[2]) << 24 | (uint64_t)rgb[0] << 16 |
           (uint64_t)rgb[1] << 8 | rgb[2];
}

// Palette order by brightness, so that neighbouring indices are similar
// colours and the row filters still find gradients in indexed rows.
static void SortPalette(PngData* png)
{
    int order[256], rank[256];
    int n = png->palette.count;
    const unsigned char(*rgb)[3] = png->palette.rgb;
    const unsigned char* alpha = png->palette.alpha;
    for (int i = 0; i < n; i++) {  // insertion sort: at most 256 entries
        int j = i;
        while (j > 0 && PaletteKey(rgb[order[j - 1]], alpha[order[j - 1]]) > PaletteKey(rgb[i], alpha[i])) {
            order[j] = order[j - 1];
            j--;
        }
        order[j] = i;
    }
    ColourPalette sorted;
    sorted.count = n;
    png->translucent = 0;
    for (int i = 0; i < n; i++) {
        rank[order[i]] = i;
        memcpy(sorted.rgb[i], rgb[order[i]], 3);
        sorted.alpha[i] = alpha[order[i]];
        if (sorted.alpha[i] != 255) png->translucent = i + 1;
    }
    png->palette = sorted;
    ColourSet* set = png->colours;
    for (size_t s = 0; s < (size_t)1 << set->bits; s++)
        if (set->keys[s]) set->index[s] = (uint16_t)rank[set->index[s]];
}

// 1 when every pixel with alpha that shows is grey (blue = green = red).
static int IsGrey(const ImageBitmap* bmp)
{
    for (int y = 0; y < bmp->height; y++) {
        const unsigned char* p = bmp->bits + (size_t)y * bmp->stride;
        for (int x = 0; x < bmp->width; x++, p += 4)
            if (p[3] && (p[0] != p[1] || p[1] != p[2])) return 0;
    }
    return 1;
}

PngData* StartPngData(const ImageBitmap* bmp, int palette)
{
    PngData* png = (PngData*)calloc(1, sizeof *png);
    if (!png) return NULL;
    png->width = bmp->width;
    png->height = bmp->height;
    png->colourType = PNG_TRUECOLOUR;
    png->bitDepth = 8;
    // One count of the colours tells both whether the image is flat and,
    // when it has at most 256, its palette. A photo gives up within its
    // first rows.
    png->colours = NewColourSet(PNG_FLAT_COLOURS, COLOURS_WITH_ALPHA);
    png->flat = png->colours && AddColours(png->colours, bmp);
    if (palette && png->flat && png->colours->count <= 256) {
        png->colourType = PNG_INDEXED;
        png->palette = png->colours->pal;
        int n = png->palette.count;
        png->bitDepth = n <= 2 ? 1 : n <= 4 ? 2 : n <= 16 ? 4 : 8;
        SortPalette(png);
    } else if (bmp->channels == 4) {
        png->colourType = IsGrey(bmp) ? PNG_GREY_ALPHA : PNG_TRUECOLOUR_ALPHA;
    }
    return png;
}

void FreePngData(PngData* png)
{
    if (!png) return;
    FreeColourSet(png->colours);
    free(png->zlib);
    free(png);
}

// Bytes a pixel (rounded up for packed palette indices): the distance at
// which the row filters look left.
static int PixelBytes(const PngData* png)
{
    switch (png->colourType) {
    case PNG_TRUECOLOUR: return 3;
    case PNG_TRUECOLOUR_ALPHA: return 4;
    case PNG_GREY_ALPHA: return 2;
    default: return 1;
    }
}

static size_t RowBytes(const PngData* png)
{
    return png->colourType == PNG_INDEXED ? ((size_t)png->width * png->bitDepth + 7) / 8
                                          : (size_t)png->width * PixelBytes(png);
}

// One row of bmp in the file's layout: RGB, RGBA or grey and alpha bytes,
// or packed palette indices (the first pixel in the high bits).
static void RawRow(const ImageBitmap* bmp, const PngData* png, int y, unsigned char* out)
{
    const unsigned char* p = bmp->bits + (size_t)y * bmp->stride;
    int w = bmp->width, n = bmp->channels;
    switch (png->colourType) {
    case PNG_TRUECOLOUR:
        for (int x = 0; x < w; x++, p += 3) {
            out[3 * x] = p[2];
            out[3 * x + 1] = p[1];
            out[3 * x + 2] = p[0];
        }
        return;
    case PNG_TRUECOLOUR_ALPHA:
        for (int x = 0; x < w; x++, p += 4) {
            out[4 * x] = p[2];
            out[4 * x + 1] = p[1];
            out[4 * x + 2] = p[0];
            out[4 * x + 3] = p[3];
        }
        return;
    case PNG_GREY_ALPHA:
        for (int x = 0; x < w; x++, p += 4) {
            out[2 * x] = p[1];
            out[2 * x + 1] = p[3];
        }
        return;
    default: break;
    }
    int depth = png->bitDepth, perByte = 8 / depth;
    uint64_t last = ~(uint64_t)0;
    unsigned index = 0, acc = 0;
    for (int x = 0; x < w; x++, p += n) {
        uint32_t c = n == 4 ? PixelColourAlpha(p) : PixelColour(p);
        if (c != last) {
            last = c;
            index = ColourIndex(png->colours, c);
        }
        acc = acc << depth | index;
        if ((x + 1) % perByte == 0) {
            *out++ = (unsigned char)acc;
            acc = 0;
        }
    }
    if (w % perByte) *out = (unsigned char)(acc << (depth * (perByte - w % perByte)));
}

// ---- filters --------------------------------------------------------------------------
// cur and prev are the raw row and the one above, each with bpp zero bytes
// before it (the pixels left of the row count as 0, as does the row above the
// first). Each returns the sum of the absolute values of the filtered bytes
// read as signed: the heuristic that picks a row's filter.

enum { FILTER_NONE, FILTER_SUB, FILTER_UP, FILTER_AVERAGE, FILTER_PAETH, FILTER_KINDS };

static inline uint32_t Cost(uint8_t v)
{
    int s = (int8_t)v;
    return (uint32_t)(s < 0 ? -s : s);
}

static uint32_t FilterNone(const uint8_t* cur, size_t n, uint8_t* out)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < n; i++) {
        out[i] = cur[i];
        sum += Cost(cur[i]);
    }
    return sum;
}

// Sub and Up: the difference from the byte bpp to the left (ref = cur - bpp)
// or from the byte above (ref = prev).
static uint32_t FilterDifference(const uint8_t* cur, const uint8_t* ref, size_t n, uint8_t* out)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < n; i++) {
        uint8_t v = (uint8_t)(cur[i] - ref[i]);
        out[i] = v;
        sum += Cost(v);
    }
    return sum;
}

static uint32_t FilterAverage(const uint8_t* cur, const uint8_t* prev, size_t n, int bpp, uint8_t* out)
{
    uint32_t sum = 0;
    const uint8_t* left = cur - bpp;
    for (size_t i = 0; i < n; i++) {
        uint8_t v = (uint8_t)(cur[i] - ((left[i] + prev[i]) >> 1));
        out[i] = v;
        sum += Cost(v);
    }
    return sum;
}

static uint32_t FilterPaeth(const uint8_t* cur, const uint8_t* prev, size_t n, int bpp, uint8_t* out)
{
    uint32_t sum = 0;
    const uint8_t* left = cur - bpp;
    const uint8_t* upLeft = prev - bpp;
    for (size_t i = 0; i < n; i++) {
        int16_t a = left[i], b = prev[i], c = upLeft[i];
        int16_t pa = (int16_t)abs(b - c), pb = (int16_t)abs(a - c), pc = (int16_t)abs(a + b - 2 * c);
        int16_t pred = ((pa <= pb) & (pa <= pc)) ? a : pb <= pc ? b : c;
        uint8_t v = (uint8_t)(cur[i] - pred);
        out[i] = v;
        sum += Cost(v);
    }
    return sum;
}

enum { ROW_PAD = 16 };  // room for the zero bytes left of a row, aligned

unsigned char* FilterPngRows(const ImageBitmap* bmp, const PngData* png, int strategy, size_t* size)
{
    size_t n = RowBytes(png), line = n + 1;
    int bpp = PixelBytes(png);
    *size = line * (size_t)png->height;
    unsigned char* rows = (unsigned char*)malloc(*size);
    int candidates = strategy == PNG_ROWS_ADAPTIVE ? FILTER_KINDS : 0;
    unsigned char* work = (unsigned char*)calloc(2 + (size_t)candidates, n + ROW_PAD);
    if (!rows || !work) {
        free(rows);
        free(work);
        return NULL;
    }
    unsigned char* cur = work + ROW_PAD;
    unsigned char* prev = cur + n + ROW_PAD;
    unsigned char* cand = prev + n;  // candidates[k] at cand + k * (n + ROW_PAD)
    for (int y = 0; y < png->height; y++) {
        unsigned char* out = rows + (size_t)y * line;
        if (!candidates) {
            out[0] = FILTER_NONE;
            RawRow(bmp, png, y, out + 1);
            continue;
        }
        RawRow(bmp, png, y, cur);
        uint32_t cost[FILTER_KINDS];
        size_t step = n + ROW_PAD;
        cost[FILTER_NONE] = FilterNone(cur, n, cand);
        cost[FILTER_SUB] = FilterDifference(cur, cur - bpp, n, cand + step);
        cost[FILTER_UP] = FilterDifference(cur, prev, n, cand + 2 * step);
        cost[FILTER_AVERAGE] = FilterAverage(cur, prev, n, bpp, cand + 3 * step);
        cost[FILTER_PAETH] = FilterPaeth(cur, prev, n, bpp, cand + 4 * step);
        int best = FILTER_NONE;
        for (int k = 1; k < FILTER_KINDS; k++)
            if (cost[k] < cost[best]) best = k;
        out[0] = (unsigned char)best;
        memcpy(out + 1, cand + (size_t)best * step, n);
        unsigned char* t = cur;  // this row is the next one's row above
        cur = prev;
        prev = t;
    }
    free(work);
    return rows;
}

// ---- compression ------------------------------------------------------------------------

// Installs z (zn bytes) as the stream of png when it is the first or smaller
// than the one there, else frees it. 0 when there is none (memory).
static int KeepSmaller(PngData* png, unsigned char* z, size_t zn)
{
    if (!z) return 0;
    if (!png->zlib || zn < png->zlibSize) {
        free(png->zlib);
        png->zlib = z;
        png->zlibSize = zn;
    } else {
        free(z);
    }
    return 1;
}

// libdeflate's zlib stream of the rows, or null (memory).
static unsigned char* LibdeflateStream(const unsigned char* rows, size_t size, int deflateLevel, size_t* zn)
{
    struct libdeflate_compressor* c = libdeflate_alloc_compressor(deflateLevel);
    if (!c) return NULL;
    size_t bound = libdeflate_zlib_compress_bound(c, size);
    unsigned char* z = (unsigned char*)malloc(bound);
    *zn = z ? libdeflate_zlib_compress(c, rows, size, z, bound) : 0;
    libdeflate_free_compressor(c);
    if (*zn == 0) {  // a buffer of the bound always suffices
        free(z);
        return NULL;
    }
    return z;
}

// zlib's run-length coding of the rows: matches only at distance 1 (the runs
// that flat areas become once filtered), everything else Huffman-coded in
// blocks of 32K symbols, each with its own code. On a photo's filtered rows
// this is smaller than libdeflate's greedy and lazy parsers (their short
// matches cost more than the literals they replace) and several times
// faster. Null when out of memory.
static unsigned char* RunLengthStream(const unsigned char* rows, size_t size, size_t* zn)
{
    z_stream zs;
    memset(&zs, 0, sizeof zs);
    if (size > 0xFFFFFFFFu || deflateInit2(&zs, 6, Z_DEFLATED, 15, 9, Z_RLE) != Z_OK) return NULL;
    size_t bound = deflateBound(&zs, (uLong)size);
    unsigned char* z = (unsigned char*)malloc(bound);
    int done = 0;
    if (z && bound <= 0xFFFFFFFFu) {
        zs.next_in = (Bytef*)rows;
        zs.avail_in = (uInt)size;
        zs.next_out = z;
        zs.avail_out = (uInt)bound;
        done = deflate(&zs, Z_FINISH) == Z_STREAM_END;
    }
    *zn = zs.total_out;
    deflateEnd(&zs);
    if (!done) {
        free(z);
        return NULL;
    }
    return z;
}

int DeflatePngRows(PngData* png, const unsigned char* rows, size_t size, int deflateLevel)
{
    size_t zn = 0;
    unsigned char* z = LibdeflateStream(rows, size, deflateLevel, &zn);
    return KeepSmaller(png, z, zn);
}

// Whether libdeflate's matches pay off in a photo's rows: on a sample (bands
// of 16 rows, at least four where the image has them, at most every 256th
// row: a screen with photos in it shows there, and the gain on a large
// image's comes within about a point of the whole's) libdeflate at the
// level's setting must come out at least MATCHES_PAY percent smaller than
// the run-length coding. Only then is the whole image worth compressing
// again with it, several times the cost of the run-length coding. 1 or 0;
// -1: no memory.
enum { SAMPLE_EVERY = 256, SAMPLE_ROWS = 16, SAMPLE_BANDS = 4, MATCHES_PAY = 8 };

static int MatchesPay(const PngData* png, const unsigned char* rows, size_t size, int deflateLevel)
{
    int every = png->height / SAMPLE_BANDS;
    every = every < SAMPLE_ROWS ? SAMPLE_ROWS : every > SAMPLE_EVERY ? SAMPLE_EVERY : every;
    size_t line = size / (size_t)png->height, taken = 0;
    unsigned char* sample = (unsigned char*)malloc(size / (size_t)(every / SAMPLE_ROWS) + SAMPLE_ROWS * line);
    if (!sample) return -1;
    for (int y = 0; y < png->height; y += every) {
        size_t n = (size_t)(png->height - y < SAMPLE_ROWS ? png->height - y : SAMPLE_ROWS) * line;
        memcpy(sample + taken, rows + (size_t)y * line, n);
        taken += n;
    }
    size_t rle = 0, lz = 0;
    unsigned char* a = RunLengthStream(sample, taken, &rle);
    unsigned char* b = LibdeflateStream(sample, taken, deflateLevel, &lz);
    int pays = a && b ? lz * 100 < rle * (100 - MATCHES_PAY) : -1;
    free(a);
    free(b);
    free(sample);
    return pays;
}

int PngStrategies(const PngPlan* plan, const PngData* png)
{
    return plan->strategies | (png->flat ? plan->flatStrategies : 0);
}

// Above this libdeflate level (level 7's) a choice between filter strategies
// is made by compressing each at this level; only the better one gets the
// slow pass (the order of the two has agreed between the levels on every
// image tried), and its stream here stays when the slow pass does no better.
enum { TRIAL_LEVEL = 9 };

// The rows of an image that is not flat (a photo): run-length coding, and
// libdeflate as well where the sample says its matches pay off, or above
// the trial level (run-length coding costs little next to the near-optimal
// parser, and beats it on some photos); the smaller kept.
static int CompressPhotoRows(PngData* png, const unsigned char* rows, size_t size, int deflateLevel)
{
    size_t zn = 0;
    unsigned char* z = RunLengthStream(rows, size, &zn);
    if (!KeepSmaller(png, z, zn)) return 0;
    int pays = deflateLevel > TRIAL_LEVEL ? 1 : MatchesPay(png, rows, size, deflateLevel);
    if (pays < 0) return 0;
    return pays ? DeflatePngRows(png, rows, size, deflateLevel) : 1;
}

PngData* EncodePngData(const ImageBitmap* bmp, int level)
{
    PngPlan plan;
    if (!bmp || !PngLevelPlan(level, &plan)) return NULL;
    PngData* png = StartPngData(bmp, plan.palette);
    if (!png) return NULL;
    int strategies = PngStrategies(&plan, png), ok = 1;
    int photo = !png->flat && plan.deflateLevel > 0;
    int trial = (strategies & (strategies - 1)) != 0 && plan.deflateLevel > TRIAL_LEVEL;
    unsigned char* best = NULL;  // the filtered rows that did best at the trial level
    size_t bestSize = 0;
    for (int strategy = PNG_ROWS_UNFILTERED; ok && strategy <= PNG_ROWS_ADAPTIVE; strategy <<= 1) {
        if (!(strategies & strategy)) continue;
        size_t size;
        unsigned char* rows = FilterPngRows(bmp, png, strategy, &size);
        if (!rows) {
            ok = 0;
        } else if (photo) {
            ok = CompressPhotoRows(png, rows, size, plan.deflateLevel);
        } else if (!trial) {
            ok = DeflatePngRows(png, rows, size, plan.deflateLevel);
        } else {
            size_t before = png->zlib ? png->zlibSize : (size_t)-1;
            ok = DeflatePngRows(png, rows, size, TRIAL_LEVEL);
            if (ok && png->zlibSize < before) {
                free(best);
                best = rows;
                rows = NULL;
                bestSize = size;
            }
        }
        free(rows);
    }
    if (ok && best) ok = DeflatePngRows(png, best, bestSize, plan.deflateLevel);
    free(best);
    if (!ok) {
        FreePngData(png);
        return NULL;
    }
    return png;
}
