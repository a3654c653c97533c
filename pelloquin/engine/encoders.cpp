// The image engine's encoders: the imaging layer's start-up, the encoder
// list and its lookup by MIME type, and the JPEG (libjpeg-turbo), PNG (image
// data from png_encode.cpp, the container here), BMP (our own), GIF (giflib,
// with our own colour reduction) and TIFF (libtiff) writers. Every writer
// writes through a temporary file in the target's folder that replaces the
// target only when complete.
// A bitmap's profile goes into JPEG, PNG and RGB TIFF files; where a file
// cannot hold it (GIF, BMP, bilevel TIFF) the pixels are written converted to
// sRGB. Its EXIF block goes into JPEG and PNG files (metadata.h).
#include "encoders.h"

#include "metadata.h"

#include <atomic>
#include <errno.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <jpeglib.h>
#include <gif_lib.h>
#include <libdeflate.h>

#include "exact_colours.h"
#include "png_encode.h"
#include "tiff_client.h"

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

typedef struct ImageEncoderInfo {
    CLSID clsid;
    const wchar_t* mimeType;
} ImageEncoderInfo;

static const ImageEncoderInfo kEncoders[] = {
    { { 0x6e3b5201, 0x7a41, 0x4c5e, { 0x9a, 0x1f, 0x50, 0x45, 0x4c, 0x4c, 0x4f, 0x01 } }, L"image/bmp" },
    { { 0x6e3b5202, 0x7a41, 0x4c5e, { 0x9a, 0x1f, 0x50, 0x45, 0x4c, 0x4c, 0x4f, 0x02 } }, L"image/jpeg" },
    { { 0x6e3b5203, 0x7a41, 0x4c5e, { 0x9a, 0x1f, 0x50, 0x45, 0x4c, 0x4c, 0x4f, 0x03 } }, L"image/gif" },
    { { 0x6e3b5205, 0x7a41, 0x4c5e, { 0x9a, 0x1f, 0x50, 0x45, 0x4c, 0x4c, 0x4f, 0x05 } }, L"image/tiff" },
    { { 0x6e3b5206, 0x7a41, 0x4c5e, { 0x9a, 0x1f, 0x50, 0x45, 0x4c, 0x4c, 0x4f, 0x06 } }, L"image/png" },
};

int GdiplusGetEncoderClsid(const wchar_t* mimeType, CLSID* clsid)
{
    if (!mimeType) return 0;
    for (size_t i = 0; i < sizeof kEncoders / sizeof kEncoders[0]; i++) {
        if (wcscmp(kEncoders[i].mimeType, mimeType) == 0) {
            *clsid = kEncoders[i].clsid;
            return 1;
        }
    }
    return 0;
}

// ---- the output file ----------------------------------------------------------

enum { OUT_CHUNK = 65536 };

