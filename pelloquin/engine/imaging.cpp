// Decoding for the image engine: the 24-bit bitmap, the size limits, and
// readers for JPEG (libjpeg-turbo), PNG (libpng), GIF (giflib), TIFF
// (libtiff) and BMP (our own reader), chosen by the file's first bytes.
// Every decoder reads the declared size first and refuses an image over the
// limits before it allocates anything of that size. The libjpeg and libpng
// error paths longjmp: the functions that set a jump point keep their state in
// the heap-allocated decoder, never in C++ objects with destructors.
// Each reader also collects the file's ICC profile and EXIF block; what is
// kept, converted or dropped is decided once the pixels are decoded.
#include "imaging.h"

#include "metadata.h"

#include "sysdeps.h"

#include <setjmp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <jpeglib.h>
#include <png.h>
#include <gif_lib.h>

#include "tiff_client.h"

// ---- bitmaps ------------------------------------------------------------------

int ImageSizeAllowed(long long width, long long height)
{
    if (width < 1 || height < 1 || width > IMAGE_MAX_SIDE || height > IMAGE_MAX_SIDE) return 0;
    long long stride = (width * 3 + 3) & ~3ll;
    return stride * height <= IMAGE_MAX_BYTES;
}

ImageBitmap* CreateImageBitmap(int width, int height)
{
    if (!ImageSizeAllowed(width, height)) return NULL;
    ImageBitmap* bmp = (ImageBitmap*)malloc(sizeof *bmp);
    if (!bmp) return NULL;
    bmp->width = width;
    bmp->height = height;
    bmp->stride = (width * 3 + 3) & ~3;
    bmp->icc = bmp->exif = NULL;
    bmp->iccLength = bmp->exifLength = 0;
    bmp->bits = (unsigned char*)malloc((size_t)bmp->stride * (size_t)height);
    if (!bmp->bits) { free(bmp); return NULL; }
    return bmp;
}

void DeleteImageBitmap(ImageBitmap* bmp)
{
    if (!bmp) return;
    free(bmp->bits);
    free(bmp->icc);
    free(bmp->exif);
    free(bmp);
}

static void FillWhite(ImageBitmap* bmp)
{
    memset(bmp->bits, 0xFF, (size_t)bmp->stride * (size_t)bmp->height);
}

// A colour with alpha a (0 transparent .. 255 opaque) composed over white.
static inline unsigned char OverWhite(unsigned c, unsigned a)
{
    return (unsigned char)((c * a + 255u * (255u - a) + 127u) / 255u);
}

// A heap copy of n bytes (n > 0), or null.
static unsigned char* CopyBytes(const void* p, size_t n)
{
    unsigned char* copy = n ? (unsigned char*)malloc(n) : NULL;
    if (copy) memcpy(copy, p, n);
    return copy;
}

// ---- orientation --------------------------------------------------------------

ImageBitmap* OrientBitmap(ImageBitmap* bmp, int orientation)
{
    if (!bmp || orientation < 2 || orientation > 8) return bmp;
    int w = bmp->width, h = bmp->height, s = bmp->stride;
    int swap = orientation >= 5;
    ImageBitmap* out = CreateImageBitmap(swap ? h : w, swap ? w : h);
    if (!out) { DeleteImageBitmap(bmp); return NULL; }
    // For each upright row the source pixels lie on a line of the stored
    // image: start there and step along it (the EXIF definitions of the
    // 0th row and 0th column).
    for (int y = 0; y < out->height; y++) {
        long long sx, sy, step;
        switch (orientation) {
        case 2: sx = w - 1; sy = y; step = -3; break;
        case 3: sx = w - 1; sy = h - 1 - y; step = -3; break;
        case 4: sx = 0; sy = h - 1 - y; step = 3; break;
        case 5: sx = y; sy = 0; step = s; break;
        case 6: sx = y; sy = h - 1; step = -(long long)s; break;
        case 7: sx = w - 1 - y; sy = h - 1; step = -(long long)s; break;
        default: sx = w - 1 - y; sy = 0; step = s; break;  // 8
        }
        const unsigned char* p0 = bmp->bits + sy * s + sx * 3;
        unsigned char* q = out->bits + (size_t)y * out->stride;
        for (int x = 0; x < out->width; x++, q += 3) {
            const unsigned char* p = p0 + x * step;
            q[0] = p[0]; q[1] = p[1]; q[2] = p[2];
        }
    }
    out->icc = bmp->icc;
    out->iccLength = bmp->iccLength;
    out->exif = bmp->exif;
    out->exifLength = bmp->exifLength;
    bmp->icc = bmp->exif = NULL;
    DeleteImageBitmap(bmp);
    return out;
}

// ---- the file -----------------------------------------------------------------

enum { READ_CHUNK = 65536 };

typedef struct FileReader {
    int fd;
    unsigned char* buf;
    unsigned pos, len;
} FileReader;

static unsigned ReaderFill(FileReader* r)
{
    r->pos = 0;
    int n = _read(r->fd, r->buf, READ_CHUNK);
    r->len = n > 0 ? (unsigned)n : 0;
    return r->len;
}

static unsigned ReaderRead(FileReader* r, void* dst, unsigned n)
{
    unsigned done = 0;
    while (done < n) {
        if (r->pos == r->len && ReaderFill(r) == 0) break;
        unsigned k = r->len - r->pos;
        if (k > n - done) k = n - done;
        memcpy((unsigned char*)dst + done, r->buf + r->pos, k);
        r->pos += k;
        done += k;
    }
    return done;
}

static int ReaderSeek(FileReader* r, long long offset)
{
    r->pos = r->len = 0;
    return _lseeki64(r->fd, offset, SEEK_SET) == offset;
}

