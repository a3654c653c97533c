// Shared helpers of the image engine's tests: scratch folders and files,
// test images, PSNR, fixture writers that use the codec libraries directly,
// reference decoders (the libraries' plain APIs, a different road from the
// engine's decoders) and, in the native build, ImageMagick as an outside check.
#pragma once

#include "formats/format.h"

#include <string>
#include <vector>

// ---- folders and files ----------------------------------------------------------
// A fresh, empty folder "pqt_<name>" in the working directory.
std::string TestDir(const char* name);
void RemoveTree(const std::string& dir);
// The test program's exit code (CheckSummary); its folder dir is removed
// when every check passed, and kept for a look when one failed.
int SummaryRemovingDir(const std::string& dir);
int WriteBytes(const std::string& path, const std::string& data);
std::string ReadBytes(const std::string& path);
int FileExists(const std::string& path);
// Names in a folder (not "." and ".."), sorted.
std::vector<std::string> ListDir(const std::string& dir);

// ---- writing, as the pipeline writes --------------------------------------------------
// The images of src as the format that path's extension names: 1 when written.
int WriteFrames(FrameSource* src, const std::string& path, int value);
// One bitmap (which stays the caller's) the same way.
int WriteBitmap(const ImageBitmap* bmp, const std::string& path, int value = 0);

// ---- pixels -----------------------------------------------------------------------
// An RGB image, rows top-down, 3 bytes a pixel (red first).
typedef struct Rgb {
    int w = 0, h = 0;
    std::vector<unsigned char> px;
} Rgb;

Rgb MakeRgb(int w, int h);

// An RGBA image, rows top-down, 4 bytes a pixel (red, green, blue, alpha;
// colours not multiplied by alpha).
typedef struct Rgba {
    int w = 0, h = 0;
    std::vector<unsigned char> px;
} Rgba;

Rgba MakeRgba(int w, int h);
inline unsigned char* RgbaAt(Rgba& im, int x, int y) { return &im.px[4 * ((size_t)y * im.w + x)]; }
inline const unsigned char* RgbaAt(const Rgba& im, int x, int y) { return &im.px[4 * ((size_t)y * im.w + x)]; }
// A bitmap's pixels with their alpha (255 for an opaque bitmap).
Rgba FromBitmapRgba(const ImageBitmap* bmp);
ImageBitmap* ToAlphaBitmap(const Rgba& im);
// The image composed over white.
Rgb OverWhiteRgb(const Rgba& im);
// The largest difference of two images of one size (999 for different
// sizes): in alpha everywhere, in colour where both alphas are at least
// minAlpha (colour under little alpha hardly shows, and is kept less exactly).
int MaxDiffRgba(const Rgba& a, const Rgba& b, int minAlpha);
// A disc of the colour (r, g, b) on a transparent background stored as
// transparent black, with antialiased edges (alpha by coverage).
Rgba DiscOnTransparent(int w, int h, int r, int g, int b);
// The largest 1 - r + g + b (on a 0..1 scale) over the pixels with alpha
// above 0.1: 0 for a red disc without a fringe, about 1 with a dark one.
double RedFringe(const Rgba& im);
// The exact area average of an image with alpha, premultiplied, in double
// precision: the reference for the resampler.
Rgba ReferenceAreaAverageRgba(const Rgba& src, int w, int h);
inline unsigned char* RgbAt(Rgb& im, int x, int y) { return &im.px[3 * ((size_t)y * im.w + x)]; }
inline const unsigned char* RgbAt(const Rgb& im, int x, int y) { return &im.px[3 * ((size_t)y * im.w + x)]; }
// Smooth gradients with texture and a few hard edges: detail for codecs.
Rgb TestPattern(int w, int h, int seed);
// A bitmap's pixels; a bitmap with alpha composed over white.
Rgb FromBitmap(const ImageBitmap* bmp);
ImageBitmap* ToBitmap(const Rgb& im);
// 99 for identical images, -1 for different sizes.
double Psnr(const Rgb& a, const Rgb& b);
int MaxDiff(const Rgb& a, const Rgb& b);
int CountColours(const Rgb& im);
// The exact area average in double precision, the plain way.
Rgb ReferenceAreaAverage(const Rgb& src, int w, int h);
// Mean CIEDE2000 colour difference of two sRGB images of one size (through
// CIELAB D50 with Little CMS), or -1 for different sizes.
double MeanDeltaE2000(const Rgb& a, const Rgb& b);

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
// 1 unassociated alpha, 2 associated (premultiplied) alpha. tile: 0 for strips of rowsPerStrip rows. icc: the
// ICC profile tag, when not empty. planar: 8-bit strips stored one plane
// per sample (samples still given interleaved). sampleFormat: the
// SampleFormat tag when not 0 (floating point takes the floating-point
// predictor); minSample < maxSample: SMinSampleValue and SMaxSampleValue.
int WriteTiffFile(const std::string& path, int w, int h, int spp, int bps, int photometric, int compression, int extra,
                  int rowsPerStrip, int tile, int orientation, int bigEndian, const std::vector<unsigned char>& samples,
                  const std::vector<unsigned short>& colormap = {}, const std::string& icc = "", int planar = 0,
                  int sampleFormat = 0, double minSample = 0, double maxSample = 0);
