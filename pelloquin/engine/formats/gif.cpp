// GIF (giflib): the signature, the reader (the first frame on its logical
// screen, transparency by its graphic control extension, an ICC profile in an
// ICCRGBG1 application extension) and the writer (one frame of at most 256
// colours: the exact colours, or our own median cut with Floyd-Steinberg
// error diffusion; sRGB, as GIF holds no profile).
#include "format.h"

#include "exact_colours.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <gif_lib.h>

static int GifSniff(const unsigned char* p, unsigned n)
{
    return n >= 6 && (memcmp(p, "GIF87a", 6) == 0 || memcmp(p, "GIF89a", 6) == 0);
}

// ---- reading ----------------------------------------------------------------------

typedef struct GifState {
    GifFileType* gif;
    int transparent;  // the first frame's transparent colour index, or -1
} GifState;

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

static int GifOpen(ImageDecoder* d)
{
    GifState* s = (GifState*)calloc(1, sizeof *s);
    if (!s) return 0;
    d->state = s;
    int err = 0;
    s->gif = DGifOpen(&d->reader, GifRead, &err);
    if (!s->gif) return 0;
    GifFileType* g = s->gif;
    s->transparent = -1;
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
                s->transparent = (ext[1] & 1) ? ext[4] : -1;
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

static ImageBitmap* GifDecode(ImageDecoder* d, int minWidth, int minHeight)
{
    (void)minWidth;
    (void)minHeight;
    GifState* s = (GifState*)d->state;
    GifFileType* g = s->gif;
    const GifImageDesc* im = &g->Image;
    const ColorMapObject* map = im->ColorMap ? im->ColorMap : g->SColorMap;
    // A transparent colour, or a frame that leaves part of the screen
    // uncovered, gives a bitmap with alpha: what the frame does not draw is
    // transparent, as a viewer shows it.
    int n = s->transparent >= 0 || im->Left > 0 || im->Top > 0 || im->Width < d->width || im->Height < d->height ? 4 : 3;
    d->pending = n == 4 ? CreateAlphaBitmap(d->width, d->height) : CreateImageBitmap(d->width, d->height);
    if (!d->pending || !(d->scratch = (unsigned char*)malloc((size_t)im->Width))) return NULL;
    ImageBitmap* bmp = d->pending;
    if (n == 4) memset(bmp->bits, 0, (size_t)bmp->stride * (size_t)bmp->height);
    static const int start[4] = { 0, 4, 2, 1 }, step[4] = { 8, 8, 4, 2 };
    int passes = im->Interlace ? 4 : 1;
    for (int p = 0; p < passes; p++) {
        for (int y = im->Interlace ? start[p] : 0; y < im->Height; y += im->Interlace ? step[p] : 1) {
            if (DGifGetLine(g, d->scratch, im->Width) == GIF_ERROR) return NULL;
            unsigned char* out = bmp->bits + (size_t)(im->Top + y) * bmp->stride + (size_t)im->Left * n;
            for (int x = 0; x < im->Width; x++, out += n) {
                int i = d->scratch[x];
                if (i == s->transparent) continue;
                if (i < map->ColorCount) {
                    out[0] = map->Colors[i].Blue;
                    out[1] = map->Colors[i].Green;
                    out[2] = map->Colors[i].Red;
                } else {
                    out[0] = out[1] = out[2] = 0;
                }
                if (n == 4) out[3] = 255;
            }
        }
    }
    d->pending = NULL;
    return bmp;
}

static void GifClose(ImageDecoder* d)
{
    GifState* s = (GifState*)d->state;
    if (!s) return;
    if (s->gif) { int err; DGifCloseFile(s->gif, &err); }
    free(s);
}

// ---- writing ----------------------------------------------------------------------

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

// A pixel that a GIF stores as its transparent colour: alpha below half.
static inline int IsClear(const unsigned char* p, int n) { return n == 4 && p[3] < 128; }

static void MedianCut(const ImageBitmap* bmp, Histogram* hg, int maxColours, ColourPalette* pal)
{
    memset(hg, 0, sizeof *hg);
    int channels = bmp->channels;
    for (int y = 0; y < bmp->height; y++) {
        const unsigned char* p = bmp->bits + (size_t)y * bmp->stride;
        for (int x = 0; x < bmp->width; x++, p += channels) {
            if (IsClear(p, channels)) continue;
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
    while (n < maxColours) {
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

static int GifOutputBytes(GifFileType* gif, const GifByteType* buf, int n)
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

// The colours of the pixels a GIF shows (not transparent), when there are at
// most maxColours: 1, the palette, and each colour's index in ex.
static int FindShownColours(const ImageBitmap* bmp, ExactColours* ex, ColourPalette* pal, int maxColours)
{
    if (bmp->channels == 3) return FindExactColours(bmp, ex, pal) && pal->count <= maxColours;
    memset(ex->keys, 0, sizeof ex->keys);
    pal->count = 0;
    for (int y = 0; y < bmp->height; y++) {
        const unsigned char* p = bmp->bits + (size_t)y * bmp->stride;
        for (int x = 0; x < bmp->width; x++, p += 4) {
            if (IsClear(p, 4)) continue;
            uint32_t c = PixelColour(p);
            int slot = ExactSlot(ex, c);
            if (ex->keys[slot]) continue;
            if (pal->count == maxColours) return 0;
            ex->keys[slot] = (uint64_t)c + 1;
            ex->index[slot] = (unsigned char)pal->count;
            pal->rgb[pal->count][0] = p[2];
            pal->rgb[pal->count][1] = p[1];
            pal->rgb[pal->count][2] = p[0];
            pal->alpha[pal->count] = 255;
            pal->count++;
        }
    }
    return 1;
}

// 1 when some pixel of a bitmap with alpha is to be transparent in a GIF.
static int HasClearPixels(const ImageBitmap* bmp)
{
    if (bmp->channels != 4) return 0;
    for (int y = 0; y < bmp->height; y++) {
        const unsigned char* p = bmp->bits + (size_t)y * bmp->stride;
        for (int x = 0; x < bmp->width; x++, p += 4)
            if (IsClear(p, 4)) return 1;
    }
    return 0;
}

static int WriteGif(const ImageBitmap* bmp, OutputFile* o)
{
    int w = bmp->width, h = bmp->height, n = bmp->channels;
    GifWork* work = (GifWork*)malloc(sizeof *work);
    unsigned char* line = (unsigned char*)malloc((size_t)w);
    int* err = (int*)calloc((size_t)(w + 2) * 6, sizeof(int));  // two rows of errors, 1/16 units
    if (!work || !line || !err) { free(work); free(line); free(err); return 0; }
    // Pixels below half alpha take the transparent colour, which keeps a
    // slot of its own after the others.
    int clear = HasClearPixels(bmp), maxColours = clear ? 255 : 256;
    int exact = FindShownColours(bmp, &work->exact, &work->pal, maxColours);
    if (!exact) {
        MedianCut(bmp, &work->hist, maxColours, &work->pal);
        memset(work->cache, 0xFF, sizeof work->cache);
    }
    int transparent = clear ? work->pal.count : -1, count = work->pal.count + clear;
    int size = 2;
    while (size < count) size *= 2;
    GifColorType colours[256];
    memset(colours, 0, sizeof colours);
    for (int i = 0; i < work->pal.count; i++) {
        colours[i].Red = work->pal.rgb[i][0];
        colours[i].Green = work->pal.rgb[i][1];
        colours[i].Blue = work->pal.rgb[i][2];
    }
    int gerr = 0, ok = 0;
    ColorMapObject* map = GifMakeMapObject(size, colours);
    GifFileType* gif = map ? EGifOpen(o, GifOutputBytes, &gerr) : NULL;
    if (gif) {
        if (clear) EGifSetGifVersion(gif, true);
        ok = EGifPutScreenDesc(gif, w, h, 8, 0, map) == GIF_OK;
        if (ok && clear) {
            // A graphic control extension: no disposal, no delay, the
            // transparent colour.
            unsigned char gce[4] = { 1, 0, 0, (unsigned char)transparent };
            ok = EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, sizeof gce, gce) == GIF_OK;
        }
        ok = ok && EGifPutImageDesc(gif, 0, 0, w, h, false, NULL) == GIF_OK;
        for (int y = 0; ok && y < h; y++) {
            const unsigned char* p = bmp->bits + (size_t)y * bmp->stride;
            int* cur = err + (y & 1) * (w + 2) * 3;
            int* next = err + ((y + 1) & 1) * (w + 2) * 3;
            memset(next, 0, sizeof(int) * (size_t)(w + 2) * 3);
            for (int x = 0; x < w; x++, p += n) {
                if (IsClear(p, n)) {  // no error goes into or out of a transparent pixel
                    line[x] = (unsigned char)transparent;
                    continue;
                }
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
static int GifWrite(const ImageBitmap* bmp, OutputFile* o, int value)
{
    (void)value;
    ColourTransform* t = OpenBitmapTransform(bmp);
    if (!t) return WriteGif(bmp, o);
    ImageBitmap* srgb = bmp->channels == 4 ? CreateAlphaBitmap(bmp->width, bmp->height)
                                           : CreateImageBitmap(bmp->width, bmp->height);
    if (srgb) TransformRows(t, bmp->bits, bmp->stride, srgb->bits, srgb->stride, bmp->width, bmp->height);
    CloseColourTransform(t);
    int ok = srgb && WriteGif(srgb, o);
    DeleteImageBitmap(srgb);
    return ok;
}

extern const ImageFormat g_gifFormat = {
    "GIF", { ".gif", NULL, NULL }, L"image/gif",
    { 0x6e3b5203, 0x7a41, 0x4c5e, { 0x9a, 0x1f, 0x50, 0x45, 0x4c, 0x4c, 0x4f, 0x03 } },
    SETTING_NONE, GifSniff, GifOpen, GifDecode, GifClose, GifWrite,
};
