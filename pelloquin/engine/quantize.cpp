// Colour reduction (see the header): histogram, a variance-based cut
// refined by k-means to convergence, nearest entry.
#include "quantize.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

// Takes cell coordinates, not 0 to 255 values: red fills the highest bits, blue the lowest, so a
// byte has to be shifted down before it comes here.
static inline int BinOf(int r, int g, int b) { return (r << (2 * HIST_BITS)) | (g << HIST_BITS) | b; }

enum { HIST_SHIFT = 8 - HIST_BITS };

enum { HIST_MIN_BITS = 12 };

// Zeroed slots, written here rather than taken zeroed from calloc: a fresh
// page that is read before it is written is shared zeros until then, and
// the write that follows makes the system flush every processor's TLB. The
// memset goes through a pointer the compiler cannot see through, or it
// would turn malloc and memset back into calloc.
static void* (*volatile g_zeroFill)(void*, int, size_t) = memset;

static void* ZeroedBlock(size_t bytes)
{
    void* p = malloc(bytes);
    if (p) g_zeroFill(p, 0, bytes);
    return p;
}

static HistogramCell* HistSlots(unsigned bits)
{
    return (HistogramCell*)ZeroedBlock(sizeof(HistogramCell) << bits);
}

ColourHistogram* NewColourHistogram(void)
{
    ColourHistogram* h = (ColourHistogram*)calloc(1, sizeof(ColourHistogram));
    if (h && !(h->slot = HistSlots(HIST_MIN_BITS))) {
        free(h);
        return NULL;
    }
    if (h) h->bits = HIST_MIN_BITS;
    return h;
}

void FreeColourHistogram(ColourHistogram* h)
{
    if (h) free(h->slot);
    free(h);
}

void ClearHistogram(ColourHistogram* h)
{
    memset(h->slot, 0, sizeof(HistogramCell) << h->bits);
    h->occupied = 0;
    h->clear = 0;
}

static inline unsigned HistHash(uint32_t key, unsigned bits) { return (key * 2654435761u) >> (32 - bits); }

// The slot of a bin's cell, made when it is new; null when the table must
// grow and cannot.
static HistogramCell* HistCell(ColourHistogram* h, uint32_t key)
{
    unsigned mask = (1u << h->bits) - 1, i = HistHash(key, h->bits);
    while (h->slot[i].key && h->slot[i].key != key) i = (i + 1) & mask;
    if (h->slot[i].key) return &h->slot[i];
    if (2 * (h->occupied + 1) > (1u << h->bits)) {  // at most half full: short probes
        unsigned bits = h->bits + 1;
        HistogramCell* grown = HistSlots(bits);
        if (!grown) return NULL;
        for (uint32_t j = 0; j < (1u << h->bits); j++) {
            if (!h->slot[j].key) continue;
            unsigned k = HistHash(h->slot[j].key, bits);
            while (grown[k].key) k = (k + 1) & ((1u << bits) - 1);
            grown[k] = h->slot[j];
        }
        free(h->slot);
        h->slot = grown;
        h->bits = bits;
        mask = (1u << bits) - 1;
        i = HistHash(key, bits);
        while (h->slot[i].key) i = (i + 1) & mask;
    }
    h->slot[i].key = key;
    h->occupied++;
    return &h->slot[i];
}

int AddToHistogram(ColourHistogram* h, const ImageBitmap* bmp)
{
    int n = bmp->channels;
    uint32_t lastKey = 0;
    HistogramCell* c = NULL;  // the cell of lastKey: runs of a cell need no lookup
    for (int y = 0; y < bmp->height; y++) {
        const unsigned char* p = bmp->bits + (size_t)y * bmp->stride;
        for (int x = 0; x < bmp->width; x++, p += n) {
            if (IsClearPixel(p, n)) {
                h->clear++;
                continue;
            }
            uint32_t key = (uint32_t)BinOf(p[2] >> HIST_SHIFT, p[1] >> HIST_SHIFT, p[0] >> HIST_SHIFT) + 1;
            if (key != lastKey) {
                if (!(c = HistCell(h, key))) return 0;
                lastKey = key;
            }
            c->count++;
            c->sum[0] += p[2] & ((1 << HIST_SHIFT) - 1);
            c->sum[1] += p[1] & ((1 << HIST_SHIFT) - 1);
            c->sum[2] += p[0] & ((1 << HIST_SHIFT) - 1);
        }
    }
    return 1;
}

