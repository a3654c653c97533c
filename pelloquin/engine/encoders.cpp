// The image engine's encoders: the imaging layer's start-up, the encoder
// lookup by MIME type in the table of formats (formats/), and the writers'
// front: every writer writes through a temporary file in the target's folder
// that replaces the target only when complete. The writers themselves live
// with their formats.
#include "encoders.h"

#include "formats/format.h"

#include <atomic>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <tiffio.h>

uintptr_t g_gdiplusToken = 0;

int InitGDIPlus(void)
{
    // libtiff reports through per-file handlers (silent); nothing may reach
    // its process-wide ones, which print.
    TIFFSetErrorHandler(NULL);
    TIFFSetWarningHandler(NULL);
    g_gdiplusToken = 1;
    return 1;
}

void UninitGDIPlus(void)
{
    if (g_gdiplusToken != 0) g_gdiplusToken = 0;
}

// ---- the encoder list -------------------------------------------------------

int GdiplusGetEncoderClsid(const wchar_t* mimeType, CLSID* clsid)
{
    const ImageFormat* f = FormatByMimeType(mimeType);
    if (!f) return 0;
    *clsid = f->clsid;
    return 1;
}

// ---- the output file ----------------------------------------------------------

static std::atomic<unsigned> s_tempCounter(0);

// A new temporary file in path's folder, so that the final rename never
// crosses volumes. Its name is path's with a suffix, or, where that would not
// fit the MAX_PATH - 1 bytes the narrow file calls take (a long path), a
// short name of its own in the same folder.
static OutputFile* BeginOutput(const char* path)
{
    OutputFile* o = (OutputFile*)malloc(sizeof *o);
    if (!o) return NULL;
    o->failed = 0;
    o->len = 0;
    const char* slash = strrchr(path, '\\');
    const char* other = strrchr(path, '/');
    if (other && (!slash || other > slash)) slash = other;
    int folderLen = slash ? (int)(slash - path) + 1 : 0;
    for (int attempt = 0; attempt < 16; attempt++) {
        unsigned n = ++s_tempCounter;
        int len = snprintf(o->tempPath, sizeof o->tempPath, "%s~%x-%x", path, (unsigned)GetCurrentProcessId(), n);
        if (len < 0 || len >= (int)sizeof o->tempPath)
            len = snprintf(o->tempPath, sizeof o->tempPath, "%.*s~%x", folderLen, path, n);
        if (len < 0 || len >= (int)sizeof o->tempPath) break;
        // Read and write: libtiff reads back the directories it links pages by.
        o->fd = _open(o->tempPath, _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
        if (o->fd >= 0) return o;
        if (errno != EEXIST) break;
    }
    free(o);
    return NULL;
}

static int WriteAll(int fd, const unsigned char* p, size_t n)
{
    while (n > 0) {
        unsigned chunk = n > (1u << 30) ? (1u << 30) : (unsigned)n;
        int done = _write(fd, p, chunk);
        if (done <= 0) return 0;
        p += done;
        n -= (size_t)done;
    }
    return 1;
}

void FlushOutput(OutputFile* o)
{
    if (o->len && !o->failed && !WriteAll(o->fd, o->buf, o->len)) o->failed = 1;
    o->len = 0;
}

void OutputBytes(OutputFile* o, const void* data, size_t n)
{
    const unsigned char* p = (const unsigned char*)data;
    while (n > 0 && !o->failed) {
        size_t k = OUT_CHUNK - o->len < n ? OUT_CHUNK - o->len : n;
        memcpy(o->buf + o->len, p, k);
        o->len += (unsigned)k;
        p += k;
        n -= k;
        if (o->len == OUT_CHUNK) FlushOutput(o);
    }
}

// Completes (ok) or abandons the output; frees o. 1 when path now holds it.
static int FinishOutput(OutputFile* o, const char* path, int ok)
{
    FlushOutput(o);
    ok = ok && !o->failed;
    if (_close(o->fd) != 0) ok = 0;
    if (ok && !MoveFileExA(o->tempPath, path, MOVEFILE_REPLACE_EXISTING)) ok = 0;
    if (!ok) DeleteFileA(o->tempPath);
    free(o);
    return ok;
}
// ---- the writers ------------------------------------------------------------------

int SaveFramesInFormat(FrameSource* src, const char* path, const wchar_t* mimeType, int value)
{
    CLSID clsid;
    if (!src || !path || !GdiplusGetEncoderClsid(mimeType, &clsid)) return 0;
    const ImageFormat* f = FormatByMimeType(mimeType);
    OutputFile* o = BeginOutput(path);
    if (!o) return 0;
    int ok = f->Write(src, o, value) && !src->failed;
    if (src->Done) src->Done(src);
    return FinishOutput(o, path, ok);
}

// ---- a single bitmap as a frame source ---------------------------------------------

typedef struct SingleFrame {
    FrameSource pub;
    const ImageBitmap* bmp;
    int taken;
} SingleFrame;

static const ImageBitmap* SingleNext(FrameSource* src)
{
    SingleFrame* s = (SingleFrame*)src;
    return s->taken++ ? NULL : s->bmp;
}

static int SingleRewind(FrameSource* src)
{
    ((SingleFrame*)src)->taken = 0;
    return 1;
}

int SaveBitmapInFormat(const ImageBitmap* bmp, const char* path, const wchar_t* mimeType, int value)
{
    if (!bmp) return 0;
    SingleFrame s;
    memset(&s, 0, sizeof s);
    s.pub.count = 1;
    s.pub.loopCount = -1;
    s.pub.Next = SingleNext;
    s.pub.Rewind = SingleRewind;
    s.bmp = bmp;
    return SaveFramesInFormat(&s.pub, path, mimeType, value);
}

int SaveBitmapAsJPEG(const ImageBitmap* bmp, const char* path, int quality)
{
    return SaveBitmapInFormat(bmp, path, L"image/jpeg", quality);
}

int SaveBitmapAsPNG(const ImageBitmap* bmp, const char* path, int level)
{
    return SaveBitmapInFormat(bmp, path, L"image/png", level);
}

int SaveBitmapAsBMP(const ImageBitmap* bmp, const char* path)
{
    return SaveBitmapInFormat(bmp, path, L"image/bmp", 0);
}

int SaveBitmapAsGIF(const ImageBitmap* bmp, const char* path)
{
    return SaveBitmapInFormat(bmp, path, L"image/gif", 0);
}

int SaveBitmapAsTIFF(const ImageBitmap* bmp, const char* path, int level)
{
    return SaveBitmapInFormat(bmp, path, L"image/tiff", level);
}
