// JPEG (libjpeg-turbo): the signature, the reader (DCT-scaled decoding, CMYK
// with or without its profile, the EXIF block and the ICC profile of APP1
// and APP2) and the writer (4:2:0 chroma, the coefficients transformed and
// trellis-quantised by jpeg_quantize.cpp and coded by libjpeg with Huffman
// tables fitted to the picture, progressive above a small size; EXIF in
// APP1, the profile in APP2 segments; transparency composed over white).
// libjpeg's error paths longjmp: the functions that set a jump point keep
// their state in the heap, never in C++ objects with destructors.
#include "format.h"
#include "jpeg_quantize.h"

#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <jpeglib.h>

typedef struct JpegErrorMgr {
    struct jpeg_error_mgr pub;
    jmp_buf jump;
} JpegErrorMgr;

static void JpegErrorExit(j_common_ptr c) { longjmp(((JpegErrorMgr*)c->err)->jump, 1); }
static void JpegSilent(j_common_ptr c) { (void)c; }

static int JpegSniff(const unsigned char* p, unsigned n)
{
    return n >= 3 && p[0] == 0xFF && p[1] == 0xD8 && p[2] == 0xFF;
}

// ---- reading ----------------------------------------------------------------------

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

static int JpegOpen(ImageDecoder* d)
{
    JpegState* j = (JpegState*)calloc(1, sizeof *j);
    if (!j) return 0;
    d->state = j;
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

static ImageBitmap* JpegDecode(ImageDecoder* d, int minWidth, int minHeight)
{
    JpegState* j = (JpegState*)d->state;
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

static void JpegClose(ImageDecoder* d)
{
    JpegState* j = (JpegState*)d->state;
    if (!j) return;
    jpeg_destroy_decompress(&j->cinfo);
    free(j);
}

// ---- writing ----------------------------------------------------------------------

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

// Progressive scans (spectral selection only, no successive approximation):
// luma DC, chroma DC, then luma AC in four bands (1, 2, 3-9, 10-63) and each
// chroma component's AC. Each scan gets its own Huffman table, fitted to its
// band: on photographs the file is about 3.7% smaller than baseline. The
// price is decoding: libjpeg-turbo needs about 1.55 times a baseline file's
// time (successive approximation, libjpeg's own script, saved less and
// cost 2.7 times). Small pictures stay baseline, where the tables of eight
// scans weigh more than they save.
static const jpeg_scan_info kScans[] = {
    { 1, { 0 }, 0, 0, 0, 0 },     { 2, { 1, 2 }, 0, 0, 0, 0 }, { 1, { 0 }, 1, 1, 0, 0 },  { 1, { 0 }, 2, 2, 0, 0 },
    { 1, { 0 }, 3, 9, 0, 0 },     { 1, { 0 }, 10, 63, 0, 0 },  { 1, { 1 }, 1, 63, 0, 0 }, { 1, { 2 }, 1, 63, 0, 0 },
};
enum { JPEG_PROGRESSIVE_PIXELS = 50000 };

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
    jpeg_set_defaults(&jw->c);  // YCbCr, chroma halved both ways, JFIF
    unsigned luma[64], chroma[64];
    JpegQuantTables(quality, luma, chroma);
    jpeg_add_quant_table(&jw->c, 0, luma, 100, TRUE);
    jpeg_add_quant_table(&jw->c, 1, chroma, 100, TRUE);
    jw->c.optimize_coding = TRUE;  // Huffman tables fitted to the picture
    if ((long long)bmp->width * bmp->height >= JPEG_PROGRESSIVE_PIXELS) {
        jw->c.scan_info = kScans;
        jw->c.num_scans = (int)(sizeof kScans / sizeof kScans[0]);
    }
    // The coefficients of the whole picture, in libjpeg's own arrays (rows and
    // columns rounded up to whole MCUs, as its coefficient writer reads them);
    // ours quantised, libjpeg codes them.
    JpegPlanes planes;
    JpegPlaneSizes(bmp->width, bmp->height, &planes);
    jvirt_barray_ptr arrays[3];
    for (int ci = 0; ci < 3; ci++) {
        int h = jw->c.comp_info[ci].h_samp_factor, v = jw->c.comp_info[ci].v_samp_factor;
        JDIMENSION wide = (JDIMENSION)((planes.blocksWide[ci] + h - 1) / h * h);
        JDIMENSION high = (JDIMENSION)((planes.blocksHigh[ci] + v - 1) / v * v);
        arrays[ci] = jw->c.mem->request_virt_barray((j_common_ptr)&jw->c, JPOOL_IMAGE, TRUE, wide, high, high);
    }
    jw->c.mem->realize_virt_arrays((j_common_ptr)&jw->c);
    for (int ci = 0; ci < 3; ci++)
        planes.rows[ci] = (JpegBlock**)jw->c.mem->access_virt_barray((j_common_ptr)&jw->c, arrays[ci], 0,
                                                                      (JDIMENSION)planes.blocksHigh[ci], TRUE);
    if (!JpegTransform(bmp, &planes)) return 0;
    JpegQuantize(&planes, luma, chroma);
    jpeg_write_coefficients(&jw->c, arrays);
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
    jpeg_finish_compress(&jw->c);
    return 1;
}

// One image: the first (of an animation, the first frame as it shows).
static int JpegWrite(FrameSource* src, OutputFile* o, int quality)
{
    const ImageBitmap* bmp = src->Next(src);
    if (!bmp) return 0;
    JpegWriter* jw = (JpegWriter*)calloc(1, sizeof *jw);
    if (!jw) return 0;
    int ok = WriteJpegWith(jw, bmp, o, quality);
    jpeg_destroy_compress(&jw->c);
    free(jw->app1);
    free(jw);
    return ok;
}

extern const ImageFormat g_jpegFormat = {
    "JPEG", { ".jpg", ".jpeg", NULL },
    SETTING_JPEG_QUALITY, NULL, JpegSniff, JpegOpen, JpegDecode, NULL, JpegClose, JpegWrite,
};