// A GIF of one frame (indices), at left/top inside a screen.
std::string GifBytes(int screenW, int screenH, int left, int top, int w, int h, int interlace, int transparent,
                     const std::vector<unsigned char>& indices, const std::vector<unsigned char>& rgbMap, int localMap);
// A frame of an animated GIF fixture.
typedef struct GifFrame {
    int left = 0, top = 0, w = 0, h = 0;
    int disposal = 0;                     // 0 to 3
    int delay = 0;                        // hundredths of a second
    int transparent = -1;                 // a colour index, or -1
    int interlace = 0;                    // rows stored in the four passes
    std::vector<unsigned char> indices;   // w * h
    std::vector<unsigned char> localMap;  // red, green, blue; empty: the global map
} GifFrame;
// An animated GIF: a global map, a NETSCAPE2.0 loop count (-1: none) and
// the frames, each with its graphic control extension.
std::string AnimatedGifBytes(int screenW, int screenH, const std::vector<unsigned char>& globalMap, int loop,
                             const std::vector<GifFrame>& frames);
// CRC32 (zlib) for crafting PNG chunks.
unsigned long Crc32(const void* data, size_t n, unsigned long crc = 0);
std::string PngChunk(const char* type, const std::string& data);

// ---- metadata fixtures ------------------------------------------------------------------
// A profile of Debian's packages by its path under /usr/share/color/icc
// ("colord/AdobeRGB1998.icc", "Gray.icc", "ghostscript/default_cmyk.icc").
std::string DebianProfile(const char* name);
// A JPEG from samples in the JPEG's own layout: components 1 (grey), 3
// (RGB) or 4 (CMYK, stored as given; Adobe's inverted convention, as libjpeg
// marks CMYK files Adobe), with an ICC profile (APP2 segments) and an APP1
// payload when they are not empty.
std::string JpegFromSamples(int w, int h, int components, const std::vector<unsigned char>& samples, int quality,
                            const std::string& icc, const std::string& app1);
// An RGB JPEG with a profile and an EXIF block (TIFF structure, "" for none).
std::string JpegWithMetadata(const Rgb& im, int quality, const std::string& icc, const std::string& exif);
// A PNG with chunks spliced in after IHDR.
std::string PngWithChunks(const std::string& png, const std::string& chunks);
// An iCCP chunk ("icc", zlib) and an eXIf chunk.
std::string IccpChunk(const std::string& icc);
// A GIF with an ICCRGBG1 application extension holding icc, before its image.
std::string GifWithProfile(const std::string& gif, const std::string& icc);
// A 24-bit bottom-up BMP with a version 5 header, embedding icc after the
// pixels when it is not empty.
std::string BmpV5Bytes(const Rgb& im, const std::string& icc);

