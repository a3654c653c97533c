// The table of image formats and the front through which files go: a file
// is decoded by the format its first bytes name, with what every format's
// pixels share (profiles, orientation, the EXIF block) done here once, and
// written by the format record its caller picked. Each record comes from
// its own file; signatures do not overlap, so the order matters only for
// listing.
#include "format.h"

#include <stdlib.h>
#include <string.h>

// Finds a format's record by a file's first bytes, by MIME type or by a name's extension. Each
// lookup walks the same table and returns the first match or null, so a record must be listed here
// to be found.
extern const ImageFormat g_jpegFormat, g_pngFormat, g_bmpFormat, g_gifFormat, g_tiffFormat;

static const ImageFormat* const kFormats[] = { &g_jpegFormat, &g_pngFormat, &g_bmpFormat, &g_gifFormat, &g_tiffFormat };
enum { FORMAT_COUNT = sizeof kFormats / sizeof kFormats[0] };

int InitImaging(void)
{
    for (int i = 0; i < FORMAT_COUNT; i++)
        if (kFormats[i]->Init) kFormats[i]->Init();
    return 1;
}

// ---- finding a format -------------------------------------------------------------

const ImageFormat* FormatBySignature(const unsigned char* p, unsigned n)
{
    for (int i = 0; i < FORMAT_COUNT; i++)
        if (kFormats[i]->Sniff(p, n)) return kFormats[i];
    return NULL;
}

static int EqualsIgnoringCase(const char* a, const char* b)
{
    for (; *a && *b; a++, b++) {
        // Folds only A to Z, whatever the locale: 'G' (71) becomes 'g' (103).
        char x = *a >= 'A' && *a <= 'Z' ? (char)(*a + 32) : *a;
        char y = *b >= 'A' && *b <= 'Z' ? (char)(*b + 32) : *b;
        if (x != y) return 0;
    }
    // Equal only when both end together: ".tif" against ".tiff" leaves an f over and gives 0.
    return *a == *b;
}

const ImageFormat* FormatByExtension(const char* name)
{
    // The dot stays in ext, as the records have it: "a.b.GIF" gives ".GIF".
    const char* ext = name ? strrchr(name, '.') : NULL;
    if (!ext) return NULL;
    for (int i = 0; i < FORMAT_COUNT; i++)
        for (int k = 0; k < 3 && kFormats[i]->extensions[k]; k++)
            if (EqualsIgnoringCase(ext, kFormats[i]->extensions[k])) return kFormats[i];
    return NULL;
}

// ---- decoding ---------------------------------------------------------------------

void CloseImageDecoder(ImageDecoder* d)
{
    if (!d) return;
    if (d->format) d->format->Close(d);
    DeleteImageBitmap(d->pending);
    free(d->scratch);
    free(d->icc);
    free(d->exif);
    CloseColourTransform(d->colour);
    if (d->reader.fd >= 0) _close(d->reader.fd);
    free(d->reader.buf);
    free(d);
}

ImageDecoder* OpenImageDecoder(const char* path)
{
    ImageDecoder* d = (ImageDecoder*)calloc(1, sizeof *d);
    if (!d) return NULL;
    d->reader.fd = -1;
    d->orientation = 1;
    d->count = 1;
    d->loopCount = -1;
    int ok = (d->reader.buf = (unsigned char*)malloc(READ_CHUNK)) != NULL &&
             (d->reader.fd = _open(path, _O_RDONLY | _O_BINARY)) >= 0;
    if (ok) {
        ReaderFill(&d->reader);
        d->format = FormatBySignature(d->reader.buf, d->reader.len);
        ok = d->format && d->format->Open(d);
    }
    if (!ok || !ImageSizeAllowed(d->width, d->height) || d->count < 1) {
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

int GetImageDecoderCount(const ImageDecoder* d) { return d->count; }
int IsImageDecoderAnimation(const ImageDecoder* d) { return d->animation; }
int GetImageDecoderLoopCount(const ImageDecoder* d) { return d->loopCount; }

ImageBitmap* DecodeImage(ImageDecoder* d, int minWidth, int minHeight)
{
    // One failure ends the file: nothing after a broken image is decoded.
    if (!d || d->failed || d->next >= d->count) return NULL;
    // The minimum is upright; the decoder works on the stored image.
    int orientation = d->orientation;
    ImageBitmap* bmp = orientation >= 5 ? d->format->Decode(d, minHeight, minWidth)
                                        : d->format->Decode(d, minWidth, minHeight);
    bmp = DropOpaqueAlpha(bmp);
    if (!bmp) {
        d->failed = 1;
        return NULL;
    }
    d->next++;
    // The profile: used already (CMYK), used now (grey pixels to sRGB), or
    // kept with RGB pixels when Little CMS takes it; otherwise dropped.
    unsigned iccLength = CheckProfileHeader(d->icc, d->iccLength, d->iccSpace);
    if (iccLength && d->iccSpace == COLOUR_GREY) {
        ColourTransform* t =
            OpenSrgbTransform(d->icc, iccLength, bmp->channels == 4 ? ROWS_GREY_IN_BGRA : ROWS_GREY_IN_BGR);
        if (t) TransformRows(t, bmp->bits, bmp->stride, bmp->bits, bmp->stride, bmp->width, bmp->height);
        CloseColourTransform(t);
    } else if (iccLength && d->iccSpace == COLOUR_RGB && ProfileConvertsToSrgb(d->icc, iccLength, COLOUR_RGB)) {
        unsigned char* icc = CopyBytes(d->icc, iccLength);  // every frame or page carries it
        if (icc) SetBitmapProfile(bmp, icc, iccLength);
    }
    bmp = OrientBitmap(bmp, orientation);
    if (bmp && d->exif) SetBitmapExif(bmp, CopyBytes(d->exif, d->exifLength), d->exifLength);
    if (!bmp || (d->next < d->count && d->format->Advance && !d->format->Advance(d))) d->failed = 1;
    return bmp;
}

// ---- writing ----------------------------------------------------------------------

int WriteImageFile(const ImageFormat* format, FrameSource* src, const char* path, int value)
{
    if (!format || !src || !path) return 0;
    OutputFile* o = BeginOutput(path);
    if (!o) return 0;
    int ok = format->Write(src, o, value) && !src->failed;
    if (src->Done) src->Done(src);
    return FinishOutput(o, path, ok);
}
