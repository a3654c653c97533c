// GIF: the signature; the reader (our own LZW decoder), which composes
// every frame as a viewer shows it (disposal, transparency, frames smaller
// than the screen, what lies outside the screen clipped) on the logical
// screen, keeps each frame's delay and the loop count, and takes an ICC
// profile from an ICCRGBG1 application extension; the writer (giflib), for
// a still (at most 256 colours: the exact colours, or a palette from the
// colour reduction, with error diffusion where the picture is smooth) and
// for an animation (exact colours: one palette for every frame while they
// fit it, else each frame's own; a frame of more than 255 colours reduced,
// without dithering, which would crawl, to the palette made from every
// frame's colours, or to its own where that one serves it visibly worse;
// frames stored as the rectangles that change, unchanged pixels
// transparent; delays, loop count and transparency kept). Alpha below half
// is the transparent colour, which keeps a slot of its own. GIF holds no
// profile: a picture with one is written in sRGB.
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
    int opaque, savedOpaque;      // whether every pixel of the screen shows, and did under the saved rectangle's frame
    int left, top, width, height; // the last frame's rectangle, clipped to the screen
    // The LZW decoder's table: each code's prefix code (high half) and last
    // index (low half), its first index and its length.
    uint32_t link[GIF_MAX_CODES];
    uint16_t first[GIF_MAX_CODES], length[GIF_MAX_CODES];
    uint32_t colour[GIF_MAX_CODES];  // each index's pixel: blue, green, red, 255
    uint32_t at[GIF_MAX_CODES];      // where each code's string was last written (frames decoded whole)
    uint16_t* line;                  // a frame's row being decoded, and the string that runs past it
    int lineWidth;                   // the frame width it was made for
    unsigned char* indices;          // a frame's indices, decoded whole
    size_t indicesSize;
} GifState;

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
    long long w = Get16(head + 6, 1), h = Get16(head + 8, 1);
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
                    d->loopCount = (int)Get16(b + 2, 1);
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
        long long left = Get16(desc, 1), top = Get16(desc + 2, 1), fw = Get16(desc + 4, 1), fh = Get16(desc + 6, 1);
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

// A frame's rows as they come out of its LZW data, each put on the screen
// (or the still's bitmap) as a whole: in the order the file holds them
// (an interlaced frame's in its four passes), the part outside the screen
// left out.
typedef struct FramePixels {
    const unsigned char (*map)[3];  // the frame's colours
    int mapCount;                   // 0: none in the file (every colour black, as browsers show it)
    int transparent;                // a colour index, or -1
    int left, top, width, height;   // the frame as the file places it
    int interlace, pass, row;       // the frame's row the next row of data goes to
    int rowsLeft;                   // rows still to come
    int shownWidth;                 // columns that fall on the screen: the first ones
    int screenW, screenH;
    unsigned char* out;             // the screen or the still's bitmap
    size_t stride;
    int n;                          // bytes a pixel: 3 or 4
} FramePixels;

static const int kPassStart[4] = { 0, 4, 2, 1 }, kPassStep[4] = { 8, 8, 4, 2 };

// Puts the first count indices of the next row (count is the frame's width
// but for a last row cut short), 16-bit ones when wide; 0 once the frame is
// full.
static int PutRow(FramePixels* f, const uint32_t* colour, const void* row, int wide, int count)
{
    int sy = f->top + f->row, shown = count < f->shownWidth ? count : f->shownWidth;
    if (sy < f->screenH && shown > 0) {
        unsigned char* o = f->out + (size_t)sy * f->stride + (size_t)f->left * f->n;
        unsigned t = f->transparent >= 0 ? (unsigned)f->transparent : 0xFFFFu;
        const uint16_t* w = (const uint16_t*)row;
        const unsigned char* b = (const unsigned char*)row;
        if (f->n == 4 && !wide) {
            for (int x = 0; x < shown; x++, o += 4)
                if (b[x] != t) memcpy(o, &colour[b[x]], 4);
        } else if (f->n == 4) {
            for (int x = 0; x < shown; x++, o += 4)
                if (w[x] != t) memcpy(o, &colour[w[x]], 4);
        } else {
            for (int x = 0; x < shown; x++, o += 3) {
                unsigned i = wide ? w[x] : b[x];
                if (i != t) memcpy(o, &colour[i], 3);
            }
        }
    }
    if (!f->interlace) {
        f->row++;
    } else {
        f->row += kPassStep[f->pass];
        while (f->row >= f->height && f->pass < 3) f->row = kPassStart[++f->pass];
    }
    return --f->rowsLeft > 0;
}

