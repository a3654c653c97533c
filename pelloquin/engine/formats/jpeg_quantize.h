// The JPEG writer's coefficients: a picture turned into the DCT coefficients
// of its 8x8 blocks (YCbCr, chroma halved both ways), and their quantisation
// for the fewest bits at a look: tables shaped by how the eye sees, scaled by
// the quality, and trellis quantisation, which picks block by block the
// values that cost the least bits plus weighted squared error. The writer
// (jpeg.cpp) hands the quantised blocks to libjpeg, which codes them.
#pragma once

#include "bitmap.h"

// A block's 64 coefficients in natural (row by row) order: libjpeg's JBLOCK.
typedef short JpegBlock[64];

// The quantisation tables of a quality 1 (worst) to 100 (best), in natural
// order, each value 1 to 255: the luma table and the chroma one.
void JpegQuantTables(int quality, unsigned luma[64], unsigned chroma[64]);

// The blocks of the three components (Y, Cb, Cr) of a picture. Cb and Cr
// have one sample for each 2x2 pixels.
typedef struct JpegPlanes {
    int blocksWide[3], blocksHigh[3];  // the blocks that hold the picture
    JpegBlock** rows[3];               // each component's block rows (the caller's)
} JpegPlanes;

// The block counts of a width x height picture (both > 0).
void JpegPlaneSizes(int width, int height, JpegPlanes* planes);

// The picture's coefficients into the planes' rows, each 8 times the DCT
// coefficient, rounded; the edges replicated into the blocks they end in.
// Pixels with alpha are composed over white. 0 when out of memory.
int JpegTransform(const ImageBitmap* bmp, const JpegPlanes* planes);

// Quantises the transformed coefficients in place with the tables of
// JpegQuantTables: the values that libjpeg then codes.
void JpegQuantize(const JpegPlanes* planes, const unsigned luma[64], const unsigned chroma[64]);
