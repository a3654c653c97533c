// The image engine's stretch: an exact area average when shrinking, linear
// interpolation when enlarging, each axis on its own.
#pragma once

#include "bitmap.h"

// A new width x height bitmap from src (which stays the caller's), or null
// (a size of 0 or less, over the limits, out of memory). Shrinking an axis,
// each target pixel is the coverage-weighted mean of the source pixels under
// it; enlarging an axis, it is interpolated linearly between the two nearest
// source pixel centres. A bitmap with alpha gives one with alpha, filtered
// premultiplied (no fringe of the transparent pixels' colour at edges).
ImageBitmap* ResampleBitmap(const ImageBitmap* src, int width, int height);