enum { FORMAT_JPEG = 1, FORMAT_PNG, FORMAT_GIF, FORMAT_TIFF, FORMAT_BMP };

typedef struct JpegErrorMgr {
    struct jpeg_error_mgr pub;
    jmp_buf jump;
} JpegErrorMgr;

typedef struct JpegSource {
    struct jpeg_source_mgr pub;
    FileReader* reader;
    int hitEnd;  // the file ended before the decoder was done: truncated
} JpegSource;

typedef struct JpegState {
    struct jpeg_decompress_struct cinfo;
    JpegErrorMgr err;
    JpegSource src;
} JpegState;

typedef struct BmpInfo {
    int bpp, compression, topDown, paletteSize;
    unsigned char palette[256][3];  // blue, green, red
    unsigned masks[4];              // red, green, blue, alpha (16/32 bits)
    int hasAlpha;
    long long dataOffset;
} BmpInfo;

struct ImageDecoder {
    int format;
    FileReader reader;
    int width, height;  // as stored in the file
    int orientation;    // 1..8
    unsigned char* icc;     // the embedded profile as found, or null
    unsigned iccLength;
    int iccSpace;           // the colour space of the file's pixels (COLOUR_...)
    unsigned char* exif;    // the EXIF block (TIFF structure), or null
    unsigned exifLength;
    ColourTransform* colour;  // CMYK rows to sRGB, while decoding
    ImageBitmap* pending;   // the bitmap being decoded (freed if decoding fails)
    unsigned char* scratch; // a row or band buffer of the decoder
    JpegState* jpeg;
    png_structp png;
    png_infop pngInfo;
    GifFileType* gif;
    int gifTransparent;
    TIFF* tiff;
    void* tiffRaw;  // our raw tile buffer, released after the TIFF
    BmpInfo* bmp;
};

// ---- JPEG -----------------------------------------------------------------------

static void JpegErrorExit(j_common_ptr c)
{
    longjmp(((JpegErrorMgr*)c->err)->jump, 1);
}

static void JpegSilent(j_common_ptr c) { (void)c; }

static void JpegInitSource(j_decompress_ptr c) { (void)c; }
static void JpegTermSource(j_decompress_ptr c) { (void)c; }

static boolean JpegFillInput(j_decompress_ptr c)
{
    static const JOCTET eoi[2] = { 0xFF, JPEG_EOI };
    JpegSource* s = (JpegSource*)c->src;
    if (!s->hitEnd && ReaderFill(s->reader) > 0) {
        s->pub.next_input_byte = s->reader->buf;
        s->pub.bytes_in_buffer = s->reader->len;
        s->reader->pos = s->reader->len;
        return TRUE;
    }
    // Let the decoder finish with a fake end marker; the flag fails the file.
    s->hitEnd = 1;
    s->pub.next_input_byte = eoi;
    s->pub.bytes_in_buffer = 2;
    return TRUE;
}

static void JpegSkipInput(j_decompress_ptr c, long n)
{
    JpegSource* s = (JpegSource*)c->src;
    while (n > (long)s->pub.bytes_in_buffer) {
        n -= (long)s->pub.bytes_in_buffer;
        JpegFillInput(c);
        if (s->hitEnd) return;
    }
    s->pub.next_input_byte += n;
    s->pub.bytes_in_buffer -= (size_t)n;
}

static int OpenJpeg(ImageDecoder* d)
{
    JpegState* j = d->jpeg = (JpegState*)calloc(1, sizeof *d->jpeg);
    if (!j) return 0;
    j->cinfo.err = jpeg_std_error(&j->err.pub);
    j->err.pub.error_exit = JpegErrorExit;
    j->err.pub.output_message = JpegSilent;
    if (setjmp(j->err.jump)) return 0;
    jpeg_create_decompress(&j->cinfo);
    // Progressive files keep every coefficient; beyond this the decoder
    // fails (there is no backing store) instead of eating memory.
    j->cinfo.mem->max_memory_to_use = IMAGE_MAX_BYTES;
    j->src.reader = &d->reader;
    j->src.pub.init_source = JpegInitSource;
    j->src.pub.fill_input_buffer = JpegFillInput;
    j->src.pub.skip_input_data = JpegSkipInput;
    j->src.pub.resync_to_restart = jpeg_resync_to_restart;
    j->src.pub.term_source = JpegTermSource;
    // The bytes already read to recognise the format come first.
    j->src.pub.next_input_byte = d->reader.buf + d->reader.pos;
    j->src.pub.bytes_in_buffer = d->reader.len - d->reader.pos;
    d->reader.pos = d->reader.len;
    j->cinfo.src = &j->src.pub;
    jpeg_save_markers(&j->cinfo, JPEG_APP0 + 1, 0xFFFF);  // EXIF
    jpeg_save_markers(&j->cinfo, JPEG_APP0 + 2, 0xFFFF);  // ICC profile, maybe in several segments
    jpeg_read_header(&j->cinfo, TRUE);
    d->width = (int)j->cinfo.image_width;
    d->height = (int)j->cinfo.image_height;
    for (jpeg_saved_marker_ptr m = j->cinfo.marker_list; m; m = m->next) {
        if (m->marker == JPEG_APP0 + 1 && m->data_length >= 6 && memcmp(m->data, "Exif\0\0", 6) == 0) {
            d->orientation = ExifOrientation(m->data, m->data_length);
            d->exif = CopyBytes(m->data + 6, m->data_length - 6);
            d->exifLength = m->data_length - 6;
            break;
        }
    }
    JOCTET* icc = NULL;
    unsigned iccLength = 0;
    if (jpeg_read_icc_profile(&j->cinfo, &icc, &iccLength)) {
        d->icc = icc;
        d->iccLength = iccLength;
    }
    J_COLOR_SPACE space = j->cinfo.jpeg_color_space;
    d->iccSpace = space == JCS_GRAYSCALE ? COLOUR_GREY : space == JCS_CMYK || space == JCS_YCCK ? COLOUR_CMYK : COLOUR_RGB;
    return 1;
}

