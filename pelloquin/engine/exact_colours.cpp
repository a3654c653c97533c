// The exact colours of a bitmap with at most 256 of them (see the header).
#include "exact_colours.h"

#include <string.h>

int FindExactColours(const ImageBitmap* bmp, ExactColours* ex, ColourPalette* pal)
{
    memset(ex->keys, 0, sizeof ex->keys);
    pal->count = 0;
    int n = bmp->channels;
    for (int y = 0; y < bmp->height; y++) {
        const unsigned char* p = bmp->bits + (size_t)y * bmp->stride;
        uint64_t last = ~(uint64_t)0;  // runs of one colour need no lookup
        for (int x = 0; x < bmp->width; x++, p += n) {
            uint32_t c = n == 4 ? PixelColourAlpha(p) : PixelColour(p);
            if (c == last) continue;
            last = c;
            int s = ExactSlot(ex, c);
            if (ex->keys[s]) continue;
            if (pal->count == 256) return 0;
            ex->keys[s] = (uint64_t)c + 1;
            ex->index[s] = (unsigned char)pal->count;
            pal->rgb[pal->count][0] = (unsigned char)(c >> 16);
            pal->rgb[pal->count][1] = (unsigned char)(c >> 8);
            pal->rgb[pal->count][2] = (unsigned char)c;
            pal->alpha[pal->count] = n == 4 ? (unsigned char)(c >> 24) : 255;
            pal->count++;
        }
    }
    return 1;
}
