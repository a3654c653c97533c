// The bitmap: making and freeing it, the size limits, alpha and orientation.
#include "bitmap.h"

#include <stdlib.h>
#include <string.h>

// ---- bitmaps ------------------------------------------------------------------

int ImageSizeAllowed(long long width, long long height)
{
    if (width < 1 || height < 1 || width > IMAGE_MAX_SIDE || height > IMAGE_MAX_SIDE) return 0;
    return ImageBytes(width, height) <= IMAGE_MAX_BYTES;
}

long long ImageBytes(long long width, long long height)
{
    return ((width * 3 + 3) & ~3ll) * height;
}

static ImageBitmap* CreateBitmapOf(int width, int height, int channels)
{
    if (!ImageSizeAllowed(width, height)) return NULL;
    ImageBitmap* bmp = (ImageBitmap*)malloc(sizeof *bmp);
    if (!bmp) return NULL;
    bmp->width = width;
    bmp->height = height;
    bmp->channels = channels;
    bmp->stride = (width * channels + 3) & ~3;
    bmp->icc = bmp->exif = NULL;
    bmp->iccLength = bmp->exifLength = 0;
    bmp->delay = 0;
    bmp->bits = (unsigned char*)malloc((size_t)bmp->stride * (size_t)height);
    if (!bmp->bits) { free(bmp); return NULL; }
    return bmp;
}

ImageBitmap* CreateImageBitmap(int width, int height) { return CreateBitmapOf(width, height, 3); }
ImageBitmap* CreateAlphaBitmap(int width, int height) { return CreateBitmapOf(width, height, 4); }

void DeleteImageBitmap(ImageBitmap* bmp)
{
    if (!bmp) return;
    free(bmp->bits);
    free(bmp->icc);
    free(bmp->exif);
    free(bmp);
}

unsigned char* CopyBytes(const void* p, size_t n)
{
    unsigned char* copy = n ? (unsigned char*)malloc(n) : NULL;
    if (copy) memcpy(copy, p, n);
    return copy;
}

// Moves bmp's metadata (and delay) to `to` and deletes bmp.
static void ReplaceBitmap(ImageBitmap* bmp, ImageBitmap* to)
{
    to->delay = bmp->delay;
    to->icc = bmp->icc;
    to->iccLength = bmp->iccLength;
    to->exif = bmp->exif;
    to->exifLength = bmp->exifLength;
    bmp->icc = bmp->exif = NULL;
    DeleteImageBitmap(bmp);
}

// ---- alpha ----------------------------------------------------------------------

ImageBitmap* DropOpaqueAlpha(ImageBitmap* bmp)
{
    if (!bmp || bmp->channels != 4) return bmp;
    for (int y = 0; y < bmp->height; y++) {
        const unsigned char* p = bmp->bits + (size_t)y * bmp->stride;
        unsigned all = 255;
        for (int x = 0; x < bmp->width; x++) all &= p[4 * x + 3];
        if (all != 255) return bmp;
    }
    // In place: every 3-byte pixel lands at or before where its 4-byte one
    // was read, so nothing is overwritten before it is read.
    int stride = (bmp->width * 3 + 3) & ~3;
    for (int y = 0; y < bmp->height; y++) {
        const unsigned char* p = bmp->bits + (size_t)y * bmp->stride;
        unsigned char* q = bmp->bits + (size_t)y * stride;
        for (int x = 0; x < bmp->width; x++, p += 4, q += 3) {
            q[0] = p[0];
            q[1] = p[1];
            q[2] = p[2];
        }
    }
    bmp->channels = 3;
    bmp->stride = stride;
    unsigned char* smaller = (unsigned char*)realloc(bmp->bits, (size_t)stride * (size_t)bmp->height);
    if (smaller) bmp->bits = smaller;  // else the larger block simply stays
    return bmp;
}

void ComposeOverWhite(const unsigned char* bgra, unsigned char* bgr, int width)
{
    for (int x = 0; x < width; x++, bgra += 4, bgr += 3) {
        unsigned a = bgra[3];
        bgr[0] = OverWhite(bgra[0], a);
        bgr[1] = OverWhite(bgra[1], a);
        bgr[2] = OverWhite(bgra[2], a);
    }
}

// ---- orientation --------------------------------------------------------------

ImageBitmap* OrientBitmap(ImageBitmap* bmp, int orientation)
{
    if (!bmp || orientation < 2 || orientation > 8) return bmp;
    int w = bmp->width, h = bmp->height, s = bmp->stride, n = bmp->channels;
    int swap = orientation >= 5;
    ImageBitmap* out = n == 4 ? CreateAlphaBitmap(swap ? h : w, swap ? w : h) : CreateImageBitmap(swap ? h : w, swap ? w : h);
    if (!out) { DeleteImageBitmap(bmp); return NULL; }
    // For each upright row the source pixels lie on a line of the stored
    // image: start there and step along it (the EXIF definitions of the
    // 0th row and 0th column).
    for (int y = 0; y < out->height; y++) {
        long long sx, sy, step;
        switch (orientation) {
        case 2: sx = w - 1; sy = y; step = -n; break;
        case 3: sx = w - 1; sy = h - 1 - y; step = -n; break;
        case 4: sx = 0; sy = h - 1 - y; step = n; break;
        case 5: sx = y; sy = 0; step = s; break;
        case 6: sx = y; sy = h - 1; step = -(long long)s; break;
        case 7: sx = w - 1 - y; sy = h - 1; step = -(long long)s; break;
        default: sx = w - 1 - y; sy = 0; step = s; break;  // 8
        }
        const unsigned char* p0 = bmp->bits + sy * s + sx * n;
        unsigned char* q = out->bits + (size_t)y * out->stride;
        if (n == 3) {
            for (int x = 0; x < out->width; x++, q += 3) {
                const unsigned char* p = p0 + x * step;
                q[0] = p[0]; q[1] = p[1]; q[2] = p[2];
            }
        } else {
            for (int x = 0; x < out->width; x++, q += 4) memcpy(q, p0 + x * step, 4);
        }
    }
    ReplaceBitmap(bmp, out);
    return out;
}
