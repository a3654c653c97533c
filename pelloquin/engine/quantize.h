// Colour reduction for palette formats (the GIF writer): a histogram of the
// colours shown, a palette of at most 256 entries from it (a variance-based
// cut, then k-means to convergence), and the nearest palette entry of a
// colour. A histogram can take several images, so that every frame of an
// animation shares one palette.
#pragma once

#include "bitmap.h"
#include "exact_colours.h"

#include <stdint.h>

// Counts and colour sums on 6 bits per channel: cells of 4 levels a side,
// fine enough for the entries that a smooth sky or skin needs.
enum { HIST_BITS = 6, HIST_SIDE = 1 << HIST_BITS };
// A cell's colours are summed as their offsets within it (0 to 3 each),
// which 32 bits hold for more pixels than an image may have. The cells in
// use are kept in a hash table that grows with them, so that the
// histogram of a small image (or of few colours) is small to make, read
// and empty: its memory is what its colours need, not the 262,144 cells.
typedef struct HistogramCell {
    uint32_t key;     // the cell's bin + 1; 0: a free slot
    uint32_t count;
    uint32_t sum[3];  // red, green, blue, less the cell's lowest
} HistogramCell;
typedef struct ColourHistogram {
    HistogramCell* slot;
    unsigned bits;      // log2 of the slots
    uint32_t occupied;  // cells in use
    uint64_t clear;     // pixels left out as transparent
} ColourHistogram;

// An empty histogram (heap; FreeColourHistogram), or null.
ColourHistogram* NewColourHistogram(void);
void FreeColourHistogram(ColourHistogram* h);
// Empties it again.
void ClearHistogram(ColourHistogram* h);
// Adds the pixels of bmp that are not clear: 1, or 0 when memory ran out
// (the histogram then lacks some of them).
int AddToHistogram(ColourHistogram* h, const ImageBitmap* bmp);
// Adds n pixels of one colour (0xRRGGBB), or takes -n away again (a cell's
// count may pass below zero on the way, as long as it ends at zero or
// more; a cell that ends at zero holds nothing): 1, or 0 when memory ran
// out.
int CountColour(ColourHistogram* h, uint32_t colour, int64_t n);
// A palette of at most maxColours (1..256) entries for the colours counted,
// of the least squared error in RGB that it finds: a variance-based cut of
// the histogram (the box of the largest squared error split where its two
// halves' errors add up to the least, on any axis), then k-means over the
// occupied cells until the entries stop moving, each entry moved to the
// mean of the colours nearest to it. Entries are opaque. An empty histogram
// gives no entries.
void PaletteFromHistogram(const ColourHistogram* h, int maxColours, ColourPalette* pal);
// How well the colours counted can be served, cheaply, as the mean squared
// error a pixel (in RGB levels, each cell's pixels at the cell's mean):
// that of the variance cut alone, which the k-means of a palette only
// lowers (-1 when memory runs out); PaletteError (below) gives that of a
// palette made already.
double CutError(const ColourHistogram* h, int maxColours);

// The nearest palette entry of a colour (the first of equals), exactly: per
// cell of 6 bits per channel the entries that can be nearest to a colour
// in it are listed once, and a colour is measured against those. The
// result is a function of the colour alone, whatever the order in which
// colours come.
// The colours met last are remembered too (a frame's colours mostly come
// again in the next). Lists are made as colours ask for them, and a new
// palette empties only the cells that have one, so that a palette for a
// small image costs what that image asks of it.
enum { NEAREST_POOL = 1 << 20, NEAREST_MEMO_BITS = 12, NEAREST_MEMO = 1 << NEAREST_MEMO_BITS };
typedef struct NearestColours {
    const ColourPalette* pal;
    unsigned char order[256];             // the entries by green
    uint32_t used;                        // bytes of the pool taken
    uint64_t* slot;                       // a hash table of the lists made: (cell + 1) << 32 | place in the pool
    unsigned bits;                        // log2 of its slots
    uint32_t lists;                       // lists made
    unsigned char pool[NEAREST_POOL];     // lists: a count less one, then entries in order
    uint32_t memoColour[NEAREST_MEMO];    // 0xRRGGBB + 1, 0 for none
    unsigned char memoEntry[NEAREST_MEMO];
} NearestColours;

// Empty lists for a palette to come (heap; FreeNearestColours), or null.
NearestColours* NewNearestColours(void);
void FreeNearestColours(NearestColours* n);
// Takes pal (which must stay while n is used), forgetting the last one's lists.
void InitNearestColours(NearestColours* n, const ColourPalette* pal);
int NearestColour(NearestColours* n, int r, int g, int b);
// The mean squared error a pixel of the colours counted in n's palette
// (each cell's pixels at the cell's mean).
double PaletteError(const ColourHistogram* h, NearestColours* n);

// Error diffusion (Floyd-Steinberg) where the picture is smooth: there the
// palette's steps would show as bands, and passing on a pixel's error (at
// most DIFFUSE_LIMIT a channel, three quarters of it) lowers the error the
// eye sees, for a little more of the plain one. Elsewhere each pixel takes
// its nearest entry: texture hides the steps, and diffused error there only
// adds noise (and bytes). Smooth: the differences of a pixel from the
// pixels left of and above it add up to less than DIFFUSE_SMOOTH over the
// three channels.
enum { DIFFUSE_SMOOTH = 10, DIFFUSE_LIMIT = 8 };
// The error rows of an image of that width: zero them before its first row.
size_t DiffusionInts(int width);
// The palette indices of row y of bmp into out; clear pixels take the index
// clear and neither take nor pass on error. err carries the errors from row
// to row.
void MapRowDiffused(NearestColours* n, const ImageBitmap* bmp, int y, int* err, int clear, unsigned char* out);
