// GIF: the signature; the reader (our own LZW decoder), which composes
// every frame as a viewer shows it (disposal, transparency, frames smaller
// than the screen, what lies outside the screen clipped) on the logical
// screen, keeps each frame's delay and the loop count, and takes an ICC
// profile from an ICCRGBG1 application extension; the writer (giflib), for a still (at most 256 colours: the exact
// colours, or a palette from the colour reduction with Floyd-Steinberg
// error diffusion) and for an animation (exact colours: one palette for
// every frame while they fit it, else each frame's own; a frame of more
// than 255 colours reduced, without dithering, which would crawl; frames
// stored as the rectangles that change, unchanged pixels transparent;
// delays, loop count and transparency kept). Alpha below half is the transparent colour,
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

// The reader is our own: giflib stops at an LZW table that fills without a
// clear code (which decoders must accept, the "deferred clear"), refuses
// frames of no size, and has no answer for a file without a colour table.
// The picture is the logical screen; what a frame puts outside it is
// clipped. A first frame larger than the screen (a screen of 0 x 0, or
// one too small: a writer that never set it) grows the screen to hold it,
// as browsers do; frames that are only placed outside it do not.

enum { GIF_MAX_CODES = 4096 };

typedef struct GifState {
    int globalCount;              // colours of the global map (0: none)
    unsigned char global[256][3];
    long long firstRecord;        // where the records after the header begin
    unsigned char* screen;        // blue, green, red, alpha: what shows after the last frame
    unsigned char* saved;         // the rectangle under a frame to be restored afterwards
    int disposal;                 // the last frame's disposal method (2 restores the background, 3 the screen before)
    int left, top, width, height; // the last frame's rectangle, clipped to the screen
    // The LZW decoder's table: each code's prefix code, last byte, first
    // byte and length.
    uint16_t prefix[GIF_MAX_CODES], suffix[GIF_MAX_CODES], first[GIF_MAX_CODES], length[GIF_MAX_CODES];
} GifState;

static unsigned Le16(const unsigned char* p) { return p[0] | p[1] << 8; }

// Appends one data sub-block (its length, then its bytes) of an ICC profile
// extension; a profile that grows past the limit is dropped.
static void GifProfileBlock(ImageDecoder* d, const unsigned char* block, unsigned* capacity, int* dropped)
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

// Skips data sub-blocks up to their terminator: 1, or 0 at the file's end.
static int SkipBlocks(FileReader* r)
{
    unsigned char size, b[255];
    for (;;) {
        if (ReaderRead(r, &size, 1) != 1) return 0;
        if (size == 0) return 1;
        if (ReaderRead(r, b, size) != size) return 0;
    }
}

// Whether a frame of no pixels ends here, the next byte being already the
// next record's mark: some writers leave out what an empty frame would
// carry, its local map or its data. (No LZW code size is as large as a
// mark, and an empty frame draws nothing whatever its map.)
static int EmptyFrameEnds(FileReader* r, long long pixels)
{
    unsigned char next;
    if (pixels > 0 || ReaderRead(r, &next, 1) != 1) return 0;
    r->pos--;  // the byte came from the buffer: it is read again
    return next == 0x21 || next == 0x2C || next == 0x3B;
}

// The smallest and largest LZW code sizes: codes start one bit wider and
// grow to 12 bits.
enum { GIF_MIN_CODE_SIZE = 1, GIF_MAX_CODE_SIZE = 11 };

