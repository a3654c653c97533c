// The bitmap that every stage of the image engine passes on: its pixels and
// channels, the size limits, alpha composition and orientation.
#pragma once

#include <stddef.h>

// A decoded image, rows top-down, each row padded to a multiple of 4 bytes:
// an opaque image has 3 channels (blue, green, red: 24 bits per pixel), an
// image with transparency 4 (blue, green, red, alpha: 32 bits per pixel),
// its colours not multiplied by alpha (alpha 0 transparent, 255 opaque).
// Whoever receives one owns it and releases it with DeleteImageBitmap.
typedef struct ImageBitmap {
    int width;
    int height;
    int channels;         // 3 or 4
    int stride;           // bytes per row
    unsigned char* bits;  // height * stride bytes
    // The photo's metadata (metadata.h), each heap-allocated and freed with
    // the bitmap, or null: the ICC profile of the RGB space the pixels are
    // in (none: sRGB), and the EXIF block (a TIFF structure).
    unsigned char* icc;
    unsigned iccLength;
    unsigned char* exif;
    unsigned exifLength;
    // A frame of an animation: how long it shows, in hundredths of a
    // second; 0 for a still.
    int delay;
} ImageBitmap;

// Size limits. An image is refused, before anything of its size is
// allocated, when a side exceeds IMAGE_MAX_SIDE pixels or its 24-bit bitmap
// would exceed IMAGE_MAX_BYTES (1 GiB, about 357 megapixels; with alpha the
// same pixels take a third more). The same limits
// apply to a resize target. The side limit also keeps every size computation
// of the pipeline far inside 32-bit range.
enum { IMAGE_MAX_SIDE = 65535 };
#define IMAGE_MAX_BYTES (1ll << 30)

// 1 when a width x height bitmap is within the limits (and both are > 0).
int ImageSizeAllowed(long long width, long long height);
// What a width x height image counts against IMAGE_MAX_BYTES: its 24-bit
// bitmap's bytes. A file of several images (an animation's frames, a TIFF's
// pages) is refused when its images together count more than one image may:
// frames x screen for an animation, the sum over the pages for a TIFF.
long long ImageBytes(long long width, long long height);

// A new bitmap of that size with undefined pixels and no metadata, or null
// (limits, memory): opaque (3 channels), or with alpha (4 channels).
ImageBitmap* CreateImageBitmap(int width, int height);
ImageBitmap* CreateAlphaBitmap(int width, int height);
void DeleteImageBitmap(ImageBitmap* bmp);

// A bitmap with alpha whose every pixel is opaque turned into an opaque
// bitmap, in place, so that opaque pictures take the 24-bit road whatever
// their file said; any other bitmap as it is. Returns bmp.
ImageBitmap* DropOpaqueAlpha(ImageBitmap* bmp);

// A colour with alpha a (0 transparent .. 255 opaque) composed over white.
static inline unsigned char OverWhite(unsigned c, unsigned a)
{
    return (unsigned char)((c * a + 255u * (255u - a) + 127u) / 255u);
}

// width pixels with alpha (blue, green, red, alpha) composed over white into
// 3-byte pixels: for writers whose format holds no alpha.
void ComposeOverWhite(const unsigned char* bgra, unsigned char* bgr, int width);

// A heap copy of n bytes (n > 0), or null.
unsigned char* CopyBytes(const void* p, size_t n);

// Turns a bitmap stored with an EXIF orientation (1 to 8) upright. Consumes
// bmp; the result (a new bitmap with bmp's metadata, or bmp itself for
// orientation 1) or null.
ImageBitmap* OrientBitmap(ImageBitmap* bmp, int orientation);