// CMYK as Adobe applications write it (inverted) or plain; to BGR.
static void CmykRowToBgr(const unsigned char* in, unsigned char* out, int width, int inverted)
{
    for (int x = 0; x < width; x++, in += 4, out += 3) {
        unsigned c = in[0], m = in[1], y = in[2], k = in[3];
        if (!inverted) { c = 255 - c; m = 255 - m; y = 255 - y; k = 255 - k; }
        out[0] = (unsigned char)((y * k + 127) / 255);
        out[1] = (unsigned char)((m * k + 127) / 255);
        out[2] = (unsigned char)((c * k + 127) / 255);
    }
}

static ImageBitmap* DecodeJpeg(ImageDecoder* d, int minWidth, int minHeight)
{
    JpegState* j = d->jpeg;
    j_decompress_ptr c = &j->cinfo;
    if (setjmp(j->err.jump)) return NULL;  // CloseImageDecoder frees what is pending
    int cmyk = c->jpeg_color_space == JCS_CMYK || c->jpeg_color_space == JCS_YCCK;
    c->out_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGR;
    // DCT scaling: decode at 1/8, 1/4 or 1/2 when that still covers the target.
    c->scale_num = 1;
    c->scale_denom = 1;
    if (minWidth > 0 && minHeight > 0) {
        for (unsigned denom = 8; denom >= 2; denom /= 2) {
            unsigned long w = (c->image_width + denom - 1) / denom, h = (c->image_height + denom - 1) / denom;
            if (w >= (unsigned long)minWidth && h >= (unsigned long)minHeight) { c->scale_denom = denom; break; }
        }
    }
    jpeg_start_decompress(c);
    if ((int)c->output_components != (cmyk ? 4 : 3)) return NULL;
    d->pending = CreateImageBitmap((int)c->output_width, (int)c->output_height);
    if (!d->pending) return NULL;
    if (cmyk && !(d->scratch = (unsigned char*)malloc((size_t)c->output_width * 4))) return NULL;
    // With its profile CMYK is converted properly; without, or when the
    // profile is refused, by the plain formula.
    if (cmyk && d->icc)
        d->colour = OpenSrgbTransform(d->icc, d->iccLength, c->saw_Adobe_marker ? ROWS_CMYK_INVERTED : ROWS_CMYK);
    while (c->output_scanline < c->output_height) {
        unsigned char* dst = d->pending->bits + (size_t)c->output_scanline * d->pending->stride;
        JSAMPROW row = cmyk ? d->scratch : dst;
        if (jpeg_read_scanlines(c, &row, 1) != 1) return NULL;
        if (cmyk && d->colour) TransformRows(d->colour, d->scratch, 0, dst, 0, (int)c->output_width, 1);
        else if (cmyk) CmykRowToBgr(d->scratch, dst, (int)c->output_width, c->saw_Adobe_marker);
    }
    if (j->src.hitEnd) return NULL;
    ImageBitmap* out = d->pending;
    d->pending = NULL;
    return out;
}

// ---- PNG ------------------------------------------------------------------------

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

static int OpenPng(ImageDecoder* d)
{
    d->png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, NULL, PngError, PngWarning, NULL, PngAlloc, PngFree);
    if (!d->png) return 0;
    d->pngInfo = png_create_info_struct(d->png);
    if (!d->pngInfo) return 0;
    if (setjmp(png_jmpbuf(d->png))) return 0;
    png_set_read_fn(d->png, &d->reader, PngRead);
    png_read_info(d->png, d->pngInfo);
    png_uint_32 w = png_get_image_width(d->png, d->pngInfo), h = png_get_image_height(d->png, d->pngInfo);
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
    if (png_get_iCCP(d->png, d->pngInfo, &name, &method, &data, &length) && length <= IMAGE_MAX_ICC) {
        d->icc = CopyBytes(data, length);
        d->iccLength = length;
    }
    d->iccSpace = png_get_color_type(d->png, d->pngInfo) & PNG_COLOR_MASK_COLOR ? COLOUR_RGB : COLOUR_GREY;
    if (png_get_eXIf_1(d->png, d->pngInfo, &length, &data) && length <= IMAGE_MAX_EXIF) {
        d->exif = CopyBytes(data, length);
        d->exifLength = length;
        d->orientation = ExifBlockOrientation(data, length);
    }
    return 1;
}

static void BgraRowOverWhite(const unsigned char* in, unsigned char* out, int width)
{
    for (int x = 0; x < width; x++, in += 4, out += 3) {
        unsigned a = in[3];
        out[0] = OverWhite(in[0], a);
        out[1] = OverWhite(in[1], a);
        out[2] = OverWhite(in[2], a);
    }
}

