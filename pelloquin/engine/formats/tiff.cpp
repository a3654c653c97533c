// TIFF (libtiff): the signature, the reader (every page, in order; every
// layout libtiff's RGBA interface takes: strips and tiles, each compression,
// grey, palette, RGB with alpha, CMYK with or without its profile, the
// orientation tag; and what it refuses: any integer depth, floating point,
// 16-bit CMYK) and the writer (every image a page: level 0 uncompressed, 1
// LZW, each page as what its pixels are: black and white 1 bit a pixel,
// greys 8-bit grey, at most 256 colours a palette, else RGB, with an
// unassociated alpha sample when the picture has alpha; 2 CCITT Group 3
// and 3 CCITT Group 4, every page bilevel, over white). libtiff works on
// the engine's own file descriptor through the client procedures here,
// silent.
#include "format.h"

#include "exact_colours.h"

#include <math.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <tiffio.h>

// libtiff reports through per-file handlers (silent); nothing may reach its
// process-wide ones, which print.
static void TiffInit(void)
{
    TIFFSetErrorHandler(NULL);
    TIFFSetWarningHandler(NULL);
}

static int TiffSniff(const unsigned char* p, unsigned n)
{
    return n >= 4 && (memcmp(p, "II*\0", 4) == 0 || memcmp(p, "MM\0*", 4) == 0 || memcmp(p, "II+\0", 4) == 0 ||
                      memcmp(p, "MM\0+", 4) == 0);
}

// ---- libtiff on the engine's file descriptor ------------------------------------

static int FdOf(thandle_t h) { return (int)(intptr_t)h; }

// Both directions loop: libtiff takes a short count for a failure.
static tmsize_t TiffReadProc(thandle_t h, void* buf, tmsize_t n)
{
    tmsize_t done = 0;
    while (done < n) {
        tmsize_t chunk = n - done > (1 << 30) ? (1 << 30) : n - done;
        int got = _read(FdOf(h), (char*)buf + done, (unsigned)chunk);
        if (got <= 0) break;
        done += got;
    }
    return done;
}

static tmsize_t TiffWriteProc(thandle_t h, void* buf, tmsize_t n)
{
    tmsize_t done = 0;
    while (done < n) {
        tmsize_t chunk = n - done > (1 << 30) ? (1 << 30) : n - done;
        int put = _write(FdOf(h), (const char*)buf + done, (unsigned)chunk);
        if (put <= 0) return -1;
        done += put;
    }
    return done;
}

static toff_t TiffSeekProc(thandle_t h, toff_t off, int whence)
{
    return (toff_t)_lseeki64(FdOf(h), (long long)off, whence);
}

static int TiffCloseProc(thandle_t h) { (void)h; return 0; }
static toff_t TiffSizeProc(thandle_t h) { return (toff_t)FileSizeFd(FdOf(h)); }
static int TiffMapProc(thandle_t h, void** base, toff_t* size) { (void)h; (void)base; (void)size; return 0; }
static void TiffUnmapProc(thandle_t h, void* base, toff_t size) { (void)h; (void)base; (void)size; }

static int TiffQuiet(TIFF* tif, void* user, const char* module, const char* fmt, va_list ap)
{
    (void)tif; (void)user; (void)module; (void)fmt; (void)ap;
    return 1;  // handled
}

// Errors are silent too, but counted where the caller asks.
static int TiffCountError(TIFF* tif, void* user, const char* module, const char* fmt, va_list ap)
{
    (void)tif; (void)module; (void)fmt; (void)ap;
    if (user) ++*(int*)user;
    return 1;
}

// libtiff on fd in the given mode ("rm" to read without mapping, "w" to
// write), or null. A maxSingleAlloc above 0 makes libtiff refuse any one
// buffer larger than that; errors (null: none) counts libtiff's errors.
// TIFFClose leaves fd open: it stays the caller's.
static TIFF* OpenTiffOnFd(int fd, const char* mode, tmsize_t maxSingleAlloc, int* errors)
{
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    if (!opts) return NULL;
    if (maxSingleAlloc > 0) TIFFOpenOptionsSetMaxSingleMemAlloc(opts, maxSingleAlloc);
    TIFFOpenOptionsSetErrorHandlerExtR(opts, TiffCountError, errors);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, TiffQuiet, NULL);
    TIFF* tif = TIFFClientOpenExt("image", mode, (thandle_t)(intptr_t)fd, TiffReadProc, TiffWriteProc, TiffSeekProc,
                                  TiffCloseProc, TiffSizeProc, TiffMapProc, TiffUnmapProc, opts);
    TIFFOpenOptionsFree(opts);
    return tif;
}

