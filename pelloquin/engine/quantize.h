// Colour reduction for palette formats (the GIF writer): a histogram of the
// colours shown, a palette of at most 256 entries from it (median cut, then
// k-means passes), and the nearest palette entry of a colour. A histogram
// can take several images, so that every frame of an animation shares one
// palette.
#pragma once

#include "bitmap.h"
#include "exact_colours.h"

#include <stdint.h>

// Counts and colour sums on 5 bits per channel.
enum { HIST_BITS = 5, HIST_SIDE = 1 << HIST_BITS, HIST_BINS = HIST_SIDE * HIST_SIDE * HIST_SIDE };
typedef struct ColourHistogram {
    uint32_t count[HIST_BINS];
    uint64_t sum[HIST_BINS][3];  // red, green, blue
    uint64_t clear;              // pixels left out as transparent
} ColourHistogram;

// An empty histogram (heap; free it), or null.
ColourHistogram* NewColourHistogram(void);
// Adds the pixels of bmp that are not clear.
void AddToHistogram(ColourHistogram* h, const ImageBitmap* bmp);
// A palette of at most maxColours (1..256) entries for the colours counted:
// median cut on the histogram (the box with the largest count times extent
// split at the median of its longest axis), then a few k-means passes over
// the occupied cells, each entry moved to the mean of the colours nearest
// to it. Entries are opaque. An empty histogram gives no entries.
void PaletteFromHistogram(const ColourHistogram* h, int maxColours, ColourPalette* pal);

// The nearest palette entry of a colour, cached per cell of 6 bits per
// channel (the cell's centre decides, so the result does not depend on the
// order in which colours come).
typedef struct NearestColours {
    const ColourPalette* pal;
    int16_t cell[1 << 18];
} NearestColours;

void InitNearestColours(NearestColours* n, const ColourPalette* pal);
int NearestColour(NearestColours* n, int r, int g, int b);