// Bytes of slack after a frame decoded whole: short strings are copied 16
// bytes at a time.
enum { GIF_COPY_SLACK = 16 };

// Decodes the frame's LZW data (the reader is at its code size) into f,
// and reads on to its terminator. The data may end early (the rest of the
// frame stays as it was), carry more than the frame holds (dropped), lack
// its end code, or fill the table and go on without a clear code (the
// table then stays as it is: a "deferred clear"). 0 when the file ends
// inside the data, or a code is not defined yet or the code size is out of
// range (a corrupt frame), or memory runs out.
//
// A frame of 8-bit codes that covers no more than the screen's area is
// decoded whole into one buffer of indices, and then put on the screen
// row by row: every code's string lies in what was decoded before it (a
// code's string is the one of the code before it and the first index of
// the next), so it is copied from there. Any other (wider codes, or a frame
// larger than the screen, which is clipped: its size need not be held) is
// decoded a row at a time, each code's string walked back from its last
// index into the row.
static int DecodeLzw(FileReader* r, GifState* s, FramePixels* f)
{
    unsigned char codeSize, block[256];
    if (EmptyFrameEnds(r, (long long)f->width * f->height)) return 1;
    if (ReaderRead(r, &codeSize, 1) != 1) return 0;
    if (codeSize < GIF_MIN_CODE_SIZE || codeSize > GIF_MAX_CODE_SIZE) return 0;
    int live = f->width > 0 && f->height > 0, bad = 0;
    int clear = 1 << codeSize, eoi = clear + 1, next = clear + 2, bits = codeSize + 1, prev = -1;
    uint32_t acc = 0;
    int have = 0, width = f->width;
    size_t total = (size_t)f->width * f->height, fill = 0, prevAt = 0;
    int whole = codeSize <= 8 && total <= (size_t)f->screenW * f->screenH;
    f->rowsLeft = f->height;
    if (live && whole && s->indicesSize < total + GIF_COPY_SLACK) {
        unsigned char* p = (unsigned char*)realloc(s->indices, total + GIF_COPY_SLACK);
        if (!p) return 0;
        s->indices = p;
        s->indicesSize = total + GIF_COPY_SLACK;
    }
    if (live && !whole && s->lineWidth < width) {  // a row and the longest string past its end
        uint16_t* line = (uint16_t*)realloc(s->line, sizeof(uint16_t) * ((size_t)width + GIF_MAX_CODES));
        if (!line) return 0;
        s->line = line;
        s->lineWidth = width;
    }
    if (live) {
        for (int c = 0; c < clear; c++) {
            s->link[c] = 0xFFFF0000u | (uint32_t)c;
            s->first[c] = (uint16_t)c;
            s->length[c] = 1;
            // Beyond the map (or with none): black, never a read past it.
            unsigned char px[4] = { 0, 0, 0, 255 };
            if (c < f->mapCount) {
                px[0] = f->map[c][2];
                px[1] = f->map[c][1];
                px[2] = f->map[c][0];
            }
            memcpy(&s->colour[c], px, 4);
        }
    }
    unsigned char* out = s->indices;
    uint16_t* line = s->line;
    for (;;) {
        unsigned char size;
        if (ReaderRead(r, &size, 1) != 1) return 0;
        if (size == 0) break;
        if (ReaderRead(r, block, size) != size) return 0;
        for (int k = 0; live && k < size; k++) {
            acc |= (uint32_t)block[k] << have;
            have += 8;
            while (have >= bits) {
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
                if (prev < 0) {
                    if (code >= clear) { live = 0; bad = 1; break; }
                } else if (code <= next && (code < clear || code > eoi)) {
                    // The new string is the one before and the first index
                    // of this one's, which for the code being made now
                    // (code == next) is the one before's own first.
                    if (next < GIF_MAX_CODES) {
                        s->link[next] = (uint32_t)prev << 16 | s->first[code < next ? code : prev];
                        s->first[next] = s->first[prev];
                        s->length[next] = (uint16_t)(s->length[prev] + 1);
                        s->at[next] = (uint32_t)prevAt;
                        next++;
                    }
                } else {
                    live = 0;  // a code not yet defined
                    bad = 1;
                    break;
                }
                size_t len = s->length[code];
                prev = code;
                if (next == (1 << bits) && bits < 12) bits++;
                if (whole) {
                    // The string from where it was written before: all of it
                    // before fill but, for a code made just now from itself,
                    // its last index, which is its first.
                    unsigned char* d = out + fill;
                    prevAt = fill;
                    if (len > total - fill) {  // the frame is full: the rest is dropped
                        for (size_t j = 0; j < total - fill; j++) d[j] = out[s->at[code] + j];
                        fill = total;
                        live = 0;
                        break;
                    }
                    if (len == 1) {
                        *d = (unsigned char)code;
                    } else {
                        const unsigned char* from = out + s->at[code];
                        if (len <= GIF_COPY_SLACK + 1) {
                            unsigned char chunk[GIF_COPY_SLACK];
                            memcpy(chunk, from, GIF_COPY_SLACK);
                            memcpy(d, chunk, GIF_COPY_SLACK);
                        } else {
                            memcpy(d, from, len - 1);
                        }
                        d[len - 1] = from[len - 1];
                    }
                    fill += len;
                    if (fill == total) { live = 0; break; }
                    continue;
                }
                // The string, last index first, into the row.
                uint16_t* d = line + fill + len;
                for (uint32_t c = (uint32_t)code, j = (uint32_t)len; j > 0; j--) {
                    uint32_t e = s->link[c];
                    *--d = (uint16_t)e;
                    c = e >> 16;
                }
                fill += len;
                if (fill >= (size_t)width) {
                    size_t done = 0;
                    while (live && fill - done >= (size_t)width) {
                        live = PutRow(f, s->colour, line + done, 1, width);
                        done += (size_t)width;
                    }
                    fill -= done;
                    if (!live) { fill = 0; break; }
                    memmove(line, line + done, sizeof(uint16_t) * fill);
                }
            }
        }
    }
    if (whole) {  // the rows decoded, and a last one cut short
        for (size_t y = 0; y * width < fill; y++)
            PutRow(f, s->colour, out + y * width, 0, fill - y * width < (size_t)width ? (int)(fill - y * width) : width);
    } else if (fill > 0 && f->rowsLeft > 0) {
        PutRow(f, s->colour, line, 1, (int)fill);
    }
    return !bad;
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
        if (s->width > 0 && s->height > 0) s->opaque = 0;
    } else if (s->disposal == DISPOSE_PREVIOUS && s->saved) {
        CopyRect(s->screen, W, s->left, s->top, s->width, s->height, s->saved, 0);
        s->opaque = s->savedOpaque;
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
            delay = (int)Get16(b + 1, 1);
            transparent = (b[0] & 1) ? b[3] : -1;
        }
        if (size && !SkipBlocks(r)) return NULL;
    }
    if (!found && d->next > 0) return NULL;  // the scan counted a frame here
    FramePixels f;
    memset(&f, 0, sizeof f);
    unsigned char local[256][3];
    if (found) {
        f.left = (int)Get16(desc, 1);
        f.top = (int)Get16(desc + 2, 1);
        f.width = (int)Get16(desc + 4, 1);
        f.height = (int)Get16(desc + 6, 1);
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
    f.shownWidth = cw;  // a frame that starts off the screen shows nothing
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
        s->savedOpaque = s->opaque;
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
    // The frame as it shows: the whole screen, without alpha when every
    // pixel shows. A frame only adds pixels that show, so a screen found
    // opaque stays so until a disposal clears part of it.
    for (int y = 0; !s->opaque && y < H; y++) {
        const unsigned char* p = s->screen + (size_t)y * W * 4;
        unsigned all = 255;
        for (int x = 0; x < W; x++) all &= p[4 * x + 3];
        if (all != 255) break;
        if (y == H - 1) s->opaque = 1;
    }
    ImageBitmap* bmp = s->opaque ? CreateImageBitmap(W, H) : CreateAlphaBitmap(W, H);
    if (!bmp) return NULL;
    for (int y = 0; y < H; y++) {
        const unsigned char* p = s->screen + (size_t)y * W * 4;
        unsigned char* q = bmp->bits + (size_t)y * bmp->stride;
        if (!s->opaque) {
            memcpy(q, p, (size_t)W * 4);
            continue;
        }
        for (int x = 0; x < W; x++, p += 4, q += 3) {
            q[0] = p[0];
            q[1] = p[1];
            q[2] = p[2];
        }
    }
    bmp->delay = delay;
    return bmp;
}