int CountColour(ColourHistogram* h, uint32_t colour, int64_t n)
{
    int r = colour >> 16 & 255, g = colour >> 8 & 255, b = colour & 255;
    HistogramCell* c = HistCell(h, (uint32_t)BinOf(r >> HIST_SHIFT, g >> HIST_SHIFT, b >> HIST_SHIFT) + 1);
    if (!c) return 0;
    uint32_t k = (uint32_t)n;  // counts wrap on the way and end where they would
    c->count += k;
    c->sum[0] += k * (uint32_t)(r & ((1 << HIST_SHIFT) - 1));
    c->sum[1] += k * (uint32_t)(g & ((1 << HIST_SHIFT) - 1));
    c->sum[2] += k * (uint32_t)(b & ((1 << HIST_SHIFT) - 1));
    return 1;
}

// ---- the occupied cells ---------------------------------------------------------------

typedef struct Cell {
    int bin;
    double count, sum[3];
    double q;  // |sum|^2 / count
} Cell;

static int Coordinate(int bin, int axis) { return (bin >> (HIST_BITS * (2 - axis))) & (HIST_SIDE - 1); }

// ---- the first cut: boxes split where the squared error falls most ----------------
// A box holds a run of the cells (each with its pixels at the cell's mean:
// what lies inside a cell no cut can split): their count, colour sums, and
// the sum of their q, from which the squared error of the pixels about the
// box's mean follows.

typedef struct ColourBox {
    int begin, end;  // its cells
    double count, sum[3], q;
} ColourBox;

static double BoxError(double count, const double* sum, double q)
{
    return count > 0 ? q - (sum[0] * sum[0] + sum[1] * sum[1] + sum[2] * sum[2]) / count : 0;
}

static void SumBox(const Cell* cells, ColourBox* box)
{
    box->count = box->q = 0;
    box->sum[0] = box->sum[1] = box->sum[2] = 0;
    for (int i = box->begin; i < box->end; i++) {
        box->count += cells[i].count;
        box->q += cells[i].q;
        for (int a = 0; a < 3; a++) box->sum[a] += cells[i].sum[a];
    }
}

// Splits a box of more than one cell where the two halves' squared errors
// add up to the least, on whichever axis that is; its cells are reordered
// into the two runs. The lower half stays in box. 0 when it cannot be split.
static int SplitBox(Cell* cells, ColourBox* box, ColourBox* upper)
{
    // The slices of the box along each axis: counts, sums, q.
    double cnt[3][HIST_SIDE], sum[3][HIST_SIDE][3], q[3][HIST_SIDE];
    int lo[3] = { HIST_SIDE, HIST_SIDE, HIST_SIDE }, hi[3] = { -1, -1, -1 };
    for (int i = box->begin; i < box->end; i++) {
        for (int a = 0; a < 3; a++) {
            int v = Coordinate(cells[i].bin, a);
            if (v < lo[a]) lo[a] = v;
            if (v > hi[a]) hi[a] = v;
        }
    }
    for (int a = 0; a < 3; a++) {  // only the slices the box spans
        for (int v = lo[a]; v <= hi[a]; v++) {
            cnt[a][v] = q[a][v] = 0;
            sum[a][v][0] = sum[a][v][1] = sum[a][v][2] = 0;
        }
    }
    for (int i = box->begin; i < box->end; i++) {
        for (int a = 0; a < 3; a++) {
            int v = Coordinate(cells[i].bin, a);
            cnt[a][v] += cells[i].count;
            q[a][v] += cells[i].q;
            for (int k = 0; k < 3; k++) sum[a][v][k] += cells[i].sum[k];
        }
    }
    double best = -1;
    int bestAxis = -1, bestCut = 0;
    for (int a = 0; a < 3; a++) {
        double lc = 0, ls[3] = { 0, 0, 0 }, lq = 0;
        for (int t = lo[a]; t < hi[a]; t++) {
            lc += cnt[a][t];
            lq += q[a][t];
            for (int k = 0; k < 3; k++) ls[k] += sum[a][t][k];
            double rc = box->count - lc, rs[3] = { box->sum[0] - ls[0], box->sum[1] - ls[1], box->sum[2] - ls[2] };
            if (lc <= 0 || rc <= 0) continue;
            double e = BoxError(lc, ls, lq) + BoxError(rc, rs, box->q - lq);
            if (best < 0 || e < best) { best = e; bestAxis = a; bestCut = t; }
        }
    }
    if (bestAxis < 0) return 0;
    int i = box->begin, j = box->end - 1;  // cells at or below the cut first
    while (i <= j) {
        if (Coordinate(cells[i].bin, bestAxis) <= bestCut) { i++; continue; }
        Cell t = cells[i];
        cells[i] = cells[j];
        cells[j--] = t;
    }
    *upper = *box;
    box->end = upper->begin = i;
    SumBox(cells, box);
    SumBox(cells, upper);
    return 1;
}

