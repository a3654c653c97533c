// The stretch of the image engine, in integer fixed point and separable:
// a horizontal pass per source row into 16-bit values carrying 8 fraction
// bits, then a vertical pass over the rows that each target row needs, kept
// in a small ring so that every source row is filtered once.
// Pixels with alpha are filtered premultiplied: each colour weighed by its
// alpha as well as by its coverage, so that the colour of a transparent
// pixel (often black) never bleeds into the edge of what is drawn. The
// horizontal pass keeps colour times alpha (0..65025) in 16 bits and alpha
// with 8 fraction bits; the colour is divided by the alpha at the end.
#include "resample.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

enum { WEIGHT_BITS = 14, WEIGHT_ONE = 1 << WEIGHT_BITS };

// For each target position: the first source position, how many follow, and
// their weights (summing to WEIGHT_ONE) at weights + offset.
typedef struct AxisWeights {
    int* first;
    int* count;
    int* offset;
    int32_t* weights;
    int maxTaps;
} AxisWeights;

static void FreeAxis(AxisWeights* a)
{
    free(a->first);
    free(a->count);
    free(a->offset);
    free(a->weights);
}

static int BuildAxis(AxisWeights* a, int from, int to)
{
    // Shrinking, a target pixel covers at most from/to + 1 source pixels;
    // enlarging, two.
    long long tapsMax = to < from ? (from + to - 1) / to + 1 : 2;
    a->first = (int*)malloc(sizeof(int) * (size_t)to);
    a->count = (int*)malloc(sizeof(int) * (size_t)to);
    a->offset = (int*)malloc(sizeof(int) * (size_t)to);
    a->weights = (int32_t*)malloc(sizeof(int32_t) * (size_t)(tapsMax * to));
    a->maxTaps = 1;
    if (!a->first || !a->count || !a->offset || !a->weights) return 0;
    int used = 0;
    for (int t = 0; t < to; t++) {
        int32_t* w = a->weights + used;
        int n;
        if (to < from) {
            // In units of 1/(from*to): target t spans [t*from, (t+1)*from),
            // source i spans [i*to, (i+1)*to).
            long long lo = (long long)t * from, hi = lo + from;
            int i0 = (int)(lo / to), i1 = (int)((hi - 1) / to);
            n = i1 - i0 + 1;
            int sum = 0, big = 0;
            for (int k = 0; k < n; k++) {
                long long s0 = (long long)(i0 + k) * to, s1 = s0 + to;
                long long cover = (s1 < hi ? s1 : hi) - (s0 > lo ? s0 : lo);
                w[k] = (int32_t)((cover * WEIGHT_ONE + from / 2) / from);
                sum += w[k];
                if (w[k] > w[big]) big = k;
            }
            w[big] += WEIGHT_ONE - sum;  // the rounding rest to the largest share
            a->first[t] = i0;
        } else if (to == from) {
            n = 1;
            w[0] = WEIGHT_ONE;
            a->first[t] = t;
        } else {
            // Pixel centres aligned: source position ((2t+1)*from - to) / (2*to).
            long long num = (2ll * t + 1) * from - to, den = 2ll * to;
            if (num <= 0) {
                n = 1; w[0] = WEIGHT_ONE; a->first[t] = 0;
            } else {
                int i0 = (int)(num / den);
                long long rest = num % den;
                if (i0 >= from - 1) {
                    n = 1; w[0] = WEIGHT_ONE; a->first[t] = from - 1;
                } else {
                    n = 2;
                    w[1] = (int32_t)((rest * WEIGHT_ONE + den / 2) / den);
                    w[0] = WEIGHT_ONE - w[1];
                    a->first[t] = i0;
                }
            }
        }
        a->count[t] = n;
        a->offset[t] = used;
        used += n;
        if (n > a->maxTaps) a->maxTaps = n;
    }
    return 1;
}

// One source row to `to` pixels, three channels, scaled by 256.
static void FilterRow(const unsigned char* src, uint16_t* out, const AxisWeights* ax, int to)
{
    for (int x = 0; x < to; x++) {
        const unsigned char* p = src + 3 * (size_t)ax->first[x];
        const int32_t* w = ax->weights + ax->offset[x];
        uint32_t b = 0, g = 0, r = 0;
        for (int k = 0; k < ax->count[x]; k++, p += 3) {
            b += p[0] * (uint32_t)w[k];
            g += p[1] * (uint32_t)w[k];
            r += p[2] * (uint32_t)w[k];
        }
        enum { SHIFT = WEIGHT_BITS - 8 };
        out[3 * x] = (uint16_t)((b + (1u << (SHIFT - 1))) >> SHIFT);
        out[3 * x + 1] = (uint16_t)((g + (1u << (SHIFT - 1))) >> SHIFT);
        out[3 * x + 2] = (uint16_t)((r + (1u << (SHIFT - 1))) >> SHIFT);
    }
}