// ---- reading ----------------------------------------------------------------------

typedef struct TiffState {
    TIFF* tiff;
    int errors;  // libtiff's errors so far
    void* raw;  // our raw tile buffer, released after the TIFF
} TiffState;

// libtiff's own buffers (strips, tiles) are refused beyond this.
#define TIFF_MAX_SINGLE_ALLOC (512ll << 20)

// The header of the page libtiff is on: size, orientation, profile and the
// colour space it describes. 0 when the page is refused.
static int TiffReadPage(ImageDecoder* d, TIFF* tif)
{
    uint32_t w = 0, h = 0;
    uint16_t orientation = ORIENTATION_TOPLEFT;
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h)) return 0;
    if (!ImageSizeAllowed(w, h)) return 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
    // Strips of more rows than the page are one strip of the page (a count
    // near 2^31 would overflow libtiff's strip size).
    uint32_t rowsPerStrip = 0;
    if (!TIFFIsTiled(tif) && TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip) && rowsPerStrip > h)
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, h);
    d->width = (int)w;
    d->height = (int)h;
    d->orientation = orientation >= 1 && orientation <= 8 ? orientation : 1;
    free(d->icc);
    d->icc = NULL;
    d->iccLength = 0;
    uint32_t length = 0;
    void* data = NULL;
    if (TIFFGetField(tif, TIFFTAG_ICCPROFILE, &length, &data) && data && length <= IMAGE_MAX_ICC) {
        d->icc = CopyBytes(data, length);
        d->iccLength = d->icc ? length : 0;
    }
    // Which pixels a profile may describe; min-is-white grey, Lab and the
    // rest keep no profile.
    uint16_t photometric = 0, inkset = INKSET_CMYK;
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &inkset);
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

static int TiffOpen(ImageDecoder* d)
{
    TiffState* s = (TiffState*)calloc(1, sizeof *s);
    if (!s) return 0;
    d->state = s;
    // libtiff reads the file itself from here on, past our reader's buffer.
    if (!ReaderSeek(&d->reader, 0)) return 0;
    TIFF* tif = s->tiff = OpenTiffOnFd(d->reader.fd, "rm", TIFF_MAX_SINGLE_ALLOC, &s->errors);
    if (!tif) return 0;
    // Every page: its header must be readable and all pages together within
    // the limits, before any is decoded. libtiff counts the pages up to a
    // link it cannot follow, and says so only as an error: a page that
    // cannot be reached is a broken file, not a shorter one. (A chain of
    // pages that loops ends where it loops.)
    s->errors = 0;
    tdir_t pages = TIFFNumberOfDirectories(tif);
    if (pages < 1 || s->errors) return 0;
    long long total = 0;
    for (tdir_t i = 0; i < pages; i++) {
        uint32_t w = 0, h = 0;
        if ((pages > 1 && !TIFFSetDirectory(tif, i)) || !TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) ||
            !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h) || !ImageSizeAllowed(w, h))
            return 0;
        total += ImageBytes(w, h);
        if (total > IMAGE_MAX_BYTES) return 0;
    }
    if (pages > 1 && !TIFFSetDirectory(tif, 0)) return 0;
    d->count = (int)pages;
    return TiffReadPage(d, tif);
}

