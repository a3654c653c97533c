// PNG: the signature, the reader (libpng: every colour type and depth,
// interlace, tRNS; the iCCP and eXIf chunks before the image data) and the
// writer's container (signature and chunks: IHDR, iCCP, eXIf, PLTE, tRNS,
// IDAT, IEND). The reader takes the IDAT chunks itself and has their image
// data inflated in one call (png_decode.cpp) when it fits a budget; libpng
// reads the rows of larger images, and of any file whose image data or
// chunks after it are not plainly sound, which it then decides about. The
// writer's image data (layout, row filters, zlib stream) comes from
// png_encode.cpp. libpng's error paths longjmp: the functions that set a
// jump point keep their state in the heap.
#include "format.h"

#include "png_decode.h"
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
    unsigned char head[8];  // the length and type of the chunk libpng read last
    long long idat;         // where the first IDAT chunk's data begins (-1: unknown)
} PngState;

static void PngError(png_structp png, png_const_charp msg)
{
    (void)msg;
    png_longjmp(png, 1);
}

static void PngWarning(png_structp png, png_const_charp msg) { (void)png; (void)msg; }

static void PngRead(png_structp png, png_bytep data, size_t n)
{
    ImageDecoder* d = (ImageDecoder*)png_get_io_ptr(png);
    if (n > 0xFFFFFFFFu || ReaderRead(&d->reader, data, (unsigned)n) != n) png_error(png, "truncated");
    // libpng reads a chunk's length and type as one read of 8 bytes: after
    // the header chunks, the last such read is the first IDAT's.
    if (n == 8) memcpy(((PngState*)d->state)->head, data, 8);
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
    png_set_read_fn(s->png, d, PngRead);
    png_read_info(s->png, s->info);
    s->idat = memcmp(s->head + 4, "IDAT", 4) == 0 ? ReaderTell(&d->reader) : -1;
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

// ---- the image data in one piece -------------------------------------------------------

// What the one-call road may hold besides the bitmap: the compressed image
// data, and the inflated rows where they do not fit the bitmap's own
// memory (all of them for an interlaced image). Beyond it libpng streams
// the rows, holding only the bitmap.
#define PNG_ONE_CALL_BYTES (256ll << 20)

// A chunk's data and CRC, read and checked against its header: 1 when they
// are all there and the CRC matches. The data goes into data when it is
// not null, else through a small buffer.
static int ReadChunkData(FileReader* r, const unsigned char* head, unsigned char* data)
{
    uint32_t n = Get32(head, 0), crc = libdeflate_crc32(0, head + 4, 4);
    unsigned char buf[4096];
    for (uint32_t done = 0; done < n;) {
        unsigned k = data ? n - done : (n - done < sizeof buf ? n - done : (unsigned)sizeof buf);
        unsigned char* to = data ? data + done : buf;
        if (ReaderRead(r, to, k) != k) return 0;
        crc = libdeflate_crc32(crc, to, k);
        done += k;
    }
    unsigned char tail[4];
    return ReaderRead(r, tail, 4) == 4 && Get32(tail, 0) == crc;
}

// A chunk header as libpng takes it: a length within 31 bits, a type of
// four letters.
static int ChunkHeaderSound(const unsigned char* head)
{
    if (Get32(head, 0) > 0x7FFFFFFFu) return 0;
    for (int i = 4; i < 8; i++) {
        unsigned char c = head[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return 0;
    }
    return 1;
}

// The chunks after the image data, from the header in head up to IEND, as
// libpng's end of reading checks them (it keeps none of them): 1 when every
// one is whole with a sound header and CRC, none is a second IHDR, and IEND
// is empty. Anything else is for libpng to judge.
static int RestOfFileSound(FileReader* r, unsigned char* head)
{
    for (;;) {
        if (!ChunkHeaderSound(head) || memcmp(head + 4, "IHDR", 4) == 0) return 0;
        if (!ReadChunkData(r, head, NULL)) return 0;
        if (memcmp(head + 4, "IEND", 4) == 0) return Get32(head, 0) == 0;
        if (ReaderRead(r, head, 8) != 8) return 0;
    }
}

// The image in one piece: the IDAT chunks that follow each other gathered
// (each CRC checked), inflated, the chunks after them checked. Null when
// the image does not fit the budget, or anything is not plainly sound; the
// reader is then somewhere past the first IDAT's data.
static ImageBitmap* PngDecodeWhole(ImageDecoder* d)
{
    PngState* s = (PngState*)d->state;
    png_structp png = s->png;
    png_infop info = s->info;
    PngImageInfo* im = (PngImageInfo*)calloc(1, sizeof *im);
    if (!im) return NULL;
    im->width = d->width;
    im->height = d->height;
    im->bitDepth = png_get_bit_depth(png, info);
    im->colourType = png_get_color_type(png, info);
    im->interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
    png_colorp palette;
    int count = 0;
    if (png_get_PLTE(png, info, &palette, &count)) {
        im->paletteCount = count < 256 ? count : 256;
        for (int i = 0; i < im->paletteCount; i++) {
            im->palette[i][0] = palette[i].red;
            im->palette[i][1] = palette[i].green;
            im->palette[i][2] = palette[i].blue;
        }
    }
    png_bytep alpha;
    png_color_16p key;
    if (png_get_tRNS(png, info, &alpha, &count, &key)) {
        im->transparency = 1;
        if (im->colourType == PNG_COLOR_TYPE_PALETTE) {
            im->alphaCount = count < 256 ? count : 256;
            if (alpha) memcpy(im->alpha, alpha, (size_t)im->alphaCount);
        } else if (key) {
            im->key[0] = im->colourType == PNG_COLOR_TYPE_RGB ? key->red : key->gray;
            im->key[1] = key->green;
            im->key[2] = key->blue;
        }
    }
    // The budget: what the inflated rows need beyond the bitmap, then the
    // compressed data, which is at most the rest of the file.
    long long budget = PNG_ONE_CALL_BYTES - PngInflateOverhead(im);
    // A file whose rest does not fit streams at once: its image data most
    // likely does not fit either, and is not read twice.
    long long rest = FileSizeFd(d->reader.fd) - s->idat;
    int sized = PngInflatedBytes(im) > 0;
    unsigned char* z = sized && rest > 0 && rest <= budget ? (unsigned char*)malloc((size_t)rest) : NULL;
    ImageBitmap* bmp = NULL;
    size_t n = 0;
    unsigned char head[8];
    memcpy(head, s->head, 8);
    int ok = z != NULL;
    while (ok && memcmp(head + 4, "IDAT", 4) == 0) {
        uint32_t length = Get32(head, 0);
        ok = ChunkHeaderSound(head) && length <= (unsigned long long)rest - n && ReadChunkData(&d->reader, head, z + n) &&
             ReaderRead(&d->reader, head, 8) == 8;
        n += length;
    }
    if (ok) bmp = InflatePngImage(im, z, n);
    free(z);
    free(im);
    if (bmp && !RestOfFileSound(&d->reader, head)) {
        DeleteImageBitmap(bmp);
        bmp = NULL;
    }
    return bmp;
}

static ImageBitmap* PngDecode(ImageDecoder* d, int minWidth, int minHeight)
{
    (void)minWidth;
    (void)minHeight;
    PngState* s = (PngState*)d->state;
    png_structp png = s->png;
    png_infop info = s->info;
    if (s->idat >= 0) {
        ImageBitmap* whole = PngDecodeWhole(d);
        if (whole) return whole;
        // libpng reads the image data from its start, as if nothing had.
        if (!ReaderSeek(&d->reader, s->idat)) return NULL;
    }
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
