// BMP (our own): the signature, the reader (1, 2, 4, 8, 16, 24 and 32 bits,
// bit fields with or without alpha, RLE8 and RLE4 with the pixels they skip
// transparent, top-down rows, the core and OS/2 2.x headers, a version 5
// header's embedded profile; the pixels where the file header says they
// start; alpha under an alpha mask, unless it is 0 everywhere) and the
// writer (24-bit, or 32-bit with alpha under a version 5 header;
// uncompressed, bottom-up, 96 dpi, in sRGB).
#include "format.h"

#include <stdlib.h>
#include <string.h>

static int BmpSniff(const unsigned char* p, unsigned n)
{
    return n >= 18 && p[0] == 'B' && p[1] == 'M';
}

// ---- reading ----------------------------------------------------------------------

typedef struct BmpInfo {
    int bpp, compression, topDown, paletteSize;
    unsigned char palette[256][3];  // blue, green, red
    unsigned masks[4];              // red, green, blue, alpha (16/32 bits)
    int hasAlpha;
    long long dataOffset;
} BmpInfo;

enum { BI_RGB_ = 0, BI_RLE8_ = 1, BI_RLE4_ = 2, BI_BITFIELDS_ = 3, BI_ALPHABITFIELDS_ = 6 };

static int BmpOpen(ImageDecoder* d)
{
    unsigned char h[14 + 124 + 16];
    memset(h, 0, sizeof h);  // fields a short header leaves out read as 0
    if (ReaderRead(&d->reader, h, 18) != 18) return 0;
    unsigned offBits = Get32(h + 10, 1), hs = Get32(h + 14, 1);
    // The core header (12), OS/2 2.x headers (16 to 64, cut short anywhere
    // after the bit count), version 4 and version 5; anything else (66, say)
    // is no header of any version.
    if (hs != 12 && (hs < 16 || hs > 64) && hs != 108 && hs != 124) return 0;
    if (ReaderRead(&d->reader, h + 18, hs - 4) != hs - 4) return 0;
    BmpInfo* b = (BmpInfo*)calloc(1, sizeof *b);
    if (!b) return 0;
    d->state = b;
    long long w, ht;
    unsigned clrUsed = 0;
    if (hs == 12) {
        w = Get16(h + 18, 1);
        ht = Get16(h + 20, 1);
        b->bpp = (int)Get16(h + 24, 1);
        b->compression = BI_RGB_;
    } else {
        w = (int)Get32(h + 18, 1);
        ht = (int)Get32(h + 22, 1);
        b->bpp = (int)Get16(h + 28, 1);
        b->compression = (int)Get32(h + 30, 1);
        clrUsed = Get32(h + 46, 1);
    }
    if (ht < 0) { b->topDown = 1; ht = -ht; }
    int bpp = b->bpp, comp = b->compression;
    // Bit fields only under the headers that define them (to OS/2, 3 is a
    // Huffman code).
    int masked = hs == 40 || hs == 52 || hs == 56 || hs == 108 || hs == 124;
    int valid = (comp == BI_RGB_ && (bpp == 1 || bpp == 2 || bpp == 4 || bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32)) ||
                (comp == BI_RLE8_ && bpp == 8 && !b->topDown) || (comp == BI_RLE4_ && bpp == 4 && !b->topDown) ||
                ((comp == BI_BITFIELDS_ || comp == BI_ALPHABITFIELDS_) && masked && (bpp == 16 || bpp == 32));
    if (!valid || !ImageSizeAllowed(w, ht)) return 0;
    d->width = (int)w;
    d->height = (int)ht;
    long long pos = 14 + hs;
    if (comp == BI_BITFIELDS_ || comp == BI_ALPHABITFIELDS_) {
        int n = comp == BI_ALPHABITFIELDS_ || hs >= 56 ? 4 : 3;
        if (hs == 40) {  // the masks follow the header
            if (ReaderRead(&d->reader, h + 54, 4 * n) != 4u * n) return 0;
            pos += 4 * n;
        } else if (hs < 52) {
            return 0;
        } else if (hs < 56) {
            n = 3;  // the header holds no alpha mask
        }
        for (int i = 0; i < n; i++) b->masks[i] = Get32(h + 54 + 4 * i, 1);
        b->hasAlpha = n == 4 && b->masks[3] != 0;
    } else if (bpp == 16) {
        b->masks[0] = 0x7C00; b->masks[1] = 0x03E0; b->masks[2] = 0x001F;
    } else if (bpp == 32) {
        b->masks[0] = 0xFF0000; b->masks[1] = 0xFF00; b->masks[2] = 0xFF;
    }
    if (bpp <= 8) {
        unsigned max = 1u << bpp, n = clrUsed && clrUsed < max ? clrUsed : max, entry = hs == 12 ? 3 : 4;
        if (offBits >= pos && (offBits - pos) / entry < n) n = (unsigned)((offBits - pos) / entry);
        for (unsigned i = 0; i < n; i++) {
            unsigned char e[4];
            if (ReaderRead(&d->reader, e, entry) != entry) return 0;
            memcpy(b->palette[i], e, 3);
        }
        b->paletteSize = (int)n;
        pos += (long long)n * entry;
    }
    b->dataOffset = offBits ? offBits : pos;
    // A version 5 header may embed a profile ("MBED"), at an offset from the
    // header's start, usually after the pixels. One that cannot be read
    // whole is dropped.
    d->iccSpace = COLOUR_RGB;
    unsigned profileSize = hs >= 124 ? Get32(h + 130, 1) : 0;
    if (hs >= 124 && Get32(h + 70, 1) == 0x4D424544 && profileSize > 0 && profileSize <= IMAGE_MAX_ICC &&
        (d->icc = (unsigned char*)malloc(profileSize)) != NULL) {
        d->iccLength = profileSize;
        if (!ReaderSeek(&d->reader, 14ll + Get32(h + 126, 1)) ||
            ReaderRead(&d->reader, d->icc, profileSize) != profileSize) {
            free(d->icc);
            d->icc = NULL;
            d->iccLength = 0;
        }
    }
    return 1;
}