// The next page (after the front is done with this one).
static int TiffAdvance(ImageDecoder* d)
{
    TiffState* s = (TiffState*)d->state;
    return TIFFReadDirectory(s->tiff) && TiffReadPage(d, s->tiff);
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

// libtiff's put routine for 8-bit RGB with unassociated alpha: the raster
// takes the samples as they are (R, G, B, A bytes in each 32-bit cell, as
// TIFFGetR and the others read them), instead of libtiff's premultiplied
// ones, which lose the colour of faint pixels.
static void PutRgbUnassociatedContig(TIFFRGBAImage* img, uint32_t* cp, uint32_t x, uint32_t y, uint32_t w,
                                     uint32_t h, int32_t fromskew, int32_t toskew, unsigned char* pp)
{
    (void)x; (void)y;
    int spp = img->samplesperpixel;
    for (; h > 0; --h) {
        for (uint32_t i = 0; i < w; i++, pp += spp) *cp++ = pp[0] | pp[1] << 8 | pp[2] << 16 | (uint32_t)pp[3] << 24;
        cp += toskew;
        pp += fromskew * spp;
    }
}

// ---- the kinds libtiff's RGBA interface does not take ---------------------------
// Grey, RGB and CMYK of any integer depth up to 32 bits (12-bit scans, 4-bit
// grey with alpha), floating-point samples (16, 32 and 64 bits, through any
// predictor libtiff decodes: the floating-point one, or horizontal
// differencing), 16-bit CMYK, with an alpha sample or without, in strips or
// tiles, one plane or one per sample: decoded by libtiff, the samples
// converted here. Integers are scaled to 8 bits over their whole range;
// floating-point samples over SMinSampleValue..SMaxSampleValue when the file
// gives them, else over the range the data keep to: 0..1, or 0..255 (an
// 8-bit picture stored as floating point), or else from their least to
// their largest value (measurements, such as phases in -pi..pi).

typedef struct TiffSamples {
    int bps, spp, format, planar, colours, alpha, premultiplied, minIsWhite, cmyk;
    double lo, hi;  // the range of floating-point samples
    int findRange;  // floating point without a range: the data's, found first
} TiffSamples;

// Floating-point sample i of a row of decoded data; NaN as lo.
static double FloatAt(const TiffSamples* t, const unsigned char* row, size_t i)
{
    int bps = t->bps;
    double v;
    if (bps == 32) { float f; memcpy(&f, row + 4 * i, 4); v = f; }
    else if (bps == 64) memcpy(&v, row + 8 * i, 8);
    else {  // half precision
        unsigned hbits = (unsigned)row[2 * i] | (unsigned)row[2 * i + 1] << 8;
        int e = (int)(hbits >> 10 & 31);
        double m = (double)(hbits & 1023);
        v = e == 0 ? ldexp(m, -24) : e == 31 ? (m ? NAN : INFINITY) : ldexp(m + 1024, e - 25);
        if (hbits & 0x8000) v = -v;
    }
    return v == v ? v : t->lo;
}

// Sample i (of a pixel row's worth in one plane or interleaved) of a row of
// decoded data, on a 0..255 scale.
static double SampleAt(const TiffSamples* t, const unsigned char* row, size_t i)
{
    int bps = t->bps;
    if (t->format == SAMPLEFORMAT_IEEEFP) {
        double v = (FloatAt(t, row, i) - t->lo) / (t->hi - t->lo);
        return (v < 0 ? 0 : v > 1 ? 1 : v) * 255.0;
    }
    // Integers as libtiff leaves them: whole bytes in the machine's order,
    // smaller samples packed from the high bit.
    uint64_t v = 0, max = bps >= 32 ? 0xFFFFFFFFull : (1ull << bps) - 1;
    if (bps == 8) v = row[i];
    else if (bps == 16) { uint16_t x; memcpy(&x, row + 2 * i, 2); v = x; }
    else if (bps == 32) { uint32_t x; memcpy(&x, row + 4 * i, 4); v = x; }
    else {
        size_t bit = i * (size_t)bps;
        for (int k = 0; k < bps; k++, bit++) v = v << 1 | ((row[bit >> 3] >> (7 - (bit & 7))) & 1);
    }
    if (t->format == SAMPLEFORMAT_INT) {  // two's complement: the range starts at its most negative
        uint64_t sign = 1ull << (bps - 1);
        v = (v ^ sign) & max;
    }
    return (double)v * 255.0 / (double)max;
}

static inline unsigned char Byte(double v) { return (unsigned char)(v + 0.5); }

// Which pages this reader takes: 0 when it cannot.
static int TiffSamplesOf(TIFF* tif, TiffSamples* t)
{
    uint16_t bps = 1, spp = 1, format = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG, photometric = 0;
    uint16_t extraCount = 0, inkset = INKSET_CMYK;
    uint16_t* extra = NULL;
    memset(t, 0, sizeof *t);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &inkset);
    TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extra);
    // Grey without the tag, as the other readers take it.
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric)) photometric = PHOTOMETRIC_MINISBLACK;
    switch (photometric) {
    case PHOTOMETRIC_MINISWHITE: t->minIsWhite = 1; /* fall through */
    case PHOTOMETRIC_MINISBLACK: t->colours = 1; break;
    case PHOTOMETRIC_RGB: t->colours = 3; break;
    case PHOTOMETRIC_SEPARATED:
        if (inkset != INKSET_CMYK || spp < 4) return 0;
        t->colours = 4;
        t->cmyk = 1;
        break;
    default: return 0;
    }
    // Not 24 bits: libtiff settles no byte order for them.
    int intOk = (format == SAMPLEFORMAT_UINT || format == SAMPLEFORMAT_INT) && bps >= 1 && (bps <= 16 || bps == 32);
    int floatOk = format == SAMPLEFORMAT_IEEEFP && (bps == 16 || bps == 32 || bps == 64);
    if ((!intOk && !floatOk) || spp < t->colours || spp > 16) return 0;
    t->bps = bps;
    t->spp = spp;
    t->format = format;
    t->planar = planar == PLANARCONFIG_SEPARATE;
    // The first extra sample is alpha when it says so; grey or RGB with one
    // unnamed extra sample and nothing else take it as alpha too.
    if (spp > t->colours) {
        uint16_t kind = extraCount ? extra[0] : EXTRASAMPLE_UNSPECIFIED;
        if (kind == EXTRASAMPLE_ASSOCALPHA || kind == EXTRASAMPLE_UNASSALPHA ||
            (kind == EXTRASAMPLE_UNSPECIFIED && !t->cmyk && spp == t->colours + 1)) {
            t->alpha = 1;
            t->premultiplied = kind == EXTRASAMPLE_ASSOCALPHA;
        }
    }
    t->lo = 0;
    t->hi = 1;
    if (floatOk) {
        double lo = 0, hi = 1;
        if (TIFFGetField(tif, TIFFTAG_SMINSAMPLEVALUE, &lo) && TIFFGetField(tif, TIFFTAG_SMAXSAMPLEVALUE, &hi) &&
            hi > lo && hi - lo < 1e300) {
            t->lo = lo;
            t->hi = hi;
        } else {
            t->findRange = 1;
        }
    }
    return 1;
}