static ImageBitmap* DecodePng(ImageDecoder* d)
{
    png_structp png = d->png;
    png_infop info = d->pngInfo;
    if (setjmp(png_jmpbuf(png))) return NULL;
    png_set_expand(png);     // palette and small greys to 8 bits, tRNS to alpha
    png_set_scale_16(png);
    png_set_gray_to_rgb(png);
    png_set_bgr(png);
    int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    int channels = png_get_channels(png, info);
    if (channels != 3 && channels != 4) return NULL;
    int w = d->width, h = d->height;
    d->pending = CreateImageBitmap(w, h);
    if (!d->pending) return NULL;
    ImageBitmap* bmp = d->pending;
    if (channels == 3) {
        for (int p = 0; p < passes; p++)
            for (int y = 0; y < h; y++) png_read_row(png, bmp->bits + (size_t)y * bmp->stride, NULL);
    } else if (passes == 1) {
        if (!(d->scratch = (unsigned char*)malloc((size_t)w * 4))) return NULL;
        for (int y = 0; y < h; y++) {
            png_read_row(png, d->scratch, NULL);
            BgraRowOverWhite(d->scratch, bmp->bits + (size_t)y * bmp->stride, w);
        }
    } else {
        // Interlaced with alpha: the passes need the whole image.
        if (!(d->scratch = (unsigned char*)malloc((size_t)w * 4 * (size_t)h))) return NULL;
        for (int p = 0; p < passes; p++)
            for (int y = 0; y < h; y++) png_read_row(png, d->scratch + (size_t)y * w * 4, NULL);
        for (int y = 0; y < h; y++)
            BgraRowOverWhite(d->scratch + (size_t)y * w * 4, bmp->bits + (size_t)y * bmp->stride, w);
    }
    png_read_end(png, NULL);  // checks the rest of the file up to IEND
    d->pending = NULL;
    return bmp;
}

// ---- GIF ------------------------------------------------------------------------

static int GifRead(GifFileType* gif, GifByteType* buf, int n)
{
    return n > 0 ? (int)ReaderRead((FileReader*)gif->UserData, buf, (unsigned)n) : 0;
}

// Appends one data sub-block of an ICC profile extension; a profile that
// grows past the limit is dropped.
static void GifProfileBlock(ImageDecoder* d, const GifByteType* block, unsigned* capacity, int* dropped)
{
    unsigned n = block[0];
    if (*dropped) return;
    if (d->iccLength + n > IMAGE_MAX_ICC) {
        *dropped = 1;
    } else if (d->iccLength + n > *capacity) {
        unsigned grown = *capacity ? *capacity * 2 : 4096;
        while (grown < d->iccLength + n) grown *= 2;
        unsigned char* p = (unsigned char*)realloc(d->icc, grown);
        if (!p) *dropped = 1;
        else { d->icc = p; *capacity = grown; }
    }
    if (*dropped) {
        free(d->icc);
        d->icc = NULL;
        d->iccLength = 0;
        return;
    }
    memcpy(d->icc + d->iccLength, block + 1, n);
    d->iccLength += n;
}

static int OpenGif(ImageDecoder* d)
{
    int err = 0;
    d->gif = DGifOpen(&d->reader, GifRead, &err);
    if (!d->gif) return 0;
    GifFileType* g = d->gif;
    d->gifTransparent = -1;
    d->iccSpace = COLOUR_RGB;
    int profileSeen = 0;
    // Up to the first image: its graphic control extension says which
    // colour index is transparent; an application extension "ICCRGBG1"
    // "012" carries an ICC profile in its data sub-blocks.
    for (;;) {
        GifRecordType type;
        if (DGifGetRecordType(g, &type) == GIF_ERROR) return 0;
        if (type == EXTENSION_RECORD_TYPE) {
            int code;
            GifByteType* ext;
            if (DGifGetExtension(g, &code, &ext) == GIF_ERROR) return 0;
            if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4)
                d->gifTransparent = (ext[1] & 1) ? ext[4] : -1;
            int profile = !profileSeen && code == APPLICATION_EXT_FUNC_CODE && ext && ext[0] == 11 &&
                          memcmp(ext + 1, "ICCRGBG1012", 11) == 0;
            profileSeen |= profile;
            unsigned capacity = 0;
            int dropped = 0;
            while (ext) {
                if (DGifGetExtensionNext(g, &ext) == GIF_ERROR) return 0;
                if (profile && ext) GifProfileBlock(d, ext, &capacity, &dropped);
            }
        } else if (type == IMAGE_DESC_RECORD_TYPE) {
            if (DGifGetImageDesc(g) == GIF_ERROR) return 0;
            break;
        } else {
            return 0;  // no image in the file
        }
    }
    const GifImageDesc* im = &g->Image;
    if (im->Left < 0 || im->Top < 0 || !ImageSizeAllowed(im->Width, im->Height)) return 0;
    if (!im->ColorMap && !g->SColorMap) return 0;
    // The logical screen, widened where the first frame lies outside it.
    long long w = g->SWidth > im->Left + im->Width ? g->SWidth : (long long)im->Left + im->Width;
    long long h = g->SHeight > im->Top + im->Height ? g->SHeight : (long long)im->Top + im->Height;
    if (!ImageSizeAllowed(w, h)) return 0;
    d->width = (int)w;
    d->height = (int)h;
    return 1;
}

static ImageBitmap* DecodeGif(ImageDecoder* d)
{
    GifFileType* g = d->gif;
    const GifImageDesc* im = &g->Image;
    const ColorMapObject* map = im->ColorMap ? im->ColorMap : g->SColorMap;
    d->pending = CreateImageBitmap(d->width, d->height);
    if (!d->pending || !(d->scratch = (unsigned char*)malloc((size_t)im->Width))) return NULL;
    ImageBitmap* bmp = d->pending;
    FillWhite(bmp);  // outside the first frame, and its transparent pixels
    static const int start[4] = { 0, 4, 2, 1 }, step[4] = { 8, 8, 4, 2 };
    int passes = im->Interlace ? 4 : 1;
    for (int p = 0; p < passes; p++) {
        for (int y = im->Interlace ? start[p] : 0; y < im->Height; y += im->Interlace ? step[p] : 1) {
            if (DGifGetLine(g, d->scratch, im->Width) == GIF_ERROR) return NULL;
            unsigned char* out = bmp->bits + (size_t)(im->Top + y) * bmp->stride + (size_t)im->Left * 3;
            for (int x = 0; x < im->Width; x++, out += 3) {
                int i = d->scratch[x];
                if (i == d->gifTransparent) continue;
                if (i < map->ColorCount) {
                    out[0] = map->Colors[i].Blue;
                    out[1] = map->Colors[i].Green;
                    out[2] = map->Colors[i].Red;
                } else {
                    out[0] = out[1] = out[2] = 0;
                }
            }
        }
    }
    d->pending = NULL;
    return bmp;
}

