// The exact colours of a bitmap when it has no more than 256: the palette
// that the GIF and PNG writers store such an image with, and each pixel's
// index into it. With alpha a colour is its four channels, and every fully
// transparent pixel counts as one colour (transparent black): what lies
// under alpha 0 does not show.
#pragma once

#include "imaging.h"

#include <stdint.h>

typedef struct ColourPalette {
    int count;
    unsigned char rgb[256][3];    // red, green, blue
    unsigned char alpha[256];     // 255 opaque
} ColourPalette;

// A small hash set of colours; keys hold colour + 1 (0 is a free slot).
enum { EXACT_SLOTS = 1024 };
typedef struct ExactColours {
    uint64_t keys[EXACT_SLOTS];
    unsigned char index[EXACT_SLOTS];
} ExactColours;

// 1 and the colours in the order they first occur (pal), each one's index in
// ex, when the bitmap has at most 256 colours; 0 as soon as a 257th appears.
int FindExactColours(const ImageBitmap* bmp, ExactColours* ex, ColourPalette* pal);

// The slot of a colour (PixelColour or PixelColourAlpha) in ex: its own, or
// the free one where it would go.
static inline int ExactSlot(const ExactColours* ex, uint32_t colour)
{
    uint64_t key = (uint64_t)colour + 1;
    uint32_t slot = (colour * 2654435761u) >> 22;
    while (ex->keys[slot] && ex->keys[slot] != key) slot = (slot + 1) & (EXACT_SLOTS - 1);
    return (int)slot;
}

// The colour of a bitmap pixel (blue, green, red bytes) as 0xRRGGBB.
static inline uint32_t PixelColour(const unsigned char* p)
{
    return (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0];
}

// The colour of a pixel with alpha (blue, green, red, alpha) as 0xAARRGGBB;
// 0 for every fully transparent one.
static inline uint32_t PixelColourAlpha(const unsigned char* p)
{
    return p[3] ? (uint32_t)p[3] << 24 | (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0] : 0;
}
