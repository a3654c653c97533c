// GIF (giflib): the signature; the reader, which composes every frame as a
// viewer shows it (disposal, transparency, frames smaller than the screen)
// on a screen widened to hold them all, keeps each frame's delay and the
// loop count, and takes an ICC profile from an ICCRGBG1 application
// extension; the writer, for a still (at most 256 colours: the exact
// colours, or a palette from the colour reduction, with error diffusion
// where the picture is smooth) and for an animation (one palette for every frame, so
// that colours hold steady, no dithering, which would crawl; frames stored
// as the rectangles that change, unchanged pixels transparent; delays, loop
// count and transparency kept). Alpha below half is the transparent colour,
// which keeps a slot of its own. GIF holds no profile: a picture with one
// is written in sRGB.
#include "format.h"

#include "exact_colours.h"
#include "quantize.h"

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
    unsigned char* screen;  // blue, green, red, alpha: what shows after the last frame
    unsigned char* saved;   // the rectangle under a frame to be restored afterwards
    int disposal;           // the last frame's disposal method (2 restores the background, 3 the screen before)
    int left, top, width, height;  // the last frame's rectangle
} GifState;


static int GifRead(GifFileType* gif, GifByteType* buf, int n)
{
    return n > 0 ? (int)ReaderRead((FileReader*)gif->UserData, buf, (unsigned)n) : 0;
}

// Appends one data sub-block (its length, then its bytes) of an ICC profile
// extension; a profile that grows past the limit is dropped.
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

static unsigned Le16(const unsigned char* p) { return p[0] | p[1] << 8; }

// The file's structure, walked before anything is decoded: the frames,
// each within the file and with a colour map, the screen that holds them
// all, the loop count of a NETSCAPE2.0 (or ANIMEXTS1.0) extension, and an
// ICC profile before the first frame. A file that ends inside a frame is
// refused; one that ends after a whole frame without its trailer is taken
// as viewers take it. 0 when the file is refused.
static int GifScan(ImageDecoder* d)
{
    FileReader* r = &d->reader;
    unsigned char head[13], b[768];  // a colour map, or one sub-block
    if (ReaderRead(r, head, 13) != 13) return 0;
    long long w = Le16(head + 6), h = Le16(head + 8);
    int globalMap = head[10] & 0x80;
    unsigned mapBytes = 3u << ((head[10] & 7) + 1);
    if (globalMap && ReaderRead(r, b, mapBytes) != mapBytes) return 0;
    int frames = 0, profileSeen = 0;
    for (;;) {
        unsigned char type;
        if (ReaderRead(r, &type, 1) != 1) return frames > 0;  // no trailer
        if (type == 0x3B) return frames > 0;
        if (type == 0x21) {
            unsigned char label, size;
            if (ReaderRead(r, &label, 1) != 1) return 0;
            // The first sub-block names an application extension.
            int block = 0, loop = 0, profile = 0;
            unsigned capacity = 0;
            int dropped = 0;
            for (;;) {
                if (ReaderRead(r, &size, 1) != 1) return 0;
                if (size == 0) break;
                b[0] = size;
                if (ReaderRead(r, b + 1, size) != size) return 0;
                if (label == APPLICATION_EXT_FUNC_CODE && block == 0 && size == 11) {
                    loop = memcmp(b + 1, "NETSCAPE2.0", 11) == 0 || memcmp(b + 1, "ANIMEXTS1.0", 11) == 0;
                    profile = !profileSeen && frames == 0 && memcmp(b + 1, "ICCRGBG1012", 11) == 0;
                    profileSeen |= profile;
                } else if (loop && size >= 3 && b[1] == 1) {
                    d->loopCount = (int)Le16(b + 2);
                } else if (profile) {
                    GifProfileBlock(d, b, &capacity, &dropped);
                }
                block++;
            }
            continue;
        }
        if (type != 0x2C) return 0;
        unsigned char desc[9];
        if (ReaderRead(r, desc, 9) != 9) return 0;
        long long left = Le16(desc), top = Le16(desc + 2), fw = Le16(desc + 4), fh = Le16(desc + 6);
        if (!ImageSizeAllowed(fw, fh)) return 0;
        if (desc[8] & 0x80) {
            unsigned local = 3u << ((desc[8] & 7) + 1);
            if (ReaderRead(r, b, local) != local) return 0;
        } else if (!globalMap) {
            return 0;  // no colours for this frame
        }
        unsigned char size;
        if (ReaderRead(r, &size, 1) != 1) return 0;  // the LZW code size
        do {
            if (ReaderRead(r, &size, 1) != 1 || ReaderRead(r, b, size) != size) return 0;
        } while (size);
        frames++;
        // The screen, widened where a frame lies outside it.
        if (left + fw > w) w = left + fw;
        if (top + fh > h) h = top + fh;
        if (!ImageSizeAllowed(w, h)) return 0;
        // The frames as the screens they show, all together within the limits.
        if (ImageBytes(w, h) * frames > IMAGE_MAX_BYTES) return 0;
        d->count = frames;
        d->width = (int)w;
        d->height = (int)h;
    }
}

