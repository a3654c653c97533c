// The JPEG writer's coefficients (see the header): colour conversion and
// chroma halving, the forward DCT, the quantisation tables and the trellis.
// The loops over pixels and coefficients have no branches that depend on
// the data (the sign of a coefficient is a coin toss, which a branch
// predictor loses), and most vectorise; nothing is allocated per block.
#include "jpeg_quantize.h"

#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

// ---- quantisation tables ----------------------------------------------------------

// The base table at quality 50, natural order: N. Robidoux's perceptual
// table (proposed for ImageMagick in 2012, mozjpeg's default), for luma and
// chroma alike. Next to the standard's example tables (Annex K) it keeps
// the low frequencies and chroma finer and the high frequencies coarser;
// measured with butteraugli on photographs it needs about a sixth fewer
// bytes for the same look. The tables of Klein, Silverstein and Carney
// (1992) and of Peterson, Ahumada and Watson (1993) saved less.
static const unsigned short kBaseTable[64] = {
    16, 16, 16, 18, 25,  37,  56,  85,  16, 17, 20,  27,  34,  40,  53,  75,
    16, 20, 24, 31, 43,  62,  91,  135, 18, 27, 31,  40,  53,  74,  106, 156,
    25, 34, 43, 53, 69,  94,  131, 189, 37, 40, 62,  74,  94,  124, 169, 238,
    56, 53, 91, 106, 131, 169, 226, 311, 85, 75, 135, 156, 189, 238, 311, 418,
};

void JpegQuantTables(int quality, unsigned luma[64], unsigned chroma[64])
{
    if (quality < 1) quality = 1;
    if (quality > 100) quality = 100;
    // The scaling of the standard's example tables that every JPEG tool
    // uses: 50 gives the base table, 100 all ones; baseline limits to 255.
    long scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
    for (int i = 0; i < 64; i++) {
        long v = (kBaseTable[i] * scale + 50) / 100;
        luma[i] = chroma[i] = (unsigned)(v < 1 ? 1 : v > 255 ? 255 : v);
    }
}

// ---- blocks ---------------------------------------------------------------------------

void JpegPlaneSizes(int width, int height, JpegPlanes* planes)
{
    int cw = (width + 1) / 2, ch = (height + 1) / 2;
    planes->blocksWide[0] = (width + 7) / 8;
    planes->blocksHigh[0] = (height + 7) / 8;
    planes->blocksWide[1] = planes->blocksWide[2] = (cw + 7) / 8;
    planes->blocksHigh[1] = planes->blocksHigh[2] = (ch + 7) / 8;
}

// The forward DCT of Arai, Agui and Nakajima (1988) in floats, as libjpeg's
// float DCT: one pass down the columns, eight at a time (the compiler makes
// vectors of them), a transposition, and the same pass again. Its outputs
// are the coefficients scaled by a factor per position, which one
// multiplication per coefficient takes back out (to 8 times the
// coefficient, what is stored).
static void DctColumns(float d[8][8])
{
    for (int x = 0; x < 8; x++) {
        float t0 = d[0][x] + d[7][x], t7 = d[0][x] - d[7][x];
        float t1 = d[1][x] + d[6][x], t6 = d[1][x] - d[6][x];
        float t2 = d[2][x] + d[5][x], t5 = d[2][x] - d[5][x];
        float t3 = d[3][x] + d[4][x], t4 = d[3][x] - d[4][x];
        float t10 = t0 + t3, t13 = t0 - t3, t11 = t1 + t2, t12 = t1 - t2;
        d[0][x] = t10 + t11;
        d[4][x] = t10 - t11;
        float z1 = (t12 + t13) * 0.707106781f;
        d[2][x] = t13 + z1;
        d[6][x] = t13 - z1;
        t10 = t4 + t5;
        t11 = t5 + t6;
        t12 = t6 + t7;
        float z5 = (t10 - t12) * 0.382683433f;
        float z2 = 0.541196100f * t10 + z5, z4 = 1.306562965f * t12 + z5, z3 = t11 * 0.707106781f;
        float z11 = t7 + z3, z13 = t7 - z3;
        d[5][x] = z13 + z2;
        d[3][x] = z13 - z2;
        d[1][x] = z11 + z4;
        d[7][x] = z11 - z4;
    }
}

// 1 / a(k), a(0) = 1, a(k) = sqrt 2 cos(k pi / 16): what the AAN outputs
// of frequency k are scaled by along each axis (a constant table: workers
// start on it at once).
static const float kAanUnscale[8] = { 1.000000000f, 0.720959822f, 0.765366865f, 0.850430095f,
                                      1.000000000f, 1.272758581f, 1.847759065f, 3.624509785f };