// Up to maxColours boxes, each split in turn the one of the largest squared
// error (Wu's criterion); a box of a single cell is not split.
static int VarianceCut(Cell* cells, int count, int maxColours, ColourBox* boxes)
{
    if (!count) return 0;
    int n = 1;
    boxes[0].begin = 0;
    boxes[0].end = count;
    SumBox(cells, &boxes[0]);
    unsigned char done[256] = { 0 };  // boxes that could not be split
    while (n < maxColours) {
        int best = -1;
        double bestError = 0;
        for (int i = 0; i < n; i++) {
            if (done[i] || boxes[i].end - boxes[i].begin < 2) continue;
            double e = BoxError(boxes[i].count, boxes[i].sum, boxes[i].q);
            if (best < 0 || e > bestError) { bestError = e; best = i; }
        }
        if (best < 0) break;  // every box is a single cell
        if (!SplitBox(cells, &boxes[best], &boxes[n])) { done[best] = 1; continue; }
        n++;
    }
    return n;
}

// ---- k-means --------------------------------------------------------------------------
// Lloyd's passes over the occupied cells (each at its mean, weighted by its
// pixels): every cell to its nearest entry, every entry to the mean of its
// cells, until the entries stop moving. The cut places entries by boxes;
// this moves them to where the colours are, which lowers the squared error
// of every pass. Nearest entries are found among the entries sorted by
// green, outward from the cell's green, until green alone is farther than
// the best so far.

enum { KMEANS_MAX_PASSES = 40 };

typedef struct KmeansWork {
    int cells, entries;
    float (*mean)[3];   // each cell's mean colour
    float* weight;      // its pixels
    int* nearest;       // its entry, from the pass before
    float (*entry)[3];  // the entries
    int* order;         // entries by green
    float* green;       // their greens in that order
    double (*sum)[3];
    double* count;
} KmeansWork;

static int Nearest(const KmeansWork* k, const float* c, int hint, float* distance)
{
    const float* e = k->entry[hint];
    float best = (c[0] - e[0]) * (c[0] - e[0]) + (c[1] - e[1]) * (c[1] - e[1]) + (c[2] - e[2]) * (c[2] - e[2]);
    int bestEntry = hint;
    // The place of c's green among the sorted entries.
    int lo = 0, hi = k->entries;
    while (lo < hi) {
        int mid = (lo + hi) / 2;
        if (k->green[mid] < c[1]) lo = mid + 1;
        else hi = mid;
    }
    for (int up = lo, down = lo - 1; up < k->entries || down >= 0;) {
        int any = 0;
        if (up < k->entries) {
            float dg = k->green[up] - c[1];
            if (dg * dg < best) {
                const float* x = k->entry[k->order[up]];
                float d = (c[0] - x[0]) * (c[0] - x[0]) + dg * dg + (c[2] - x[2]) * (c[2] - x[2]);
                if (d < best) { best = d; bestEntry = k->order[up]; }
                up++;
                any = 1;
            } else {
                up = k->entries;
            }
        }
        if (down >= 0) {
            float dg = c[1] - k->green[down];
            if (dg * dg < best) {
                const float* x = k->entry[k->order[down]];
                float d = (c[0] - x[0]) * (c[0] - x[0]) + dg * dg + (c[2] - x[2]) * (c[2] - x[2]);
                if (d < best) { best = d; bestEntry = k->order[down]; }
                down--;
                any = 1;
            } else {
                down = -1;
            }
        }
        if (!any) break;
    }
    *distance = best;
    return bestEntry;
}