static int GifOpen(ImageDecoder* d)
{
    GifState* s = (GifState*)calloc(1, sizeof *s);
    if (!s) return 0;
    d->state = s;
    d->iccSpace = COLOUR_RGB;
    if (!GifScan(d) || !ReaderSeek(&d->reader, 0)) return 0;
    d->animation = d->count > 1;
    int err = 0;
    s->gif = DGifOpen(&d->reader, GifRead, &err);
    return s->gif != NULL;
}

// Sets a rectangle of the screen (w x h pixels at x, y) from rows of w * 4
// bytes, or takes it into them.
static void CopyRect(unsigned char* screen, int screenW, int x, int y, int w, int h, unsigned char* rows, int into)
{
    for (int r = 0; r < h; r++) {
        unsigned char* line = screen + ((size_t)(y + r) * screenW + x) * 4;
        if (into) memcpy(rows + (size_t)r * w * 4, line, (size_t)w * 4);
        else memcpy(line, rows + (size_t)r * w * 4, (size_t)w * 4);
    }
}

static ImageBitmap* GifDecode(ImageDecoder* d, int minWidth, int minHeight)
{
    (void)minWidth;
    (void)minHeight;
    GifState* s = (GifState*)d->state;
    GifFileType* g = s->gif;
    int W = d->width, H = d->height, still = d->count == 1;
    if (!d->scratch && !(d->scratch = (unsigned char*)malloc((size_t)W))) return NULL;
    // An animation's frames are drawn on a screen that lasts from frame to
    // frame, transparent at first, as viewers show it; a still straight
    // into its bitmap.
    if (!still && !s->screen && !(s->screen = (unsigned char*)calloc((size_t)W * H, 4))) return NULL;
    // The frame before goes as its disposal says.
    if (s->disposal == DISPOSE_BACKGROUND) {
        for (int r = 0; r < s->height; r++)
            memset(s->screen + ((size_t)(s->top + r) * W + s->left) * 4, 0, (size_t)s->width * 4);
    } else if (s->disposal == DISPOSE_PREVIOUS && s->saved) {
        CopyRect(s->screen, W, s->left, s->top, s->width, s->height, s->saved, 0);
    }
    // Up to the frame's image: its graphic control extension says how it is
    // drawn and disposed of, how long it shows, and which colour is
    // transparent.
    int disposal = 0, delay = 0, transparent = -1;
    for (;;) {
        GifRecordType type;
        if (DGifGetRecordType(g, &type) == GIF_ERROR) return NULL;
        if (type == IMAGE_DESC_RECORD_TYPE) {
            if (DGifGetImageDesc(g) == GIF_ERROR) return NULL;
            break;
        }
        if (type != EXTENSION_RECORD_TYPE) return NULL;  // the scan counted a frame here
        int code;
        GifByteType* ext;
        if (DGifGetExtension(g, &code, &ext) == GIF_ERROR) return NULL;
        if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
            disposal = (ext[1] >> 2) & 7;
            delay = (int)Le16(ext + 2);
            transparent = (ext[1] & 1) ? ext[4] : -1;
        }
        while (ext)
            if (DGifGetExtensionNext(g, &ext) == GIF_ERROR) return NULL;
    }
    const GifImageDesc* im = &g->Image;
    const ColorMapObject* map = im->ColorMap ? im->ColorMap : g->SColorMap;
    if (!map || im->Left < 0 || im->Top < 0 || im->Left + im->Width > W || im->Top + im->Height > H) return NULL;
    unsigned char* screen = s->screen;
    size_t stride = (size_t)W * 4;
    int n = 4;
    if (still) {
        // Opaque unless a colour is transparent or the frame leaves part of
        // the screen uncovered (which then shows transparent).
        int clear = transparent >= 0 || im->Left > 0 || im->Top > 0 || im->Width < W || im->Height < H;
        n = clear ? 4 : 3;
        if (!(d->pending = clear ? CreateAlphaBitmap(W, H) : CreateImageBitmap(W, H))) return NULL;
        screen = d->pending->bits;
        stride = (size_t)d->pending->stride;
        if (clear) memset(screen, 0, stride * (size_t)H);
    }
    if (disposal == DISPOSE_PREVIOUS && !still) {
        unsigned char* saved = (unsigned char*)realloc(s->saved, (size_t)im->Width * im->Height * 4);
        if (!saved) return NULL;
        s->saved = saved;
        CopyRect(s->screen, W, im->Left, im->Top, im->Width, im->Height, s->saved, 1);
    }
    static const int start[4] = { 0, 4, 2, 1 }, step[4] = { 8, 8, 4, 2 };
    int passes = im->Interlace ? 4 : 1;
    for (int p = 0; p < passes; p++) {
        for (int y = im->Interlace ? start[p] : 0; y < im->Height; y += im->Interlace ? step[p] : 1) {
            if (DGifGetLine(g, d->scratch, im->Width) == GIF_ERROR) return NULL;
            unsigned char* out = screen + (size_t)(im->Top + y) * stride + (size_t)im->Left * n;
            for (int x = 0; x < im->Width; x++, out += n) {
                int i = d->scratch[x];
                if (i == transparent) continue;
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
    if (still) {
        ImageBitmap* bmp = d->pending;
        d->pending = NULL;
        bmp->delay = delay;
        return bmp;
    }
    s->disposal = disposal;
    s->left = im->Left;
    s->top = im->Top;
    s->width = im->Width;
    s->height = im->Height;
    // giflib keeps a record of every frame read; one at a time is enough.
    GifFreeSavedImages(g);
    g->ImageCount = 0;
    // The frame as it shows: the whole screen (the front drops alpha that
    // is opaque everywhere).
    ImageBitmap* bmp = CreateAlphaBitmap(W, H);
    if (!bmp) return NULL;
    for (int y = 0; y < H; y++) memcpy(bmp->bits + (size_t)y * bmp->stride, s->screen + (size_t)y * W * 4, (size_t)W * 4);
    bmp->delay = delay;
    return bmp;
}

static void GifClose(ImageDecoder* d)
{
    GifState* s = (GifState*)d->state;
    if (!s) return;
    if (s->gif) { int err; DGifCloseFile(s->gif, &err); }
    free(s->screen);
    free(s->saved);
    free(s);
}

// ---- writing ----------------------------------------------------------------------

static int GifOutputBytes(GifFileType* gif, const GifByteType* buf, int n)
{
    OutputFile* o = (OutputFile*)gif->UserData;
    OutputBytes(o, buf, (size_t)n);
    return o->failed ? 0 : n;
}

// 1 when some pixel is to be transparent in a GIF.
static int HasClearPixels(const ImageBitmap* bmp)
{
    if (bmp->channels != 4) return 0;
    for (int y = 0; y < bmp->height; y++) {
        const unsigned char* p = bmp->bits + (size_t)y * bmp->stride;
        for (int x = 0; x < bmp->width; x++, p += 4)
            if (IsClearPixel(p, 4)) return 1;
    }
    return 0;
}

// giflib's colour map of the palette and, when there is one, the
// transparent colour after it; its size a power of two.
static ColorMapObject* MakeMap(const ColourPalette* pal, int withTransparent)
{
    int count = pal->count + withTransparent, size = 2;
    while (size < count) size *= 2;
    GifColorType colours[256];
    memset(colours, 0, sizeof colours);
    for (int i = 0; i < pal->count; i++) {
        colours[i].Red = pal->rgb[i][0];
        colours[i].Green = pal->rgb[i][1];
        colours[i].Blue = pal->rgb[i][2];
    }
    return GifMakeMapObject(size, colours);
}

// A graphic control extension: disposal, delay, the transparent colour.
static int PutControl(GifFileType* gif, int disposal, int delay, int transparent)
{
    if (delay < 0) delay = 0;
    if (delay > 65535) delay = 65535;
    unsigned char gce[4] = { (unsigned char)(disposal << 2 | (transparent >= 0)), (unsigned char)delay,
                             (unsigned char)(delay >> 8), (unsigned char)(transparent >= 0 ? transparent : 0) };
    return EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, sizeof gce, gce) == GIF_OK;
}

// A picture with a profile, in sRGB: a converted copy in *copy (the
// caller frees it), or bmp itself when it carries none. Null when memory
// runs out.
static const ImageBitmap* InSrgb(const ImageBitmap* bmp, ImageBitmap** copy)
{
    *copy = NULL;
    ColourTransform* t = OpenBitmapTransform(bmp);
    if (!t) return bmp;
    ImageBitmap* srgb = bmp->channels == 4 ? CreateAlphaBitmap(bmp->width, bmp->height)
                                           : CreateImageBitmap(bmp->width, bmp->height);
    if (srgb) {
        TransformRows(t, bmp->bits, bmp->stride, srgb->bits, srgb->stride, bmp->width, bmp->height);
        srgb->delay = bmp->delay;
    }
    CloseColourTransform(t);
    *copy = srgb;
    return srgb;
}

// What a palette is made with: the exact colours when there are few enough
// (null once there are too many), else a palette of the colour reduction
// and its nearest-colour cache. One block holds it all, the set of exact
// colours after the struct.
typedef struct PaletteWork {
    ColourSet* exact;
    ColourPalette pal;
    NearestColours nearest;
} PaletteWork;

// Work for up to maxColours exact colours, or null.
static PaletteWork* NewPaletteWork(int maxColours)
{
    PaletteWork* work = (PaletteWork*)malloc(sizeof *work + ColourSetBytes(maxColours));
    if (!work) return NULL;
    work->pal.count = 0;
    work->exact = InitColourSet(work + 1, maxColours, COLOURS_SHOWN);
    return work;
}

// Adds the colours of bmp to the exact ones; past the limit there are none.
static void CountExact(PaletteWork* work, const ImageBitmap* bmp)
{
    if (work->exact && !AddColours(work->exact, bmp)) work->exact = NULL;
}

// Once the exact colours are known: their palette, or, when there were too
// many, one of the colour reduction from the histogram.
static void ChoosePalette(PaletteWork* work, const ColourHistogram* hist, int maxColours)
{
    if (work->exact) {
        work->pal = work->exact->pal;
        return;
    }
    PaletteFromHistogram(hist, maxColours, &work->pal);
    InitNearestColours(&work->nearest, &work->pal);
}

// The palette index of a pixel that shows.
static inline int PaletteIndex(PaletteWork* work, const unsigned char* p)
{
    return work->exact ? ColourIndex(work->exact, PixelColour(p)) : NearestColour(&work->nearest, p[2], p[1], p[0]);
}

// One picture: its exact colours when it has few enough, else a palette of
// the colour reduction, with error diffusion where the picture is smooth.
static int WriteStill(const ImageBitmap* bmp, OutputFile* o)
{
    int w = bmp->width, h = bmp->height, n = bmp->channels;
    // Pixels below half alpha take the transparent colour, which keeps a
    // slot of its own after the others.
    int clear = HasClearPixels(bmp), maxColours = clear ? 255 : 256, ok = 0;
    PaletteWork* work = NewPaletteWork(maxColours);
    unsigned char* line = (unsigned char*)malloc((size_t)w);
    int* err = (int*)calloc(DiffusionInts(w), sizeof(int));
    ColourHistogram* hist = NULL;
    if (work) CountExact(work, bmp);
    if (work && !work->exact && (hist = NewColourHistogram())) AddToHistogram(hist, bmp);
    if (!work || !line || !err || (!work->exact && !hist)) {
        free(work);
        free(line);
        free(err);
        return 0;
    }
    ChoosePalette(work, hist, maxColours);
    free(hist);
    int exact = work->exact != NULL;
    int transparent = clear ? work->pal.count : -1, gerr = 0;
    ColorMapObject* map = MakeMap(&work->pal, clear);
    GifFileType* gif = map ? EGifOpen(o, GifOutputBytes, &gerr) : NULL;
    if (gif) {
        if (clear) EGifSetGifVersion(gif, true);
        ok = EGifPutScreenDesc(gif, w, h, 8, 0, map) == GIF_OK;
        if (ok && clear) ok = PutControl(gif, 0, 0, transparent);
        ok = ok && EGifPutImageDesc(gif, 0, 0, w, h, false, NULL) == GIF_OK;
        for (int y = 0; ok && y < h; y++) {
            const unsigned char* p = bmp->bits + (size_t)y * bmp->stride;
            if (!exact) MapRowDiffused(&work->nearest, bmp, y, err, transparent, line);
            for (int x = 0; exact && x < w; x++, p += n)
                line[x] = (unsigned char)(IsClearPixel(p, n) ? transparent : ColourIndex(work->exact, PixelColour(p)));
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

// ---- animations ---------------------------------------------------------------------

// A frame's palette indices: the transparent colour t for clear pixels.
static void MapFrame(const ImageBitmap* f, PaletteWork* work, int t, unsigned char* out)
{
    int n = f->channels;
    for (int y = 0; y < f->height; y++) {
        const unsigned char* p = f->bits + (size_t)y * f->stride;
        unsigned char* q = out + (size_t)y * f->width;
        for (int x = 0; x < f->width; x++, p += n) {
            q[x] = (unsigned char)(IsClearPixel(p, n) ? t : PaletteIndex(work, p));
        }
    }
}

typedef struct Rect { int x0, y0, x1, y1; } Rect;  // x1, y1 past the end; empty when x1 <= x0

static void Extend(Rect* r, int x, int y)
{
    if (r->x1 <= r->x0) { *r = Rect{ x, y, x + 1, y + 1 }; return; }
    if (x < r->x0) r->x0 = x;
    if (y < r->y0) r->y0 = y;
    if (x >= r->x1) r->x1 = x + 1;
    if (y >= r->y1) r->y1 = y + 1;
}

// Writes a frame: the rectangle of target, each pixel that already shows
// (base) as the transparent colour t, so that it stays.
static int PutFrame(GifFileType* gif, const unsigned char* target, const unsigned char* base, int w, Rect r,
                    int disposal, int delay, int t, unsigned char* line)
{
    if (!PutControl(gif, disposal, delay, t)) return 0;
    int rw = r.x1 - r.x0;
    if (EGifPutImageDesc(gif, r.x0, r.y0, rw, r.y1 - r.y0, false, NULL) != GIF_OK) return 0;
    for (int y = r.y0; y < r.y1; y++) {
        const unsigned char* a = target + (size_t)y * w + r.x0;
        const unsigned char* b = base + (size_t)y * w + r.x0;
        for (int x = 0; x < rw; x++) line[x] = a[x] == b[x] ? (unsigned char)t : a[x];
        if (EGifPutLine(gif, line, rw) != GIF_OK) return 0;
    }
    return 1;
}

// Every frame of an animation. A first pass counts the colours of all the
// frames for one palette (the exact colours when there are at most 255);
// the second maps each frame to it and stores what changes. A frame is
// held back until the next is known: where the next one turns a pixel
// transparent, the held frame is disposed of to the background over a
// rectangle that takes in those pixels.
static int WriteAnimation(FrameSource* src, OutputFile* o)
{
    PaletteWork* work = NewPaletteWork(255);
    ColourHistogram* hist = NewColourHistogram();
    int ok = work && hist, w = 0, h = 0, frames = 0;
    if (ok) src->keepFrames = 1;
    for (const ImageBitmap* f; ok && (f = src->Next(src)) != NULL; frames++) {
        ImageBitmap* copy;
        const ImageBitmap* shown = InSrgb(f, &copy);
        if (frames == 0) { w = f->width; h = f->height; }
        ok = shown && f->width == w && f->height == h;
        if (ok) {
            AddToHistogram(hist, shown);
            CountExact(work, shown);
        }
        DeleteImageBitmap(copy);
    }
    ok = ok && frames > 0 && !src->failed && src->Rewind(src);
    if (!ok) {
        free(work);
        free(hist);
        return 0;
    }
    ChoosePalette(work, hist, 255);
    free(hist);
    // Always a transparent colour: it also marks the pixels that stay.
    int t = work->pal.count, gerr = 0;
    size_t area = (size_t)w * h;
    unsigned char* bufs = (unsigned char*)malloc(area * 4 + (size_t)w);
    ColorMapObject* map = MakeMap(&work->pal, 1);
    GifFileType* gif = bufs && map ? EGifOpen(o, GifOutputBytes, &gerr) : NULL;
    ok = gif != NULL;
    if (ok) {
        EGifSetGifVersion(gif, true);
        ok = EGifPutScreenDesc(gif, w, h, 8, 0, map) == GIF_OK;
        if (ok && src->loopCount >= 0) {
            unsigned char loop[3] = { 1, (unsigned char)src->loopCount, (unsigned char)(src->loopCount >> 8) };
            ok = EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE) == GIF_OK &&
                 EGifPutExtensionBlock(gif, 11, "NETSCAPE2.0") == GIF_OK &&
                 EGifPutExtensionBlock(gif, sizeof loop, loop) == GIF_OK && EGifPutExtensionTrailer(gif) == GIF_OK;
        }
    }
    // held: the frame held back, as it is to show; base: what shows before
    // it; next: the frame just mapped.
    unsigned char *held = bufs, *base = bufs + area, *next = bufs + 2 * area, *after = bufs + 3 * area;
    unsigned char* line = bufs ? bufs + 4 * area : NULL;
    Rect heldRect = { 0, 0, w, h };  // the first frame covers the screen
    int heldDelay = 0, k = 0;
    if (ok) memset(base, t, area);
    for (const ImageBitmap* f; ok && (f = src->Next(src)) != NULL; k++) {
        ImageBitmap* copy;
        const ImageBitmap* shown = InSrgb(f, &copy);
        ok = shown && f->width == w && f->height == h;
        if (!ok) { DeleteImageBitmap(copy); break; }
        MapFrame(shown, work, t, k == 0 ? held : next);
        int delay = shown->delay;
        DeleteImageBitmap(copy);
        if (k == 0) {
            heldDelay = delay;
            continue;
        }
        // Pixels this frame turns transparent: the held frame is disposed
        // of to the background over them.
        Rect clear = { 0, 0, 0, 0 };
        for (int y = 0; y < h; y++) {
            const unsigned char* a = next + (size_t)y * w;
            const unsigned char* b = held + (size_t)y * w;
            for (int x = 0; x < w; x++)
                if (a[x] == t && b[x] != t) Extend(&clear, x, y);
        }
        int disposal = DISPOSE_DO_NOT;
        if (clear.x1 > clear.x0) {
            disposal = DISPOSE_BACKGROUND;
            Extend(&heldRect, clear.x0, clear.y0);
            Extend(&heldRect, clear.x1 - 1, clear.y1 - 1);
        }
        ok = PutFrame(gif, held, base, w, heldRect, disposal, heldDelay, t, line);
        // What shows before this frame: the held one, disposed of.
        memcpy(after, held, area);
        if (disposal == DISPOSE_BACKGROUND)
            for (int y = heldRect.y0; y < heldRect.y1; y++) memset(after + (size_t)y * w + heldRect.x0, t, (size_t)(heldRect.x1 - heldRect.x0));
        // This frame's rectangle: what differs from that.
        Rect changed = { 0, 0, 0, 0 };
        for (int y = 0; y < h; y++) {
            const unsigned char* a = next + (size_t)y * w;
            const unsigned char* b = after + (size_t)y * w;
            int x0 = 0, x1 = w - 1;
            while (x0 < w && a[x0] == b[x0]) x0++;
            if (x0 == w) continue;
            while (a[x1] == b[x1]) x1--;
            Extend(&changed, x0, y);
            Extend(&changed, x1, y);
        }
        if (changed.x1 <= changed.x0) changed = Rect{ 0, 0, 1, 1 };  // nothing changes: one pixel that stays
        unsigned char* spare = held;
        held = next;
        next = spare;
        spare = base;
        base = after;
        after = spare;
        heldRect = changed;
        heldDelay = delay;
    }
    if (ok && k == frames) ok = PutFrame(gif, held, base, w, heldRect, DISPOSE_DO_NOT, heldDelay, t, line);
    else ok = 0;
    if (gif && EGifCloseFile(gif, &gerr) != GIF_OK) ok = 0;
    GifFreeMapObject(map);
    free(bufs);
    free(work);
    return ok && !src->failed && !o->failed;
}

// An animation's frames as an animation; anything else as a still of its
// first image.
static int GifWrite(FrameSource* src, OutputFile* o, int value)
{
    (void)value;
    if (src->animation && src->count > 1) return WriteAnimation(src, o);
    const ImageBitmap* bmp = src->Next(src);
    if (!bmp) return 0;
    ImageBitmap* copy;
    const ImageBitmap* shown = InSrgb(bmp, &copy);
    int ok = shown && WriteStill(shown, o);
    DeleteImageBitmap(copy);
    return ok;
}

extern const ImageFormat g_gifFormat = {
    "GIF", { ".gif", NULL, NULL },
    SETTING_NONE, NULL, GifSniff, GifOpen, GifDecode, NULL, GifClose, GifWrite,
};
