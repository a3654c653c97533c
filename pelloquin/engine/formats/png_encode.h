// The PNG writer's image data: how a bitmap is laid out in the file (RGB, or
// a palette of 1 to 8 bits when it has at most 256 colours; with alpha RGBA,
// grey and alpha when every pixel is grey, or a palette whose transparent
// entries come first, for the tRNS chunk), its rows with a filter chosen per
// row, and their zlib stream (libdeflate; zlib's run-length coding for
// photos), by the writer's compression level 0 to 9. The container
// (signature and chunks) is the writer's own (png.cpp).
#pragma once

#include "exact_colours.h"
#include "bitmap.h"

#include <stddef.h>

enum { PNG_TRUECOLOUR = 2, PNG_INDEXED = 3, PNG_GREY_ALPHA = 4, PNG_TRUECOLOUR_ALPHA = 6 };

// What a level asks for (see PngLevelPlan for the ladder).
enum { PNG_ROWS_UNFILTERED = 1, PNG_ROWS_ADAPTIVE = 2 };  // filter strategies, as bits
typedef struct PngPlan {
    int deflateLevel;    // libdeflate's level, 0 (stored) to 12
    int palette;         // store an image of at most 256 colours with a palette
    int strategies;      // the filter strategies to compress with; the smallest result is kept
    int flatStrategies;  // and these too for flat graphics (few colours)
} PngPlan;

// An image of at most this many colours counts as flat graphics (screens,
// diagrams): unfiltered rows often compress better there than filtered ones.
enum { PNG_FLAT_COLOURS = 16384 };

// 1 and the plan of a level 0..9; 0 for any other level.
int PngLevelPlan(int level, PngPlan* plan);

typedef struct PngData {
    int width, height;
    int colourType;         // PNG_TRUECOLOUR, PNG_INDEXED, PNG_GREY_ALPHA or PNG_TRUECOLOUR_ALPHA
    int bitDepth;           // 8; for PNG_INDEXED 1, 2, 4 or 8
    int flat;               // at most PNG_FLAT_COLOURS colours
    ColourPalette palette;  // PNG_INDEXED only
    int translucent;        // PNG_INDEXED: the first entries, not opaque (the tRNS chunk's length)
    ColourSet* colours;     // the image's colours (null when they could not be counted); indexed: each one's entry
    unsigned char* zlib;    // the zlib stream of the filtered rows: the IDAT data
    size_t zlibSize;
} PngData;

// The whole image data of bmp at level 0..9, or null (level out of range,
// memory). Free it with FreePngData.
PngData* EncodePngData(const ImageBitmap* bmp, int level);
void FreePngData(PngData* png);

// The steps of EncodePngData, apart so that they can be timed apart.
// The layout: indexed when allowed and the image has at most 256 colours
// (with alpha: grey and alpha when every pixel is grey, else RGBA); whether
// it is flat.
PngData* StartPngData(const ImageBitmap* bmp, int palette);
// The rows in the layout of png, each behind its filter type byte; *size is
// height * (1 + row bytes). Null when out of memory. Malloc'ed.
unsigned char* FilterPngRows(const ImageBitmap* bmp, const PngData* png, int strategy, size_t* size);
// The filter strategies that a plan runs on an image of this layout.
int PngStrategies(const PngPlan* plan, const PngData* png);
// Compresses filtered rows with libdeflate; png keeps the stream when it is
// the first or smaller than the one it has. 0 when out of memory.
int DeflatePngRows(PngData* png, const unsigned char* rows, size_t size, int deflateLevel);