// The file's structure, walked before anything is decoded: the frames,
// each within the file, the screen that shows them, the loop count of a
// NETSCAPE2.0 (or ANIMEXTS1.0) extension, and an ICC profile before the
// first frame. A file that ends inside a frame is refused; one that ends
// after a whole frame without its trailer is taken as viewers take it. A
// file of no frames that ends in its trailer is its screen, transparent.
// 0 when the file is refused.
static int GifScan(ImageDecoder* d, GifState* s)
{
    FileReader* r = &d->reader;
    unsigned char head[13], b[768];  // a colour map, or one sub-block
    if (ReaderRead(r, head, 13) != 13) return 0;
    long long w = Le16(head + 6), h = Le16(head + 8);
    if (head[10] & 0x80) {
        s->globalCount = 2 << (head[10] & 7);
        unsigned mapBytes = 3u * (unsigned)s->globalCount;
        if (ReaderRead(r, s->global, mapBytes) != mapBytes) return 0;
    }
    s->firstRecord = 13 + (s->globalCount ? 3ll * s->globalCount : 0);
    int frames = 0, profileSeen = 0, trailer = 0;
    for (;;) {
        unsigned char type;
        if (ReaderRead(r, &type, 1) != 1) break;  // no trailer
        if (type == 0x3B) { trailer = 1; break; }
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
        if (EmptyFrameEnds(r, fw * fh)) {
            frames++;
            continue;
        }
        if (desc[8] & 0x80) {
            unsigned local = 3u << ((desc[8] & 7) + 1);
            if (ReaderRead(r, b, local) != local) return 0;
        }
        unsigned char codeSize;
        if (!EmptyFrameEnds(r, fw * fh) &&
            (ReaderRead(r, &codeSize, 1) != 1 || codeSize < GIF_MIN_CODE_SIZE || codeSize > GIF_MAX_CODE_SIZE ||
             !SkipBlocks(r)))
            return 0;
        // A first frame larger than the screen: the screen takes it in.
        if (frames == 0 && (fw > w || fh > h)) {
            if (left + fw > w) w = left + fw;
            if (top + fh > h) h = top + fh;
        }
        frames++;
    }
    if (frames == 0 && !trailer) return 0;
    if (!ImageSizeAllowed(w, h)) return 0;
    // The frames as the screens they show, all together within the limits.
    long long images = frames > 0 ? frames : 1;
    if (ImageBytes(w, h) * images > IMAGE_MAX_BYTES) return 0;
    d->count = (int)images;
    d->width = (int)w;
    d->height = (int)h;
    return 1;
}

