// The image engine's own imaging layer: the bitmap that every stage passes
// on, and decoding of JPEG, PNG, GIF, TIFF and BMP files by their content.
// It stands in for the platform imaging library on every system, with the
// codec libraries (libjpeg-turbo, libpng, giflib, libtiff) underneath.
#pragma once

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

// A new bitmap of that size with undefined pixels and no metadata, or null
// (limits, memory): opaque (3 channels), or with alpha (4 channels).
ImageBitmap* CreateImageBitmap(int width, int height);
ImageBitmap* CreateAlphaBitmap(int width, int height);
void DeleteImageBitmap(ImageBitmap* bmp);

// ---- decoding ---------------------------------------------------------------
// Decoding goes in two steps so that the caller can choose the target size
// from the image's size before the pixels are decoded:
//   OpenImageDecoder   reads the file's header (the format is known by the
//                      file's first bytes, never by its name) and checks the
//                      declared size against the limits;
//   DecodeImage        decodes the first image of the file; a JPEG may be
//                      decoded reduced (1/2, 1/4 or 1/8) as long as both sides
//                      stay at least minWidth x minHeight (0, 0: full size).
// The result is upright (an EXIF or TIFF orientation is applied). It keeps
// the file's transparency (PNG alpha and tRNS, a GIF's transparent colour,
// TIFF alpha samples, BMP alpha masks) as a bitmap with alpha, unless every
// pixel turns out opaque. A truncated or corrupt file fails as a whole:
// null, never a partial image.
// Metadata: the embedded ICC profile of RGB pixels stays with the bitmap;
// CMYK and grey pixels are converted to sRGB with theirs. The EXIF block of
// a JPEG (APP1) or PNG (eXIf before the image data) stays with the bitmap,
// patched for the upright pixels; a PNG's orientation is applied as a
// JPEG's. A broken or oversized profile or block is dropped (metadata.h).
typedef struct ImageDecoder ImageDecoder;

ImageDecoder* OpenImageDecoder(const char* path);
// The full upright size: what the size rules of the pipeline work from.
void GetImageDecoderSize(const ImageDecoder* dec, int* width, int* height);
ImageBitmap* DecodeImage(ImageDecoder* dec, int minWidth, int minHeight);
void CloseImageDecoder(ImageDecoder* dec);

// A bitmap with alpha whose every pixel is opaque as an opaque bitmap (a new
// one with bmp's metadata; bmp is consumed), so that opaque pictures take
// the 24-bit road whatever their file said; any other bitmap as it is. Null
// when memory runs out.
ImageBitmap* DropOpaqueAlpha(ImageBitmap* bmp);

// width pixels with alpha (blue, green, red, alpha) composed over white into
// 3-byte pixels: for writers whose format holds no alpha.
void ComposeOverWhite(const unsigned char* bgra, unsigned char* bgr, int width);

// Turns a bitmap stored with an EXIF orientation (1 to 8) upright. Consumes
// bmp; the result (a new bitmap with bmp's metadata, or bmp itself for
// orientation 1) or null.
ImageBitmap* OrientBitmap(ImageBitmap* bmp, int orientation);