static void GifClose(ImageDecoder* d)
{
    GifState* s = (GifState*)d->state;
    if (!s) return;
    free(s->screen);
    free(s->saved);
    free(s->line);
    free(s->indices);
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
// and its nearest-colour lists. One block holds the struct and the set of
// exact colours after it.
typedef struct PaletteWork {
    ColourSet* exact;
    ColourPalette pal;
    NearestColours* nearest;
} PaletteWork;

// Work for up to maxColours exact colours, or null.
static PaletteWork* NewPaletteWork(int maxColours)
{
    PaletteWork* work = (PaletteWork*)malloc(sizeof *work + ColourSetBytes(maxColours));
    if (!work) return NULL;
    work->pal.count = 0;
    work->nearest = NULL;
    work->exact = InitColourSet(work + 1, maxColours, COLOURS_SHOWN);
    return work;
}

static void FreePaletteWork(PaletteWork* work)
{
    if (work) FreeNearestColours(work->nearest);
    free(work);
}

// Adds the colours of bmp to the exact ones; past the limit there are none.
static void CountExact(PaletteWork* work, const ImageBitmap* bmp)
{
    if (work->exact && !AddColours(work->exact, bmp)) work->exact = NULL;
}

// Once the exact colours are known: their palette, or, when there were too
// many, one of the colour reduction from the histogram. 0 when memory runs
// out.
static int ChoosePalette(PaletteWork* work, const ColourHistogram* hist, int maxColours)
{
    if (work->exact) {
        work->pal = work->exact->pal;
        return 1;
    }
    if (!(work->nearest = NewNearestColours())) return 0;
    PaletteFromHistogram(hist, maxColours, &work->pal);
    InitNearestColours(work->nearest, &work->pal);
    return 1;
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
    if (work && !work->exact && (hist = NewColourHistogram()) && !AddToHistogram(hist, bmp)) {
        FreeColourHistogram(hist);
        hist = NULL;
    }
    if (!work || !line || !err || (!work->exact && !hist) || !ChoosePalette(work, hist, maxColours)) {
        FreePaletteWork(work);
        FreeColourHistogram(hist);
        free(line);
        free(err);
        return 0;
    }
    FreeColourHistogram(hist);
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
            if (!exact) MapRowDiffused(work->nearest, bmp, y, err, transparent, line);
            for (int x = 0; exact && x < w; x++, p += n)
                line[x] = (unsigned char)(IsClearPixel(p, n) ? transparent : ColourIndex(work->exact, PixelColour(p)));
            ok = EGifPutLine(gif, line, w) == GIF_OK;
        }
        if (EGifCloseFile(gif, &gerr) != GIF_OK) ok = 0;
    }
    GifFreeMapObject(map);
    FreePaletteWork(work);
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
//     photo) is reduced, without dithering, which would crawl (see
//     ChooseReduction for which palette it takes); the palette made from
//     every frame's colours is then the global one.
// Frames are stored as the rectangles that change, unchanged pixels
// transparent.

