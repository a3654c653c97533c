// Photo metadata in the image engine: profile checks and conversions to
// sRGB with Little CMS 2, EXIF orientation and in-place patching, and the
// metadata a bitmap carries. Every reader here bounds-checks its block: the
// bytes come straight from the files.
#include "metadata.h"

#include <stdlib.h>
#include <string.h>

#include <lcms2.h>

// ---- ICC profiles -------------------------------------------------------------

static unsigned SignatureOf(int space)
{
    switch (space) {
    case COLOUR_RGB: return 0x52474220;   // 'RGB '
    case COLOUR_GREY: return 0x47524159;  // 'GRAY'
    case COLOUR_CMYK: return 0x434D594B;  // 'CMYK'
    default: return 0;
    }
}

unsigned CheckProfileHeader(const unsigned char* icc, unsigned length, int space)
{
    enum { HEADER = 128, TAG_COUNT = 4 };
    if (!icc || length < HEADER + TAG_COUNT || !SignatureOf(space)) return 0;
    unsigned size = Get32(icc, 0);
    if (size < HEADER + TAG_COUNT || size > length || size > IMAGE_MAX_ICC) return 0;
    if (Get32(icc + 16, 0) != SignatureOf(space) || memcmp(icc + 36, "acsp", 4) != 0) return 0;
    return size;
}

static int SpaceOfLayout(int layout)
{
    switch (layout) {
    case ROWS_BGR:
    case ROWS_BGRA: return COLOUR_RGB;
    case ROWS_GREY_IN_BGR:
    case ROWS_GREY_IN_BGRA: return COLOUR_GREY;
    case ROWS_CMYK:
    case ROWS_CMYK_INVERTED: return COLOUR_CMYK;
    default: return COLOUR_NONE;
    }
}

static cmsUInt32Number FormatOfLayout(int layout)
{
    switch (layout) {
    case ROWS_GREY_IN_BGR: return COLORSPACE_SH(PT_GRAY) | CHANNELS_SH(1) | BYTES_SH(1) | EXTRA_SH(2);
    case ROWS_GREY_IN_BGRA: return COLORSPACE_SH(PT_GRAY) | CHANNELS_SH(1) | BYTES_SH(1) | EXTRA_SH(3);
    case ROWS_CMYK: return TYPE_CMYK_8;
    case ROWS_CMYK_INVERTED: return TYPE_CMYK_8_REV;
    case ROWS_BGRA: return TYPE_BGRA_8;
    default: return TYPE_BGR_8;
    }
}

// Rows with alpha come out with it: copied along (BGRA), or left in place,
// where Little CMS skips the extra bytes it does not copy (grey in BGRA).
static cmsUInt32Number OutputFormatOf(int layout)
{
    return layout == ROWS_BGRA || layout == ROWS_GREY_IN_BGRA ? TYPE_BGRA_8 : TYPE_BGR_8;
}

// A conversion from the profile's pixels into sRGB (or, to check the
// profile alone, into its connection space, XYZ), or null. Only profiles
// that describe a device or colour space of images are taken (not links,
// abstract or named colours).
static cmsHTRANSFORM CreateTransform(const unsigned char* icc, unsigned length, int layout, int toSrgb,
                                     cmsUInt32Number flags)
{
    int space = SpaceOfLayout(layout);
    unsigned size = CheckProfileHeader(icc, length, space);
    if (!size) return NULL;
    cmsHPROFILE in = cmsOpenProfileFromMem(icc, size);
    if (!in) return NULL;
    cmsHTRANSFORM t = NULL;
    cmsProfileClassSignature cls = cmsGetDeviceClass(in);
    int imageClass = cls == cmsSigInputClass || cls == cmsSigDisplayClass || cls == cmsSigOutputClass ||
                     cls == cmsSigColorSpaceClass;
    if (imageClass && (unsigned)cmsGetColorSpace(in) == SignatureOf(space)) {
        cmsHPROFILE out = toSrgb ? cmsCreate_sRGBProfile() : cmsCreateXYZProfile();
        if (out) t = cmsCreateTransform(in, FormatOfLayout(layout), out, toSrgb ? OutputFormatOf(layout) : TYPE_XYZ_DBL,
                                        INTENT_PERCEPTUAL, flags | (toSrgb && layout == ROWS_BGRA ? cmsFLAGS_COPY_ALPHA : 0));
        if (out) cmsCloseProfile(out);
    }
    cmsCloseProfile(in);
    return t;
}

