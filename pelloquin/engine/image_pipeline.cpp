// The image pipeline: one file from decoding to the writer its output
// name's extension picks, reading each batch setting when it is needed.
// The decoder is opened first so that the target size is known before the
// pixels are decoded: a JPEG of at least twice the target is decoded reduced.
#include "image_pipeline.h"

#include "batch_settings.h"
#include "encoders.h"
#include "formats/format.h"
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

int HasImageExtension(const char* name)
{
    return FormatByExtension(name) != NULL;
}

// The value a format's writer takes, from the settings: the compress
// settings while compress is ticked, fixed values otherwise (the TIFF level
// always comes from its setting).
static int WriterValue(int setting)
{
    int compress = g_useCompress.load(std::memory_order_relaxed);
    switch (setting) {
    case SETTING_JPEG_QUALITY: return compress ? g_jpegQuality.load(std::memory_order_relaxed) : 80;
    case SETTING_PNG_LEVEL: return compress ? g_pngCompressLevel.load(std::memory_order_relaxed) : 6;
    case SETTING_TIFF_LEVEL: return g_tiffCompressLevel.load(std::memory_order_relaxed);
    default: return 0;
    }
}

int ProcessImage(const char* inputPath, const char* outputPath)
{
    // An output name that no writer takes fails before any decoding.
    const ImageFormat* format = FormatByExtension(outputPath);
    if (!format) return 0;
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
    int ok = SaveBitmapInFormat(bmp, outputPath, format->mimeType, WriterValue(format->setting));
    DeleteImageBitmap(bmp);
    return ok;
}