static const uint32_t CLEAR = 0xFF000000u;

// A frame's colours; a reduced frame's as its palette shows them (idx: each
// pixel's entry), except where its source shows what the frame before
// showed: there it keeps the colour that frame had, so that what stands
// still holds its colour. last holds the source's colours of the frame
// before (NO_COLOUR for none) and takes this one's; before: what the frame
// before showed.
static const uint32_t NO_COLOUR = 0xFFFFFFFFu;

static void FrameColours(const ImageBitmap* f, const ColourPalette* pal, const unsigned char* idx, uint32_t* last,
                         const uint32_t* before, uint32_t* out)
{
    int n = f->channels;
    for (int y = 0; y < f->height; y++) {
        const unsigned char* p = f->bits + (size_t)y * f->stride;
        size_t row = (size_t)y * f->width;
        for (int x = 0; x < f->width; x++, p += n) {
            size_t i = row + (size_t)x;
            uint32_t c = IsClearPixel(p, n) ? CLEAR : PixelColour(p), shown = c;
            if (pal && c != CLEAR) {
                if (c == last[i]) {
                    shown = before[i];
                } else {
                    shown = EntryColour(pal->rgb[idx[i]]);
                }
            }
            last[i] = c;
            out[i] = shown;
        }
    }
}

// Each shown pixel's nearest entry of a palette into idx (clear pixels
// none), and their mean squared error in it.
static double MapFrame(const ImageBitmap* f, NearestColours* reduce, unsigned char* idx)
{
    double e = 0, shown = 0;
    int n = f->channels;
    const ColourPalette* pal = reduce->pal;
    for (int y = 0; y < f->height; y++) {
        const unsigned char* p = f->bits + (size_t)y * f->stride;
        unsigned char* o = idx + (size_t)y * f->width;
        long row = 0, count = 0;
        for (int x = 0; x < f->width; x++, p += n) {
            if (IsClearPixel(p, n)) continue;
            int i = NearestColour(reduce, p[2], p[1], p[0]);
            const unsigned char* c = pal->rgb[i];
            int dr = p[2] - c[0], dg = p[1] - c[1], db = p[0] - c[2];
            row += dr * dr + dg * dg + db * db;
            count++;
            o[x] = (unsigned char)i;
        }
        e += (double)row;
        shown += (double)count;
    }
    return shown > 0 ? e / shown : 0;
}

