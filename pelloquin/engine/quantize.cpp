// Colour reduction (see the header): histogram, median cut refined by
// k-means, nearest entry.
#include "quantize.h"

#include <stdlib.h>
#include <string.h>

// Takes cell coordinates, not 0 to 255 values: red fills the highest bits, blue the lowest, so a
// byte has to be shifted down before it comes here.
static inline int BinOf(int r, int g, int b) { return (r << (2 * HIST_BITS)) | (g << HIST_BITS) | b; }

ColourHistogram* NewColourHistogram(void)
{
    // Zeroed memory matters, since AddToHistogram only ever adds to what is there. Null when
    // memory runs out.
    return (ColourHistogram*)calloc(1, sizeof(ColourHistogram));
}

// Accumulates, so several bitmaps can be fed into one histogram and share a palette.
void AddToHistogram(ColourHistogram* h, const ImageBitmap* bmp)
{
    int n = bmp->channels;
    for (int y = 0; y < bmp->height; y++) {
        const unsigned char* p = bmp->bits + (size_t)y * bmp->stride;
        for (int x = 0; x < bmp->width; x++, p += n) {
            // Clear pixels are only counted, so their hidden colour has no pull on the palette.
            if (IsClearPixel(p, n)) {
                h->clear++;
                continue;
            }
            // Pixels are stored blue first, hence p[2] for red. A red of 200 falls in cell 25,
            // while the sums below keep the full 200, so a cell's mean loses nothing to the coarse
            // grid.
            int bin = BinOf(p[2] >> 3, p[1] >> 3, p[0] >> 3);
            h->count[bin]++;
            h->sum[bin][0] += p[2];
            h->sum[bin][1] += p[1];
            h->sum[bin][2] += p[0];
        }
    }
}

// ---- median cut ---------------------------------------------------------------------

typedef struct ColourBox {
    // Inclusive bounds in cell coordinates, in the order red, green, blue; count is in pixels, not
    // cells.
    int lo[3], hi[3];
    uint64_t count;
} ColourBox;

// Shrinks a box to the cells it holds that are occupied, and counts them.
static void ShrinkBox(const ColourHistogram* hg, ColourBox* box)
{
    // The bounds start inside out, so the first occupied cell sets both ends.
    int lo[3] = { HIST_SIDE, HIST_SIDE, HIST_SIDE }, hi[3] = { -1, -1, -1 };
    uint64_t n = 0;
    for (int r = box->lo[0]; r <= box->hi[0]; r++)
        for (int g = box->lo[1]; g <= box->hi[1]; g++)
            for (int b = box->lo[2]; b <= box->hi[2]; b++) {
                uint32_t c = hg->count[BinOf(r, g, b)];
                if (!c) continue;
                n += c;
                int v[3] = { r, g, b };
                for (int a = 0; a < 3; a++) {
                    if (v[a] < lo[a]) lo[a] = v[a];
                    if (v[a] > hi[a]) hi[a] = v[a];
                }
            }
    box->count = n;
    if (n) for (int a = 0; a < 3; a++) { box->lo[a] = lo[a]; box->hi[a] = hi[a]; }
}