static void SortByGreen(KmeansWork* k)
{
    for (int i = 0; i < k->entries; i++) {  // insertion sort: at most 256 entries
        int j = i;
        while (j > 0 && k->entry[k->order[j - 1]][1] > k->entry[i][1]) {
            k->order[j] = k->order[j - 1];
            j--;
        }
        k->order[j] = i;
    }
    for (int i = 0; i < k->entries; i++) k->green[i] = k->entry[k->order[i]][1];
}

static void Kmeans(KmeansWork* k)
{
    double lastError = -1;
    for (int pass = 0; pass < KMEANS_MAX_PASSES; pass++) {
        SortByGreen(k);
        memset(k->sum, 0, sizeof(double[3]) * (size_t)k->entries);
        memset(k->count, 0, sizeof(double) * (size_t)k->entries);
        double error = 0, worst = -1;
        int worstCell = -1;
        for (int i = 0; i < k->cells; i++) {
            float d;
            int e = Nearest(k, k->mean[i], k->nearest[i], &d);
            k->nearest[i] = e;
            for (int a = 0; a < 3; a++) k->sum[e][a] += (double)k->mean[i][a] * k->weight[i];
            k->count[e] += k->weight[i];
            error += (double)d * k->weight[i];
            if ((double)d * k->weight[i] > worst) { worst = (double)d * k->weight[i]; worstCell = i; }
        }
        double moved = 0;
        for (int e = 0; e < k->entries; e++) {
            float v[3];
            if (k->count[e] > 0) {
                for (int a = 0; a < 3; a++) v[a] = (float)(k->sum[e][a] / k->count[e]);
            } else if (worstCell >= 0) {
                // An entry nothing is nearest to goes where the error is largest.
                memcpy(v, k->mean[worstCell], sizeof v);
                worstCell = -1;
            } else {
                continue;
            }
            for (int a = 0; a < 3; a++) {
                double dv = fabs((double)v[a] - k->entry[e][a]);
                if (dv > moved) moved = dv;
                k->entry[e][a] = v[a];
            }
        }
        // Converged: no entry moves by a hundredth of a level, or a pass
        // takes less than a thousandth off the error (the passes after that
        // change the picture by hundredths of a decibel).
        if (moved < 0.01 || (lastError >= 0 && lastError - error < lastError * 1e-3)) break;
        lastError = error;
    }
}

// The cells of a histogram that hold pixels (cell has room for
// hg->occupied), in the order of their bins, so that the cut's ties fall
// the same way whatever order the colours came in: a radix sort of the
// bins, 9 bits at a time. Their number, or -1 when memory runs out.
static int HistogramCells(const ColourHistogram* hg, Cell* cell)
{
    uint32_t cells = 0;
    uint64_t* keys = (uint64_t*)malloc(sizeof(uint64_t) * 2 * (hg->occupied ? hg->occupied : 1));  // bin << 32 | slot
    if (!keys) return -1;
    for (uint32_t j = 0; j < (1u << hg->bits); j++)
        if (hg->slot[j].key && hg->slot[j].count) keys[cells++] = (uint64_t)(hg->slot[j].key - 1) << 32 | j;
    uint64_t *from = keys, *to = keys + cells;
    for (int shift = 32; shift < 32 + 18; shift += 9) {
        uint32_t start[513] = { 0 };
        for (uint32_t i = 0; i < cells; i++) start[((from[i] >> shift) & 511) + 1]++;
        for (int d = 0; d < 512; d++) start[d + 1] += start[d];
        for (uint32_t i = 0; i < cells; i++) to[start[(from[i] >> shift) & 511]++] = from[i];
        uint64_t* t = from;
        from = to;
        to = t;
    }
    for (uint32_t i = 0; i < cells; i++) {
        const HistogramCell* c = &hg->slot[(uint32_t)from[i]];
        int bin = (int)(c->key - 1);
        cell[i].bin = bin;
        cell[i].count = c->count;
        for (int a = 0; a < 3; a++)
            cell[i].sum[a] = (double)c->sum[a] + (double)c->count * (Coordinate(bin, a) << HIST_SHIFT);
        cell[i].q = (cell[i].sum[0] * cell[i].sum[0] + cell[i].sum[1] * cell[i].sum[1] + cell[i].sum[2] * cell[i].sum[2]) / c->count;
    }
    free(keys);
    return (int)cells;
}

