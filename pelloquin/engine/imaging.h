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

// ---- decoding ---------------------------------------------------------------
// Decoding goes in two steps so that the caller can choose the target size
// from the image's size before the pixels are decoded:
//   OpenImageDecoder   reads the file's header (the format is known by the
//                      file's first bytes, never by its name) and checks the
//                      declared size against the limits;
//   DecodeImage        decodes the next image of the file; a JPEG may be
//                      decoded reduced (1/2, 1/4 or 1/8) as long as both sides
//                      stay at least minWidth x minHeight (0, 0: full size).
// A file may hold several images: the frames of an animated GIF, each
// composed as a viewer shows it (disposal, transparency, frames smaller
// than the screen) on the whole screen, with its delay; or the pages of a
// TIFF, each of its own size. DecodeImage gives them one after another,
// never more than one at a time; after the last it gives null.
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
// The full upright size of the image DecodeImage gives next: what the size
// rules of the pipeline work from. (Every frame of an animation has the
// size of its screen.)
void GetImageDecoderSize(const ImageDecoder* dec, int* width, int* height);
// How many images the file holds (1 for a still); whether they are the
// frames of an animation (else pages, or a still); an animation's loop
// count: -1 when it plays once (no loop extension), 0 forever, else n times.
int GetImageDecoderCount(const ImageDecoder* dec);
int IsImageDecoderAnimation(const ImageDecoder* dec);
int GetImageDecoderLoopCount(const ImageDecoder* dec);
ImageBitmap* DecodeImage(ImageDecoder* dec, int minWidth, int minHeight);
void CloseImageDecoder(ImageDecoder* dec);

// A bitmap with alpha whose every pixel is opaque turned into an opaque
// bitmap, in place, so that opaque pictures take the 24-bit road whatever
// their file said; any other bitmap as it is. Returns bmp.
ImageBitmap* DropOpaqueAlpha(ImageBitmap* bmp);

// width pixels with alpha (blue, green, red, alpha) composed over white into
// 3-byte pixels: for writers whose format holds no alpha.
void ComposeOverWhite(const unsigned char* bgra, unsigned char* bgr, int width);

// Turns a bitmap stored with an EXIF orientation (1 to 8) upright. Consumes
// bmp; the result (a new bitmap with bmp's metadata, or bmp itself for
// orientation 1) or null.
ImageBitmap* OrientBitmap(ImageBitmap* bmp, int orientation);