// Rounded half away from zero without a branch: the signs of real
// pictures' coefficients are a coin toss, which a branch predictor loses.
static inline short RoundAway(float v) { return (short)(int)(v + copysignf(0.5f, v)); }

// 8x8 samples (rows stride floats apart) to 8 times their coefficients.
static void ForwardDct(const float* in, int stride, short* out)
{
    float d[8][8], t[8][8];
    for (int y = 0; y < 8; y++) memcpy(d[y], in + (size_t)y * stride, sizeof d[y]);
    DctColumns(d);
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) t[x][y] = d[y][x];
    DctColumns(t);
    // t[u][v] holds the coefficient of row frequency v, column frequency u.
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) d[y][x] = t[x][y] * (kAanUnscale[y] * kAanUnscale[x]);
    // Samples within +-128 keep 8 x DCT within +-8192: no clamp.
    for (int i = 0; i < 64; i++) out[i] = RoundAway((&d[0][0])[i]);
}

int JpegTransform(const ImageBitmap* bmp, const JpegPlanes* planes)
{
    int w = bmp->width, h = bmp->height;
    int yw = planes->blocksWide[0] * 8, cw = planes->blocksWide[1] * 8;
    // One band of 16 rows: Y at full size, Cb and Cr at half, and the sums
    // of the colour channels over each pair of pixels; with alpha, a row
    // composed over white.
    size_t floats = (size_t)16 * yw + (size_t)2 * 8 * cw + (size_t)3 * cw;
    float* buf = (float*)calloc(floats, sizeof(float));
    unsigned char* flat = bmp->channels == 4 ? (unsigned char*)malloc((size_t)w * 3) : NULL;
    if (!buf || (bmp->channels == 4 && !flat)) {
        free(buf);
        free(flat);
        return 0;
    }
    float* yb = buf;
    float* cbb = yb + (size_t)16 * yw;
    float* crb = cbb + (size_t)8 * cw;
    float* sb = crb + (size_t)8 * cw;
    float* sg = sb + cw;
    float* sr = sg + cw;
    int bands = (planes->blocksHigh[0] + 1) / 2;
    for (int band = 0; band < bands; band++) {
        for (int r = 0; r < 16; r++) {
            int sy = band * 16 + r;
            if (sy > h - 1) sy = h - 1;
            const unsigned char* px = bmp->bits + (size_t)sy * bmp->stride;
            if (flat) {
                ComposeOverWhite(px, flat, w);
                px = flat;
            }
            // Luma of each pixel, and the colour channels summed over pairs
            // of pixels across (and, at odd rows, added to the row above's:
            // the 2x2 sums), in one pass over the row.
            float* yr = yb + (size_t)r * yw;
            float keep = (r & 1) ? 1.0f : 0.0f;
            int pairs = w / 2;
            for (int c = 0; c < pairs; c++) {
                const unsigned char* p = px + 6 * c;
                float b0 = p[0], g0 = p[1], r0 = p[2], b1 = p[3], g1 = p[4], r1 = p[5];
                yr[2 * c] = 0.114f * b0 + 0.587f * g0 + 0.299f * r0 - 128.0f;
                yr[2 * c + 1] = 0.114f * b1 + 0.587f * g1 + 0.299f * r1 - 128.0f;
                sb[c] = sb[c] * keep + (b0 + b1);
                sg[c] = sg[c] * keep + (g0 + g1);
                sr[c] = sr[c] * keep + (r0 + r1);
            }
            // The last pixel of an odd width, and the padding: the last pixel again.
            const unsigned char* last = px + 3 * (w - 1);
            float lb = last[0], lg = last[1], lr = last[2];
            for (int x = 2 * pairs; x < yw; x++) yr[x] = 0.114f * lb + 0.587f * lg + 0.299f * lr - 128.0f;
            for (int c = pairs; c < cw; c++) {
                sb[c] = sb[c] * keep + 2 * lb;
                sg[c] = sg[c] * keep + 2 * lg;
                sr[c] = sr[c] * keep + 2 * lr;
            }
            if (r & 1) {
                float* cbr = cbb + (size_t)(r / 2) * cw;
                float* crr = crb + (size_t)(r / 2) * cw;
                for (int c = 0; c < cw; c++) {
                    cbr[c] = 0.25f * (0.5f * sb[c] - 0.168735892f * sr[c] - 0.331264108f * sg[c]);
                    crr[c] = 0.25f * (0.5f * sr[c] - 0.418687589f * sg[c] - 0.081312411f * sb[c]);
                }
            }
        }
        for (int half = 0; half < 2; half++) {
            int by = band * 2 + half;
            if (by >= planes->blocksHigh[0]) break;
            JpegBlock* row = planes->rows[0][by];
            for (int bx = 0; bx < planes->blocksWide[0]; bx++) ForwardDct(yb + (size_t)half * 8 * yw + bx * 8, yw, row[bx]);
        }
        if (band < planes->blocksHigh[1]) {
            for (int bx = 0; bx < planes->blocksWide[1]; bx++) {
                ForwardDct(cbb + bx * 8, cw, planes->rows[1][band][bx]);
                ForwardDct(crb + bx * 8, cw, planes->rows[2][band][bx]);
            }
        }
    }
    free(buf);
    free(flat);
    return 1;
}