int ProfileConvertsToSrgb(const unsigned char* icc, unsigned length, int space)
{
    int layout = space == COLOUR_RGB ? ROWS_BGR : space == COLOUR_GREY ? ROWS_GREY_IN_BGR : ROWS_CMYK;
    // Every tag the conversion reads is parsed, but nothing is precalculated,
    // and the sRGB side (always sound) is left out: its curves cost more to
    // tabulate than the whole check otherwise, on every photo with a profile.
    cmsHTRANSFORM t = CreateTransform(icc, length, layout, 0, cmsFLAGS_NOOPTIMIZE | cmsFLAGS_NOCACHE);
    if (!t) return 0;
    cmsDeleteTransform(t);
    return 1;
}

struct ColourTransform {
    cmsHTRANSFORM transform;
};

ColourTransform* OpenSrgbTransform(const unsigned char* icc, unsigned length, int layout)
{
    ColourTransform* ct = (ColourTransform*)malloc(sizeof *ct);
    if (!ct) return NULL;
    ct->transform = CreateTransform(icc, length, layout, 1, 0);
    if (!ct->transform) {
        free(ct);
        return NULL;
    }
    return ct;
}

void TransformRows(ColourTransform* t, const unsigned char* in, int inStride, unsigned char* out, int outStride,
                   int width, int rows)
{
    // Little CMS reads each pixel before it writes it: rows may be converted
    // in place.
    cmsDoTransformLineStride(t->transform, in, out, (cmsUInt32Number)width, (cmsUInt32Number)rows,
                             (cmsUInt32Number)inStride, (cmsUInt32Number)outStride, 0, 0);
}

void CloseColourTransform(ColourTransform* t)
{
    if (!t) return;
    cmsDeleteTransform(t->transform);
    free(t);
}

ColourTransform* OpenBitmapTransform(const ImageBitmap* bmp)
{
    return bmp && bmp->icc ? OpenSrgbTransform(bmp->icc, bmp->iccLength, bmp->channels == 4 ? ROWS_BGRA : ROWS_BGR)
                           : NULL;
}

void SetBitmapProfile(ImageBitmap* bmp, unsigned char* icc, unsigned length)
{
    free(bmp->icc);
    bmp->icc = icc;
    bmp->iccLength = icc ? length : 0;
}

// ---- EXIF -------------------------------------------------------------------------

enum { TAG_ORIENTATION = 0x0112, TAG_EXIF_IFD = 0x8769, TAG_PIXEL_X = 0xA002, TAG_PIXEL_Y = 0xA003 };
enum { TYPE_SHORT = 3, TYPE_LONG = 4, TYPE_IFD = 13 };

static void Put16(unsigned char* p, unsigned v, int le)
{
    p[le ? 0 : 1] = (unsigned char)v;
    p[le ? 1 : 0] = (unsigned char)(v >> 8);
}
static void Put32(unsigned char* p, unsigned v, int le)
{
    for (int i = 0; i < 4; i++) p[le ? i : 3 - i] = (unsigned char)(v >> (8 * i));
}

// The byte order and the offset of IFD0 (with room for its entry count).
static int ExifHeader(const unsigned char* t, unsigned n, int* le, unsigned* ifd0)
{
    if (!t || n < 8) return 0;
    if (t[0] == 'I' && t[1] == 'I') *le = 1;
    else if (t[0] == 'M' && t[1] == 'M') *le = 0;
    else return 0;
    if (Get16(t + 2, *le) != 42) return 0;
    *ifd0 = Get32(t + 4, *le);
    return *ifd0 >= 8 && *ifd0 <= n - 2;
}

int ExifBlockOrientation(const unsigned char* t, unsigned n)
{
    int le;
    unsigned ifd;
    if (!ExifHeader(t, n, &le, &ifd)) return 1;
    unsigned count = Get16(t + ifd, le);
    for (unsigned i = 0; i < count; i++) {
        unsigned long long e = (unsigned long long)ifd + 2 + 12ull * i;
        if (e + 12 > n) break;  // the entry would reach past the block
        if (Get16(t + e, le) != TAG_ORIENTATION) continue;
        if (Get16(t + e + 2, le) != TYPE_SHORT) return 1;
        unsigned v = Get16(t + e + 8, le);
        return v >= 1 && v <= 8 ? (int)v : 1;
    }
    return 1;
}

int ExifOrientation(const unsigned char* data, unsigned length)
{
    if (length < 6 + 8 || memcmp(data, "Exif\0\0", 6) != 0) return 1;
    return ExifBlockOrientation(data + 6, length - 6);
}