// One page through TiffSamplesOf: null when it cannot be read.
static ImageBitmap* TiffDecodeSamples(ImageDecoder* d, TIFF* tif)
{
    TiffSamples t;
    if (!TiffSamplesOf(tif, &t)) return NULL;
    int w = d->width, h = d->height, n = t.alpha ? 4 : 3;
    int tiled = TIFFIsTiled(tif), planes = t.planar ? t.spp : 1;
    uint32_t tw = (uint32_t)w, th = 1;
    if (tiled && (!TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw) || !TIFFGetField(tif, TIFFTAG_TILELENGTH, &th) || !tw || !th))
        return NULL;
    if (!tiled) {
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &th);
        if (th < 1 || th > (uint32_t)h) th = (uint32_t)h;
        tw = (uint32_t)w;
    }
    // A band of whole strips or tile rows, every plane, decoded: a row of
    // one plane is tw samples (tiles) or the whole width.
    int perPixel = t.planar ? 1 : t.spp;
    size_t unitRow = ((size_t)(tiled ? tw : (uint32_t)w) * perPixel * t.bps + 7) / 8;
    tmsize_t unitBytes = tiled ? TIFFTileSize(tif) : TIFFStripSize(tif);
    size_t rowBytes = ((size_t)w * perPixel * t.bps + 7) / 8;
    if (unitBytes <= 0 || (size_t)unitBytes < unitRow * th) return NULL;
    unsigned char* unit = (unsigned char*)malloc((size_t)unitBytes);
    unsigned char* band = (unsigned char*)malloc(rowBytes * th * planes);
    // CMYK goes through the profile, when the page has one, as 8-bit ink.
    unsigned char* ink = t.cmyk ? (unsigned char*)malloc((size_t)w * 4) : NULL;
    if (t.cmyk && d->icc && !d->colour) d->colour = OpenSrgbTransform(d->icc, d->iccLength, ROWS_CMYK);
    ImageBitmap* bmp = NULL;
    int ok = unit && band && (!t.cmyk || ink) &&
             (bmp = d->pending = n == 4 ? CreateAlphaBitmap(w, h) : CreateImageBitmap(w, h)) != NULL;
    // Floating point without a range: a first pass finds the data's.
    double least = HUGE_VAL, largest = -HUGE_VAL;
    for (int pass = t.findRange ? 0 : 1; ok && pass < 2; pass++) {
        if (pass == 1 && t.findRange) {
            t.lo = least >= 0 && largest <= 255 ? 0 : least;
            t.hi = least >= 0 && largest <= 1 ? 1 : least >= 0 && largest <= 255 ? 255 : largest;
            if (!(t.lo > -1e300 && t.hi < 1e300)) t.lo = 0, t.hi = 1;  // infinite values
            if (!(t.hi > t.lo)) t.hi = t.lo + 1;                      // one value, or none
        }
        for (uint32_t y0 = 0; ok && y0 < (uint32_t)h; y0 += th) {
            uint32_t rows = (uint32_t)h - y0 < th ? (uint32_t)h - y0 : th;
            // The band's rows of each plane, side by side in band.
            for (int pl = 0; ok && pl < planes; pl++) {
                unsigned char* dst = band + (size_t)pl * rowBytes * th;
                if (!tiled) {
                    uint32_t strip = TIFFComputeStrip(tif, y0, (uint16_t)pl);
                    ok = TIFFReadEncodedStrip(tif, strip, unit, unitBytes) >= (tmsize_t)(unitRow * rows);
                    if (ok) memcpy(dst, unit, rowBytes * rows);
                    continue;
                }
                for (uint32_t x0 = 0; ok && x0 < (uint32_t)w; x0 += tw) {
                    uint32_t tile = TIFFComputeTile(tif, x0, y0, 0, (uint16_t)pl);
                    ok = TIFFReadEncodedTile(tif, tile, unit, unitBytes) >= (tmsize_t)(unitRow * th);
                    if (!ok) break;
                    // Whole samples of sub-byte depths start the tile on a byte
                    // only where the tile width times the bits does.
                    size_t bitsX = (size_t)x0 * perPixel * t.bps, cols = (size_t)((uint32_t)w - x0 < tw ? (uint32_t)w - x0 : tw);
                    for (uint32_t r = 0; r < rows; r++) {
                        unsigned char* to = dst + r * rowBytes;
                        const unsigned char* from = unit + r * unitRow;
                        size_t bits = cols * perPixel * t.bps;
                        if (bitsX % 8 == 0) {
                            memcpy(to + bitsX / 8, from, (bits + 7) / 8);
                        } else {
                            for (size_t b = 0; b < bits; b++) {
                                size_t at = bitsX + b;
                                unsigned bit = (from[b >> 3] >> (7 - (b & 7))) & 1;
                                to[at >> 3] = (unsigned char)((to[at >> 3] & ~(0x80 >> (at & 7))) | bit << (7 - (at & 7)));
                            }
                        }
                    }
                }
            }
            for (uint32_t r = 0; ok && pass == 0 && r < rows; r++)
                for (int x = 0; x < w; x++)
                    for (int c = 0; c < t.colours; c++) {
                        const unsigned char* row = band + ((size_t)(t.planar ? c : 0) * th + r) * rowBytes;
                        double v = FloatAt(&t, row, t.planar ? (size_t)x : (size_t)x * t.spp + (size_t)c);
                        if (v < least) least = v;
                        if (v > largest) largest = v;
                    }
            for (uint32_t r = 0; ok && pass == 1 && r < rows; r++) {
                unsigned char* out = bmp->bits + (size_t)(y0 + r) * bmp->stride;
                for (int x = 0; x < w; x++, out += n) {
                    double v[5];
                    int want = t.colours + t.alpha;
                    for (int c = 0; c < want; c++) {
                        const unsigned char* row = band + ((size_t)(t.planar ? c : 0) * th + r) * rowBytes;
                        v[c] = SampleAt(&t, row, t.planar ? (size_t)x : (size_t)x * t.spp + (size_t)c);
                    }
                    double a = t.alpha ? v[t.colours] : 255.0;
                    if (t.premultiplied)
                        for (int c = 0; c < t.colours; c++) v[c] = a > 0 ? (v[c] * 255.0 / a > 255 ? 255 : v[c] * 255.0 / a) : 0;
                    if (t.colours == 1) {
                        double g = t.minIsWhite ? 255.0 - v[0] : v[0];
                        out[0] = out[1] = out[2] = Byte(g);
                    } else if (t.cmyk) {
                        unsigned char* k = ink + 4 * (size_t)x;
                        for (int c = 0; c < 4; c++) k[c] = Byte(v[c]);
                        // libtiff's plain formula where no profile converts.
                        out[2] = (unsigned char)((255 - k[0]) * (255 - k[3]) / 255);
                        out[1] = (unsigned char)((255 - k[1]) * (255 - k[3]) / 255);
                        out[0] = (unsigned char)((255 - k[2]) * (255 - k[3]) / 255);
                    } else {
                        out[0] = Byte(v[2]);
                        out[1] = Byte(v[1]);
                        out[2] = Byte(v[0]);
                    }
                    if (n == 4) out[3] = Byte(a);
                }
                if (t.cmyk && d->colour && n == 3) TransformRows(d->colour, ink, 0, bmp->bits + (size_t)(y0 + r) * bmp->stride, 0, w, 1);
            }
        }
    }
    free(unit);
    free(band);
    free(ink);
    if (!ok) return NULL;
    d->pending = NULL;
    return bmp;
}