// Which palette a reduced frame takes. The one made from every frame's
// colours serves by default: its colours hold steady from frame to frame,
// so what stands still stays transparent, and it needs no local table. A
// frame takes a palette of its own only where the shared one serves it
// visibly worse: its error in it (mean squared, per pixel over red, green
// and blue) above SHARED_GOOD, where palette steps start to show (40 dB),
// and more than SHARED_TOLERANCE times what the frame's own palette gives
// (3 dB): a scene change, colours the other frames do not have. A palette
// is the dearest part of a frame to make, so a frame is tested again only
// when its error in the shared palette rises a tenth above that of the
// frame last found well served; and a frame's own palette serves the
// frames after it while their error in it stays within a tenth of its own
// frame's (and below the shared one's by the same margin).
enum { SHARED_TOLERANCE = 2 };
static const double SHARED_GOOD = 3 * 255.0 * 255.0 / 10000;  // 40 dB

typedef struct Reduction {
    NearestColours* shared;  // from every frame's colours
    double tested;           // error of the frame last tested in the shared palette (-1: none yet)
    NearestColours* own;     // the last frame's own palette (ownError -1: none yet)
    ColourPalette ownPal;
    double ownError;
    ColourHistogram* hist;   // a frame's colours
    unsigned char* idx;      // a frame's entries in the shared palette
    unsigned char* ownIdx;   // and in its own
} Reduction;