// Splits one box at a time until there are maxColours or nothing is left to split. Returns the
// number of boxes filled, 0 for a histogram without counted pixels.
static int MedianCut(const ColourHistogram* hg, int maxColours, ColourBox* boxes)
{
    int n = 1;
    boxes[0] = ColourBox{ { 0, 0, 0 }, { HIST_SIDE - 1, HIST_SIDE - 1, HIST_SIDE - 1 }, 0 };
    ShrinkBox(hg, &boxes[0]);
    if (!boxes[0].count) return 0;
    while (n < maxColours) {
        int best = -1, axis = 0;
        uint64_t bestScore = 0;
        for (int i = 0; i < n; i++) {
            int a = 0;
            for (int k = 1; k < 3; k++)
                if (boxes[i].hi[k] - boxes[i].lo[k] > boxes[i].hi[a] - boxes[i].lo[a]) a = k;
            // Pixels times longest side: 1000 pixels across cells 4 to 9 score 5000 and go before
            // 3000 pixels across two cells, which score 3000. A single cell scores 0 and so is
            // never chosen.
            uint64_t score = boxes[i].count * (uint64_t)(boxes[i].hi[a] - boxes[i].lo[a]);
            if (score > bestScore) { bestScore = score; best = i; axis = a; }
        }
        if (best < 0) break;  // every box is a single cell
        ColourBox* b = &boxes[best];
        uint64_t marginal[HIST_SIDE] = { 0 };
        for (int r = b->lo[0]; r <= b->hi[0]; r++)
            for (int g = b->lo[1]; g <= b->hi[1]; g++)
                for (int bl = b->lo[2]; bl <= b->hi[2]; bl++) {
                    int v[3] = { r, g, bl };
                    marginal[v[axis]] += hg->count[BinOf(r, g, bl)];
                }
        // Moves up until the lower part holds half the pixels. Slabs 4 to 7 with 10, 50, 30 and 10
        // pixels are cut after 5, where 60 of 100 are reached. Stopping short of the last slab
        // keeps both halves occupied, because a shrunk box has pixels in its end slabs.
        int cut = b->lo[axis];
        uint64_t acc = marginal[cut];
        while (cut < b->hi[axis] - 1 && acc * 2 < b->count) acc += marginal[++cut];
        // Copied before the lower half's bound changes, so that it keeps the old upper end.
        ColourBox upper = *b;
        b->hi[axis] = cut;
        upper.lo[axis] = cut + 1;
        ShrinkBox(hg, b);
        ShrinkBox(hg, &upper);
        boxes[n++] = upper;
    }
    return n;
}

// ---- k-means ------------------------------------------------------------------------

enum { KMEANS_PASSES = 4 };

// Squared distance with both sides in 1/16 units; a tie goes to the lower index.
static int NearestEntry(const int (*entries)[3], int count, const int* c)
{
    int best = 0;
    long bestD = -1;
    for (int i = 0; i < count; i++) {
        long dr = c[0] - entries[i][0], dg = c[1] - entries[i][1], db = c[2] - entries[i][2];
        long d = dr * dr + dg * dg + db * db;
        if (bestD < 0 || d < bestD) { bestD = d; best = i; }
    }
    return best;
}