typedef struct OutputFile {
    int fd;
    int failed;
    unsigned len;  // bytes waiting in buf
    char tempPath[MAX_PATH];
    unsigned char buf[OUT_CHUNK];
} OutputFile;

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
        o->fd = _open(o->tempPath, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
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

static void FlushOutput(OutputFile* o)
{
    if (o->len && !o->failed && !WriteAll(o->fd, o->buf, o->len)) o->failed = 1;
    o->len = 0;
}

static void OutputBytes(OutputFile* o, const void* data, size_t n)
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

// ---- JPEG -----------------------------------------------------------------------

typedef struct JpegErrorMgr {
    struct jpeg_error_mgr pub;
    jmp_buf jump;
} JpegErrorMgr;

typedef struct JpegDest {
    struct jpeg_destination_mgr pub;
    OutputFile* out;
} JpegDest;

typedef struct JpegWriter {
    struct jpeg_compress_struct c;
    JpegErrorMgr err;
    JpegDest dest;
    unsigned char* app1;  // the EXIF segment being written (freed after a jump too)
} JpegWriter;

static void JpegErrorExit(j_common_ptr c) { longjmp(((JpegErrorMgr*)c->err)->jump, 1); }
static void JpegSilent(j_common_ptr c) { (void)c; }

// libjpeg fills the output file's own buffer.
static void JpegInitDest(j_compress_ptr c)
{
    JpegDest* d = (JpegDest*)c->dest;
    d->pub.next_output_byte = d->out->buf;
    d->pub.free_in_buffer = OUT_CHUNK;
}

static boolean JpegEmptyDest(j_compress_ptr c)
{
    JpegDest* d = (JpegDest*)c->dest;
    d->out->len = OUT_CHUNK;
    FlushOutput(d->out);
    if (d->out->failed) (*c->err->error_exit)((j_common_ptr)c);  // the jump point of WriteJpegWith
    d->pub.next_output_byte = d->out->buf;
    d->pub.free_in_buffer = OUT_CHUNK;
    return TRUE;
}

static void JpegTermDest(j_compress_ptr c)
{
    JpegDest* d = (JpegDest*)c->dest;
    d->out->len = OUT_CHUNK - (unsigned)d->pub.free_in_buffer;
}

static int WriteJpegWith(JpegWriter* jw, const ImageBitmap* bmp, OutputFile* o, int quality)
{
    jw->c.err = jpeg_std_error(&jw->err.pub);
    jw->err.pub.error_exit = JpegErrorExit;
    jw->err.pub.output_message = JpegSilent;
    if (setjmp(jw->err.jump)) return 0;
    jpeg_create_compress(&jw->c);
    jw->dest.out = o;
    jw->dest.pub.init_destination = JpegInitDest;
    jw->dest.pub.empty_output_buffer = JpegEmptyDest;
    jw->dest.pub.term_destination = JpegTermDest;
    jw->c.dest = &jw->dest.pub;
    jw->c.image_width = (JDIMENSION)bmp->width;
    jw->c.image_height = (JDIMENSION)bmp->height;
    jw->c.input_components = 3;
    jw->c.in_color_space = JCS_EXT_BGR;
    jpeg_set_defaults(&jw->c);
    jpeg_set_quality(&jw->c, quality, TRUE);
    jpeg_start_compress(&jw->c, TRUE);
    // After the JFIF marker: EXIF (APP1, when it fits one segment), then the
    // profile (APP2, in as many segments as it takes).
    unsigned exifLength = 0;
    unsigned char* exif = ExifForOutput(bmp, &exifLength);
    if (exif && exifLength <= 65533 - 6 && (jw->app1 = (unsigned char*)malloc(6 + exifLength)) != NULL) {
        memcpy(jw->app1, "Exif\0\0", 6);
        memcpy(jw->app1 + 6, exif, exifLength);
    }
    free(exif);
    if (jw->app1) jpeg_write_marker(&jw->c, JPEG_APP0 + 1, jw->app1, 6 + exifLength);
    if (bmp->icc) jpeg_write_icc_profile(&jw->c, bmp->icc, bmp->iccLength);
    while (jw->c.next_scanline < jw->c.image_height) {
        JSAMPROW row = bmp->bits + (size_t)jw->c.next_scanline * bmp->stride;
        jpeg_write_scanlines(&jw->c, &row, 1);
    }
    jpeg_finish_compress(&jw->c);
    return 1;
}

static int WriteJpeg(const ImageBitmap* bmp, OutputFile* o, int quality)
{
    JpegWriter* jw = (JpegWriter*)calloc(1, sizeof *jw);
    if (!jw) return 0;
    int ok = WriteJpegWith(jw, bmp, o, quality);
    jpeg_destroy_compress(&jw->c);
    free(jw->app1);
    free(jw);
    return ok;
}

// ---- PNG ------------------------------------------------------------------------
// The image data comes from png_encode.cpp; here is the container: the
// signature and the chunks, each length, type, data and CRC.

static void PutBE32(unsigned char* p, uint32_t v)
{
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

// One chunk. Its CRC covers the type and the data.
static void WritePngChunk(OutputFile* o, const char* type, const void* data, size_t n)
{
    unsigned char head[8], tail[4];
    PutBE32(head, (uint32_t)n);
    memcpy(head + 4, type, 4);
    uint32_t crc = libdeflate_crc32(0, head + 4, 4);
    if (n) crc = libdeflate_crc32(crc, data, n);
    PutBE32(tail, crc);
    OutputBytes(o, head, 8);
    OutputBytes(o, data, n);
    OutputBytes(o, tail, 4);
}

static const size_t PNG_IDAT_BYTES = 1 << 20;  // the zlib stream goes into IDAT chunks of at most this

static int WritePng(const ImageBitmap* bmp, OutputFile* o, int level)
{
    PngData* png = EncodePngData(bmp, level);
    if (!png) return 0;
    static const unsigned char signature[8] = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n' };
    OutputBytes(o, signature, sizeof signature);
    unsigned char ihdr[13];
    PutBE32(ihdr, (uint32_t)png->width);
    PutBE32(ihdr + 4, (uint32_t)png->height);
    ihdr[8] = (unsigned char)png->bitDepth;
    ihdr[9] = (unsigned char)png->colourType;
    ihdr[10] = 0;  // deflate
    ihdr[11] = 0;  // the five standard filters
    ihdr[12] = 0;  // not interlaced
    WritePngChunk(o, "IHDR", ihdr, sizeof ihdr);
    // Ancillary chunks that describe the whole image (colour profile, EXIF)
    // belong here: after IHDR, before PLTE and IDAT.
    unsigned length = 0;
    unsigned char* iccp = PngIccpChunkData(bmp, &length);
    if (iccp) WritePngChunk(o, "iCCP", iccp, length);
    free(iccp);
    unsigned char* exif = ExifForOutput(bmp, &length);
    if (exif) WritePngChunk(o, "eXIf", exif, length);
    free(exif);
    if (png->colourType == PNG_INDEXED) WritePngChunk(o, "PLTE", png->palette.rgb, (size_t)png->palette.count * 3);
    for (size_t at = 0; at < png->zlibSize; at += PNG_IDAT_BYTES) {
        size_t n = png->zlibSize - at < PNG_IDAT_BYTES ? png->zlibSize - at : PNG_IDAT_BYTES;
        WritePngChunk(o, "IDAT", png->zlib + at, n);
    }
    WritePngChunk(o, "IEND", NULL, 0);
    FreePngData(png);
    return !o->failed;
}

// ---- BMP ------------------------------------------------------------------------

static void Put16(unsigned char* p, unsigned v) { p[0] = (unsigned char)v; p[1] = (unsigned char)(v >> 8); }
static void Put32(unsigned char* p, unsigned v) { Put16(p, v & 0xFFFF); Put16(p + 2, v >> 16); }

static int WriteBmp(const ImageBitmap* bmp, OutputFile* o)
{
    // The plain header holds no profile: the rows go out in sRGB.
    ColourTransform* srgb = OpenBitmapTransform(bmp);
    unsigned char* row = srgb ? (unsigned char*)calloc(1, (size_t)bmp->stride) : NULL;
    if (srgb && !row) {
        CloseColourTransform(srgb);
        return 0;
    }
    // Rows of a 24-bit BMP are padded to 4 bytes, as the bitmap's are.
    unsigned imageBytes = (unsigned)bmp->stride * (unsigned)bmp->height;
    unsigned char h[54] = { 'B', 'M' };
    Put32(h + 2, 54 + imageBytes);
    Put32(h + 10, 54);
    Put32(h + 14, 40);
    Put32(h + 18, (unsigned)bmp->width);
    Put32(h + 22, (unsigned)bmp->height);  // positive: bottom-up
    Put16(h + 26, 1);
    Put16(h + 28, 24);
    Put32(h + 30, 0);  // BI_RGB
    Put32(h + 34, imageBytes);
    Put32(h + 38, 3780);  // 96 dpi
    Put32(h + 42, 3780);
    OutputBytes(o, h, sizeof h);
    for (int y = bmp->height - 1; y >= 0; y--) {
        const unsigned char* p = bmp->bits + (size_t)y * bmp->stride;
        if (srgb) {
            TransformRows(srgb, p, 0, row, 0, bmp->width, 1);
            p = row;
        }
        OutputBytes(o, p, (size_t)bmp->stride);
    }
    CloseColourTransform(srgb);
    free(row);
    return !o->failed;
}

// ---- GIF ------------------------------------------------------------------------

// Median cut on a 5-bit-per-channel histogram: the box with the largest
// count times extent is split at the median of its longest axis until there
// are 256; each palette entry is the mean of the pixels in its box.
enum { HIST_BITS = 5, HIST_SIDE = 1 << HIST_BITS, HIST_BINS = HIST_SIDE * HIST_SIDE * HIST_SIDE };
typedef struct Histogram {
    uint32_t count[HIST_BINS];
    uint64_t sum[HIST_BINS][3];
} Histogram;
typedef struct ColourBox {
    int lo[3], hi[3];
    uint64_t count;
} ColourBox;

static inline int BinOf(int r, int g, int b) { return (r << (2 * HIST_BITS)) | (g << HIST_BITS) | b; }

static void ShrinkBox(const Histogram* hg, ColourBox* box)
{
    int lo[3] = { HIST_SIDE, HIST_SIDE, HIST_SIDE }, hi[3] = { -1, -1, -1 };
    uint64_t n = 0;
    for (int r = box->lo[0]; r <= box->hi[0]; r++)
        for (int g = box->lo[1]; g <= box->hi[1]; g++)
            for (int b = box->lo[2]; b <= box->hi[2]; b++) {
                uint32_t c = hg->count[BinOf(r, g, b)];
                if (!c) continue;
                n += c;
                int v[3] = { r, g, b };
                for (int a = 0; a < 3; a++) {
                    if (v[a] < lo[a]) lo[a] = v[a];
                    if (v[a] > hi[a]) hi[a] = v[a];
                }
            }
    box->count = n;
    if (n) for (int a = 0; a < 3; a++) { box->lo[a] = lo[a]; box->hi[a] = hi[a]; }
}

static void MedianCut(const ImageBitmap* bmp, Histogram* hg, ColourPalette* pal)
{
    memset(hg, 0, sizeof *hg);
    for (int y = 0; y < bmp->height; y++) {
        const unsigned char* p = bmp->bits + (size_t)y * bmp->stride;
        for (int x = 0; x < bmp->width; x++, p += 3) {
            int bin = BinOf(p[2] >> 3, p[1] >> 3, p[0] >> 3);
            hg->count[bin]++;
            hg->sum[bin][0] += p[2];
            hg->sum[bin][1] += p[1];
            hg->sum[bin][2] += p[0];
        }
    }
    ColourBox boxes[256];
    int n = 1;
    boxes[0] = ColourBox{ { 0, 0, 0 }, { HIST_SIDE - 1, HIST_SIDE - 1, HIST_SIDE - 1 }, 0 };
    ShrinkBox(hg, &boxes[0]);
    while (n < 256) {
        int best = -1, axis = 0;
        uint64_t bestScore = 0;
        for (int i = 0; i < n; i++) {
            int a = 0;
            for (int k = 1; k < 3; k++)
                if (boxes[i].hi[k] - boxes[i].lo[k] > boxes[i].hi[a] - boxes[i].lo[a]) a = k;
            uint64_t score = boxes[i].count * (uint64_t)(boxes[i].hi[a] - boxes[i].lo[a]);
            if (score > bestScore) { bestScore = score; best = i; axis = a; }
        }
        if (best < 0) break;  // every box is a single bin
        ColourBox* b = &boxes[best];
        uint64_t marginal[HIST_SIDE] = { 0 };
        for (int r = b->lo[0]; r <= b->hi[0]; r++)
            for (int g = b->lo[1]; g <= b->hi[1]; g++)
                for (int bl = b->lo[2]; bl <= b->hi[2]; bl++) {
                    int v[3] = { r, g, bl };
                    marginal[v[axis]] += hg->count[BinOf(r, g, bl)];
                }
        int cut = b->lo[axis];
        uint64_t acc = marginal[cut];
        while (cut < b->hi[axis] - 1 && acc * 2 < b->count) acc += marginal[++cut];
        ColourBox upper = *b;
        b->hi[axis] = cut;
        upper.lo[axis] = cut + 1;
        ShrinkBox(hg, b);
        ShrinkBox(hg, &upper);
        boxes[n++] = upper;
    }
    pal->count = n;
    for (int i = 0; i < n; i++) {
        uint64_t s[3] = { 0, 0, 0 }, c = 0;
        for (int r = boxes[i].lo[0]; r <= boxes[i].hi[0]; r++)
            for (int g = boxes[i].lo[1]; g <= boxes[i].hi[1]; g++)
                for (int b = boxes[i].lo[2]; b <= boxes[i].hi[2]; b++) {
                    int bin = BinOf(r, g, b);
                    c += hg->count[bin];
                    for (int a = 0; a < 3; a++) s[a] += hg->sum[bin][a];
                }
        for (int a = 0; a < 3; a++) pal->rgb[i][a] = (unsigned char)(c ? (s[a] + c / 2) / c : 0);
    }
}

// Nearest palette entry, cached per 6-bit-per-channel cell (the cell's
// centre decides, so the result does not depend on pixel order).
static int NearestColour(const ColourPalette* pal, int16_t* cache, int r, int g, int b)
{
    int cell = (r >> 2) << 12 | (g >> 2) << 6 | (b >> 2);
    if (cache[cell] >= 0) return cache[cell];
    int cr = (r & ~3) | 2, cg = (g & ~3) | 2, cb = (b & ~3) | 2, best = 0;
    long bestD = -1;
    for (int i = 0; i < pal->count; i++) {
        long dr = cr - pal->rgb[i][0], dg = cg - pal->rgb[i][1], db = cb - pal->rgb[i][2];
        long d = dr * dr + dg * dg + db * db;
        if (bestD < 0 || d < bestD) { bestD = d; best = i; }
    }
    cache[cell] = (int16_t)best;
    return best;
}

static inline int Clamp255(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

static int GifWrite(GifFileType* gif, const GifByteType* buf, int n)
{
    OutputFile* o = (OutputFile*)gif->UserData;
    OutputBytes(o, buf, (size_t)n);
    return o->failed ? 0 : n;
}

typedef struct GifWork {
    ColourPalette pal;
    ExactColours exact;
    Histogram hist;
    int16_t cache[1 << 18];
} GifWork;

static int WriteGif(const ImageBitmap* bmp, OutputFile* o)
{
    int w = bmp->width, h = bmp->height;
    GifWork* work = (GifWork*)malloc(sizeof *work);
    unsigned char* line = (unsigned char*)malloc((size_t)w);
    int* err = (int*)calloc((size_t)(w + 2) * 6, sizeof(int));  // two rows of errors, 1/16 units
    if (!work || !line || !err) { free(work); free(line); free(err); return 0; }
    int exact = FindExactColours(bmp, &work->exact, &work->pal);
    if (!exact) {
        MedianCut(bmp, &work->hist, &work->pal);
        memset(work->cache, 0xFF, sizeof work->cache);
    }
    int size = 2;
    while (size < work->pal.count) size *= 2;
    GifColorType colours[256];
    memset(colours, 0, sizeof colours);
    for (int i = 0; i < work->pal.count; i++) {
        colours[i].Red = work->pal.rgb[i][0];
        colours[i].Green = work->pal.rgb[i][1];
        colours[i].Blue = work->pal.rgb[i][2];
    }
    int gerr = 0, ok = 0;
    ColorMapObject* map = GifMakeMapObject(size, colours);
    GifFileType* gif = map ? EGifOpen(o, GifWrite, &gerr) : NULL;
    if (gif) {
        ok = EGifPutScreenDesc(gif, w, h, 8, 0, map) == GIF_OK && EGifPutImageDesc(gif, 0, 0, w, h, false, NULL) == GIF_OK;
        for (int y = 0; ok && y < h; y++) {
            const unsigned char* p = bmp->bits + (size_t)y * bmp->stride;
            int* cur = err + (y & 1) * (w + 2) * 3;
            int* next = err + ((y + 1) & 1) * (w + 2) * 3;
            memset(next, 0, sizeof(int) * (size_t)(w + 2) * 3);
            for (int x = 0; x < w; x++, p += 3) {
                if (exact) {
                    line[x] = work->exact.index[ExactSlot(&work->exact, PixelColour(p))];
                    continue;
                }
                // Floyd-Steinberg: 7/16 right, 3/16 below left, 5/16 below, 1/16 below right.
                int* e = cur + 3 * (x + 1);
                int v[3] = { Clamp255(p[2] + (e[0] + 8) / 16), Clamp255(p[1] + (e[1] + 8) / 16),
                             Clamp255(p[0] + (e[2] + 8) / 16) };
                int i = NearestColour(&work->pal, work->cache, v[0], v[1], v[2]);
                line[x] = (unsigned char)i;
                for (int a = 0; a < 3; a++) {
                    int d = v[a] - work->pal.rgb[i][a];
                    e[3 + a] += d * 7;
                    next[3 * x + a] += d * 3;
                    next[3 * (x + 1) + a] += d * 5;
                    next[3 * (x + 2) + a] += d;
                }
            }
            ok = EGifPutLine(gif, line, w) == GIF_OK;
        }
        if (EGifCloseFile(gif, &gerr) != GIF_OK) ok = 0;
    }
    GifFreeMapObject(map);
    free(work);
    free(line);
    free(err);
    return ok && !o->failed;
}

// GIF holds no profile: a bitmap with one is written from a copy converted
// to sRGB (the colour reduction reads the pixels more than once).
static int WriteGifInSrgb(const ImageBitmap* bmp, OutputFile* o)
{
    ColourTransform* t = OpenBitmapTransform(bmp);
    if (!t) return WriteGif(bmp, o);
    ImageBitmap* srgb = CreateImageBitmap(bmp->width, bmp->height);
    if (srgb) TransformRows(t, bmp->bits, bmp->stride, srgb->bits, srgb->stride, bmp->width, bmp->height);
    CloseColourTransform(t);
    int ok = srgb && WriteGif(srgb, o);
    DeleteImageBitmap(srgb);
    return ok;
}

// ---- TIFF -----------------------------------------------------------------------

static int WriteTiffRows(TIFF* tif, const ImageBitmap* bmp, int level)
{
    int w = bmp->width, h = bmp->height, bilevel = level >= 2;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, (uint32_t)w);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, (uint32_t)h);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, 96.0);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, 96.0);
    if (bilevel) {
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
        TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, level == 2 ? COMPRESSION_CCITTFAX3 : COMPRESSION_CCITTFAX4);
    } else {
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, level == 1 ? COMPRESSION_LZW : COMPRESSION_NONE);
        if (level == 1) TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
        if (bmp->icc) TIFFSetField(tif, TIFFTAG_ICCPROFILE, (uint32_t)bmp->iccLength, bmp->icc);
    }
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
    // Bilevel files hold no RGB profile: the threshold is taken in sRGB.
    ColourTransform* srgb = bilevel ? OpenBitmapTransform(bmp) : NULL;
    unsigned char* row = (unsigned char*)malloc((size_t)w * 3);
    unsigned char* converted = srgb ? (unsigned char*)malloc((size_t)w * 3) : NULL;
    int ok = row != NULL && (!srgb || converted);
    for (int y = 0; ok && y < h; y++) {
        const unsigned char* p = bmp->bits + (size_t)y * bmp->stride;
        if (srgb) {
            TransformRows(srgb, p, 0, converted, 0, w, 1);
            p = converted;
        }
        if (bilevel) {
            memset(row, 0, (size_t)(w + 7) / 8);
            for (int x = 0; x < w; x++, p += 3) {
                unsigned luma = (299u * p[2] + 587u * p[1] + 114u * p[0] + 500u) / 1000u;
                if (luma < TIFF_BILEVEL_THRESHOLD) row[x >> 3] |= (unsigned char)(0x80 >> (x & 7));  // 1 = black
            }
        } else {
            for (int x = 0; x < w; x++, p += 3) {
                row[3 * x] = p[2];
                row[3 * x + 1] = p[1];
                row[3 * x + 2] = p[0];
            }
        }
        ok = TIFFWriteScanline(tif, row, (uint32_t)y, 0) >= 0;
    }
    CloseColourTransform(srgb);
    free(converted);
    free(row);
    return ok;
}