// The entry count of the IFD at off when all its entries lie in the block.
static int IfdEntries(const unsigned char* t, unsigned n, int le, unsigned off, unsigned* count)
{
    if (off < 8 || off > n - 2) return 0;
    *count = Get16(t + off, le);
    return (unsigned long long)off + 2 + 12ull * *count <= n;
}

// A one-value SHORT or LONG entry set to v.
static int SetNumber(unsigned char* e, unsigned v, int le)
{
    if (Get32(e + 4, le) != 1) return 0;
    unsigned type = Get16(e + 2, le);
    if (type == TYPE_SHORT && v <= 0xFFFF) {
        Put16(e + 8, v, le);
        return 1;
    }
    if (type == TYPE_LONG) {
        Put32(e + 8, v, le);
        return 1;
    }
    return 0;
}

int PatchExif(unsigned char* t, unsigned n, int width, int height)
{
    int le;
    unsigned ifd0, count;
    if (n > IMAGE_MAX_EXIF || width < 1 || height < 1 || !ExifHeader(t, n, &le, &ifd0) ||
        !IfdEntries(t, n, le, ifd0, &count))
        return 0;
    int turned = 0;
    unsigned exifIfd = 0;
    for (unsigned i = 0; i < count; i++) {
        unsigned char* e = t + ifd0 + 2 + 12 * i;
        unsigned tag = Get16(e, le);
        if (tag == TAG_ORIENTATION) {
            unsigned v = Get16(e + 8, le);
            if (Get16(e + 2, le) != TYPE_SHORT || !SetNumber(e, 1, le)) return 0;
            turned |= v >= 2 && v <= 8;
        } else if (tag == TAG_EXIF_IFD) {
            unsigned type = Get16(e + 2, le);
            if ((type != TYPE_LONG && type != TYPE_IFD) || Get32(e + 4, le) != 1) return 0;
            exifIfd = Get32(e + 8, le);
        }
    }
    if (exifIfd) {
        unsigned n2;
        if (!IfdEntries(t, n, le, exifIfd, &n2)) return 0;
        for (unsigned i = 0; i < n2; i++) {
            unsigned char* e = t + exifIfd + 2 + 12 * i;
            unsigned tag = Get16(e, le);
            if (tag == TAG_PIXEL_X && !SetNumber(e, (unsigned)width, le)) return 0;
            if (tag == TAG_PIXEL_Y && !SetNumber(e, (unsigned)height, le)) return 0;
        }
    }
    // The thumbnail (IFD1) of a turned photo stands the old way: unlinked.
    unsigned long long next = (unsigned long long)ifd0 + 2 + 12ull * count;
    if (turned && next + 4 <= n) Put32(t + next, 0, le);
    return 1;
}

void SetBitmapExif(ImageBitmap* bmp, unsigned char* tiff, unsigned length)
{
    if (tiff && !PatchExif(tiff, length, bmp->width, bmp->height)) {
        free(tiff);
        tiff = NULL;
    }
    free(bmp->exif);
    bmp->exif = tiff;
    bmp->exifLength = tiff ? length : 0;
}

unsigned char* ExifForOutput(const ImageBitmap* bmp, unsigned* length)
{
    if (!bmp || !bmp->exif) return NULL;
    unsigned char* copy = (unsigned char*)malloc(bmp->exifLength);
    if (!copy) return NULL;
    memcpy(copy, bmp->exif, bmp->exifLength);
    if (!PatchExif(copy, bmp->exifLength, bmp->width, bmp->height)) {
        free(copy);
        return NULL;
    }
    *length = bmp->exifLength;
    return copy;
}

// ---- bitmaps ------------------------------------------------------------------------

static unsigned char* Duplicate(const unsigned char* p, unsigned n, int* failed)
{
    if (!p) return NULL;
    unsigned char* copy = (unsigned char*)malloc(n ? n : 1);
    if (!copy) {
        *failed = 1;
        return NULL;
    }
    memcpy(copy, p, n);
    return copy;
}

int CopyImageMetadata(ImageBitmap* to, const ImageBitmap* from)
{
    int failed = 0;
    unsigned char* icc = Duplicate(from->icc, from->iccLength, &failed);
    unsigned char* exif = Duplicate(from->exif, from->exifLength, &failed);
    if (failed) {
        free(icc);
        free(exif);
        return 0;
    }
    SetBitmapProfile(to, icc, from->iccLength);
    free(to->exif);
    to->exif = exif;
    to->exifLength = exif ? from->exifLength : 0;
    return 1;
}