// ---- TIFF -----------------------------------------------------------------------

// libtiff's own buffers (strips, tiles) are refused beyond this.
#define TIFF_MAX_SINGLE_ALLOC (512ll << 20)

static int OpenTiff(ImageDecoder* d)
{
    // libtiff reads the file itself from here on, past our reader's buffer.
    if (!ReaderSeek(&d->reader, 0)) return 0;
    d->tiff = OpenTiffOnFd(d->reader.fd, "rm", TIFF_MAX_SINGLE_ALLOC);
    if (!d->tiff) return 0;
    uint32_t w = 0, h = 0;
    uint16_t orientation = ORIENTATION_TOPLEFT;
    if (!TIFFGetField(d->tiff, TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(d->tiff, TIFFTAG_IMAGELENGTH, &h)) return 0;
    if (!ImageSizeAllowed(w, h)) return 0;
    TIFFGetFieldDefaulted(d->tiff, TIFFTAG_ORIENTATION, &orientation);
    d->width = (int)w;
    d->height = (int)h;
    d->orientation = orientation >= 1 && orientation <= 8 ? orientation : 1;
    uint32_t length = 0;
    void* data = NULL;
    if (TIFFGetField(d->tiff, TIFFTAG_ICCPROFILE, &length, &data) && data && length <= IMAGE_MAX_ICC) {
        d->icc = CopyBytes(data, length);
        d->iccLength = length;
    }
    // Which pixels a profile may describe; min-is-white grey, Lab and the
    // rest keep no profile.
    uint16_t photometric = 0, inkset = INKSET_CMYK;
    TIFFGetField(d->tiff, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetFieldDefaulted(d->tiff, TIFFTAG_INKSET, &inkset);
    switch (photometric) {
    case PHOTOMETRIC_MINISBLACK: d->iccSpace = COLOUR_GREY; break;
    case PHOTOMETRIC_RGB:
    case PHOTOMETRIC_PALETTE:
    case PHOTOMETRIC_YCBCR: d->iccSpace = COLOUR_RGB; break;
    case PHOTOMETRIC_SEPARATED: d->iccSpace = inkset == INKSET_CMYK ? COLOUR_CMYK : COLOUR_NONE; break;
    default: d->iccSpace = COLOUR_NONE; break;
    }
    return 1;
}

// libtiff's put routines for 8-bit CMYK with a profile: the raster takes the
// samples as they are (C, M, Y, K bytes in each 32-bit cell), for the
// profile's conversion afterwards, instead of libtiff's plain formula.
static void PutCmykContig(TIFFRGBAImage* img, uint32_t* cp, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                          int32_t fromskew, int32_t toskew, unsigned char* pp)
{
    (void)x; (void)y;
    int spp = img->samplesperpixel;
    for (; h > 0; --h) {
        for (uint32_t i = 0; i < w; i++, pp += spp) memcpy(cp++, pp, 4);
        cp += toskew;
        pp += fromskew * spp;
    }
}

static void PutCmykSeparate(TIFFRGBAImage* img, uint32_t* cp, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                            int32_t fromskew, int32_t toskew, unsigned char* c, unsigned char* m, unsigned char* ye,
                            unsigned char* k)
{
    (void)img; (void)x; (void)y;
    for (; h > 0; --h) {
        for (uint32_t i = 0; i < w; i++) {
            unsigned char px[4] = { *c++, *m++, *ye++, *k++ };
            memcpy(cp++, px, 4);
        }
        cp += toskew;
        c += fromskew; m += fromskew; ye += fromskew; k += fromskew;
    }
}

static ImageBitmap* DecodeTiff(ImageDecoder* d)
{
    TIFF* tif = d->tiff;
    char msg[1024];
    if (!TIFFRGBAImageOK(tif, msg)) return NULL;
    // libtiff 4.5.0 rounds its own raw buffer up to 1 KiB and then refuses
    // uncompressed tiles whose size is not a multiple of that; a buffer of
    // exactly one tile, given to it, avoids the round-up.
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    if (TIFFIsTiled(tif) && compression == COMPRESSION_NONE) {
        tmsize_t tileBytes = TIFFTileSize(tif);
        if (tileBytes <= 0 || !(d->tiffRaw = malloc((size_t)tileBytes))) return NULL;
        if (!TIFFReadBufferSetup(tif, d->tiffRaw, tileBytes)) return NULL;
    }
    TIFFRGBAImage img;
    if (!TIFFRGBAImageBegin(&img, tif, 1, msg)) return NULL;
    // Rows as stored, top first; the orientation is applied afterwards like
    // an EXIF one, so that all eight are handled alike.
    img.req_orientation = ORIENTATION_TOPLEFT;
    img.orientation = ORIENTATION_TOPLEFT;
    // 8-bit CMYK with its profile: the raw samples, converted below.
    if (d->icc && d->iccSpace == COLOUR_CMYK && img.bitspersample == 8 &&
        (img.isContig ? img.put.contig != NULL : img.put.separate != NULL) &&
        (d->colour = OpenSrgbTransform(d->icc, d->iccLength, ROWS_CMYK)) != NULL) {
        if (img.isContig) img.put.contig = PutCmykContig;
        else img.put.separate = PutCmykSeparate;
    }
    int w = d->width, h = d->height;
    // Decode in bands of whole strips or tile rows, so that the RGBA raster
    // stays small next to the bitmap.
    uint32_t unit = 0;
    if (TIFFIsTiled(tif)) TIFFGetField(tif, TIFFTAG_TILELENGTH, &unit);
    else TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &unit);
    if (unit < 1 || unit > (uint32_t)h) unit = (uint32_t)h;
    long long budget = 8ll << 20;  // bytes of raster per band
    long long band = (long long)h * w * 4 <= budget ? h : (budget / ((long long)w * 4) / unit) * unit;
    if (band < (long long)unit) band = unit;
    ImageBitmap* bmp = NULL;
    int ok = (d->scratch = (unsigned char*)malloc((size_t)band * w * 4)) != NULL &&
             (bmp = d->pending = CreateImageBitmap(w, h)) != NULL;
    for (int y = 0; ok && y < h; y += (int)band) {
        int rows = h - y < band ? h - y : (int)band;
        img.row_offset = y;
        img.col_offset = 0;
        if (!TIFFRGBAImageGet(&img, (uint32_t*)d->scratch, (uint32_t)w, (uint32_t)rows)) { ok = 0; break; }
        if (d->colour) {
            TransformRows(d->colour, d->scratch, w * 4, bmp->bits + (size_t)y * bmp->stride, bmp->stride, w, rows);
            continue;
        }
        for (int r = 0; r < rows; r++) {
            const uint32_t* in = (const uint32_t*)d->scratch + (size_t)r * w;
            unsigned char* out = bmp->bits + (size_t)(y + r) * bmp->stride;
            for (int x = 0; x < w; x++, out += 3) {
                // Premultiplied (associated) alpha: over white is c + (255 - a).
                uint32_t p = in[x];
                unsigned a = TIFFGetA(p);
                out[0] = (unsigned char)(TIFFGetB(p) + 255 - a > 255 ? 255 : TIFFGetB(p) + 255 - a);
                out[1] = (unsigned char)(TIFFGetG(p) + 255 - a > 255 ? 255 : TIFFGetG(p) + 255 - a);
                out[2] = (unsigned char)(TIFFGetR(p) + 255 - a > 255 ? 255 : TIFFGetR(p) + 255 - a);
            }
        }
    }
    TIFFRGBAImageEnd(&img);
    if (!ok) return NULL;
    d->pending = NULL;
    return bmp;
}

// ---- BMP ------------------------------------------------------------------------

enum { BI_RGB_ = 0, BI_RLE8_ = 1, BI_RLE4_ = 2, BI_BITFIELDS_ = 3, BI_ALPHABITFIELDS_ = 6 };

static int OpenBmp(ImageDecoder* d)
{
    unsigned char h[14 + 124 + 16];
    if (ReaderRead(&d->reader, h, 18) != 18) return 0;
    unsigned offBits = Get32(h + 10, 1), hs = Get32(h + 14, 1);
    if (hs != 12 && (hs < 40 || hs > 124)) return 0;
    if (ReaderRead(&d->reader, h + 18, hs - 4) != hs - 4) return 0;
    BmpInfo* b = d->bmp = (BmpInfo*)calloc(1, sizeof *d->bmp);
    if (!b) return 0;
    long long w, ht;
    unsigned clrUsed = 0;
    if (hs == 12) {
        w = Get16(h + 18, 1);
        ht = Get16(h + 20, 1);
        b->bpp = (int)Get16(h + 24, 1);
        b->compression = BI_RGB_;
    } else {
        w = (int)Get32(h + 18, 1);
        ht = (int)Get32(h + 22, 1);
        b->bpp = (int)Get16(h + 28, 1);
        b->compression = (int)Get32(h + 30, 1);
        clrUsed = Get32(h + 46, 1);
    }
    if (ht < 0) { b->topDown = 1; ht = -ht; }
    int bpp = b->bpp, comp = b->compression;
    int valid = (comp == BI_RGB_ && (bpp == 1 || bpp == 4 || bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32)) ||
                (comp == BI_RLE8_ && bpp == 8 && !b->topDown) || (comp == BI_RLE4_ && bpp == 4 && !b->topDown) ||
                ((comp == BI_BITFIELDS_ || comp == BI_ALPHABITFIELDS_) && (bpp == 16 || bpp == 32));
    if (!valid || !ImageSizeAllowed(w, ht)) return 0;
    d->width = (int)w;
    d->height = (int)ht;
    long long pos = 14 + hs;
    if (comp == BI_BITFIELDS_ || comp == BI_ALPHABITFIELDS_) {
        int n = comp == BI_ALPHABITFIELDS_ || hs >= 56 ? 4 : 3;
        if (hs == 40) {  // the masks follow the header
            if (ReaderRead(&d->reader, h + 54, 4 * n) != 4u * n) return 0;
            pos += 4 * n;
        } else if (hs < 52) {
            return 0;
        } else if (hs < 56) {
            n = 3;  // the header holds no alpha mask
        }
        for (int i = 0; i < n; i++) b->masks[i] = Get32(h + 54 + 4 * i, 1);
        b->hasAlpha = n == 4 && b->masks[3] != 0;
    } else if (bpp == 16) {
        b->masks[0] = 0x7C00; b->masks[1] = 0x03E0; b->masks[2] = 0x001F;
    } else if (bpp == 32) {
        b->masks[0] = 0xFF0000; b->masks[1] = 0xFF00; b->masks[2] = 0xFF;
    }
    if (bpp <= 8) {
        unsigned max = 1u << bpp, n = clrUsed && clrUsed < max ? clrUsed : max, entry = hs == 12 ? 3 : 4;
        if (offBits >= pos && (offBits - pos) / entry < n) n = (unsigned)((offBits - pos) / entry);
        for (unsigned i = 0; i < n; i++) {
            unsigned char e[4];
            if (ReaderRead(&d->reader, e, entry) != entry) return 0;
            memcpy(b->palette[i], e, 3);
        }
        b->paletteSize = (int)n;
        pos += (long long)n * entry;
    }
    b->dataOffset = offBits ? offBits : pos;
    // A version 5 header may embed a profile ("MBED"), at an offset from the
    // header's start, usually after the pixels. One that cannot be read
    // whole is dropped.
    d->iccSpace = COLOUR_RGB;
    unsigned profileSize = hs >= 124 ? Get32(h + 130, 1) : 0;
    if (hs >= 124 && Get32(h + 70, 1) == 0x4D424544 && profileSize > 0 && profileSize <= IMAGE_MAX_ICC &&
        (d->icc = (unsigned char*)malloc(profileSize)) != NULL) {
        d->iccLength = profileSize;
        if (!ReaderSeek(&d->reader, 14ll + Get32(h + 126, 1)) ||
            ReaderRead(&d->reader, d->icc, profileSize) != profileSize) {
            free(d->icc);
            d->icc = NULL;
            d->iccLength = 0;
        }
    }
    return 1;
}

typedef struct MaskShift { unsigned mask, shift, max; } MaskShift;

static MaskShift MakeMaskShift(unsigned mask)
{
    MaskShift m = { mask, 0, 0 };
    if (mask) {
        while (!((mask >> m.shift) & 1)) m.shift++;
        m.max = mask >> m.shift;
    }
    return m;
}

static inline unsigned MaskValue(const MaskShift* m, unsigned px)
{
    if (!m->max) return 0;
    unsigned long long v = (px & m->mask) >> m->shift;
    return (unsigned)((v * 255 + m->max / 2) / m->max);
}

static void BmpPaletteColour(const BmpInfo* b, unsigned i, unsigned char* out)
{
    if (i < (unsigned)b->paletteSize) memcpy(out, b->palette[i], 3);
    else out[0] = out[1] = out[2] = 0;
}

static void BmpRow(const BmpInfo* b, const unsigned char* in, unsigned char* out, int width, const MaskShift* ms)
{
    int bpp = b->bpp;
    for (int x = 0; x < width; x++, out += 3) {
        if (bpp == 24) { memcpy(out, in + 3 * x, 3); continue; }
        if (bpp <= 8) {
            unsigned bit = (unsigned)x * bpp, i = (in[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
            BmpPaletteColour(b, i, out);
            continue;
        }
        unsigned px = bpp == 16 ? (unsigned)in[2 * x] | (unsigned)in[2 * x + 1] << 8 : Get32(in + 4 * x, 1);
        unsigned r = MaskValue(&ms[0], px), g = MaskValue(&ms[1], px), bl = MaskValue(&ms[2], px);
        if (b->hasAlpha) {
            unsigned a = MaskValue(&ms[3], px);
            r = OverWhite(r, a); g = OverWhite(g, a); bl = OverWhite(bl, a);
        }
        out[0] = (unsigned char)bl; out[1] = (unsigned char)g; out[2] = (unsigned char)r;
    }
}

static ImageBitmap* DecodeBmpRle(ImageDecoder* d, ImageBitmap* bmp)
{
    const BmpInfo* b = d->bmp;
    int w = d->width, h = d->height, rle4 = b->compression == BI_RLE4_;
    FillWhite(bmp);  // pixels that the codes skip
    // r counts rows from the bottom. x stops at w: what lies past the row's
    // end until the next end of line is dropped, however long it claims to be.
    int x = 0, r = 0;
    unsigned char c[2], buf[256];
    for (;;) {
        if (r >= h) return bmp;  // every row done: whatever follows is ignored
        if (ReaderRead(&d->reader, c, 2) != 2) return NULL;
        unsigned char* row = bmp->bits + (size_t)(h - 1 - r) * bmp->stride;
        if (c[0] > 0) {  // a run of one colour (RLE4: two alternating)
            for (int i = 0; i < c[0] && x < w; i++, x++)
                BmpPaletteColour(b, rle4 ? (i & 1 ? c[1] & 15 : c[1] >> 4) : c[1], row + 3 * x);
        } else if (c[1] == 0) {
            x = 0;
            r++;
        } else if (c[1] == 1) {
            return bmp;
        } else if (c[1] == 2) {
            if (ReaderRead(&d->reader, c, 2) != 2) return NULL;
            x = x + c[0] < w ? x + c[0] : w;
            r += c[1];
        } else {  // literal pixels, padded to a whole 16-bit word
            int n = c[1], bytes = rle4 ? (n + 1) / 2 : n;
            int padded = (bytes + 1) & ~1;
            if (ReaderRead(&d->reader, buf, (unsigned)padded) != (unsigned)padded) return NULL;
            for (int i = 0; i < n && x < w; i++, x++)
                BmpPaletteColour(b, rle4 ? (i & 1 ? buf[i / 2] & 15 : buf[i / 2] >> 4) : buf[i], row + 3 * x);
        }
    }
}

static ImageBitmap* DecodeBmp(ImageDecoder* d)
{
    const BmpInfo* b = d->bmp;
    int w = d->width, h = d->height;
    if (!ReaderSeek(&d->reader, b->dataOffset)) return NULL;
    d->pending = CreateImageBitmap(w, h);
    if (!d->pending) return NULL;
    ImageBitmap* bmp = d->pending;
    if (b->compression == BI_RLE8_ || b->compression == BI_RLE4_) {
        if (!DecodeBmpRle(d, bmp)) return NULL;
    } else {
        unsigned rowBytes = (unsigned)((((long long)w * b->bpp + 31) / 32) * 4);
        if (!(d->scratch = (unsigned char*)malloc(rowBytes))) return NULL;
        MaskShift ms[4];
        for (int i = 0; i < 4; i++) ms[i] = MakeMaskShift(b->masks[i]);
        for (int i = 0; i < h; i++) {
            if (ReaderRead(&d->reader, d->scratch, rowBytes) != rowBytes) return NULL;
            int y = b->topDown ? i : h - 1 - i;
            BmpRow(b, d->scratch, bmp->bits + (size_t)y * bmp->stride, w, ms);
        }
    }
    d->pending = NULL;
    return bmp;
}

// ---- the decoder ------------------------------------------------------------------

void CloseImageDecoder(ImageDecoder* d)
{
    if (!d) return;
    if (d->jpeg) { jpeg_destroy_decompress(&d->jpeg->cinfo); free(d->jpeg); }
    if (d->png) png_destroy_read_struct(&d->png, d->pngInfo ? &d->pngInfo : NULL, NULL);
    if (d->gif) { int err; DGifCloseFile(d->gif, &err); }
    if (d->tiff) TIFFClose(d->tiff);
    free(d->tiffRaw);
    free(d->bmp);
    DeleteImageBitmap(d->pending);
    free(d->scratch);
    free(d->icc);
    free(d->exif);
    CloseColourTransform(d->colour);
    if (d->reader.fd >= 0) _close(d->reader.fd);
    free(d->reader.buf);
    free(d);
}

static int DetectFormat(const unsigned char* p, unsigned n)
{
    if (n >= 3 && p[0] == 0xFF && p[1] == 0xD8 && p[2] == 0xFF) return FORMAT_JPEG;
    if (n >= 8 && memcmp(p, "\x89PNG\r\n\x1a\n", 8) == 0) return FORMAT_PNG;
    if (n >= 6 && (memcmp(p, "GIF87a", 6) == 0 || memcmp(p, "GIF89a", 6) == 0)) return FORMAT_GIF;
    if (n >= 4 && (memcmp(p, "II*\0", 4) == 0 || memcmp(p, "MM\0*", 4) == 0 || memcmp(p, "II+\0", 4) == 0 ||
                   memcmp(p, "MM\0+", 4) == 0))
        return FORMAT_TIFF;
    if (n >= 18 && p[0] == 'B' && p[1] == 'M') return FORMAT_BMP;
    return 0;
}

ImageDecoder* OpenImageDecoder(const char* path)
{
    ImageDecoder* d = (ImageDecoder*)calloc(1, sizeof *d);
    if (!d) return NULL;
    d->reader.fd = -1;
    d->orientation = 1;
    int ok = (d->reader.buf = (unsigned char*)malloc(READ_CHUNK)) != NULL &&
             (d->reader.fd = _open(path, _O_RDONLY | _O_BINARY)) >= 0;
    if (ok) {
        ReaderFill(&d->reader);
        d->format = DetectFormat(d->reader.buf, d->reader.len);
        switch (d->format) {
        case FORMAT_JPEG: ok = OpenJpeg(d); break;
        case FORMAT_PNG: ok = OpenPng(d); break;
        case FORMAT_GIF: ok = OpenGif(d); break;
        case FORMAT_TIFF: ok = OpenTiff(d); break;
        case FORMAT_BMP: ok = OpenBmp(d); break;
        default: ok = 0; break;
        }
    }
    if (!ok || !ImageSizeAllowed(d->width, d->height)) {
        CloseImageDecoder(d);
        return NULL;
    }
    return d;
}

void GetImageDecoderSize(const ImageDecoder* d, int* width, int* height)
{
    int swap = d->orientation >= 5;
    *width = swap ? d->height : d->width;
    *height = swap ? d->width : d->height;
}

ImageBitmap* DecodeImage(ImageDecoder* d, int minWidth, int minHeight)
{
    if (!d) return NULL;
    ImageBitmap* bmp = NULL;
    switch (d->format) {
    case FORMAT_JPEG:
        // The minimum is upright; the decoder works on the stored image.
        bmp = d->orientation >= 5 ? DecodeJpeg(d, minHeight, minWidth) : DecodeJpeg(d, minWidth, minHeight);
        break;
    case FORMAT_PNG: bmp = DecodePng(d); break;
    case FORMAT_GIF: bmp = DecodeGif(d); break;
    case FORMAT_TIFF: bmp = DecodeTiff(d); break;
    case FORMAT_BMP: bmp = DecodeBmp(d); break;
    default: break;
    }
    if (!bmp) return NULL;
    // The profile: used already (CMYK), used now (grey pixels to sRGB), or
    // kept with RGB pixels when Little CMS takes it; otherwise dropped.
    unsigned iccLength = CheckProfileHeader(d->icc, d->iccLength, d->iccSpace);
    if (iccLength && d->iccSpace == COLOUR_GREY) {
        ColourTransform* t = OpenSrgbTransform(d->icc, iccLength, ROWS_GREY_IN_BGR);
        if (t) TransformRows(t, bmp->bits, bmp->stride, bmp->bits, bmp->stride, bmp->width, bmp->height);
        CloseColourTransform(t);
    } else if (iccLength && d->iccSpace == COLOUR_RGB && ProfileConvertsToSrgb(d->icc, iccLength, COLOUR_RGB)) {
        SetBitmapProfile(bmp, d->icc, iccLength);
        d->icc = NULL;
    }
    bmp = OrientBitmap(bmp, d->orientation);
    if (bmp && d->exif) {
        SetBitmapExif(bmp, d->exif, d->exifLength);
        d->exif = NULL;
    }
    return bmp;
}