// ---- quantisation -------------------------------------------------------------------

// The natural index of each zigzag position, and one past the end repeated
// (a guard, as libjpeg's).
static const unsigned char kZigzag[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

static inline int BitLength(unsigned v) { return v ? 32 - __builtin_clz(v) : 0; }

// What one table of AC symbols costs: bits per run/size symbol (EOB 0x00,
// ZRL 0xF0), the value bits apart.
typedef struct AcRates {
    float bits[256];
} AcRates;

// Per component, in natural order: the factors from stored coefficients (8
// times the DCT) to multiples of the quantisation step, and half a step in
// stored units (4 times the step), the least magnitude that rounds to 1.
typedef struct BlockScale {
    float toSteps[64];
    short half[64];
} BlockScale;

// The zigzag position of each natural index.
static const unsigned char kZigzagOf[64] = {
    0,  1,  5,  6,  14, 15, 27, 28, 2,  4,  7,  13, 16, 26, 29, 42, 3,  8,  12, 17, 25, 30,
    41, 43, 9,  11, 18, 24, 31, 40, 44, 53, 10, 19, 23, 32, 39, 45, 52, 54, 20, 22, 33, 38,
    46, 51, 55, 60, 21, 34, 37, 47, 50, 56, 59, 61, 35, 36, 48, 49, 57, 58, 62, 63,
};

// The zigzag positions of a block's AC coefficients whose magnitude
// reaches half a step, the ones that can be non-zero (bit k for zigzag
// position k), and those coefficients and DC in quantisation steps (x, in
// natural order; the others are left unset). The test runs over all 64 in
// natural order on the stored integers, which vectorises; only the few
// live coefficients are then converted and placed in zigzag order.
static uint64_t BlockSteps(const short* block, const BlockScale* s, float* x)
{
    unsigned char flags[64];
    for (int n = 0; n < 64; n++) {
        int v = block[n] < 0 ? -block[n] : block[n];
        flags[n] = (unsigned char)(v >= s->half[n]);
    }
    flags[0] = 0;
    // Eight flag bytes (0 or 1) to eight bits at once: the multiplication
    // moves byte i's bit to bit 56 + i.
    uint64_t natural = 0;
    for (int g = 0; g < 8; g++) {
        uint64_t word;
        memcpy(&word, flags + 8 * g, 8);
        natural |= ((word * 0x0102040810204080ull) >> 56) << (8 * g);
    }
    x[0] = block[0] * s->toSteps[0];
    uint64_t live = 0;
    while (natural) {
        int n = __builtin_ctzll(natural);
        natural &= natural - 1;
        x[n] = block[n] * s->toSteps[n];
        live |= 1ull << kZigzagOf[n];
    }
    return live;
}

// The AC symbols that rounding would code, counted over the live
// coefficients only (few in most blocks).
static void CountSymbols(const short* block, const BlockScale* s, unsigned* counts)
{
    float x[64];
    uint64_t live = BlockSteps(block, s, x);
    int last = 0;
    while (live) {
        int k = __builtin_ctzll(live);
        live &= live - 1;
        int run = k - last - 1;
        counts[0xF0] += (unsigned)(run >> 4);
        counts[(run & 15) << 4 | BitLength((unsigned)(fabsf(x[kZigzag[k]]) + 0.5f))]++;
        last = k;
    }
    if (last < 63) counts[0]++;
}

// Bits per symbol from the counts: the ideal code lengths, within the 1 to
// 16 bits that a JPEG Huffman code can give; unseen symbols cost the most.
static void RatesFromCounts(const unsigned* counts, AcRates* rates)
{
    double total = 0;
    for (int i = 0; i < 256; i++) total += counts[i];
    for (int i = 0; i < 256; i++) {
        double b = -log2((counts[i] + 0.5) / (total + 128.0));
        rates->bits[i] = (float)(b < 1 ? 1 : b > 16 ? 16 : b);
    }
}

// Trellis quantisation of one block, in place: the AC values that minimise
// bits + lambda * sum of squared errors (in quantisation steps),
// for JPEG's run-length code (runs, ZRL and EOB). Only coefficients that
// reach half a step can be non-zero (the others are zero on every path, so
// their error is the same for all and left out); each tries its rounded
// value and the largest value of one bit less. The choice is a shortest
// path through the live coefficients: node j (coefficient kept) is reached
// from an earlier node i, the live ones between them zeroed into the run.
// Predecessors are looked for among the start and the last few nodes: a
// path that zeroes more live coefficients in a row is all but never the
// shortest, and the search stays linear. DC is rounded.
enum { TRELLIS_LOOKBACK = 4 };

static void TrellisBlock(short* block, const BlockScale* s, const AcRates* rates, float lambda)
{
    float x[64];
    uint64_t live = BlockSteps(block, s, x);
    // Node 0 is the start (position 0, before any AC). zeroed[j]: the cost
    // of zeroing the live coefficients of nodes 1..j.
    float cost[64], zeroed[64];
    int from[64], pos[64], val[64];
    cost[0] = 0;
    zeroed[0] = 0;
    pos[0] = 0;
    const float* bits = rates->bits;
    const float zrl = bits[0xF0];
    int m = 0;
    while (live) {
        int k = __builtin_ctzll(live);
        live &= live - 1;
        int n = kZigzag[k];
        float a = fabsf(x[n]);
        int v1 = (int)(a + 0.5f), s1 = BitLength((unsigned)v1);
        int v2 = (1 << (s1 - 1)) - 1, s2 = s1 - 1;  // 0 when v1 is 1: no second choice
        float d1 = lambda * (a - v1) * (a - v1) + s1;
        float d2 = v2 ? lambda * (a - v2) * (a - v2) + s2 : 1e30f;
        float best = 1e30f;
        int bestFrom = 0, bestVal = v1;
        int first = m - TRELLIS_LOOKBACK + 1;
        first = first < 1 ? 1 : first;
        for (int i = 0; i <= m; i = i == 0 ? first : i + 1) {
            int run = k - pos[i] - 1;
            float base = cost[i] + zeroed[m] - zeroed[i] + (float)(run >> 4) * zrl;
            const float* sym = bits + ((run & 15) << 4);
            float c1 = base + sym[s1] + d1, c2 = base + sym[s2] + d2;
            float c = c1 <= c2 ? c1 : c2;
            int v = c1 <= c2 ? v1 : v2;
            int better = c < best;
            best = better ? c : best;
            bestFrom = better ? i : bestFrom;
            bestVal = better ? v : bestVal;
        }
        m++;
        cost[m] = best;
        zeroed[m] = zeroed[m - 1] + lambda * a * a;
        from[m] = bestFrom;
        pos[m] = k;
        val[m] = bestVal;
    }
    // The end: after the last node kept, zeros and an EOB (none when the
    // last is position 63).
    int last = 0;
    float best = zeroed[m] + bits[0];
    for (int j = 1; j <= m; j++) {
        float c = cost[j] + zeroed[m] - zeroed[j] + (pos[j] < 63 ? bits[0] : 0);
        int better = c < best;
        best = better ? c : best;
        last = better ? j : last;
    }
    short dc = RoundAway(x[0]);
    memset(block, 0, sizeof(short) * 64);
    block[0] = dc;
    for (int j = last; j > 0; j = from[j]) {
        int n = kZigzag[pos[j]];
        block[n] = (short)(int)copysignf((float)val[j], x[n]);
    }
}

static void RoundBlock(short* block, const BlockScale* s)
{
    for (int n = 0; n < 64; n++) block[n] = RoundAway(block[n] * s->toSteps[n]);
}

// How busy each luma block is: the sum of its AC magnitudes (in DCT units),
// then the least of that over the block and its eight neighbours, so that a
// flat area next to an edge or a texture counts as flat (errors there show).
static float* LumaMasking(const JpegPlanes* planes)
{
    int bw = planes->blocksWide[0], bh = planes->blocksHigh[0];
    size_t n = (size_t)bw * bh;
    float* act = (float*)malloc(sizeof(float) * 2 * n);
    if (!act) return NULL;
    float* eroded = act + n;
    for (int by = 0; by < bh; by++)
        for (int bx = 0; bx < bw; bx++) {
            const short* b = planes->rows[0][by][bx];
            float a = 0;
            for (int k = 1; k < 64; k++) a += fabsf((float)b[k]);
            act[(size_t)by * bw + bx] = a * 0.125f;
        }
    for (int by = 0; by < bh; by++) {
        const float* up = act + (size_t)(by > 0 ? by - 1 : by) * bw;
        const float* row = act + (size_t)by * bw;
        const float* down = act + (size_t)(by + 1 < bh ? by + 1 : by) * bw;
        for (int bx = 0; bx < bw; bx++) {
            int l = bx > 0 ? bx - 1 : bx, r = bx + 1 < bw ? bx + 1 : bx;
            float m = row[bx];
            for (int x = l; x <= r; x++) {
                m = up[x] < m ? up[x] : m;
                m = row[x] < m ? row[x] : m;
                m = down[x] < m ? down[x] : m;
            }
            eroded[(size_t)by * bw + bx] = m;
        }
    }
    return act;
}

// The trellis's lambda: bits per squared step of error in a flat block, and
// the masking (summed AC magnitude, DCT units) at which it halves. In flat
// areas, where errors show, the trellis all but rounds; in busy ones it
// drops what costs many bits and shows little. Errors are counted in
// quantisation steps, so lambda follows the quality through the tables:
// the same choice costs a finer table more error in pixel terms. Measured
// with butteraugli on photographs against plain rounding and mozjpeg.
static const float kLambdaFlat = 400.0f;
static const float kMaskingHalf = 60.0f;

void JpegQuantize(const JpegPlanes* planes, const unsigned luma[64], const unsigned chroma[64])
{
    BlockScale scales[2];
    for (int c = 0; c < 2; c++) {
        const unsigned* q = c ? chroma : luma;
        for (int k = 0; k < 64; k++) {
            scales[c].toSteps[k] = 1.0f / (8.0f * (float)q[k]);
            scales[c].half[k] = (short)(4 * q[k]);
        }
    }
    float* act = LumaMasking(planes);
    if (!act) {
        // Out of memory for the masking: plain rounding still makes the file.
        for (int ci = 0; ci < 3; ci++)
            for (int by = 0; by < planes->blocksHigh[ci]; by++)
                for (int bx = 0; bx < planes->blocksWide[ci]; bx++) RoundBlock(planes->rows[ci][by][bx], &scales[ci > 0]);
        return;
    }
    // What the symbols cost: the statistics of rounding, luma and chroma.
    unsigned counts[2][256];
    memset(counts, 0, sizeof counts);
    for (int ci = 0; ci < 3; ci++)
        for (int by = 0; by < planes->blocksHigh[ci]; by++)
            for (int bx = 0; bx < planes->blocksWide[ci]; bx++)
                CountSymbols(planes->rows[ci][by][bx], &scales[ci > 0], counts[ci > 0]);
    AcRates rates[2];
    RatesFromCounts(counts[0], &rates[0]);
    RatesFromCounts(counts[1], &rates[1]);
    int bw = planes->blocksWide[0], bh = planes->blocksHigh[0];
    const float* eroded = act + (size_t)bw * bh;
    for (int ci = 0; ci < 3; ci++)
        for (int by = 0; by < planes->blocksHigh[ci]; by++)
            for (int bx = 0; bx < planes->blocksWide[ci]; bx++) {
                // A chroma block takes the least masking of its four luma blocks.
                float e;
                if (ci == 0) e = eroded[(size_t)by * bw + bx];
                else {
                    int x0 = 2 * bx, y0 = 2 * by, x1 = x0 + 1 < bw ? x0 + 1 : x0, y1 = y0 + 1 < bh ? y0 + 1 : y0;
                    const float* r0 = eroded + (size_t)y0 * bw;
                    const float* r1 = eroded + (size_t)y1 * bw;
                    e = r0[x0] < r0[x1] ? r0[x0] : r0[x1];
                    e = r1[x0] < e ? r1[x0] : e;
                    e = r1[x1] < e ? r1[x1] : e;
                }
                float lambda = kLambdaFlat / (1.0f + e / kMaskingHalf);
                TrellisBlock(planes->rows[ci][by][bx], &scales[ci > 0], &rates[ci > 0], lambda);
            }
    free(act);
}