static ImageBitmap* TiffDecodePage(ImageDecoder* d, int minWidth, int minHeight)
{
    (void)minWidth;
    (void)minHeight;
    TiffState* s = (TiffState*)d->state;
    TIFF* tif = s->tiff;
    // What the page before left: its band buffer and colour conversion.
    free(d->scratch);
    d->scratch = NULL;
    CloseColourTransform(d->colour);
    d->colour = NULL;
    // A raw buffer of ours, given to libtiff for the page before, goes back
    // to a buffer of libtiff's own, which it can grow (ours it could not).
    if (s->raw) {
        if (!TIFFReadBufferSetup(tif, NULL, 1)) return NULL;
        free(s->raw);
        s->raw = NULL;
    }
    char msg[1024];
    if (!TIFFRGBAImageOK(tif, msg)) return TiffDecodeSamples(d, tif);
    // libtiff 4.5.0 rounds its own raw buffer up to 1 KiB and then refuses
    // uncompressed tiles whose size is not a multiple of that; a buffer of
    // exactly one tile, given to it, avoids the round-up.
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    if (TIFFIsTiled(tif) && compression == COMPRESSION_NONE) {
        tmsize_t tileBytes = TIFFTileSize(tif);
        if (tileBytes <= 0 || !(s->raw = malloc((size_t)tileBytes))) return NULL;
        if (!TIFFReadBufferSetup(tif, s->raw, tileBytes)) return NULL;
    }
    TIFFRGBAImage img;
    if (!TIFFRGBAImageBegin(&img, tif, 1, msg)) return TiffDecodeSamples(d, tif);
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
    // Alpha: libtiff gives RGB premultiplied whatever the file holds, grey as
    // the file holds it. 8-bit RGB with unassociated alpha (what most
    // writers store) comes straight through our own routine.
    int alpha = img.alpha != 0 && !d->colour, premultiplied = 0;
    if (alpha) {
        premultiplied = img.alpha == EXTRASAMPLE_ASSOCALPHA || img.photometric == PHOTOMETRIC_RGB;
        if (img.photometric == PHOTOMETRIC_RGB && img.alpha == EXTRASAMPLE_UNASSALPHA && img.bitspersample == 8 &&
            img.isContig && img.samplesperpixel >= 4 && img.put.contig != NULL) {
            img.put.contig = PutRgbUnassociatedContig;
            premultiplied = 0;
        }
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
             (bmp = d->pending = alpha ? CreateAlphaBitmap(w, h) : CreateImageBitmap(w, h)) != NULL;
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
            if (!alpha) {
                for (int x = 0; x < w; x++, out += 3) {
                    uint32_t p = in[x];
                    out[0] = (unsigned char)TIFFGetB(p);
                    out[1] = (unsigned char)TIFFGetG(p);
                    out[2] = (unsigned char)TIFFGetR(p);
                }
                continue;
            }
            for (int x = 0; x < w; x++, out += 4) {
                uint32_t p = in[x];
                unsigned a = TIFFGetA(p), c[3] = { TIFFGetB(p), TIFFGetG(p), TIFFGetR(p) };
                for (int k = 0; k < 3; k++) {
                    unsigned v = !premultiplied ? c[k] : a ? (c[k] * 255 + a / 2) / a : 0;
                    out[k] = (unsigned char)(v > 255 ? 255 : v);
                }
                out[3] = (unsigned char)a;
            }
        }
    }
    TIFFRGBAImageEnd(&img);
    if (!ok) return NULL;
    d->pending = NULL;
    return bmp;
}