// The palette of a reduced frame and its entries (in *idx): the shared
// palette's or the frame's own.
static const ColourPalette* ChooseReduction(Reduction* r, const ImageBitmap* f, const unsigned char** idx)
{
    const ColourPalette* shared = r->shared->pal;
    double s = MapFrame(f, r->shared, r->idx);
    *idx = r->idx;
    if (r->ownError >= 0) {
        double mine = MapFrame(f, r->own, r->ownIdx);
        if (mine <= r->ownError * 1.1 && s > SHARED_TOLERANCE * mine) {
            *idx = r->ownIdx;
            return &r->ownPal;
        }
    }
    if (s <= SHARED_GOOD || (r->tested >= 0 && s <= r->tested * 1.1)) return shared;
    // The test: first, cheaply, whether the frame's own palette could do
    // better enough (the variance cut, before k-means lowers its error);
    // then with the palette itself (the cut's error, on cells, falls short
    // of a palette's on pixels by up to a quarter). A frame found to be
    // served well enough is the measure for the frames after it.
    r->tested = s;
    ClearHistogram(r->hist);
    if (!AddToHistogram(r->hist, f)) return shared;  // no memory to test with
    double cut = CutError(r->hist, 255);
    if (cut < 0 || PaletteError(r->hist, r->shared) <= 0.75 * SHARED_TOLERANCE * cut) return shared;
    if (!r->own && !(r->own = NewNearestColours())) return shared;
    PaletteFromHistogram(r->hist, 255, &r->ownPal);
    InitNearestColours(r->own, &r->ownPal);
    double mine = r->ownError = MapFrame(f, r->own, r->ownIdx);
    if (s <= SHARED_TOLERANCE * mine) return shared;
    r->tested = -1;
    *idx = r->ownIdx;
    return &r->ownPal;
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

// Adds a palette's entries to a set.
static void AddPalette(ColourSet* set, const ColourPalette* pal)
{
    for (int i = 0; i < pal->count; i++) AddColour(set, EntryColour(pal->rgb[i]));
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

// The colours that the rectangle r of target shows where base does not
// (clear pixels aside): added to set, or, with onlyLook, looked for in it.
// 0 as soon as one does not go into it, or is not in it.
static int ChangedColours(ColourSet* set, const uint32_t* target, const uint32_t* base, int w, Rect r, int onlyLook)
{
    for (int y = r.y0; y < r.y1; y++)
        for (int x = r.x0; x < r.x1; x++) {
            uint32_t c = target[(size_t)y * w + x];
            if (c == base[(size_t)y * w + x] || c == CLEAR) continue;
            if (onlyLook ? !set->keys[ColourSlot(set, c)] : !AddColour(set, c)) return 0;
        }
    return 1;
}

// Writes a frame: the rectangle of target, each pixel that already shows
// (base) as the transparent colour, so that it stays. Its colours come from
// the global palette when it holds them all, else from a local one. The
// first frame's colours make the global palette, unless it is given.
static int PutFrame(AnimWriter* a, const uint32_t* target, const uint32_t* base, Rect r, int disposal, int delay)
{
    int w = a->w, rw = r.x1 - r.x0;
    ColourSet* set = a->global;
    if (!a->started && set->count == 0 && !ChangedColours(set, target, base, w, r, 0)) return 0;
    if (!a->started && !StartAnimation(a)) return 0;
    ColorMapObject* map = NULL;
    if (!ChangedColours(set, target, base, w, r, 1)) {
        set = InitColourSet(a->local, 255, COLOURS_SHOWN);
        ChangedColours(set, target, base, w, r, 0);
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

// Counts a frame into the histogram of every frame's colours as the frames
// from it to the last (weight of them) show it: the first frame whole, a
// later one only where it differs from the one before (seen, which it
// takes), the colour it replaces taken away. Frames mostly repeat what the
// one before showed, so that the histogram of them all costs little more
// than that of one. 0 when memory runs out.
static int CountFrame(ColourHistogram* hist, const ImageBitmap* f, uint32_t* seen, int first, int weight)
{
    int n = f->channels;
    for (int y = 0; y < f->height; y++) {
        const unsigned char* p = f->bits + (size_t)y * f->stride;
        uint32_t* was = seen + (size_t)y * f->width;
        uint32_t run = CLEAR;  // the first frame's runs of one colour are counted at once
        int64_t length = 0;
        for (int x = 0; x < f->width; x++, p += n) {
            uint32_t c = IsClearPixel(p, n) ? CLEAR : PixelColour(p);
            if (first) {
                if (c != run) {
                    if (run != CLEAR && !CountColour(hist, run, length * weight)) return 0;
                    run = c;
                    length = 0;
                }
                length++;
            } else if (c != was[x]) {
                if (was[x] != CLEAR && !CountColour(hist, was[x], -(int64_t)weight)) return 0;
                if (c != CLEAR && !CountColour(hist, c, weight)) return 0;
            }
            was[x] = c;
        }
        if (run != CLEAR && !CountColour(hist, run, length * weight)) return 0;
    }
    return 1;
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
    uint32_t* seen = NULL;  // what each pixel showed in the frame before (CLEAR, or 0xRRGGBB)
    for (const ImageBitmap* f; ok && (f = src->Next(src)) != NULL; frames++) {
        ImageBitmap* copy;
        const ImageBitmap* shown = InSrgb(f, &copy);
        if (frames == 0) {
            w = f->width;
            h = f->height;
            seen = (uint32_t*)malloc(sizeof(uint32_t) * (size_t)w * h);
        }
        ok = shown && seen && f->width == w && f->height == h && frames < count;
        if (ok) {
            ok = CountFrame(hist, shown, seen, frames == 0, count - frames);
            CountExact(all, shown);
            if (!all->exact) {
                ColourSet* own = InitColourSet(sets, 255, COLOURS_SHOWN);
                reduced[frames] = !AddColours(own, shown);
                anyReduced |= reduced[frames];
            }
        }
        DeleteImageBitmap(copy);
    }
    free(seen);
    ok = ok && frames > 0 && !src->failed && src->Rewind(src);
    if (!ok) {
        FreePaletteWork(all);
        FreeColourHistogram(hist);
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
    if (all->exact) AddPalette(a.global, &all->exact->pal);
    Reduction red;
    memset(&red, 0, sizeof red);
    red.tested = red.ownError = -1;
    size_t area = (size_t)w * h;
    if (anyReduced) {
        ok = ChoosePalette(all, hist, 255);  // the shared reduction
        red.shared = all->nearest;
        red.hist = hist;  // a frame's colours from now on
        hist = NULL;
        // The shared palette is the global one, so that the frames in it
        // need no table of their own (a frame of few colours may fit it too).
        if (ok) AddPalette(a.global, &all->pal);
        red.idx = (unsigned char*)malloc(area * 2);
        red.ownIdx = red.idx + area;
        ok = ok && red.idx;
    }
    FreeColourHistogram(hist);
    int gerr = 0;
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
        const ColourPalette* pal = NULL;
        const unsigned char* idx = NULL;
        if (reduced[k]) pal = ChooseReduction(&red, shown, &idx);
        FrameColours(shown, pal, idx, last, held, k == 0 ? held : next);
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
    FreePaletteWork(all);
    free(sets);
    free(reduced);
    FreeNearestColours(red.own);
    FreeColourHistogram(red.hist);
    free(red.idx);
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
