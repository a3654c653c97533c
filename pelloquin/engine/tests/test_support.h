// Shared helpers of the image engine's tests: scratch folders and files,
// test images, PSNR, fixture writers that use the codec libraries directly,
// reference decoders (the libraries' plain APIs, a different road from the
// engine's decoders) and, in the native build, ImageMagick as an outside check.
#pragma once

#include "imaging.h"

#include <string>
#include <vector>

// ---- folders and files ----------------------------------------------------------
// A fresh, empty folder "pqt_<name>" in the working directory.
std::string TestDir(const char* name);
void RemoveTree(const std::string& dir);
int WriteBytes(const std::string& path, const std::string& data);
std::string ReadBytes(const std::string& path);
int FileExists(const std::string& path);
// Names in a folder (not "." and ".."), sorted.
std::vector<std::string> ListDir(const std::string& dir);

// ---- pixels -----------------------------------------------------------------------
// An RGB image, rows top-down, 3 bytes a pixel (red first).
typedef struct Rgb {
    int w = 0, h = 0;
    std::vector<unsigned char> px;
} Rgb;

Rgb MakeRgb(int w, int h);
inline unsigned char* RgbAt(Rgb& im, int x, int y) { return &im.px[3 * ((size_t)y * im.w + x)]; }
inline const unsigned char* RgbAt(const Rgb& im, int x, int y) { return &im.px[3 * ((size_t)y * im.w + x)]; }
// Smooth gradients with texture and a few hard edges: detail for codecs.
Rgb TestPattern(int w, int h, int seed);
Rgb FromBitmap(const ImageBitmap* bmp);
ImageBitmap* ToBitmap(const Rgb& im);
// 99 for identical images, -1 for different sizes.
double Psnr(const Rgb& a, const Rgb& b);
int MaxDiff(const Rgb& a, const Rgb& b);
int CountColours(const Rgb& im);
// The exact area average in double precision, the plain way.
Rgb ReferenceAreaAverage(const Rgb& src, int w, int h);

// ---- fixtures written with the codec libraries ----------------------------------------
std::string JpegBytes(const Rgb& im, int quality, int progressive, int grey);
// CMYK as Adobe applications store it: (r, g, b, 255) stands for (r, g, b).
std::string JpegCmykBytes(const Rgb& im, int quality);
// A JPEG with an APP1 Exif block that carries the orientation.
std::string JpegWithOrientation(const Rgb& im, int orientation);
// PNG from raw samples in the PNG's own layout (rows of w * channels samples,
// 16-bit samples big-endian).
std::string PngBytes(int w, int h, int colorType, int bitDepth, int interlace, const std::vector<unsigned char>& rows,
                     const std::vector<unsigned char>& palette = {}, const std::vector<unsigned char>& trns = {});
// A TIFF through libtiff; samples in the file's layout. extra: 0 none,
// 1 unassociated alpha. tile: 0 for strips of rowsPerStrip rows.
int WriteTiffFile(const std::string& path, int w, int h, int spp, int bps, int photometric, int compression, int extra,
                  int rowsPerStrip, int tile, int orientation, int bigEndian, const std::vector<unsigned char>& samples,
                  const std::vector<unsigned short>& colormap = {});
// A GIF of one frame (indices), at left/top inside a screen.
std::string GifBytes(int screenW, int screenH, int left, int top, int w, int h, int interlace, int transparent,
                     const std::vector<unsigned char>& indices, const std::vector<unsigned char>& rgbMap, int localMap);
// CRC32 (zlib) for crafting PNG chunks.
unsigned long Crc32(const void* data, size_t n, unsigned long crc = 0);
std::string PngChunk(const char* type, const std::string& data);

// ---- reference decoding -----------------------------------------------------------------
// Any of the five formats by content, with the libraries' simple APIs (BMP:
// 24-bit only, checked strictly). 1 on success.
int RefDecode(const std::string& path, Rgb* out);
// The TIFF Compression tag of the first page, or -1.
int RefTiffCompression(const std::string& path);

// ---- ImageMagick and pngcheck (native build only, when the test is run with --magick,
// --pngcheck) ------------------------------------------------------------------------------
extern int g_haveMagick;
extern int g_havePngcheck;
void ParseTestArgs(int argc, char** argv);
// A command's standard output (stderr joined to it).
std::string RunTool(const std::string& command);
// PSNR of two image files by ImageMagick's compare; -1 when it cannot tell.
double MagickPsnr(const std::string& a, const std::string& b);