// A page whose data libtiff finds broken while it decodes (a bad code
// word, a strip cut short) fails: never a partly decoded picture.
static ImageBitmap* TiffDecode(ImageDecoder* d, int minWidth, int minHeight)
{
    TiffState* s = (TiffState*)d->state;
    s->errors = 0;
    ImageBitmap* bmp = TiffDecodePage(d, minWidth, minHeight);
    if (bmp && s->errors) {
        DeleteImageBitmap(bmp);
        return NULL;
    }
    return bmp;
}

static void TiffClose(ImageDecoder* d)
{
    TiffState* s = (TiffState*)d->state;
    if (!s) return;
    if (s->tiff) TIFFClose(s->tiff);
    free(s->raw);
    free(s);
}

// ---- writing ----------------------------------------------------------------------

// What a page's pixels are, so that it is written as what it was: a page
// of only black and white 1 bit a pixel, one of greys 8-bit grey (4 or 2
// bits where every grey is one of those depths), one of at most 256
// colours with a palette (of 1, 2, 4 or 8 bits), anything else RGB; with
// alpha always RGBA. CCITT levels write every page bilevel.
enum { PAGE_RGB, PAGE_BILEVEL, PAGE_GREY, PAGE_PALETTE };

typedef struct PageKind {
    int kind;
    int bits;          // a palette's bits per index
    ColourSet* set;    // a palette's colours (PAGE_PALETTE)
} PageKind;

