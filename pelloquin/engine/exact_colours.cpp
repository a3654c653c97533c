// The exact colours of bitmaps (see the header).
#include "exact_colours.h"

#include <stdlib.h>
#include <string.h>

// At least twice the slots of the colours: short probes.
static unsigned SlotBits(int limit)
{
    unsigned bits = 10;
    while ((1u << bits) < 2u * (unsigned)limit) bits++;
    return bits;
}

size_t ColourSetBytes(int limit)
{
    if (limit < 1 || limit > 65535) return 0;
    size_t slots = (size_t)1 << SlotBits(limit);
    return sizeof(ColourSet) + slots * (sizeof(uint64_t) + sizeof(uint16_t));
}

ColourSet* InitColourSet(void* block, int limit, int mode)
{
    ColourSet* s = (ColourSet*)block;
    size_t slots = (size_t)1 << SlotBits(limit);
    s->limit = limit;
    s->mode = mode;
    s->count = 0;
    s->bits = SlotBits(limit);
    s->pal.count = 0;
    s->keys = (uint64_t*)(s + 1);
    s->index = (uint16_t*)(s->keys + slots);
    memset(s->keys, 0, slots * sizeof *s->keys);
    return s;
}

ColourSet* NewColourSet(int limit, int mode)
{
    size_t bytes = ColourSetBytes(limit);
    void* block = bytes ? malloc(bytes) : NULL;
    return block ? InitColourSet(block, limit, mode) : NULL;
}

void FreeColourSet(ColourSet* s) { free(s); }

// alpha: c carries its alpha in the top byte (else the colour is opaque).
static int AddOne(ColourSet* s, uint32_t c, int alpha)
{
    unsigned slot = ColourSlot(s, c);
    if (s->keys[slot]) return 1;
    if (s->count == s->limit) return 0;
    s->keys[slot] = (uint64_t)c + 1;
    s->index[slot] = (uint16_t)s->count;
    if (s->count < 256) {
        ColourPalette* pal = &s->pal;
        pal->rgb[pal->count][0] = (unsigned char)(c >> 16);
        pal->rgb[pal->count][1] = (unsigned char)(c >> 8);
        pal->rgb[pal->count][2] = (unsigned char)c;
        pal->alpha[pal->count] = alpha ? (unsigned char)(c >> 24) : 255;
        pal->count++;
    }
    s->count++;
    return 1;
}

int AddColour(ColourSet* s, uint32_t c) { return AddOne(s, c, s->mode == COLOURS_WITH_ALPHA); }

int AddColours(ColourSet* s, const ImageBitmap* bmp)
{
    int n = bmp->channels, shown = s->mode == COLOURS_SHOWN, alpha = !shown && n == 4;
    for (int y = 0; y < bmp->height; y++) {
        const unsigned char* p = bmp->bits + (size_t)y * bmp->stride;
        uint64_t last = ~(uint64_t)0;  // runs of one colour need no lookup
        for (int x = 0; x < bmp->width; x++, p += n) {
            if (shown && IsClearPixel(p, n)) continue;
            uint32_t c = alpha ? PixelColourAlpha(p) : PixelColour(p);
            if (c == last) continue;
            last = c;
            if (!AddOne(s, c, alpha)) return 0;
        }
    }
    return 1;
}