double CutError(const ColourHistogram* hg, int maxColours)
{
    int cells = (int)hg->occupied;
    Cell* cell = (Cell*)malloc(sizeof(Cell) * (size_t)(cells ? cells : 1));
    ColourBox* boxes = (ColourBox*)malloc(sizeof(ColourBox) * 256);
    double e = -1, pixels = 0;
    if (cell && boxes && (cells = HistogramCells(hg, cell)) >= 0) {
        int n = VarianceCut(cell, cells, maxColours < 256 ? maxColours : 256, boxes);
        e = 0;
        for (int i = 0; i < n; i++) {
            e += BoxError(boxes[i].count, boxes[i].sum, boxes[i].q);
            pixels += boxes[i].count;
        }
        e = pixels > 0 ? e / pixels : 0;
    }
    free(cell);
    free(boxes);
    return e;
}

double PaletteError(const ColourHistogram* hg, NearestColours* n)
{
    double e = 0, pixels = 0;
    const ColourPalette* pal = n->pal;
    for (uint32_t j = 0; j < (1u << hg->bits); j++) {
        const HistogramCell* c = &hg->slot[j];
        if (!c->key || !c->count) continue;
        int bin = (int)(c->key - 1);
        double mean[3];
        int v[3];
        for (int a = 0; a < 3; a++) {
            mean[a] = (double)(Coordinate(bin, a) << HIST_SHIFT) + (double)c->sum[a] / c->count;
            v[a] = (int)(mean[a] + 0.5);
        }
        const unsigned char* q = pal->rgb[NearestColour(n, v[0], v[1], v[2])];
        double d = 0;
        for (int a = 0; a < 3; a++) d += (mean[a] - q[a]) * (mean[a] - q[a]);
        e += d * c->count;
        pixels += c->count;
    }
    return pixels > 0 ? e / pixels : 0;
}

