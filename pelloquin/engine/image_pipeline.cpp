// The image pipeline: one file from decoding to the writer its output
// name's extension picks, reading each batch setting when it is needed.
// The decoder is opened first so that the target size is known before the
// pixels are decoded: a JPEG of at least twice the target is decoded reduced.
#include "image_pipeline.h"

#include "batch_settings.h"
#include "encoders.h"
#include "metadata.h"
#include "resample.h"

#include <string.h>

ImageBitmap* LoadImageFile(const char* path)
{
    ImageDecoder* dec = OpenImageDecoder(path);
    if (!dec) return NULL;
    ImageBitmap* bmp = DecodeImage(dec, 0, 0);
    CloseImageDecoder(dec);
    return bmp;
}

ImageBitmap* ResizeBitmap(const ImageBitmap* src, int width, int height)
{
    if (!src || width <= 0 || height <= 0 || !ImageSizeAllowed(width, height)) return NULL;
    ImageBitmap* out = ResampleBitmap(src, width, height);
    // The same photo, smaller: its profile and EXIF block go along.
    if (out && !CopyImageMetadata(out, src)) {
        DeleteImageBitmap(out);
        return NULL;
    }
    return out;
}

// Truncation toward zero of a single-precision value that must fit.
static int TruncateSide(float v, int* out)
{
    if (!(v > -2147483648.0f && v < 2147483648.0f)) return 0;  // also NaN
    *out = (int)v;
    return 1;
}

int ComputeTargetSize(int w0, int h0, int* width, int* height)
{
    int fixedW = g_fixedWidth.load(std::memory_order_relaxed), fixedH = g_fixedHeight.load(std::memory_order_relaxed);
    int w = 0, h = 0;
    // Every step is rounded to single precision: the operands are floats and
    // each result is stored to a float before the next step.
    if (fixedW && fixedH) {
        w = g_targetWidth.load(std::memory_order_relaxed);
        h = g_targetHeight.load(std::memory_order_relaxed);
    } else if (fixedW) {
        w = g_targetWidth.load(std::memory_order_relaxed);
        float product = (float)h0 * (float)w;
        float quotient = product / (float)w0;
        if (!TruncateSide(quotient, &h)) return 0;
    } else if (fixedH) {
        h = g_targetHeight.load(std::memory_order_relaxed);
        float product = (float)h * (float)w0;
        float quotient = product / (float)h0;
        if (!TruncateSide(quotient, &w)) return 0;
    } else {
        float ratio = g_scaleRatio.load(std::memory_order_relaxed);
        float pw = (float)w0 * ratio, ph = ratio * (float)h0;
        if (!TruncateSide(pw, &w) || !TruncateSide(ph, &h)) return 0;
    }
    *width = w <= 0 ? 1 : w;
    *height = h <= 0 ? 1 : h;
    return 1;
}

static int EqualsIgnoringCase(const char* a, const char* b)
{
    for (; *a && *b; a++, b++) {
        char x = *a >= 'A' && *a <= 'Z' ? (char)(*a + 32) : *a;
        char y = *b >= 'A' && *b <= 'Z' ? (char)(*b + 32) : *b;
        if (x != y) return 0;
    }
    return *a == *b;
}

enum { OUT_NONE, OUT_JPEG, OUT_PNG, OUT_BMP, OUT_GIF, OUT_TIFF };

static int OutputKind(const char* path)
{
    const char* ext = strrchr(path, '.');
    if (!ext) return OUT_NONE;
    if (EqualsIgnoringCase(ext, ".jpg") || EqualsIgnoringCase(ext, ".jpeg")) return OUT_JPEG;
    if (EqualsIgnoringCase(ext, ".png")) return OUT_PNG;
    if (EqualsIgnoringCase(ext, ".bmp")) return OUT_BMP;
    if (EqualsIgnoringCase(ext, ".gif")) return OUT_GIF;
    if (EqualsIgnoringCase(ext, ".tiff") || EqualsIgnoringCase(ext, ".tif")) return OUT_TIFF;
    return OUT_NONE;
}

int HasImageExtension(const char* name)
{
    return OutputKind(name) != OUT_NONE;
}

static int WriteByKind(const ImageBitmap* bmp, const char* path, int kind)
{
    int compress = g_useCompress.load(std::memory_order_relaxed);
    switch (kind) {
    case OUT_JPEG: return SaveBitmapAsJPEG(bmp, path, compress ? g_jpegQuality.load(std::memory_order_relaxed) : 80);
    case OUT_PNG: return SaveBitmapAsPNG(bmp, path, compress ? g_pngCompressLevel.load(std::memory_order_relaxed) : 6);
    case OUT_BMP: return SaveBitmapAsBMP(bmp, path);
    case OUT_GIF: return SaveBitmapAsGIF(bmp, path);
    case OUT_TIFF: return SaveBitmapAsTIFF(bmp, path, g_tiffCompressLevel.load(std::memory_order_relaxed));
    default: return 0;
    }
}

int ProcessImage(const char* inputPath, const char* outputPath)
{
    // An output name that no writer takes fails before any decoding.
    int kind = OutputKind(outputPath);
    if (kind == OUT_NONE) return 0;
    ImageDecoder* dec = OpenImageDecoder(inputPath);
    if (!dec) return 0;
    int w0, h0, w = 0, h = 0;
    GetImageDecoderSize(dec, &w0, &h0);
    int resize = g_useResize.load(std::memory_order_relaxed);
    if (resize && (!ComputeTargetSize(w0, h0, &w, &h) || !ImageSizeAllowed(w, h))) {
        CloseImageDecoder(dec);
        return 0;
    }
    ImageBitmap* bmp = DecodeImage(dec, w, h);
    CloseImageDecoder(dec);
    if (!bmp) return 0;
    if (resize && (bmp->width != w || bmp->height != h)) {
        ImageBitmap* resized = ResizeBitmap(bmp, w, h);
        DeleteImageBitmap(bmp);
        if (!resized) return 0;
        bmp = resized;
    }
    int ok = WriteByKind(bmp, outputPath, kind);
    DeleteImageBitmap(bmp);
    return ok;
}