// One source row with alpha (blue, green, red, alpha) to `to` pixels:
// blue, green and red times alpha (0..65025), alpha scaled by 256.
static void FilterRowPremultiplied(const unsigned char* src, uint16_t* out, const AxisWeights* ax, int to)
{
    for (int x = 0; x < to; x++) {
        const unsigned char* p = src + 4 * (size_t)ax->first[x];
        const int32_t* w = ax->weights + ax->offset[x];
        uint32_t b = 0, g = 0, r = 0, a = 0;
        for (int k = 0; k < ax->count[x]; k++, p += 4) {
            uint32_t wa = p[3] * (uint32_t)w[k];  // the weight of this pixel's colour
            b += p[0] * wa;
            g += p[1] * wa;
            r += p[2] * wa;
            a += wa;
        }
        enum { SHIFT = WEIGHT_BITS - 8 };
        out[4 * x] = (uint16_t)((b + (1u << (WEIGHT_BITS - 1))) >> WEIGHT_BITS);
        out[4 * x + 1] = (uint16_t)((g + (1u << (WEIGHT_BITS - 1))) >> WEIGHT_BITS);
        out[4 * x + 2] = (uint16_t)((r + (1u << (WEIGHT_BITS - 1))) >> WEIGHT_BITS);
        out[4 * x + 3] = (uint16_t)((a + (1u << (SHIFT - 1))) >> SHIFT);
    }
}

// The sums of one target row with alpha back to straight colour: alpha is
// a sum of alpha * 256 * weight, each colour of colour * alpha * weight.
static void UnpremultiplyRow(const uint32_t* acc, unsigned char* out, int width)
{
    for (int x = 0; x < width; x++, acc += 4, out += 4) {
        uint32_t a = acc[3];
        unsigned alpha = (a + (1u << (WEIGHT_BITS + 7))) >> (WEIGHT_BITS + 8);
        if (alpha == 0) {
            memset(out, 0, 4);
            continue;
        }
        float scale = 256.0f / (float)a;
        for (int c = 0; c < 3; c++) {
            float v = (float)acc[c] * scale + 0.5f;
            out[c] = (unsigned char)(v >= 255.0f ? 255 : (unsigned)v);
        }
        out[3] = (unsigned char)alpha;
    }
}

ImageBitmap* ResampleBitmap(const ImageBitmap* src, int width, int height)
{
    if (!src || width <= 0 || height <= 0) return NULL;
    int n = src->channels;
    ImageBitmap* dst = n == 4 ? CreateAlphaBitmap(width, height) : CreateImageBitmap(width, height);
    if (!dst) return NULL;
    int sw = src->width, sh = src->height;
    if (sw == width && sh == height) {
        for (int y = 0; y < height; y++)
            memcpy(dst->bits + (size_t)y * dst->stride, src->bits + (size_t)y * src->stride, (size_t)width * n);
        return dst;
    }
    AxisWeights ax = { 0, 0, 0, 0, 0 }, ay = { 0, 0, 0, 0, 0 };
    int ok = BuildAxis(&ax, sw, width) && BuildAxis(&ay, sh, height);
    size_t rowValues = (size_t)width * n;
    int ringRows = ay.maxTaps;
    uint16_t* ring = ok ? (uint16_t*)malloc(sizeof(uint16_t) * rowValues * (size_t)ringRows) : NULL;
    int* ringHolds = ok ? (int*)malloc(sizeof(int) * (size_t)ringRows) : NULL;
    uint32_t* acc = ok ? (uint32_t*)malloc(sizeof(uint32_t) * rowValues) : NULL;
    ok = ok && ring && ringHolds && acc;
    if (ok) {
        for (int i = 0; i < ringRows; i++) ringHolds[i] = -1;
        // The windows of source rows move forward monotonically and are at
        // most ringRows long, so slot (row % ringRows) is never still needed
        // when it is reused.
        for (int y = 0; y < height; y++) {
            memset(acc, 0, sizeof(uint32_t) * rowValues);
            const int32_t* w = ay.weights + ay.offset[y];
            for (int k = 0; k < ay.count[y]; k++) {
                int row = ay.first[y] + k, slot = row % ringRows;
                uint16_t* h = ring + (size_t)slot * rowValues;
                if (ringHolds[slot] != row) {
                    if (n == 4) FilterRowPremultiplied(src->bits + (size_t)row * src->stride, h, &ax, width);
                    else FilterRow(src->bits + (size_t)row * src->stride, h, &ax, width);
                    ringHolds[slot] = row;
                }
                uint32_t wk = (uint32_t)w[k];
                for (size_t i = 0; i < rowValues; i++) acc[i] += h[i] * wk;
            }
            unsigned char* out = dst->bits + (size_t)y * dst->stride;
            if (n == 4) {
                UnpremultiplyRow(acc, out, width);
                continue;
            }
            for (size_t i = 0; i < rowValues; i++)
                out[i] = (unsigned char)((acc[i] + (1u << (WEIGHT_BITS + 7))) >> (WEIGHT_BITS + 8));
        }
    }
    free(acc);
    free(ringHolds);
    free(ring);
    FreeAxis(&ax);
    FreeAxis(&ay);
    if (!ok) { DeleteImageBitmap(dst); return NULL; }
    return dst;
}
