// The imaging layer's front: the bitmap, the size limits, orientation, the
// input file's buffered reader, and the decoder, which finds the file's
// format by its first bytes in the table of formats (formats/) and treats
// what every format's pixels share: profiles, orientation, the EXIF block.
#include "imaging.h"

#include "formats/format.h"
#include "metadata.h"

#include "sysdeps.h"

#include <stdint.h>
#include <stdio.h>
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

void FillWhite(ImageBitmap* bmp)
{
    memset(bmp->bits, 0xFF, (size_t)bmp->stride * (size_t)bmp->height);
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

// ---- the file -----------------------------------------------------------------

unsigned ReaderFill(FileReader* r)
{
    r->pos = 0;
    int n = _read(r->fd, r->buf, READ_CHUNK);
    r->len = n > 0 ? (unsigned)n : 0;
    return r->len;
}

unsigned ReaderRead(FileReader* r, void* dst, unsigned n)
{
    unsigned done = 0;
    while (done < n) {
        if (r->pos == r->len && ReaderFill(r) == 0) break;
        unsigned k = r->len - r->pos;
        if (k > n - done) k = n - done;
        memcpy((unsigned char*)dst + done, r->buf + r->pos, k);
        r->pos += k;
        done += k;
    }
    return done;
}

int ReaderSeek(FileReader* r, long long offset)
{
    r->pos = r->len = 0;
    return _lseeki64(r->fd, offset, SEEK_SET) == offset;
}

// ---- the decoder ------------------------------------------------------------------

void CloseImageDecoder(ImageDecoder* d)
{
    if (!d) return;
    if (d->format) d->format->Close(d);
    DeleteImageBitmap(d->pending);
    free(d->scratch);
    free(d->icc);
    free(d->exif);
    CloseColourTransform(d->colour);
    if (d->reader.fd >= 0) _close(d->reader.fd);
    free(d->reader.buf);
    free(d);
}

ImageDecoder* OpenImageDecoder(const char* path)
{
    ImageDecoder* d = (ImageDecoder*)calloc(1, sizeof *d);
    if (!d) return NULL;
    d->reader.fd = -1;
    d->orientation = 1;
    d->count = 1;
    d->loopCount = -1;
    int ok = (d->reader.buf = (unsigned char*)malloc(READ_CHUNK)) != NULL &&
             (d->reader.fd = _open(path, _O_RDONLY | _O_BINARY)) >= 0;
    if (ok) {
        ReaderFill(&d->reader);
        d->format = FormatBySignature(d->reader.buf, d->reader.len);
        ok = d->format && d->format->Open(d);
    }
    if (!ok || !ImageSizeAllowed(d->width, d->height) || d->count < 1) {
        CloseImageDecoder(d);
        return NULL;
    }
    return d;
}

void GetImageDecoderSize(const ImageDecoder* d, int* width, int* height)
{
    int swap = d->orientation >= 5;
    *width = swap ? d->height : d->width;
    *height = swap ? d->width : d->height;
}

int GetImageDecoderCount(const ImageDecoder* d) { return d->count; }
int IsImageDecoderAnimation(const ImageDecoder* d) { return d->animation; }
int GetImageDecoderLoopCount(const ImageDecoder* d) { return d->loopCount; }

ImageBitmap* DecodeImage(ImageDecoder* d, int minWidth, int minHeight)
{
    // One failure ends the file: nothing after a broken image is decoded.
    if (!d || d->failed || d->next >= d->count) return NULL;
    // The minimum is upright; the decoder works on the stored image.
    int orientation = d->orientation;
    ImageBitmap* bmp = orientation >= 5 ? d->format->Decode(d, minHeight, minWidth)
                                        : d->format->Decode(d, minWidth, minHeight);
    bmp = DropOpaqueAlpha(bmp);
    if (!bmp) {
        d->failed = 1;
        return NULL;
    }
    d->next++;
    // The profile: used already (CMYK), used now (grey pixels to sRGB), or
    // kept with RGB pixels when Little CMS takes it; otherwise dropped.
    unsigned iccLength = CheckProfileHeader(d->icc, d->iccLength, d->iccSpace);
    if (iccLength && d->iccSpace == COLOUR_GREY) {
        ColourTransform* t =
            OpenSrgbTransform(d->icc, iccLength, bmp->channels == 4 ? ROWS_GREY_IN_BGRA : ROWS_GREY_IN_BGR);
        if (t) TransformRows(t, bmp->bits, bmp->stride, bmp->bits, bmp->stride, bmp->width, bmp->height);
        CloseColourTransform(t);
    } else if (iccLength && d->iccSpace == COLOUR_RGB && ProfileConvertsToSrgb(d->icc, iccLength, COLOUR_RGB)) {
        unsigned char* icc = CopyBytes(d->icc, iccLength);  // every frame or page carries it
        if (icc) SetBitmapProfile(bmp, icc, iccLength);
    }
    bmp = OrientBitmap(bmp, orientation);
    if (bmp && d->exif) SetBitmapExif(bmp, CopyBytes(d->exif, d->exifLength), d->exifLength);
    if (!bmp || (d->next < d->count && d->format->Advance && !d->format->Advance(d))) d->failed = 1;
    return bmp;
}