// An EXIF block (TIFF structure) with the tags asked for.
typedef struct ExifFields {
    int bigEndian = 0;
    int orientation = 0;          // 0: no orientation tag
    std::string model, date;      // IFD0 Model, EXIF DateTimeOriginal; "" for none
    int gps = 0;                  // GPS IFD with latitude 48 51 23.76 N
    int pixelType = 3;            // PixelX/YDimension as SHORT (3) or LONG (4); 0: none
    int pixelW = 0, pixelH = 0;
    int thumbnail = 0;            // an IFD1 after IFD0
} ExifFields;
std::string ExifBlock(const ExifFields& fields);
enum { EXIF_IFD0, EXIF_IFD_EXIF, EXIF_IFD_GPS, EXIF_IFD1 };
// A tag's value in one IFD of a block: numbers in decimal (rationals as
// "n/d", several values joined by spaces), ASCII without its terminator; ""
// when the IFD or the tag is absent.
std::string ExifValue(const std::string& block, int ifd, unsigned tag);
// The EXIF block of a JPEG (APP1) or PNG (eXIf) file; "" when it has none.
std::string FileExifBlock(const std::string& path);
// The ICC profile of a JPEG, PNG, TIFF, GIF or BMP file; "" when none.
std::string FileProfile(const std::string& path);

// Little CMS conversions as references where ImageMagick is not at hand
// (perceptual intent): samples in a profile's space (3 bytes RGB or grey
// replicated, or 4 bytes CMYK as Adobe JPEGs store it) to sRGB, and sRGB to
// CMYK stored that way.
Rgb LcmsToSrgb(int w, int h, const std::vector<unsigned char>& samples, int components, const std::string& icc);
std::vector<unsigned char> LcmsSrgbToCmyk(const Rgb& im, const std::string& icc);

// ---- reference decoding -----------------------------------------------------------------
// Any of the five formats by content, with the libraries' simple APIs (BMP:
// 24-bit only, checked strictly); PNG alpha composed over white. 1 on success.
int RefDecode(const std::string& path, Rgb* out);
// The same with alpha: PNG (libpng's simplified API), TIFF (libtiff's RGBA
// interface, unpremultiplied), GIF (the first frame, its transparent colour
// as alpha 0), BMP (24-bit, or 32-bit under a version 4 or 5 header with bit
// fields). 1 on success.
int RefDecodeRgba(const std::string& path, Rgba* out);
// Every frame of a GIF as a viewer shows it, the plain way: giflib's
// DGifSlurp, then each frame drawn on the whole screen (transparent at
// first; disposal 2 back to transparent, 3 back to the screen before the
// frame). The delays, and the loop count (-1 without a NETSCAPE2.0 block).
int RefGifFrames(const std::string& path, std::vector<Rgba>* frames, std::vector<int>* delays, int* loop);
// Every page of a TIFF (libtiff's RGBA interface), composed over white.
int RefTiffPages(const std::string& path, std::vector<Rgb>* pages);
// The TIFF Compression tag of the first page, or -1.
int RefTiffCompression(const std::string& path);
// A JPEG's samples as stored: 1 (grey), 3 (RGB) or 4 (CMYK) a pixel. 1 on success.
int RefJpegSamples(const std::string& path, std::vector<unsigned char>* samples, int* w, int* h, int* components);

// ---- ImageMagick and pngcheck (native build only, when the test is run with --magick,
// --pngcheck) ------------------------------------------------------------------------------
extern int g_haveMagick;
extern int g_havePngcheck;
void ParseTestArgs(int argc, char** argv);
// A command's standard output (stderr joined to it).
std::string RunTool(const std::string& command);
// PSNR of two image files by ImageMagick's compare; -1 when it cannot tell.
double MagickPsnr(const std::string& a, const std::string& b);
// A file's first image as ImageMagick decodes it, with alpha. 1 on success.
int MagickDecodeRgba(const std::string& path, Rgba* out);
