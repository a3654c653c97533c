// Photo metadata in the image engine: ICC profiles (checked, and converted
// to sRGB with Little CMS 2 where pixels change colour space or an output
// cannot hold a profile) and EXIF blocks (read, and patched in place for an
// output). Decoders and writers call these; nothing here touches a file.
//
// What a batch keeps: the ICC profile of RGB pixels (JPEG, PNG and TIFF
// outputs carry it unchanged) and the EXIF block of JPEG and PNG inputs
// (JPEG and PNG outputs carry it, orientation 1 and the output's size).
// What it drops: XMP, IPTC, comments, text chunks, the EXIF block of TIFF
// inputs and in TIFF outputs, a profile or block that is broken or over the
// limits below, and the EXIF thumbnail of a turned photo (its pixels would
// stand the old way).
#pragma once

#include "bitmap.h"

// Larger profiles and blocks are dropped.
enum { IMAGE_MAX_ICC = 4 << 20, IMAGE_MAX_EXIF = 64 << 10 };

// ---- ICC profiles -------------------------------------------------------------

// The colour space of the pixel data a profile describes.
enum { COLOUR_NONE = 0, COLOUR_RGB, COLOUR_GREY, COLOUR_CMYK };

// The length of the profile in icc[0..length) by its header, when its header
// is sound and names data of the given colour space: at least a header and
// a tag count, no more than IMAGE_MAX_ICC, and the size it declares within
// the bytes given (bytes after it are padding). 0 when it is to be dropped.
unsigned CheckProfileHeader(const unsigned char* icc, unsigned length, int space);

// 1 when Little CMS 2 opens the profile and can build the conversion of its
// pixels into the profile connection space, all that a conversion to sRGB
// needs of it: the check for a profile that is passed on without being used.
int ProfileConvertsToSrgb(const unsigned char* icc, unsigned length, int space);

// A conversion of pixel rows to sRGB (blue, green, red bytes; alpha, where
// the rows have it, stays as it is), or null when the profile is refused.
// Input layouts:
//   ROWS_BGR            3 bytes, blue, green, red (an RGB profile)
//   ROWS_GREY_IN_BGR    3 bytes with blue = green = red (a grey profile)
//   ROWS_CMYK           4 bytes, 0 = no ink
//   ROWS_CMYK_INVERTED  4 bytes, 255 = no ink (Adobe's JPEG convention)
//   ROWS_BGRA           4 bytes, blue, green, red, alpha (an RGB profile)
//   ROWS_GREY_IN_BGRA   4 bytes with blue = green = red, then alpha (a grey
//                       profile; in place only)
// The output has 3 bytes a pixel, or 4 (with the alpha) for the two layouts
// with alpha. Perceptual intent, without black point compensation, as
// ImageMagick's -profile converts.
enum { ROWS_BGR, ROWS_GREY_IN_BGR, ROWS_CMYK, ROWS_CMYK_INVERTED, ROWS_BGRA, ROWS_GREY_IN_BGRA };
typedef struct ColourTransform ColourTransform;
ColourTransform* OpenSrgbTransform(const unsigned char* icc, unsigned length, int layout);
// rows x width pixels; in and out may be the same rows when both layouts
// take as many bytes a pixel.
void TransformRows(ColourTransform* t, const unsigned char* in, int inStride, unsigned char* out, int outStride,
                   int width, int rows);
void CloseColourTransform(ColourTransform* t);

// The conversion of bmp's own profile, rows in bmp's layout (3 or 4 bytes a
// pixel, alpha kept), or null when it carries none (or it is refused): for
// writers that convert row by row.
ColourTransform* OpenBitmapTransform(const ImageBitmap* bmp);

// Gives bmp the profile (taken over: freed with bmp) or frees it.
void SetBitmapProfile(ImageBitmap* bmp, unsigned char* icc, unsigned length);

// ---- EXIF -------------------------------------------------------------------------
// 16- and 32-bit numbers of a structure in either byte order (le: little-
// endian): EXIF blocks and ICC profiles, and the formats' own structures
// (BMP and GIF little-endian, PNG big-endian).
static inline unsigned Get16(const unsigned char* p, int le) { return le ? p[0] | p[1] << 8 : p[0] << 8 | p[1]; }
static inline unsigned Get32(const unsigned char* p, int le)
{
    return le ? (unsigned)p[0] | (unsigned)p[1] << 8 | (unsigned)p[2] << 16 | (unsigned)p[3] << 24
              : (unsigned)p[0] << 24 | (unsigned)p[1] << 16 | (unsigned)p[2] << 8 | (unsigned)p[3];
}

// A block is the TIFF structure of an EXIF segment ("II" or "MM", 42, the
// offset of IFD0), without the "Exif\0\0" of a JPEG APP1 segment.

// The orientation (1 to 8) a block gives, or 1.
int ExifBlockOrientation(const unsigned char* tiff, unsigned length);
// The same for a JPEG APP1 payload beginning "Exif\0\0".
int ExifOrientation(const unsigned char* data, unsigned length);

// Patches a block in place for pixels that are upright and width x height:
// every orientation tag of IFD0 becomes 1, and PixelXDimension (40962) and
// PixelYDimension (40963) of the EXIF IFD the size, where they are present.
// When the orientation was not 1 the thumbnail IFD is unlinked. Nothing
// moves. 0 (and the block maybe half patched) when the block is rejected:
// broken, over IMAGE_MAX_EXIF, or a tag to patch of a type that cannot take
// the value; such a block is to be dropped.
int PatchExif(unsigned char* tiff, unsigned length, int width, int height);

// Gives bmp the block (taken over), patched for the bitmap, or frees it when
// it is rejected.
void SetBitmapExif(ImageBitmap* bmp, unsigned char* tiff, unsigned length);

// A copy of bmp's block patched for bmp's size, for a writer (the caller
// frees it), or null when it has none or it is rejected.
unsigned char* ExifForOutput(const ImageBitmap* bmp, unsigned* length);

// ---- bitmaps ------------------------------------------------------------------------

// Copies from's profile and block to `to` (replacing its own): 1, or 0 when
// memory runs out.
int CopyImageMetadata(ImageBitmap* to, const ImageBitmap* from);
