// The image pipeline: one file from decoding to the writer its output
// name's extension picks, reading each batch setting when it is needed.
// The decoder is opened first so that the target size is known before the
// pixels are decoded: a JPEG of at least twice the target is decoded reduced.
// A file of several images (an animation's frames, a TIFF's pages) goes to
// the writer one image at a time, each resized by the size rules: the
// frames of an animation all to the size of its screen's target, pages
// each by its own size.
#include "image_pipeline.h"

#include "batch_settings.h"
#include "formats/format.h"
#include "metadata.h"
#include "resample.h"

#include <stdlib.h>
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
    if (out) out->delay = src->delay;  // a frame of an animation shows as long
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

// ---- the images of one file, as its writer asks for them ------------------------------
// One image at a time: decoded, resized and handed to the writer, then
// dropped, so that an animation or a document of many pages never has to
// be held whole. A writer that reads the images twice (a GIF animation:
// its palette first) gets them kept while they fit KEEP_BUDGET; beyond that
// the file is decoded a second time.

enum { KEEP_BUDGET = 64 << 20 };  // bytes of kept images
enum { KEPT_OVERHEAD = 256 };     // what each kept image costs besides its pixels

typedef struct FileFrames {
    FrameSource pub;
    const char* path;
    ImageDecoder* dec;
    int resize;             // the resize setting, read once for the file
    int fixedSize;          // an animation: every frame is resized to w x h
    int w, h;
    int taken;              // images handed out in this pass
    ImageBitmap* current;   // the last one handed out
    int currentKept;        // ... which belongs to kept
    ImageBitmap** kept;     // the first keptCount images decoded
    int keptCount, keptCap;
    long long keptBytes;
    int keeping;            // 0 once the images outgrew the budget
    long long outBytes;     // the images made in this pass, against the limits
} FileFrames;

static void DropKept(FileFrames* f)
{
    for (int i = 0; i < f->keptCount; i++) DeleteImageBitmap(f->kept[i]);
    free(f->kept);
    f->kept = NULL;
    f->keptCount = f->keptCap = 0;
    f->keptBytes = 0;
    f->keeping = 0;
}

static void DropCurrent(FileFrames* f)
{
    if (!f->currentKept) DeleteImageBitmap(f->current);
    f->current = NULL;
    f->currentKept = 0;
}

// The next image of the decoder at its target size, or null.
static ImageBitmap* MakeImage(FileFrames* f)
{
    int w0, h0, w = 0, h = 0;
    GetImageDecoderSize(f->dec, &w0, &h0);
    if (f->fixedSize) {
        w = f->w;
        h = f->h;
    } else if (f->resize && (!ComputeTargetSize(w0, h0, &w, &h) || !ImageSizeAllowed(w, h))) {
        return NULL;
    }
    // All the images of a file together stay within the limits of one,
    // enlarged or not.
    f->outBytes += ImageBytes(f->resize ? w : w0, f->resize ? h : h0);
    if (f->outBytes > IMAGE_MAX_BYTES) return NULL;
    ImageBitmap* bmp = DecodeImage(f->dec, w, h);
    if (bmp && f->resize && (bmp->width != w || bmp->height != h)) {
        ImageBitmap* resized = ResizeBitmap(bmp, w, h);
        DeleteImageBitmap(bmp);
        bmp = resized;
    }
    return bmp;
}

static const ImageBitmap* NextImage(FrameSource* src)
{
    FileFrames* f = (FileFrames*)src;
    DropCurrent(f);
    if (src->failed) return NULL;
    if (f->taken < f->keptCount) {  // a second pass: what was kept first
        f->current = f->kept[f->taken++];
        f->currentKept = 1;
        return f->current;
    }
    if (f->taken >= src->count) return NULL;
    ImageBitmap* bmp = MakeImage(f);
    if (!bmp) {
        src->failed = 1;
        return NULL;
    }
    f->taken++;
    f->current = bmp;
    if (src->keepFrames && f->keeping) {
        long long bytes = (long long)bmp->stride * bmp->height + KEPT_OVERHEAD;
        if (f->keptBytes + bytes > KEEP_BUDGET) {
            DropKept(f);
        } else {
            if (f->keptCount == f->keptCap) {
                int cap = f->keptCap ? 2 * f->keptCap : 16;
                ImageBitmap** grown = (ImageBitmap**)realloc(f->kept, sizeof *grown * (size_t)cap);
                if (!grown) {
                    DropKept(f);
                    return bmp;
                }
                f->kept = grown;
                f->keptCap = cap;
            }
            f->kept[f->keptCount++] = bmp;
            f->keptBytes += bytes;
            f->currentKept = 1;
        }
    }
    return bmp;
}

static int RewindImages(FrameSource* src)
{
    FileFrames* f = (FileFrames*)src;
    DropCurrent(f);
    f->taken = 0;
    if (src->failed) return 0;
    // Everything decoded so far was kept: play it again, then go on.
    if (f->keeping && f->keptCount == f->dec->next) return 1;
    DropKept(f);
    CloseImageDecoder(f->dec);
    f->dec = OpenImageDecoder(f->path);
    f->outBytes = 0;
    if (!f->dec || GetImageDecoderCount(f->dec) != src->count) src->failed = 1;
    return !src->failed;
}

static void DoneWithImages(FrameSource* src)
{
    FileFrames* f = (FileFrames*)src;
    DropCurrent(f);
    DropKept(f);
    CloseImageDecoder(f->dec);
    f->dec = NULL;
}

int ProcessImage(const char* inputPath, const char* outputPath)
{
    // An output name that no writer takes fails before any decoding.
    const ImageFormat* format = FormatByExtension(outputPath);
    if (!format) return 0;
    FileFrames f;
    memset(&f, 0, sizeof f);
    f.dec = OpenImageDecoder(inputPath);
    if (!f.dec) return 0;
    f.path = inputPath;
    f.keeping = 1;
    f.resize = g_useResize.load(std::memory_order_relaxed);
    f.pub.count = GetImageDecoderCount(f.dec);
    f.pub.animation = IsImageDecoderAnimation(f.dec);
    f.pub.loopCount = GetImageDecoderLoopCount(f.dec);
    f.pub.Next = NextImage;
    f.pub.Rewind = RewindImages;
    f.pub.Done = DoneWithImages;
    // The first image's target size is known and within the limits before
    // anything is written; an animation's frames all take it.
    int w0, h0;
    GetImageDecoderSize(f.dec, &w0, &h0);
    int ok = !f.resize || (ComputeTargetSize(w0, h0, &f.w, &f.h) && ImageSizeAllowed(f.w, f.h));
    f.fixedSize = f.resize && f.pub.animation;
    if (ok) ok = WriteImageFile(format, &f.pub, outputPath, WriterValue(format->setting));
    DoneWithImages(&f.pub);
    return ok;
}
