// The exact colours of bitmaps (see the header).
#include "exact_colours.h"

#include <stdlib.h>
#include <string.h>

ColourSet* NewColourSet(int limit, int mode)
{
    if (limit < 1 || limit > 65535) return NULL;
    ColourSet* s = (ColourSet*)malloc(sizeof *s);
    if (!s) return NULL;
    // At least twice the slots of the colours: short probes.
    unsigned bits = 10;
    while ((1u << bits) < 2u * (unsigned)limit) bits++;
    s->limit = limit;
    s->mode = mode;
    s->count = 0;
    s->bits = bits;
    s->pal.count = 0;
    s->keys = (uint64_t*)calloc((size_t)1 << bits, sizeof *s->keys);
    s->index = (uint16_t*)malloc(((size_t)1 << bits) * sizeof *s->index);
    if (!s->keys || !s->index) {
        FreeColourSet(s);
        return NULL;
    }
    return s;
}

void FreeColourSet(ColourSet* s)
{
    if (!s) return;
    free(s->keys);
    free(s->index);
    free(s);
}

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
            unsigned slot = ColourSlot(s, c);
            if (s->keys[slot]) continue;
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
        }
    }
    return 1;
}