void PaletteFromHistogram(const ColourHistogram* hg, int maxColours, ColourPalette* pal)
{
    pal->count = 0;
    int cells = (int)hg->occupied;
    Cell* cell = (Cell*)malloc(sizeof(Cell) * (size_t)(cells ? cells : 1));
    ColourBox* boxes = (ColourBox*)malloc(sizeof(ColourBox) * 256);
    KmeansWork k;
    memset(&k, 0, sizeof k);
    k.cells = cells;
    k.mean = (float(*)[3])malloc(sizeof(float[3]) * (size_t)(cells ? cells : 1));
    k.weight = (float*)malloc(sizeof(float) * (size_t)(cells ? cells : 1));
    k.nearest = (int*)calloc((size_t)(cells ? cells : 1), sizeof(int));
    k.entry = (float(*)[3])malloc(sizeof(float[3]) * 256);
    k.order = (int*)malloc(sizeof(int) * 256);
    k.green = (float*)malloc(sizeof(float) * 256);
    k.sum = (double(*)[3])malloc(sizeof(double[3]) * 256);
    k.count = (double*)malloc(sizeof(double) * 256);
    int n = 0;
    if (cell && boxes && k.mean && k.weight && k.nearest && k.entry && k.order && k.green && k.sum && k.count &&
        (cells = HistogramCells(hg, cell)) >= 0) {
        k.cells = cells;
        n = VarianceCut(cell, cells, maxColours < 256 ? maxColours : 256, boxes);
        // Each entry starts as the mean of the pixels in its box; each cell
        // at its box's entry.
        for (int e = 0; e < n; e++) {
            for (int a = 0; a < 3; a++) k.entry[e][a] = (float)(boxes[e].sum[a] / boxes[e].count);
            for (int i = boxes[e].begin; i < boxes[e].end; i++) k.nearest[i] = e;
        }
        for (int i = 0; i < cells; i++) {
            for (int a = 0; a < 3; a++) k.mean[i][a] = (float)(cell[i].sum[a] / cell[i].count);
            k.weight[i] = (float)cell[i].count;
        }
        k.entries = n;
        Kmeans(&k);
        for (int e = 0; e < n; e++) {
            for (int a = 0; a < 3; a++) {
                int v = (int)lrintf(k.entry[e][a]);
                pal->rgb[e][a] = (unsigned char)(v < 0 ? 0 : v > 255 ? 255 : v);
            }
            pal->alpha[e] = 255;
        }
        pal->count = n;
    } else if (cells) {
        // No memory to search with: a fixed cube of 6 x 7 x 6 levels.
        for (int r = 0, e = 0; r < 6; r++)
            for (int g = 0; g < 7; g++)
                for (int b = 0; b < 6; b++, e++) {
                    pal->rgb[e][0] = (unsigned char)(r * 51);
                    pal->rgb[e][1] = (unsigned char)(g * 85 / 2);
                    pal->rgb[e][2] = (unsigned char)(b * 51);
                    pal->alpha[e] = 255;
                }
        pal->count = maxColours < 252 ? maxColours : 252;
    }
    free(cell);
    free(boxes);
    free(k.mean);
    free(k.weight);
    free(k.nearest);
    free(k.entry);
    free(k.order);
    free(k.green);
    free(k.sum);
    free(k.count);
}

// ---- nearest entry ------------------------------------------------------------------

enum { NEAREST_MIN_BITS = 12 };

NearestColours* NewNearestColours(void)
{
    NearestColours* n = (NearestColours*)malloc(sizeof(NearestColours));
    if (n && !(n->slot = (uint64_t*)ZeroedBlock(sizeof(uint64_t) << NEAREST_MIN_BITS))) {
        free(n);
        return NULL;
    }
    if (n) {
        n->bits = NEAREST_MIN_BITS;
        n->lists = n->used = 0;
        n->pal = NULL;
    }
    return n;
}

void FreeNearestColours(NearestColours* n)
{
    if (n) free(n->slot);
    free(n);
}

void InitNearestColours(NearestColours* n, const ColourPalette* pal)
{
    if (n->lists) memset(n->slot, 0, sizeof(uint64_t) << n->bits);
    n->lists = 0;
    n->pal = pal;
    n->used = 0;
    memset(n->memoColour, 0, sizeof n->memoColour);
    for (int i = 0; i < pal->count; i++) {  // insertion sort: at most 256 entries
        int j = i;
        while (j > 0 && pal->rgb[n->order[j - 1]][1] > pal->rgb[i][1]) {
            n->order[j] = n->order[j - 1];
            j--;
        }
        n->order[j] = (unsigned char)i;
    }
}

static inline long Distance(const unsigned char* e, int r, int g, int b)
{
    long dr = r - e[0], dg = g - e[1], db = b - e[2];
    return dr * dr + dg * dg + db * db;
}

// Squared distances from an entry to the nearest and the farthest point of
// a cell (values lo..lo + 3 a side).
static void CellReach(const unsigned char* e, const int* lo, long* nearest, long* farthest)
{
    long dmin = 0, dmax = 0;
    for (int a = 0; a < 3; a++) {
        int below = lo[a] - e[a], above = e[a] - (lo[a] + 3);
        long out = below > 0 ? below : above > 0 ? above : 0;
        long far = below + 3 > -below ? below + 3 : -below;  // the farther of lo and lo + 3
        dmin += out * out;
        dmax += far * far;
    }
    *nearest = dmin;
    *farthest = dmax;
}

