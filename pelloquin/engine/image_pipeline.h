// Converting one image file: decode, target size, resize, and the writer
// that the output name's extension picks.
#pragma once

#include "bitmap.h"

// A new bitmap of the file's (first) image at its full (upright) size, or null.
ImageBitmap* LoadImageFile(const char* path);
// A new width x height bitmap from src (which stays the caller's) with a
// copy of src's metadata, or null when a side is 0 or less or the target is
// over the size limits.
ImageBitmap* ResizeBitmap(const ImageBitmap* src, int width, int height);
// The target size of a w0 x h0 image under the current settings, by the size
// rules (single precision, product before quotient, truncation, then at
// least 1). 0 when a side does not fit a 32-bit integer.
int ComputeTargetSize(int w0, int h0, int* width, int* height);
// 1 when the name ends in an image extension (.jpg .jpeg .png .bmp .gif
// .tiff .tif, any letter case): the files a batch converts.
int HasImageExtension(const char* name);
// 1 when outputPath was written from inputPath, else 0 (and no output file).
int ProcessImage(const char* inputPath, const char* outputPath);