static int WriteTiff(const ImageBitmap* bmp, OutputFile* o, int level)
{
    if (level < 0 || level > 3) return 0;
    // libtiff writes (and seeks back to patch the directory) on the temporary
    // file itself, not through the output buffer.
    TIFF* tif = OpenTiffOnFd(o->fd, "w", 0);
    if (!tif) return 0;
    int ok = WriteTiffRows(tif, bmp, level);
    ok = ok && TIFFFlush(tif);
    TIFFClose(tif);
    return ok;
}

// ---- the writers ------------------------------------------------------------------

enum { WRITE_JPEG, WRITE_PNG, WRITE_BMP, WRITE_GIF, WRITE_TIFF };

static int SaveBitmap(const ImageBitmap* bmp, const char* path, const wchar_t* mimeType, int kind, int value)
{
    CLSID clsid;
    if (!bmp || !path || !GdiplusGetEncoderClsid(mimeType, &clsid)) return 0;
    OutputFile* o = BeginOutput(path);
    if (!o) return 0;
    int ok = 0;
    switch (kind) {
    case WRITE_JPEG: ok = WriteJpeg(bmp, o, value); break;
    case WRITE_PNG: ok = WritePng(bmp, o, value); break;
    case WRITE_BMP: ok = WriteBmp(bmp, o); break;
    case WRITE_GIF: ok = WriteGifInSrgb(bmp, o); break;
    case WRITE_TIFF: ok = WriteTiff(bmp, o, value); break;
    default: break;
    }
    return FinishOutput(o, path, ok);
}

int SaveBitmapAsJPEG(const ImageBitmap* bmp, const char* path, int quality)
{
    return SaveBitmap(bmp, path, L"image/jpeg", WRITE_JPEG, quality);
}

int SaveBitmapAsPNG(const ImageBitmap* bmp, const char* path, int level)
{
    return SaveBitmap(bmp, path, L"image/png", WRITE_PNG, level);
}

int SaveBitmapAsBMP(const ImageBitmap* bmp, const char* path)
{
    return SaveBitmap(bmp, path, L"image/bmp", WRITE_BMP, 0);
}

int SaveBitmapAsGIF(const ImageBitmap* bmp, const char* path)
{
    return SaveBitmap(bmp, path, L"image/gif", WRITE_GIF, 0);
}

int SaveBitmapAsTIFF(const ImageBitmap* bmp, const char* path, int level)
{
    return SaveBitmap(bmp, path, L"image/tiff", WRITE_TIFF, level);
}
