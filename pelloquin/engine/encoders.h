// The image engine's encoders: start-up and shut-down of the imaging layer,
// the encoder lookup by MIME type, and the five writers.
#pragma once

#include "imaging.h"
#include "sysdeps.h"

#include <stdint.h>
#include <wchar.h>

// Non-zero while the imaging layer is started.
extern uintptr_t g_gdiplusToken;

// Starts the imaging layer (window thread, before any worker): 1 if started.
int InitGDIPlus(void);
// Stops it if it is started; a second call does nothing.
void UninitGDIPlus(void);

// The CLSID of the encoder whose MIME type equals mimeType exactly (whole
// string, case-sensitive): 1 and the CLSID copied out, else 0 and clsid
// untouched. Encoders: "image/bmp", "image/jpeg", "image/gif", "image/tiff",
// "image/png".
int GdiplusGetEncoderClsid(const wchar_t* mimeType, CLSID* clsid);

// The writers. Each writes the whole file to a temporary file beside path
// and renames it over path only when it is complete: on failure (result 0)
// no partial file is left and an existing file at path is untouched. The
// bitmap stays the caller's. The values are not range-checked here.
// Metadata: the bitmap's ICC profile is written unchanged into JPEG, PNG and
// TIFF levels 0 and 1; GIF, BMP and TIFF levels 2 and 3 cannot hold it and
// get the pixels converted to sRGB instead. The bitmap's EXIF block goes
// into JPEG (APP1) and PNG (eXIf) files, with orientation 1 and the bitmap's
// size (metadata.h).
//   JPEG: quality 1..100 (libjpeg's quality scale, 4:2:0 chroma); a picture
//         with alpha is composed over white.
//   PNG:  level 0..9 (0 stored, 6 the balance, 9 smallest; png_encode.cpp
//         tells the ladder); 24-bit RGB, or a palette of 1 to 8 bits when
//         the image has at most 256 colours; with alpha RGBA, grey and alpha
//         when every pixel is grey, or a palette with tRNS when there are at
//         most 256 colours with their alpha; any other level fails.
//   BMP:  24-bit, or with alpha 32-bit under a version 5 header (bit fields
//         with an alpha mask); uncompressed, bottom-up, 96 dpi.
//   GIF:  a still of at most 256 colours: the exact colours when the image
//         has no more than 256, otherwise a palette of the colour reduction
//         (quantize.h) with Floyd-Steinberg error diffusion. An animation
//         (SaveFramesInFormat): one palette for every frame, no diffusion,
//         each frame stored as the rectangle that changes, with its delay,
//         and the loop count. Pixels of alpha below half take a transparent
//         colour of their own.
//   TIFF: every image a page (SaveFramesInFormat), each at the level:
//         level 0 uncompressed RGB, 1 LZW RGB (horizontal predictor), both
//         with an unassociated alpha sample when the picture has alpha;
//         2 CCITT Group 3 and 3 CCITT Group 4, both bilevel (alpha composed
//         over white); any other level fails. Bilevel pixels are black when
//         their luminance (0.299 R + 0.587 G + 0.114 B) is below
//         TIFF_BILEVEL_THRESHOLD.
enum { TIFF_BILEVEL_THRESHOLD = 128 };
// The writer of the format whose encoder has this MIME type, with the value
// that format's writer takes (quality, level or none).
int SaveBitmapInFormat(const ImageBitmap* bmp, const char* path, const wchar_t* mimeType, int value);

// ---- files of several images ------------------------------------------------------
// A writer takes its images from a frame source, one at a time, so that an
// animation or a document of many pages never has to be held whole. The
// pipeline's source decodes and resizes them as they are asked for; a
// single bitmap is a source of one.
typedef struct FrameSource FrameSource;
struct FrameSource {
    int count;      // images in all
    int animation;  // 1: frames of an animation (one size, delays); 0: pages or a still
    int loopCount;  // an animation's: -1 plays once (no loop extension), 0 forever, else n times
    // Set by a writer that will read the images twice (Rewind), before its
    // first Next: the source then keeps them while they fit a budget, so
    // that the second pass needs no second decoding.
    int keepFrames;
    int failed;     // an image could not be made: the file fails
    // The next image, or null after the last or on a failure (failed then
    // set). It stays the source's, valid until the next call.
    const ImageBitmap* (*Next)(FrameSource* src);
    // Back before the first image: 1, or 0 on a failure.
    int (*Rewind)(FrameSource* src);
    // The writer is done with the images (null: nothing to do): the source
    // lets go of its input file before the output replaces a file of the
    // same name, which Windows refuses while the file is open.
    void (*Done)(FrameSource* src);
};

// The writer of the format whose encoder has this MIME type, on the images
// of src. The format writes as many of them as it can hold: GIF an
// animation's frames, TIFF every image as a page, the others the first.
// Whatever fails, no partial file is left.
int SaveFramesInFormat(FrameSource* src, const char* path, const wchar_t* mimeType, int value);
int SaveBitmapAsJPEG(const ImageBitmap* bmp, const char* path, int quality);
int SaveBitmapAsPNG(const ImageBitmap* bmp, const char* path, int level);
int SaveBitmapAsBMP(const ImageBitmap* bmp, const char* path);
int SaveBitmapAsGIF(const ImageBitmap* bmp, const char* path);
int SaveBitmapAsTIFF(const ImageBitmap* bmp, const char* path, int level);