typedef struct MaskShift { unsigned mask, shift, max; } MaskShift;

static MaskShift MakeMaskShift(unsigned mask)
{
    MaskShift m = { mask, 0, 0 };
    if (mask) {
        while (!((mask >> m.shift) & 1)) m.shift++;
        m.max = mask >> m.shift;
    }
    return m;
}

static inline unsigned MaskValue(const MaskShift* m, unsigned px)
{
    if (!m->max) return 0;
    unsigned long long v = (px & m->mask) >> m->shift;
    return (unsigned)((v * 255 + m->max / 2) / m->max);
}

static void BmpPaletteColour(const BmpInfo* b, unsigned i, unsigned char* out)
{
    if (i < (unsigned)b->paletteSize) memcpy(out, b->palette[i], 3);
    else out[0] = out[1] = out[2] = 0;
}

// One row of pixels in the file's layout into 3-byte pixels, or 4-byte ones
// with alpha when the header has an alpha mask. 1 when some pixel's alpha
// is not 0.
static int BmpRow(const BmpInfo* b, const unsigned char* in, unsigned char* out, int width, const MaskShift* ms)
{
    int bpp = b->bpp, n = b->hasAlpha ? 4 : 3;
    unsigned anyAlpha = 0;
    for (int x = 0; x < width; x++, out += n) {
        if (bpp == 24) { memcpy(out, in + 3 * x, 3); continue; }
        if (bpp <= 8) {
            unsigned bit = (unsigned)x * bpp, i = (in[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
            BmpPaletteColour(b, i, out);
            continue;
        }
        unsigned px = bpp == 16 ? (unsigned)in[2 * x] | (unsigned)in[2 * x + 1] << 8 : Get32(in + 4 * x, 1);
        unsigned r = MaskValue(&ms[0], px), g = MaskValue(&ms[1], px), bl = MaskValue(&ms[2], px);
        out[0] = (unsigned char)bl; out[1] = (unsigned char)g; out[2] = (unsigned char)r;
        if (n == 4) {
            out[3] = (unsigned char)MaskValue(&ms[3], px);
            anyAlpha |= out[3];
        }
    }
    return anyAlpha != 0;
}

// Pixels that the codes skip (a delta, an end of line or of the bitmap
// before the row or the picture is full) are never written: they stay
// transparent. A run, literal pixels or a delta that would go past the end
// of its row or of the picture is a corrupt file.
static ImageBitmap* DecodeBmpRle(ImageDecoder* d, ImageBitmap* bmp)
{
    const BmpInfo* b = (const BmpInfo*)d->state;
    int w = d->width, h = d->height, rle4 = b->compression == BI_RLE4_;
    for (int y = 0; y < h; y++) memset(bmp->bits + (size_t)y * bmp->stride, 0, (size_t)w * 4);
    // r counts rows from the bottom.
    int x = 0, r = 0;
    unsigned char c[2], buf[256];
    for (;;) {
        if (r >= h) return bmp;  // every row done: whatever follows is ignored
        if (ReaderRead(&d->reader, c, 2) != 2) return NULL;
        if (c[0] == 0 && c[1] == 1) return bmp;  // the end of the bitmap
        if (c[0] == 0 && c[1] == 0) {  // the end of a line
            x = 0;
            r++;
            continue;
        }
        if (c[0] == 0 && c[1] == 2) {  // a delta: right and up
            if (ReaderRead(&d->reader, c, 2) != 2) return NULL;
            x += c[0];
            r += c[1];
            if (x > w || r > h) return NULL;
            continue;
        }
        // A run of one colour (RLE4: two alternating), or literal pixels
        // padded to a whole 16-bit word.
        int n = c[0] ? c[0] : c[1];
        if (x + n > w) return NULL;
        const unsigned char* idx = c + 1;
        if (!c[0]) {
            int bytes = rle4 ? (n + 1) / 2 : n, padded = (bytes + 1) & ~1;
            if (ReaderRead(&d->reader, buf, (unsigned)padded) != (unsigned)padded) return NULL;
            idx = buf;
        }
        unsigned char* p = bmp->bits + (size_t)(h - 1 - r) * bmp->stride + (size_t)x * 4;
        for (int i = 0; i < n; i++, p += 4) {
            // A run repeats its byte; RLE4's bytes hold two pixels, high first.
            unsigned byte = idx[c[0] ? 0 : rle4 ? i / 2 : i];
            BmpPaletteColour(b, !rle4 ? byte : i & 1 ? byte & 15 : byte >> 4, p);
            p[3] = 255;
        }
        x += n;
    }
}

static ImageBitmap* BmpDecode(ImageDecoder* d, int minWidth, int minHeight)
{
    (void)minWidth;
    (void)minHeight;
    const BmpInfo* b = (const BmpInfo*)d->state;
    int w = d->width, h = d->height;
    if (!ReaderSeek(&d->reader, b->dataOffset)) return NULL;
    int rle = b->compression == BI_RLE8_ || b->compression == BI_RLE4_;
    d->pending = b->hasAlpha || rle ? CreateAlphaBitmap(w, h) : CreateImageBitmap(w, h);
    if (!d->pending) return NULL;
    ImageBitmap* bmp = d->pending;
    if (rle) {
        if (!DecodeBmpRle(d, bmp)) return NULL;
    } else {
        unsigned rowBytes = (unsigned)((((long long)w * b->bpp + 31) / 32) * 4);
        if (!(d->scratch = (unsigned char*)malloc(rowBytes))) return NULL;
        MaskShift ms[4];
        for (int i = 0; i < 4; i++) ms[i] = MakeMaskShift(b->masks[i]);
        int anyAlpha = 0;
        for (int i = 0; i < h; i++) {
            if (ReaderRead(&d->reader, d->scratch, rowBytes) != rowBytes) return NULL;
            int y = b->topDown ? i : h - 1 - i;
            anyAlpha |= BmpRow(b, d->scratch, bmp->bits + (size_t)y * bmp->stride, w, ms);
        }
        // Many writers leave the alpha bytes of a 32-bit file at 0 though the
        // header names an alpha mask: an image that is transparent all over
        // is such a file, opaque.
        if (b->hasAlpha && !anyAlpha)
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++) bmp->bits[(size_t)y * bmp->stride + 4 * (size_t)x + 3] = 255;
    }
    d->pending = NULL;
    return bmp;
}

static void BmpClose(ImageDecoder* d)
{
    free(d->state);
}

// ---- writing ----------------------------------------------------------------------

static void Put16(unsigned char* p, unsigned v) { p[0] = (unsigned char)v; p[1] = (unsigned char)(v >> 8); }
static void Put32(unsigned char* p, unsigned v) { Put16(p, v & 0xFFFF); Put16(p + 2, v >> 16); }

enum { BMP_V5_HEADER = 124, BMP_SPACE_SRGB = 0x73524742, BMP_INTENT_IMAGES = 4 };

// One image: the first (of an animation, the first frame as it shows).
static int BmpWrite(FrameSource* src, OutputFile* o, int value)
{
    (void)value;
    const ImageBitmap* bmp = src->Next(src);
    if (!bmp) return 0;
    // The header holds no profile: the rows go out in sRGB.
    ColourTransform* srgb = OpenBitmapTransform(bmp);
    unsigned char* row = srgb ? (unsigned char*)calloc(1, (size_t)bmp->stride) : NULL;
    if (srgb && !row) {
        CloseColourTransform(srgb);
        return 0;
    }
    // Opaque: 24 bits, the plain header, rows padded to 4 bytes. With alpha:
    // 32 bits (blue, green, red, alpha) under a version 5 header with bit
    // fields, which names the alpha mask and sRGB.
    int alpha = bmp->channels == 4, infoSize = alpha ? BMP_V5_HEADER : 40;
    size_t rowBytes = (size_t)bmp->width * bmp->channels, padded = (rowBytes + 3) & ~(size_t)3;
    unsigned imageBytes = (unsigned)(padded * (unsigned)bmp->height), offBits = 14 + (unsigned)infoSize;
    unsigned char h[14 + BMP_V5_HEADER] = { 'B', 'M' };
    Put32(h + 2, offBits + imageBytes);
    Put32(h + 10, offBits);
    Put32(h + 14, (unsigned)infoSize);
    Put32(h + 18, (unsigned)bmp->width);
    Put32(h + 22, (unsigned)bmp->height);  // positive: bottom-up
    Put16(h + 26, 1);
    Put16(h + 28, alpha ? 32 : 24);
    Put32(h + 30, alpha ? 3 : 0);  // BI_BITFIELDS, BI_RGB
    Put32(h + 34, imageBytes);
    Put32(h + 38, 3780);  // 96 dpi
    Put32(h + 42, 3780);
    if (alpha) {
        Put32(h + 54, 0x00FF0000);  // red
        Put32(h + 58, 0x0000FF00);  // green
        Put32(h + 62, 0x000000FF);  // blue
        Put32(h + 66, 0xFF000000);  // alpha
        Put32(h + 70, BMP_SPACE_SRGB);    // no end points or gamma: sRGB needs none
        Put32(h + 122, BMP_INTENT_IMAGES);
    }
    OutputBytes(o, h, offBits);
    for (int y = bmp->height - 1; y >= 0; y--) {
        const unsigned char* p = bmp->bits + (size_t)y * bmp->stride;
        if (srgb) {
            TransformRows(srgb, p, 0, row, 0, bmp->width, 1);
            p = row;
        }
        // The row's pixels, then zeros to its padded length: the bitmap's own
        // padding bytes are never written, so nothing of the heap leaks out.
        static const unsigned char zeros[3] = { 0, 0, 0 };
        OutputBytes(o, p, rowBytes);
        OutputBytes(o, zeros, padded - rowBytes);
    }
    CloseColourTransform(srgb);
    free(row);
    return !o->failed;
}

extern const ImageFormat g_bmpFormat = {
    "BMP", { ".bmp", NULL, NULL },
    SETTING_NONE, NULL, BmpSniff, BmpOpen, BmpDecode, NULL, BmpClose, BmpWrite,
};
