// The exact colours of bitmaps, counted up to a limit: the palette that the
// GIF and PNG writers store an image of at most 256 colours with, each
// colour's index into it, and whether an image is flat graphics (few
// colours). A set may take several bitmaps, so that every frame of an
// animation shares one palette.
#pragma once

#include "bitmap.h"

#include <stdint.h>

typedef struct ColourPalette {
    int count;
    unsigned char rgb[256][3];    // red, green, blue
    unsigned char alpha[256];     // 255 opaque
} ColourPalette;

// A pixel that a palette format stores as its transparent colour: alpha
// below half.
static inline int IsClearPixel(const unsigned char* p, int channels) { return channels == 4 && p[3] < 128; }

// What a pixel's colour is to a set:
//   COLOURS_WITH_ALPHA  its four channels, every fully transparent pixel one
//                       colour (transparent black: what lies under alpha 0
//                       does not show); an opaque bitmap's three (PNG)
//   COLOURS_SHOWN       its red, green and blue, clear pixels left out (GIF,
//                       whose transparent colour keeps a slot of its own)
enum { COLOURS_WITH_ALPHA, COLOURS_SHOWN };

typedef struct ColourSet {
    int limit;          // the most colours it takes
    int mode;           // COLOURS_...
    int count;          // colours found so far
    unsigned bits;      // log2 of the slots
    uint64_t* keys;     // a hash set of colour + 1 (0: a free slot)
    uint16_t* index;    // each colour's place in the order of first occurrence
    ColourPalette pal;  // the first 256 colours in that order
} ColourSet;

// An empty set for up to limit colours (1..65535), or null.
ColourSet* NewColourSet(int limit, int mode);
void FreeColourSet(ColourSet* s);
// The same inside a caller's own block of ColourSetBytes(limit) bytes
// (0: limit out of range), aligned as malloc aligns: the set is then the
// block's, nothing to free apart.
size_t ColourSetBytes(int limit);
ColourSet* InitColourSet(void* block, int limit, int mode);
// Adds the colours of bmp: 1 while the set has at most limit colours, 0 as
// soon as one more appears (the set is then full and stays so).
int AddColours(ColourSet* s, const ImageBitmap* bmp);
// Adds one colour (0xRRGGBB, or 0xAARRGGBB for COLOURS_WITH_ALPHA), the
// same way.
int AddColour(ColourSet* s, uint32_t colour);

// The colour of a bitmap pixel (blue, green, red bytes) as 0xRRGGBB.
static inline uint32_t PixelColour(const unsigned char* p)
{
    return (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0];
}

// The colour of a palette entry (red, green, blue) as 0xRRGGBB.
static inline uint32_t EntryColour(const unsigned char* rgb)
{
    return (uint32_t)rgb[0] << 16 | (uint32_t)rgb[1] << 8 | rgb[2];
}

// The colour of a pixel with alpha (blue, green, red, alpha) as 0xAARRGGBB;
// 0 for every fully transparent one.
static inline uint32_t PixelColourAlpha(const unsigned char* p)
{
    return p[3] ? (uint32_t)p[3] << 24 | (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0] : 0;
}

// The slot of a colour in s: its own, or the free one where it would go.
static inline unsigned ColourSlot(const ColourSet* s, uint32_t colour)
{
    uint64_t key = (uint64_t)colour + 1;
    unsigned mask = (1u << s->bits) - 1;
    unsigned slot = (colour * 2654435761u) >> (32 - s->bits);
    while (s->keys[slot] && s->keys[slot] != key) slot = (slot + 1) & mask;
    return slot;
}

// The index of a colour that the set holds.
static inline int ColourIndex(const ColourSet* s, uint32_t colour) { return s->index[ColourSlot(s, colour)]; }