// The entries that can be nearest to a colour of the cell, in entry order:
// those whose nearest point of the cell is no farther than the farthest
// point of the cell is from the entry nearest to the cell's centre (that
// entry is at least that close to every colour of the cell). The entries
// are visited by green outward from the cell's, as far as green alone
// allows. Null when the pool is full.
static const unsigned char* CellList(NearestColours* n, int cell)
{
    uint64_t key = (uint64_t)(cell + 1) << 32;
    unsigned mask = (1u << n->bits) - 1, slotAt = ((uint32_t)(cell + 1) * 2654435761u) >> (32 - n->bits);
    while (n->slot[slotAt] && (n->slot[slotAt] >> 32 << 32) != key) slotAt = (slotAt + 1) & mask;
    if (n->slot[slotAt]) return n->pool + (uint32_t)n->slot[slotAt];
    const ColourPalette* pal = n->pal;
    int lo[3] = { ((cell >> 12) & 63) * 4, ((cell >> 6) & 63) * 4, (cell & 63) * 4 };
    int count = pal->count, start = 0;
    while (start < count && pal->rgb[n->order[start]][1] < lo[1]) start++;
    // The entry nearest to the centre (in doubled units: 2 lo + 3).
    long centreBest = -1, bound = 0;
    int first = n->order[start < count ? start : count - 1];
    for (int up = start, down = start - 1; up < count || down >= 0;) {
        int any = 0;
        for (int side = 0; side < 2; side++) {
            int at = side ? down : up;
            if (at < 0 || at >= count) continue;
            const unsigned char* e = pal->rgb[n->order[at]];
            long dg = 2 * e[1] - (2 * lo[1] + 3);
            if (centreBest >= 0 && dg * dg >= centreBest) {
                if (side) down = -1; else up = count;
                continue;
            }
            long dr = 2 * e[0] - (2 * lo[0] + 3), db = 2 * e[2] - (2 * lo[2] + 3), d = dr * dr + dg * dg + db * db;
            if (centreBest < 0 || d < centreBest) { centreBest = d; first = n->order[at]; }
            if (side) down--; else up++;
            any = 1;
        }
        if (!any) break;
    }
    long dmin, dmax;
    CellReach(pal->rgb[first], lo, &dmin, &bound);
    // Every entry within the bound, by green outward.
    unsigned char found[256];
    int k = 0;
    for (int at = start; at < count; at++) {
        const unsigned char* e = pal->rgb[n->order[at]];
        long out = e[1] > lo[1] + 3 ? e[1] - (lo[1] + 3) : 0;
        if (out * out > bound) break;
        CellReach(e, lo, &dmin, &dmax);
        if (dmin <= bound) found[k++] = n->order[at];
    }
    for (int at = start - 1; at >= 0; at--) {
        const unsigned char* e = pal->rgb[n->order[at]];
        long out = lo[1] - e[1];  // below the cell: green alone
        if (out * out > bound) break;
        CellReach(e, lo, &dmin, &dmax);
        if (dmin <= bound) found[k++] = n->order[at];
    }
    if (!k) found[k++] = (unsigned char)first;  // it always falls within its own bound
    if (n->used + 1 + (uint32_t)k > NEAREST_POOL) return NULL;
    if (2 * (n->lists + 1) > (1u << n->bits)) {  // at most half full: short probes
        unsigned bits = n->bits + 1;
        uint64_t* grown = (uint64_t*)ZeroedBlock(sizeof(uint64_t) << bits);
        if (!grown) return NULL;
        for (uint32_t j = 0; j < (1u << n->bits); j++) {
            if (!n->slot[j]) continue;
            unsigned i = ((uint32_t)(n->slot[j] >> 32) * 2654435761u) >> (32 - bits);
            while (grown[i]) i = (i + 1) & ((1u << bits) - 1);
            grown[i] = n->slot[j];
        }
        free(n->slot);
        n->slot = grown;
        n->bits = bits;
        mask = (1u << bits) - 1;
        slotAt = ((uint32_t)(cell + 1) * 2654435761u) >> (32 - bits);
        while (n->slot[slotAt]) slotAt = (slotAt + 1) & mask;
    }
    for (int i = 1; i < k; i++) {  // entry order, for the first of equals
        unsigned char v = found[i];
        int j = i;
        while (j > 0 && found[j - 1] > v) { found[j] = found[j - 1]; j--; }
        found[j] = v;
    }
    unsigned char* list = n->pool + n->used;
    list[0] = (unsigned char)(k - 1);  // 1 to 256 entries
    memcpy(list + 1, found, (size_t)k);
    n->slot[slotAt] = key | n->used;
    n->lists++;
    n->used += 1 + (uint32_t)k;
    return list;
}

