// The PNG reader's image data in one piece: the zlib stream of all the IDAT
// chunks inflated in one call (libdeflate), the row filters undone, and the
// rows turned into the bitmap's layout exactly as libpng's row reader gives
// them with the reader's transformations (palette and small greys expanded
// to 8 bits, tRNS to alpha, 16 bits scaled to 8, grey to RGB, blue first).
// Interlaced images too (Adam7's seven passes). The container (chunks,
// CRCs) and the streaming road for images too large for one call are the
// reader's own (png.cpp).
#pragma once

#include "bitmap.h"

#include <stddef.h>

// What the header chunks say about the image data (IHDR, PLTE, tRNS).
typedef struct PngImageInfo {
    int width, height;
    int bitDepth;        // 1, 2, 4, 8 or 16
    int colourType;      // 0 grey, 2 RGB, 3 palette, 4 grey and alpha, 6 RGBA
    int interlaced;      // Adam7
    int paletteCount;    // palette: its entries (any index beyond is black)
    unsigned char palette[256][3];
    int transparency;    // a valid tRNS chunk: alpha for palette entries, or a colour key
    int alphaCount;      // palette: the entries tRNS gives alpha (the rest opaque)
    unsigned char alpha[256];
    unsigned key[3];     // grey (key[0]) or red, green, blue: the transparent colour as stored
} PngImageInfo;

// The bytes of the inflated rows, each with its filter type byte (all
// passes of an interlaced image), or 0 when the sizes overflow.
size_t PngInflatedBytes(const PngImageInfo* info);

// What InflatePngImage holds beyond the bitmap it makes: the inflated rows
// where they do not fit the bitmap's own memory (all of them for an
// interlaced image); 0 also when the sizes overflow.
long long PngInflateOverhead(const PngImageInfo* info);

// The bitmap of the image data: a zlib stream of n bytes that inflates to
// exactly the rows (PngInflatedBytes), with only known filters, and a
// 32 KiB window. Null otherwise, or out of memory; the caller then reads
// the rows the streaming way, which decides about such a stream. A
// non-interlaced image is inflated into the bitmap's own memory (its tail,
// turned into pixels from the top): the rows take no block of their own.
ImageBitmap* InflatePngImage(const PngImageInfo* info, const unsigned char* zlib, size_t n);
