// PNG: the signature, the reader (libpng: every colour type and depth,
// interlace, tRNS; the iCCP and eXIf chunks before the image data) and the
// writer's container (signature and chunks: IHDR, iCCP, eXIf, PLTE, tRNS,
// IDAT, IEND). The writer's image data (layout, row filters, zlib stream) comes
// from png_encode.cpp. libpng's error paths longjmp: the functions that set a
// jump point keep their state in the heap.
#include "format.h"

#include "png_encode.h"

#include <setjmp.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <libdeflate.h>
#include <png.h>
#include <zlib.h>

static int PngSniff(const unsigned char* p, unsigned n)
{
    return n >= 8 && memcmp(p, "\x89PNG\r\n\x1a\n", 8) == 0;
}

// ---- reading ----------------------------------------------------------------------

typedef struct PngState {
    png_structp png;
    png_infop info;
} PngState;

static void PngError(png_structp png, png_const_charp msg)
{
    (void)msg;
    png_longjmp(png, 1);
}

static void PngWarning(png_structp png, png_const_charp msg) { (void)png; (void)msg; }

static void PngRead(png_structp png, png_bytep data, size_t n)
{
    FileReader* r = (FileReader*)png_get_io_ptr(png);
    if (n > 0xFFFFFFFFu || ReaderRead(r, data, (unsigned)n) != n) png_error(png, "truncated");
}

// libpng's own buffers (rows, chunks) are refused beyond this. It checks the
// length of most chunks, but takes an eXIf chunk at any declared length
// (up to 2 GiB) and would allocate that before finding the file shorter.
#define PNG_MAX_SINGLE_ALLOC (64 << 20)

static png_voidp PngAlloc(png_structp png, png_alloc_size_t n)
{
    (void)png;
    return n <= PNG_MAX_SINGLE_ALLOC ? malloc(n) : NULL;
}

static void PngFree(png_structp png, png_voidp p)
{
    (void)png;
    free(p);
}

static int PngOpen(ImageDecoder* d)
{
    PngState* s = (PngState*)calloc(1, sizeof *s);
    if (!s) return 0;
    d->state = s;
    s->png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, NULL, PngError, PngWarning, NULL, PngAlloc, PngFree);
    if (!s->png) return 0;
    s->info = png_create_info_struct(s->png);
    if (!s->info) return 0;
    if (setjmp(png_jmpbuf(s->png))) return 0;
    png_set_read_fn(s->png, &d->reader, PngRead);
    png_read_info(s->png, s->info);
    png_uint_32 w = png_get_image_width(s->png, s->info), h = png_get_image_height(s->png, s->info);
    if (!ImageSizeAllowed(w, h)) return 0;
    d->width = (int)w;
    d->height = (int)h;
    // Metadata before the image data (libpng has checked the profile against
    // the colour type). An eXIf after the image data comes too late for its
    // orientation to count, and is not read.
    png_charp name;
    int method;
    png_bytep data;
    png_uint_32 length;
    if (png_get_iCCP(s->png, s->info, &name, &method, &data, &length) && length <= IMAGE_MAX_ICC) {
        d->icc = CopyBytes(data, length);
        d->iccLength = length;
    }
    d->iccSpace = png_get_color_type(s->png, s->info) & PNG_COLOR_MASK_COLOR ? COLOUR_RGB : COLOUR_GREY;
    if (png_get_eXIf_1(s->png, s->info, &length, &data) && length <= IMAGE_MAX_EXIF) {
        d->exif = CopyBytes(data, length);
        d->exifLength = length;
        d->orientation = ExifBlockOrientation(data, length);
    }
    return 1;
}

static ImageBitmap* PngDecode(ImageDecoder* d, int minWidth, int minHeight)
{
    (void)minWidth;
    (void)minHeight;
    PngState* s = (PngState*)d->state;
    png_structp png = s->png;
    png_infop info = s->info;
    if (setjmp(png_jmpbuf(png))) return NULL;
    png_set_expand(png);     // palette and small greys to 8 bits, tRNS to alpha
    png_set_scale_16(png);
    png_set_gray_to_rgb(png);
    png_set_bgr(png);
    int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    int channels = png_get_channels(png, info);
    if (channels != 3 && channels != 4) return NULL;
    // Alpha (an alpha channel or tRNS) gives a bitmap with alpha: the rows
    // come as blue, green, red, alpha, straight into it.
    int w = d->width, h = d->height;
    d->pending = channels == 4 ? CreateAlphaBitmap(w, h) : CreateImageBitmap(w, h);
    if (!d->pending) return NULL;
    ImageBitmap* bmp = d->pending;
    for (int p = 0; p < passes; p++)
        for (int y = 0; y < h; y++) png_read_row(png, bmp->bits + (size_t)y * bmp->stride, NULL);
    png_read_end(png, NULL);  // checks the rest of the file up to IEND
    d->pending = NULL;
    return bmp;
}

static void PngClose(ImageDecoder* d)
{
    PngState* s = (PngState*)d->state;
    if (!s) return;
    if (s->png) png_destroy_read_struct(&s->png, s->info ? &s->info : NULL, NULL);
    free(s);
}

// ---- writing ----------------------------------------------------------------------
// The image data comes from png_encode.cpp; here is the container: the
// signature and the chunks, each length, type, data and CRC.

// The data of an iCCP chunk for bmp's profile (name "icc", zlib stream), or
// null when it carries none; the caller frees it.
static unsigned char* PngIccpChunkData(const ImageBitmap* bmp, unsigned* length)
{
    if (!bmp || !bmp->icc) return NULL;
    static const char head[] = "icc\0";  // the name, its terminator, then method 0 (zlib)
    const unsigned headLength = 5;
    uLong bound = compressBound(bmp->iccLength);
    unsigned char* data = (unsigned char*)malloc(headLength + bound);
    if (!data) return NULL;
    memcpy(data, head, headLength);
    uLongf n = bound;
    if (compress2(data + headLength, &n, bmp->icc, bmp->iccLength, Z_BEST_COMPRESSION) != Z_OK) {
        free(data);
        return NULL;
    }
    *length = headLength + (unsigned)n;
    return data;
}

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

// One image: the first (of an animation, the first frame as it shows).
static int PngWrite(FrameSource* src, OutputFile* o, int level)
{
    const ImageBitmap* bmp = src->Next(src);
    if (!bmp) return 0;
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
    // The alpha of the palette's first entries, those not opaque.
    if (png->colourType == PNG_INDEXED && png->translucent)
        WritePngChunk(o, "tRNS", png->palette.alpha, (size_t)png->translucent);
    for (size_t at = 0; at < png->zlibSize; at += PNG_IDAT_BYTES) {
        size_t n = png->zlibSize - at < PNG_IDAT_BYTES ? png->zlibSize - at : PNG_IDAT_BYTES;
        WritePngChunk(o, "IDAT", png->zlib + at, n);
    }
    WritePngChunk(o, "IEND", NULL, 0);
    FreePngData(png);
    return !o->failed;
}

extern const ImageFormat g_pngFormat = {
    "PNG", { ".png", NULL, NULL },
    SETTING_PNG_LEVEL, NULL, PngSniff, PngOpen, PngDecode, NULL, PngClose, PngWrite,
};