int NearestColour(NearestColours* n, int r, int g, int b)
{
    uint32_t key = ((uint32_t)r << 16 | (uint32_t)g << 8 | (uint32_t)b) + 1;
    unsigned slot = (key * 2654435761u) >> (32 - NEAREST_MEMO_BITS);
    if (n->memoColour[slot] == key) return n->memoEntry[slot];
    const unsigned char* list = CellList(n, (r >> 2) << 12 | (g >> 2) << 6 | (b >> 2));
    const ColourPalette* pal = n->pal;
    int best = 0, count = list ? list[0] + 1 : pal->count;
    long bestD = -1;
    for (int k = 0; k < count; k++) {
        int i = list ? list[1 + k] : k;
        long d = Distance(pal->rgb[i], r, g, b);
        if (bestD < 0 || d < bestD) { bestD = d; best = i; }
    }
    n->memoColour[slot] = key;
    n->memoEntry[slot] = (unsigned char)best;
    return best;
}

// ---- error diffusion ------------------------------------------------------------------
// Errors in sixteenths of a level. Three quarters of a pixel's error,
// rounded toward zero, is passed on: an error of one level stays where it
// is (passing it on would only stir the flat parts into noise).

size_t DiffusionInts(int width) { return (size_t)(width + 2) * 6; }

static inline int Clamp255(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

// e / 16 rounded to the nearest, halves away from zero.
static inline int Sixteenths(int e) { return e >= 0 ? (e + 8) / 16 : -((8 - e) / 16); }

void MapRowDiffused(NearestColours* n, const ImageBitmap* bmp, int y, int* err, int clear, unsigned char* out)
{
    int w = bmp->width, ch = bmp->channels;
    const unsigned char* row = bmp->bits + (size_t)y * bmp->stride;
    const unsigned char* above = y > 0 ? row - bmp->stride : NULL;
    int* cur = err + (size_t)(y & 1) * (w + 2) * 3;
    int* next = err + (size_t)((y + 1) & 1) * (w + 2) * 3;
    memset(next, 0, sizeof(int) * (size_t)(w + 2) * 3);
    const unsigned char* p = row;
    for (int x = 0; x < w; x++, p += ch) {
        if (IsClearPixel(p, ch)) {
            out[x] = (unsigned char)clear;
            continue;
        }
        int change = 0;
        if (x > 0) change += abs(p[0] - p[-ch]) + abs(p[1] - p[1 - ch]) + abs(p[2] - p[2 - ch]);
        if (above) {
            const unsigned char* u = above + (size_t)x * ch;
            change += abs(p[0] - u[0]) + abs(p[1] - u[1]) + abs(p[2] - u[2]);
        }
        if (change >= DIFFUSE_SMOOTH) {
            out[x] = (unsigned char)NearestColour(n, p[2], p[1], p[0]);
            continue;
        }
        // 7/16 right, 3/16 below left, 5/16 below, 1/16 below right.
        int* e = cur + 3 * (x + 1);
        int v[3] = { Clamp255(p[2] + Sixteenths(e[0])), Clamp255(p[1] + Sixteenths(e[1])), Clamp255(p[0] + Sixteenths(e[2])) };
        int i = NearestColour(n, v[0], v[1], v[2]);
        out[x] = (unsigned char)i;
        for (int a = 0; a < 3; a++) {
            int d = v[a] - n->pal->rgb[i][a];
            d = (d > DIFFUSE_LIMIT ? DIFFUSE_LIMIT : d < -DIFFUSE_LIMIT ? -DIFFUSE_LIMIT : d) * 3 / 4;
            e[3 + a] += d * 7;
            next[3 * x + a] += d * 3;
            next[3 * (x + 1) + a] += d * 5;
            next[3 * (x + 2) + a] += d;
        }
    }
}
