// The exact colours of a bitmap with at most 256 of them (see the header).
#include "exact_colours.h"

#include <string.h>

int FindExactColours(const ImageBitmap* bmp, ExactColours* ex, ColourPalette* pal)
{
    memset(ex->keys, 0, sizeof ex->keys);
    pal->count = 0;
    for (int y = 0; y < bmp->height; y++) {
        const unsigned char* p = bmp->bits + (size_t)y * bmp->stride;
        uint32_t last = 0xFFFFFFFFu;  // runs of one colour need no lookup
        for (int x = 0; x < bmp->width; x++, p += 3) {
            uint32_t c = PixelColour(p);
            if (c == last) continue;
            last = c;
            int s = ExactSlot(ex, c);
            if (ex->keys[s]) continue;
            if (pal->count == 256) return 0;
            ex->keys[s] = c + 1;
            ex->index[s] = (unsigned char)pal->count;
            pal->rgb[pal->count][0] = p[2];
            pal->rgb[pal->count][1] = p[1];
            pal->rgb[pal->count][2] = p[0];
            pal->count++;
        }
    }
    return 1;
}