static int GifOpen(ImageDecoder* d)
{
    GifState* s = (GifState*)calloc(1, sizeof *s);
    if (!s) return 0;
    d->state = s;
    d->iccSpace = COLOUR_RGB;
    if (!GifScan(d, s) || !ReaderSeek(&d->reader, s->firstRecord)) return 0;
    d->animation = d->count > 1;
    return 1;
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

// A frame's pixels as they come out of its LZW data: each index goes to
// PutIndices, in order, until the frame is full.
typedef struct FramePixels {
    const unsigned char (*map)[3];  // the frame's colours
    int mapCount;                   // 0: none in the file (every colour black, as browsers show it)
    int transparent;                // a colour index, or -1
    int left, top, width, height;   // the frame as the file places it
    int interlace, pass, row, x;    // where the next index goes
    int screenW, screenH;
    unsigned char* out;             // the screen or the still's bitmap
    size_t stride;
    int n;                          // bytes a pixel: 3 or 4
    long long remaining;            // indices still to come
} FramePixels;

static const int kPassStart[4] = { 0, 4, 2, 1 }, kPassStep[4] = { 8, 8, 4, 2 };

// Puts count indices; 0 once the frame is full.
static int PutIndices(FramePixels* f, const uint16_t* idx, int count)
{
    for (int k = 0; k < count; k++) {
        if (f->remaining <= 0) return 0;
        f->remaining--;
        int i = idx[k], sx = f->left + f->x, sy = f->top + f->row;
        if (i != f->transparent && sx < f->screenW && sy < f->screenH) {
            unsigned char* o = f->out + (size_t)sy * f->stride + (size_t)sx * f->n;
            if (i < f->mapCount) {
                o[0] = f->map[i][2];
                o[1] = f->map[i][1];
                o[2] = f->map[i][0];
            } else {  // beyond the map (or none): black, never a read past it
                o[0] = o[1] = o[2] = 0;
            }
            if (f->n == 4) o[3] = 255;
        }
        if (++f->x == f->width) {
            f->x = 0;
            if (!f->interlace) {
                f->row++;
            } else {
                f->row += kPassStep[f->pass];
                while (f->row >= f->height && f->pass < 3) f->row = kPassStart[++f->pass];
            }
        }
    }
    return f->remaining > 0;
}

// Decodes the frame's LZW data (the reader is at its code size) into f,
// and reads on to its terminator. The data may end early (the rest of the
// frame stays as it was), carry more than the frame holds (dropped), lack
// its end code, or fill the table and go on without a clear code (the
// table then stays as it is: a "deferred clear"). 0 when the file ends
// inside the data, or a code is not defined yet or the code size is out of
// range: a corrupt frame.
static int DecodeLzw(FileReader* r, GifState* s, FramePixels* f)
{
    unsigned char codeSize, block[256];
    if (EmptyFrameEnds(r, f->remaining)) return 1;
    if (ReaderRead(r, &codeSize, 1) != 1) return 0;
    if (codeSize < GIF_MIN_CODE_SIZE || codeSize > GIF_MAX_CODE_SIZE) return 0;
    int live = f->remaining > 0, bad = 0;
    int clear = 1 << codeSize, eoi = clear + 1, next = clear + 2, bits = codeSize + 1, prev = -1;
    uint32_t acc = 0;
    int have = 0;
    uint16_t stack[GIF_MAX_CODES];
    if (live)
        for (int c = 0; c < clear; c++) {
            s->prefix[c] = 0xFFFF;
            s->suffix[c] = s->first[c] = (uint16_t)c;
            s->length[c] = 1;
        }
    for (;;) {
        unsigned char size;
        if (ReaderRead(r, &size, 1) != 1) return 0;
        if (size == 0) return !bad;
        if (ReaderRead(r, block, size) != size) return 0;
        for (int k = 0; live && k < size; k++) {
            acc |= (uint32_t)block[k] << have;
            have += 8;
            while (live && have >= bits) {
                int code = (int)(acc & ((1u << bits) - 1));
                acc >>= bits;
                have -= bits;
                if (code == clear) {
                    next = clear + 2;
                    bits = codeSize + 1;
                    prev = -1;
                    continue;
                }
                if (code == eoi) { live = 0; break; }
                int out;
                if (prev < 0) {
                    if (code >= clear) { live = 0; bad = 1; break; }
                    out = code;
                } else if (code < next && (code < clear || code > eoi)) {
                    out = code;
                    if (next < GIF_MAX_CODES) {
                        s->prefix[next] = (uint16_t)prev;
                        s->suffix[next] = s->first[code];
                        s->first[next] = s->first[prev];
                        s->length[next] = (uint16_t)(s->length[prev] + 1);
                        next++;
                    }
                } else if (code == next && next < GIF_MAX_CODES) {
                    s->prefix[next] = (uint16_t)prev;
                    s->suffix[next] = s->first[prev];
                    s->first[next] = s->first[prev];
                    s->length[next] = (uint16_t)(s->length[prev] + 1);
                    out = next++;
                } else {
                    live = 0;  // a code not yet defined
                    bad = 1;
                    break;
                }
                // The string of out, last byte first.
                int len = s->length[out];
                for (int c = out, j = len - 1; j >= 0; j--, c = s->prefix[c]) stack[j] = s->suffix[c];
                if (!PutIndices(f, stack, len)) live = 0;
                prev = out;
                if (next == (1 << bits) && bits < 12) bits++;
            }
        }
    }
}

static ImageBitmap* GifDecode(ImageDecoder* d, int minWidth, int minHeight)
{
    (void)minWidth;
    (void)minHeight;
    GifState* s = (GifState*)d->state;
    FileReader* r = &d->reader;
    int W = d->width, H = d->height, still = d->count == 1;
    // An animation's frames are drawn on a screen that lasts from frame to
    // frame, transparent at first, as viewers show it; a still straight
    // into its bitmap.
    if (!still && !s->screen && !(s->screen = (unsigned char*)calloc((size_t)W * H, 4))) return NULL;
    // The frame before goes as its disposal says.
    if (s->disposal == DISPOSE_BACKGROUND) {
        for (int y = 0; y < s->height; y++)
            memset(s->screen + ((size_t)(s->top + y) * W + s->left) * 4, 0, (size_t)s->width * 4);
    } else if (s->disposal == DISPOSE_PREVIOUS && s->saved) {
        CopyRect(s->screen, W, s->left, s->top, s->width, s->height, s->saved, 0);
    }
    // Up to the frame's image: its graphic control extension says how it is
    // drawn and disposed of, how long it shows, and which colour is
    // transparent. A file of no frames shows its screen, transparent.
    int disposal = 0, delay = 0, transparent = -1, found = 0;
    unsigned char desc[9];
    for (;;) {
        unsigned char type;
        if (ReaderRead(r, &type, 1) != 1 || type == 0x3B) break;
        if (type == 0x2C) {
            if (ReaderRead(r, desc, 9) != 9) return NULL;
            found = 1;
            break;
        }
        unsigned char label, size, b[256];
        if (type != 0x21 || ReaderRead(r, &label, 1) != 1 || ReaderRead(r, &size, 1) != 1) return NULL;
        if (size && ReaderRead(r, b, size) != size) return NULL;
        if (label == GRAPHICS_EXT_FUNC_CODE && size >= 4) {
            disposal = (b[0] >> 2) & 7;
            delay = (int)Le16(b + 1);
            transparent = (b[0] & 1) ? b[3] : -1;
        }
        if (size && !SkipBlocks(r)) return NULL;
    }
    if (!found && d->next > 0) return NULL;  // the scan counted a frame here
    FramePixels f;
    memset(&f, 0, sizeof f);
    unsigned char local[256][3];
    if (found) {
        f.left = (int)Le16(desc);
        f.top = (int)Le16(desc + 2);
        f.width = (int)Le16(desc + 4);
        f.height = (int)Le16(desc + 6);
        f.interlace = (desc[8] & 0x40) != 0;
        if ((desc[8] & 0x80) && !EmptyFrameEnds(r, (long long)f.width * f.height)) {
            f.mapCount = 2 << (desc[8] & 7);
            unsigned bytes = 3u * (unsigned)f.mapCount;
            if (ReaderRead(r, local, bytes) != bytes) return NULL;
            f.map = local;
        } else {
            f.mapCount = s->globalCount;
            f.map = s->global;
        }
        f.remaining = (long long)f.width * f.height;
    }
    f.transparent = transparent;
    f.screenW = W;
    f.screenH = H;
    // The part of the frame that shows on the screen.
    int cx = f.left < W ? f.left : W, cy = f.top < H ? f.top : H;
    int cw = f.left + f.width < W ? f.left + f.width - cx : W - cx;
    int ch = f.top + f.height < H ? f.top + f.height - cy : H - cy;
    if (cw < 0) cw = 0;
    if (ch < 0) ch = 0;
    f.out = s->screen;
    f.stride = (size_t)W * 4;
    f.n = 4;
    if (still) {
        // Opaque unless a colour is transparent or the frame leaves part of
        // the screen uncovered (which then shows transparent).
        int clear = transparent >= 0 || cx > 0 || cy > 0 || cw < W || ch < H;
        f.n = clear ? 4 : 3;
        if (!(d->pending = clear ? CreateAlphaBitmap(W, H) : CreateImageBitmap(W, H))) return NULL;
        f.out = d->pending->bits;
        f.stride = (size_t)d->pending->stride;
        if (clear) memset(f.out, 0, f.stride * (size_t)H);
    }
    int saved = 0;
    if (disposal == DISPOSE_PREVIOUS && !still && cw > 0 && ch > 0) {
        unsigned char* rows = (unsigned char*)realloc(s->saved, (size_t)cw * ch * 4);
        if (!rows) return NULL;
        s->saved = rows;
        CopyRect(s->screen, W, cx, cy, cw, ch, s->saved, 1);
        saved = 1;
    }
    if (found && !DecodeLzw(r, s, &f)) return NULL;
    if (still) {
        ImageBitmap* bmp = d->pending;
        d->pending = NULL;
        bmp->delay = delay;
        return bmp;
    }
    s->disposal = disposal == DISPOSE_PREVIOUS && !saved ? 0 : disposal;
    s->left = cx;
    s->top = cy;
    s->width = cw;
    s->height = ch;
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
    free(s->screen);
    free(s->saved);
    free(s);
}

// ---- writing ----------------------------------------------------------------------

static inline int Clamp255(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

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

// One picture: its exact colours when it has few enough, else a palette of
// the colour reduction with Floyd-Steinberg error diffusion.
static int WriteStill(const ImageBitmap* bmp, OutputFile* o)
{
    int w = bmp->width, h = bmp->height, n = bmp->channels;
    // Pixels below half alpha take the transparent colour, which keeps a
    // slot of its own after the others.
    int clear = HasClearPixels(bmp), maxColours = clear ? 255 : 256, ok = 0;
    PaletteWork* work = NewPaletteWork(maxColours);
    unsigned char* line = (unsigned char*)malloc((size_t)w);
    int* err = (int*)calloc((size_t)(w + 2) * 6, sizeof(int));  // two rows of errors, 1/16 units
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
            int* cur = err + (y & 1) * (w + 2) * 3;
            int* next = err + ((y + 1) & 1) * (w + 2) * 3;
            memset(next, 0, sizeof(int) * (size_t)(w + 2) * 3);
            for (int x = 0; x < w; x++, p += n) {
                if (IsClearPixel(p, n)) {  // no error goes into or out of a transparent pixel
                    line[x] = (unsigned char)transparent;
                    continue;
                }
                if (exact) {
                    line[x] = (unsigned char)ColourIndex(work->exact, PixelColour(p));
                    continue;
                }
                // Floyd-Steinberg: 7/16 right, 3/16 below left, 5/16 below, 1/16 below right.
                int* e = cur + 3 * (x + 1);
                int v[3] = { Clamp255(p[2] + (e[0] + 8) / 16), Clamp255(p[1] + (e[1] + 8) / 16),
                             Clamp255(p[0] + (e[2] + 8) / 16) };
                int i = NearestColour(&work->nearest, v[0], v[1], v[2]);
                line[x] = (unsigned char)i;
                for (int a = 0; a < 3; a++) {
                    int dv = v[a] - work->pal.rgb[i][a];
                    e[3 + a] += dv * 7;
                    next[3 * x + a] += dv * 3;
                    next[3 * (x + 1) + a] += dv * 5;
                    next[3 * (x + 2) + a] += dv;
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

// ---- animations ---------------------------------------------------------------------
// The frames are worked on as the colours they show (0xRRGGBB, CLEAR for a
// transparent pixel), so that each stored frame may take the palette that
// holds its colours exactly:
//   every frame's colours together at most 255: one global palette;
//   else each frame its own: the first frame's as the global palette, a
//     later frame's as a local one where it needs colours outside that;
//   a frame of more than 255 colours of its own (a blend after resizing, a
//     photo) is reduced, without dithering, which would crawl: to a palette
//     of its own, or to the one made from every frame's colours together
//     when that one keeps the error as low (colours then hold steadier).
// Frames are stored as the rectangles that change, unchanged pixels
// transparent.

static const uint32_t CLEAR = 0xFF000000u;

// A frame's colours; a reduced frame's as its palette shows them, except
// where its source shows what the frame before showed: there it keeps the
// colour that frame had, so that what stands still holds its colour. last
// holds the source's colours of the frame before (NO_COLOUR for none) and
// takes this one's; before: what the frame before showed.
static const uint32_t NO_COLOUR = 0xFFFFFFFFu;

static void FrameColours(const ImageBitmap* f, NearestColours* reduce, uint32_t* last, const uint32_t* before,
                         uint32_t* out)
{
    int n = f->channels;
    for (int y = 0; y < f->height; y++) {
        const unsigned char* p = f->bits + (size_t)y * f->stride;
        size_t row = (size_t)y * f->width;
        for (int x = 0; x < f->width; x++, p += n) {
            size_t i = row + (size_t)x;
            uint32_t c = IsClearPixel(p, n) ? CLEAR : PixelColour(p), shown = c;
            if (reduce && c != CLEAR) {
                if (c == last[i]) {
                    shown = before[i];
                } else {
                    const unsigned char* q = reduce->pal->rgb[NearestColour(reduce, p[2], p[1], p[0])];
                    shown = (uint32_t)q[0] << 16 | (uint32_t)q[1] << 8 | q[2];
                }
            }
            last[i] = c;
            out[i] = shown;
        }
    }
}

// The squared error of a frame's shown pixels in a palette.
static double ReductionError(const ImageBitmap* f, NearestColours* reduce)
{
    double e = 0;
    int n = f->channels;
    for (int y = 0; y < f->height; y++) {
        const unsigned char* p = f->bits + (size_t)y * f->stride;
        for (int x = 0; x < f->width; x++, p += n) {
            if (IsClearPixel(p, n)) continue;
            const unsigned char* c = reduce->pal->rgb[NearestColour(reduce, p[2], p[1], p[0])];
            int dr = p[2] - c[0], dg = p[1] - c[1], db = p[0] - c[2];
            e += (double)(dr * dr + dg * dg + db * db);
        }
    }
    return e;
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

// A colour's index in a set; one the set could not take (a reduced frame
// that keeps older colours where it stands still, over more than 255
// colours in all) gets the nearest of the set's.
static int IndexOf(const ColourSet* set, uint32_t c)
{
    unsigned slot = ColourSlot(set, c);
    if (set->keys[slot]) return set->index[slot];
    int best = 0;
    long bestD = -1;
    for (int i = 0; i < set->pal.count; i++) {
        const unsigned char* q = set->pal.rgb[i];
        long dr = (long)(c >> 16 & 255) - q[0], dg = (long)(c >> 8 & 255) - q[1], db = (long)(c & 255) - q[2];
        long d = dr * dr + dg * dg + db * db;
        if (bestD < 0 || d < bestD) { bestD = d; best = i; }
    }
    return best;
}

// What the writer of an animation keeps between frames.
typedef struct AnimWriter {
    GifFileType* gif;
    int w, h, loopCount, started;
    ColourSet* global;       // the global palette's colours (its transparent index: their count)
    ColourSet* local;        // a frame's own colours
    unsigned char* line;
} AnimWriter;

// The screen, the global palette (of global's colours) and the loop count.
static int StartAnimation(AnimWriter* a)
{
    ColorMapObject* map = MakeMap(&a->global->pal, 1);
    int ok = map && EGifPutScreenDesc(a->gif, a->w, a->h, 8, 0, map) == GIF_OK;
    GifFreeMapObject(map);
    if (ok && a->loopCount >= 0) {
        unsigned char loop[3] = { 1, (unsigned char)a->loopCount, (unsigned char)(a->loopCount >> 8) };
        ok = EGifPutExtensionLeader(a->gif, APPLICATION_EXT_FUNC_CODE) == GIF_OK &&
             EGifPutExtensionBlock(a->gif, 11, "NETSCAPE2.0") == GIF_OK &&
             EGifPutExtensionBlock(a->gif, 3, loop) == GIF_OK && EGifPutExtensionTrailer(a->gif) == GIF_OK;
    }
    a->started = 1;
    return ok;
}

// Writes a frame: the rectangle of target, each pixel that already shows
// (base) as the transparent colour, so that it stays. Its colours come from
// the global palette when it holds them all, else from a local one. The
// first frame's colours make the global palette, unless it is given.
static int PutFrame(AnimWriter* a, const uint32_t* target, const uint32_t* base, Rect r, int disposal, int delay)
{
    int w = a->w, rw = r.x1 - r.x0, fits = 1;
    ColourSet* set = a->global;
    if (!a->started && set->count == 0) {
        for (int y = r.y0; y < r.y1; y++)
            for (int x = r.x0; x < r.x1; x++) {
                uint32_t c = target[(size_t)y * w + x];
                if (c != base[(size_t)y * w + x] && c != CLEAR && !AddColour(set, c)) return 0;
            }
    }
    if (!a->started && !StartAnimation(a)) return 0;
    for (int y = r.y0; fits && y < r.y1; y++)
        for (int x = r.x0; x < r.x1; x++) {
            uint32_t c = target[(size_t)y * w + x];
            if (c != base[(size_t)y * w + x] && c != CLEAR && !set->keys[ColourSlot(set, c)]) { fits = 0; break; }
        }
    ColorMapObject* map = NULL;
    if (!fits) {
        set = InitColourSet(a->local, 255, COLOURS_SHOWN);
        for (int y = r.y0; y < r.y1; y++)
            for (int x = r.x0; x < r.x1; x++) {
                uint32_t c = target[(size_t)y * w + x];
                if (c != base[(size_t)y * w + x] && c != CLEAR) AddColour(set, c);
            }
        if (!(map = MakeMap(&set->pal, 1))) return 0;
    }
    int t = set->count;
    int ok = PutControl(a->gif, disposal, delay, t) &&
             EGifPutImageDesc(a->gif, r.x0, r.y0, rw, r.y1 - r.y0, false, map) == GIF_OK;
    GifFreeMapObject(map);
    for (int y = r.y0; ok && y < r.y1; y++) {
        const uint32_t* p = target + (size_t)y * w + r.x0;
        const uint32_t* q = base + (size_t)y * w + r.x0;
        for (int x = 0; x < rw; x++)
            a->line[x] = (unsigned char)(p[x] == q[x] || p[x] == CLEAR ? t : IndexOf(set, p[x]));
        ok = EGifPutLine(a->gif, a->line, rw) == GIF_OK;
    }
    // giflib keeps its copy of a local map until the next one replaces it,
    // and drops it unfreed when a frame without one follows.
    GifFreeMapObject(a->gif->Image.ColorMap);
    a->gif->Image.ColorMap = NULL;
    return ok;
}

// Every frame of an animation. A first pass counts the colours of all the
// frames together and of each one, and the histogram for a shared
// reduction; the second takes each frame's colours and stores what changes.
// A frame is held back until the next is known: where the next one turns a
// pixel transparent, the held frame is disposed of to the background over
// a rectangle that takes in those pixels.
static int WriteAnimation(FrameSource* src, OutputFile* o)
{
    PaletteWork* all = NewPaletteWork(255);
    ColourHistogram* hist = NewColourHistogram();
    size_t setBytes = ColourSetBytes(255);
    unsigned char* sets = (unsigned char*)malloc(3 * setBytes);
    int count = src->count > 0 ? src->count : 1;
    unsigned char* reduced = (unsigned char*)calloc((size_t)count, 1);  // frames of more than 255 colours
    int ok = all && hist && sets && reduced, w = 0, h = 0, frames = 0, anyReduced = 0;
    if (ok) src->keepFrames = 1;
    for (const ImageBitmap* f; ok && (f = src->Next(src)) != NULL; frames++) {
        ImageBitmap* copy;
        const ImageBitmap* shown = InSrgb(f, &copy);
        if (frames == 0) { w = f->width; h = f->height; }
        ok = shown && f->width == w && f->height == h && frames < count;
        if (ok) {
            AddToHistogram(hist, shown);
            CountExact(all, shown);
            if (!all->exact) {
                ColourSet* own = InitColourSet(sets, 255, COLOURS_SHOWN);
                reduced[frames] = !AddColours(own, shown);
                anyReduced |= reduced[frames];
            }
        }
        DeleteImageBitmap(copy);
    }
    ok = ok && frames > 0 && !src->failed && src->Rewind(src);
    if (!ok) {
        free(all);
        free(hist);
        free(sets);
        free(reduced);
        return 0;
    }
    // Together at most 255 colours: their palette is the global one. A
    // reduction shared by every frame is made only where a frame needs one.
    AnimWriter a;
    memset(&a, 0, sizeof a);
    a.w = w;
    a.h = h;
    a.loopCount = src->loopCount;
    a.global = InitColourSet(sets + setBytes, 255, COLOURS_SHOWN);
    a.local = InitColourSet(sets + 2 * setBytes, 255, COLOURS_SHOWN);
    if (all->exact) {
        for (int i = 0; i < all->exact->pal.count; i++) {
            const unsigned char* c = all->exact->pal.rgb[i];
            AddColour(a.global, (uint32_t)c[0] << 16 | (uint32_t)c[1] << 8 | c[2]);
        }
    }
    NearestColours* own = NULL;
    ColourPalette* ownPal = NULL;
    double ownError = -1;  // the error of ownPal in the frame it was made for (-1: none yet)
    ColourHistogram* frameHist = NULL;
    if (anyReduced) {
        ChoosePalette(all, hist, 255);  // the shared reduction, in all->nearest
        own = (NearestColours*)malloc(sizeof *own);
        ownPal = (ColourPalette*)malloc(sizeof *ownPal);
        frameHist = NewColourHistogram();
        ok = own && ownPal && frameHist;
    }
    free(hist);
    int gerr = 0;
    size_t area = (size_t)w * h;
    uint32_t* bufs = ok ? (uint32_t*)malloc(area * 5 * sizeof(uint32_t)) : NULL;
    a.line = (unsigned char*)malloc((size_t)w);
    a.gif = bufs && a.line ? EGifOpen(o, GifOutputBytes, &gerr) : NULL;
    ok = a.gif != NULL;
    if (ok) EGifSetGifVersion(a.gif, true);
    // held: the frame held back, as it is to show; base: what shows before
    // it; next: the frame just taken.
    uint32_t *held = bufs, *base = bufs + area, *next = bufs + 2 * area, *after = bufs + 3 * area;
    uint32_t* last = bufs + 4 * area;  // the source's colours of the frame before
    Rect heldRect = { 0, 0, w, h };  // the first frame covers the screen
    int heldDelay = 0, k = 0;
    for (size_t i = 0; ok && i < area; i++) {
        base[i] = CLEAR;
        last[i] = NO_COLOUR;
    }
    for (const ImageBitmap* f; ok && (f = src->Next(src)) != NULL; k++) {
        ImageBitmap* copy;
        const ImageBitmap* shown = InSrgb(f, &copy);
        ok = shown && f->width == w && f->height == h && k < frames;
        if (!ok) { DeleteImageBitmap(copy); break; }
        NearestColours* reduce = NULL;
        if (reduced[k]) {
            // Its own palette, or the shared one when that is no worse. A
            // palette made for an earlier frame serves on while this frame's
            // error in it stays within a tenth of what it had there: frames
            // that follow one another mostly hold the same colours, and a
            // palette is the dearest part of a frame to make.
            double shared = ReductionError(shown, &all->nearest);
            double mine = ownError >= 0 ? ReductionError(shown, own) : -1;
            if (mine < 0 || mine > ownError * 1.1) {
                memset(frameHist, 0, sizeof *frameHist);
                AddToHistogram(frameHist, shown);
                PaletteFromHistogram(frameHist, 255, ownPal);
                InitNearestColours(own, ownPal);
                mine = ownError = ReductionError(shown, own);
            }
            reduce = shared <= mine ? &all->nearest : own;
        }
        FrameColours(shown, reduce, last, held, k == 0 ? held : next);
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
            const uint32_t* p = next + (size_t)y * w;
            const uint32_t* q = held + (size_t)y * w;
            for (int x = 0; x < w; x++)
                if (p[x] == CLEAR && q[x] != CLEAR) Extend(&clear, x, y);
        }
        int disposal = DISPOSE_DO_NOT;
        if (clear.x1 > clear.x0) {
            disposal = DISPOSE_BACKGROUND;
            Extend(&heldRect, clear.x0, clear.y0);
            Extend(&heldRect, clear.x1 - 1, clear.y1 - 1);
        }
        ok = PutFrame(&a, held, base, heldRect, disposal, heldDelay);
        // What shows before this frame: the held one, disposed of.
        memcpy(after, held, area * sizeof *after);
        if (disposal == DISPOSE_BACKGROUND)
            for (int y = heldRect.y0; y < heldRect.y1; y++)
                for (int x = heldRect.x0; x < heldRect.x1; x++) after[(size_t)y * w + x] = CLEAR;
        // This frame's rectangle: what differs from that.
        Rect changed = { 0, 0, 0, 0 };
        for (int y = 0; y < h; y++) {
            const uint32_t* p = next + (size_t)y * w;
            const uint32_t* q = after + (size_t)y * w;
            int x0 = 0, x1 = w - 1;
            while (x0 < w && p[x0] == q[x0]) x0++;
            if (x0 == w) continue;
            while (p[x1] == q[x1]) x1--;
            Extend(&changed, x0, y);
            Extend(&changed, x1, y);
        }
        if (changed.x1 <= changed.x0) changed = Rect{ 0, 0, 1, 1 };  // nothing changes: one pixel that stays
        uint32_t* spare = held;
        held = next;
        next = spare;
        spare = base;
        base = after;
        after = spare;
        heldRect = changed;
        heldDelay = delay;
    }
    if (ok && k == frames) ok = PutFrame(&a, held, base, heldRect, DISPOSE_DO_NOT, heldDelay);
    else ok = 0;
    if (a.gif && EGifCloseFile(a.gif, &gerr) != GIF_OK) ok = 0;
    free(bufs);
    free(a.line);
    free(all);
    free(sets);
    free(reduced);
    free(own);
    free(ownPal);
    free(frameHist);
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