static PageKind ClassifyPage(const ImageBitmap* bmp, ColourSet* set)
{
    PageKind k = { PAGE_RGB, 8, NULL };
    if (bmp->channels != 3) return k;
    // Grey pixels in another RGB space than sRGB are not the greys of a
    // grey page: with a profile, only black and white, or a palette.
    int bw = 1, grey = !bmp->icc, few = 1;
    for (int y = 0; y < bmp->height && (bw || grey || few); y++) {
        const unsigned char* p = bmp->bits + (size_t)y * bmp->stride;
        uint32_t last = 0xFFFFFFFFu;
        for (int x = 0; x < bmp->width; x++, p += 3) {
            if (p[0] != p[1] || p[1] != p[2]) bw = grey = 0;
            else if (p[0] != 0 && p[0] != 255) bw = 0;
            uint32_t c = PixelColour(p);
            if (few && c != last && !AddColour(set, c)) few = 0;
            last = c;
            if (!bw && !grey && !few) break;
        }
    }
    if (bw) {
        k.kind = PAGE_BILEVEL;
    } else if (grey) {
        // Greys of a 2- or 4-bit scan keep to their depth.
        k.kind = PAGE_GREY;
        int step = 0;
        for (int i = 0; few && i < set->pal.count; i++) step |= set->pal.rgb[i][0] % 17 ? 2 : set->pal.rgb[i][0] % 85 ? 1 : 0;
        k.bits = !few || step & 2 ? 8 : step & 1 ? 4 : 2;
    } else if (few) {
        k.kind = PAGE_PALETTE;
        k.set = set;
        k.bits = set->count <= 2 ? 1 : set->count <= 4 ? 2 : set->count <= 16 ? 4 : 8;
    }
    return k;
}