// Fills pal with opaque entries, fewer than maxColours when the histogram has fewer occupied
// cells, and none when it has no counted pixels.
void PaletteFromHistogram(const ColourHistogram* hg, int maxColours, ColourPalette* pal)
{
    ColourBox boxes[256];
    int n = MedianCut(hg, maxColours < 256 ? maxColours : 256, boxes);
    pal->count = n;
    // Past this point at least one cell is occupied, so the arrays below are not of zero size.
    if (!n) return;
    // Each entry starts as the mean of the pixels in its box (in 1/16 units,
    // so that the passes below move entries by less than a step).
    int entries[256][3];
    for (int i = 0; i < n; i++) {
        uint64_t s[3] = { 0, 0, 0 }, c = 0;
        for (int r = boxes[i].lo[0]; r <= boxes[i].hi[0]; r++)
            for (int g = boxes[i].lo[1]; g <= boxes[i].hi[1]; g++)
                for (int b = boxes[i].lo[2]; b <= boxes[i].hi[2]; b++) {
                    int bin = BinOf(r, g, b);
                    c += hg->count[bin];
                    for (int a = 0; a < 3; a++) s[a] += hg->sum[bin][a];
                }
        // Rounded to the nearest 1/16: three pixels with a red sum of 301 give (4816 + 1) / 3 =
        // 1605, about 100.3.
        for (int a = 0; a < 3; a++) entries[i][a] = (int)(c ? (16 * s[a] + c / 2) / c : 0);
    }
    // The occupied cells, each as the mean of its colours and its count.
    int cells = 0;
    for (int bin = 0; bin < HIST_BINS; bin++) cells += hg->count[bin] != 0;
    int (*mean)[3] = (int (*)[3])malloc(sizeof(int[3]) * (size_t)cells);
    uint32_t* weight = (uint32_t*)malloc(sizeof(uint32_t) * (size_t)cells);
    uint64_t(*sum)[3] = (uint64_t(*)[3])malloc(sizeof(uint64_t[3]) * 256);
    uint64_t* count = (uint64_t*)malloc(sizeof(uint64_t) * 256);
    // Refinement is optional: when an allocation fails, the box means stand as the palette.
    if (mean && weight && sum && count) {
        int k = 0;
        for (int bin = 0; bin < HIST_BINS; bin++) {
            uint32_t c = hg->count[bin];
            if (!c) continue;
            for (int a = 0; a < 3; a++) mean[k][a] = (int)((16 * hg->sum[bin][a] + c / 2) / c);
            weight[k++] = c;
        }
        // Lloyd's passes: every cell to its nearest entry, every entry to the
        // mean of its cells. Median cut places entries by counts alone; this
        // moves them to where the colours are.
        for (int pass = 0; pass < KMEANS_PASSES; pass++) {
            memset(sum, 0, sizeof(uint64_t[3]) * 256);
            memset(count, 0, sizeof(uint64_t) * 256);
            for (int i = 0; i < cells; i++) {
                int e = NearestEntry(entries, n, mean[i]);
                // Weighted by pixels, so a crowded cell pulls its entry harder than a sparse one.
                for (int a = 0; a < 3; a++) sum[e][a] += (uint64_t)mean[i][a] * weight[i];
                count[e] += weight[i];
            }
            int moved = 0;
            for (int e = 0; e < n; e++) {
                if (!count[e]) continue;  // an entry nothing is nearest to stays
                for (int a = 0; a < 3; a++) {
                    int v = (int)((sum[e][a] + count[e] / 2) / count[e]);
                    moved |= v != entries[e][a];
                    entries[e][a] = v;
                }
            }
            // With no entry changed, another pass would assign every cell the same way.
            if (!moved) break;
        }
    }
    free(mean);
    free(weight);
    free(sum);
    free(count);
    for (int i = 0; i < n; i++) {
        for (int a = 0; a < 3; a++) {
            // Back to whole steps, rounded: 1605 becomes 1613 / 16 = 100.
            int v = (entries[i][a] + 8) / 16;
            pal->rgb[i][a] = (unsigned char)(v > 255 ? 255 : v);
        }
        pal->alpha[i] = 255;
    }
}

// ---- nearest entry ------------------------------------------------------------------

void InitNearestColours(NearestColours* n, const ColourPalette* pal)
{
    // The palette is referenced, not copied: it has to outlive n and stay unchanged, since answers
    // found from it are cached.
    n->pal = pal;
    // All bytes 0xFF make each 16-bit cell -1, which marks it as not yet looked up.
    memset(n->cell, 0xFF, sizeof n->cell);
}

// Looks up r, g and b, each 0 to 255, in a cache of 64 steps a channel, searching the palette only
// on a cell's first use. It writes to n, so threads cannot share one without locking.
int NearestColour(NearestColours* n, int r, int g, int b)
{
    int cell = (r >> 2) << 12 | (g >> 2) << 6 | (b >> 2);
    if (n->cell[cell] >= 0) return n->cell[cell];
    const ColourPalette* pal = n->pal;
    // Measures from near the middle of the cell, 202 for a red of 200, so the answer does not
    // depend on which of the cell's colours came first. It can therefore differ from the exact
    // nearest entry.
    int cr = (r & ~3) | 2, cg = (g & ~3) | 2, cb = (b & ~3) | 2, best = 0;
    long bestD = -1;
    for (int i = 0; i < pal->count; i++) {
        long dr = cr - pal->rgb[i][0], dg = cg - pal->rgb[i][1], db = cb - pal->rgb[i][2];
        long d = dr * dr + dg * dg + db * db;
        if (bestD < 0 || d < bestD) { bestD = d; best = i; }
    }
    n->cell[cell] = (int16_t)best;
    return best;
}
