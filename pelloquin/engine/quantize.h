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
enum { HIST_BITS = 6, HIST_SIDE = 1 << HIST_BITS, HIST_BINS = HIST_SIDE * HIST_SIDE * HIST_SIDE };
// A cell's colours are summed as their offsets within it (0 to 3 each),
// which 32 bits hold for more pixels than an image may have.
typedef struct HistogramCell {
    uint32_t count;
    uint32_t sum[3];  // red, green, blue, less the cell's lowest
} HistogramCell;
typedef struct ColourHistogram {
    HistogramCell cell[HIST_BINS];
    uint64_t clear;  // pixels left out as transparent
} ColourHistogram;

// An empty histogram (heap; free it), or null.
ColourHistogram* NewColourHistogram(void);
// Adds the pixels of bmp that are not clear.
void AddToHistogram(ColourHistogram* h, const ImageBitmap* bmp);
// A palette of at most maxColours (1..256) entries for the colours counted,
// of the least squared error in RGB that it finds: a variance-based cut of
// the histogram (the box of the largest squared error split where its two
// halves' errors add up to the least, on any axis), then k-means over the
// occupied cells until the entries stop moving, each entry moved to the
// mean of the colours nearest to it. Entries are opaque. An empty histogram
// gives no entries.
void PaletteFromHistogram(const ColourHistogram* h, int maxColours, ColourPalette* pal);

// The nearest palette entry of a colour (the first of equals), exactly: per
// cell of 6 bits per channel the entries that can be nearest to a colour
// in it are listed once, and a colour is measured against those. The
// result is a function of the colour alone, whatever the order in which
// colours come.
// The colours met last are remembered too (a frame's colours mostly come
// again in the next).
enum { NEAREST_POOL = 1 << 20, NEAREST_MEMO_BITS = 12, NEAREST_MEMO = 1 << NEAREST_MEMO_BITS };
typedef struct NearestColours {
    const ColourPalette* pal;
    unsigned char order[256];             // the entries by green
    uint32_t used;                        // bytes of the pool taken
    int32_t cell[1 << 18];                // each cell's list in the pool, -1 before it is made
    unsigned char pool[NEAREST_POOL];     // lists: a count, then entries in order
    uint32_t memoColour[NEAREST_MEMO];    // 0xRRGGBB + 1, 0 for none
    unsigned char memoEntry[NEAREST_MEMO];
} NearestColours;

void InitNearestColours(NearestColours* n, const ColourPalette* pal);
int NearestColour(NearestColours* n, int r, int g, int b);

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