static int WriteTiffRows(TIFF* tif, const ImageBitmap* bmp, int level, ColourSet* set)
{
    int w = bmp->width, h = bmp->height, n = bmp->channels, ccitt = level >= 2;
    PageKind page = ClassifyPage(bmp, InitColourSet(set, 256, COLOURS_SHOWN));
    int bilevel = ccitt || page.kind == PAGE_BILEVEL;
    uint16_t compression = level == 1 ? COMPRESSION_LZW : level == 2 ? COMPRESSION_CCITTFAX3
                         : level == 3 ? COMPRESSION_CCITTFAX4 : COMPRESSION_NONE;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, (uint32_t)w);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, (uint32_t)h);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, 96.0);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, 96.0);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
    if (bilevel) {
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
        TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
    } else if (page.kind == PAGE_GREY) {
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, page.bits);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        if (level == 1 && page.bits == 8) TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    } else if (page.kind == PAGE_PALETTE) {
        uint16_t map[3][256];
        memset(map, 0, sizeof map);
        for (int i = 0; i < page.set->pal.count; i++)
            for (int c = 0; c < 3; c++) map[c][i] = (uint16_t)(page.set->pal.rgb[i][c] * 257);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, page.bits);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
        TIFFSetField(tif, TIFFTAG_COLORMAP, map[0], map[1], map[2]);
        if (bmp->icc) TIFFSetField(tif, TIFFTAG_ICCPROFILE, (uint32_t)bmp->iccLength, bmp->icc);
    } else {
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, n);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        if (n == 4) {  // alpha, not premultiplied
            uint16_t extra = EXTRASAMPLE_UNASSALPHA;
            TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
        }
        if (level == 1) TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
        if (bmp->icc) TIFFSetField(tif, TIFFTAG_ICCPROFILE, (uint32_t)bmp->iccLength, bmp->icc);
    }
    // A bilevel page is one strip, as faxes are: the codes start afresh at
    // every strip (its rows take an eighth of the bytes of grey ones).
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, bilevel ? (uint32_t)h : TIFFDefaultStripSize(tif, 0));
    // Thresholded pages hold no RGB profile, nor alpha: the threshold is
    // taken in sRGB, over white.
    ColourTransform* srgb = ccitt && page.kind != PAGE_BILEVEL ? OpenBitmapTransform(bmp) : NULL;
    unsigned char* row = (unsigned char*)malloc((size_t)w * n);
    unsigned char* converted = srgb ? (unsigned char*)malloc((size_t)w * n) : NULL;
    unsigned char* flat = bilevel && n == 4 ? (unsigned char*)malloc((size_t)w * 3) : NULL;
    int ok = row != NULL && (!srgb || converted) && (!bilevel || n == 3 || flat);
    for (int y = 0; ok && y < h; y++) {
        const unsigned char* p = bmp->bits + (size_t)y * bmp->stride;
        if (srgb) {
            TransformRows(srgb, p, 0, converted, 0, w, 1);
            p = converted;
        }
        if (bilevel) {
            if (flat) {
                ComposeOverWhite(p, flat, w);
                p = flat;
            }
            memset(row, 0, (size_t)(w + 7) / 8);
            for (int x = 0; x < w; x++, p += 3) {
                unsigned luma = (299u * p[2] + 587u * p[1] + 114u * p[0] + 500u) / 1000u;
                if (luma < TIFF_BILEVEL_THRESHOLD) row[x >> 3] |= (unsigned char)(0x80 >> (x & 7));  // 1 = black
            }
        } else if (page.kind == PAGE_GREY && page.bits == 8) {
            for (int x = 0; x < w; x++, p += 3) row[x] = p[0];
        } else if (page.kind == PAGE_GREY || page.kind == PAGE_PALETTE) {  // packed from the high bit
            int bits = page.bits, perByte = 8 / bits, grey = page.kind == PAGE_GREY;
            memset(row, 0, ((size_t)w * bits + 7) / 8);
            for (int x = 0; x < w; x++, p += 3) {
                unsigned i = grey ? p[0] / (255u / ((1u << bits) - 1)) : (unsigned)ColourIndex(page.set, PixelColour(p));
                row[x / perByte] |= (unsigned char)(i << (8 - bits - (x % perByte) * bits));
            }
        } else if (n == 3) {
            for (int x = 0; x < w; x++, p += 3) {
                row[3 * x] = p[2];
                row[3 * x + 1] = p[1];
                row[3 * x + 2] = p[0];
            }
        } else {
            for (int x = 0; x < w; x++, p += 4) {
                row[4 * x] = p[2];
                row[4 * x + 1] = p[1];
                row[4 * x + 2] = p[0];
                row[4 * x + 3] = p[3];
            }
        }
        ok = TIFFWriteScanline(tif, row, (uint32_t)y, 0) >= 0;
    }
    CloseColourTransform(srgb);
    free(flat);
    free(converted);
    free(row);
    return ok;
}

// Every image of src, one page each, in order, each at the level given.
static int TiffWrite(FrameSource* src, OutputFile* o, int level)
{
    if (level < 0 || level > 3) return 0;
    // libtiff writes (and seeks back to patch the directory) on the temporary
    // file itself, not through the output buffer.
    TIFF* tif = OpenTiffOnFd(o->fd, "w", 0, NULL);
    void* set = malloc(ColourSetBytes(256));  // a page's colours
    if (!tif || !set) {
        if (tif) TIFFClose(tif);
        free(set);
        return 0;
    }
    int ok = 1, page = 0;
    for (const ImageBitmap* bmp; ok && (bmp = src->Next(src)) != NULL; page++) {
        if (src->count > 1) {
            TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
            TIFFSetField(tif, TIFFTAG_PAGENUMBER, (uint16_t)page, (uint16_t)src->count);
        }
        ok = WriteTiffRows(tif, bmp, level, (ColourSet*)set);
        // The last page's directory is written by the flush.
        ok = ok && (page + 1 >= src->count ? TIFFFlush(tif) : TIFFWriteDirectory(tif));
    }
    TIFFClose(tif);
    free(set);
    return ok && page > 0 && !src->failed;
}

extern const ImageFormat g_tiffFormat = {
    "TIFF", { ".tiff", ".tif", NULL },
    SETTING_TIFF_LEVEL, TiffInit, TiffSniff, TiffOpen, TiffDecode, TiffAdvance, TiffClose, TiffWrite,
};
