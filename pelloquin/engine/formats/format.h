// What one image format gives the engine, and what the engine lends it. Each
// format lives in one file of this folder (jpeg.cpp, png.cpp, gif.cpp,
// tiff.cpp, bmp.cpp): its signature, its reader, its writer and its own
// metadata chunks side by side, published as one ImageFormat record. The
// table in formats.cpp lists the records; the decoder front (imaging.cpp),
// the writers' front (encoders.cpp) and the pipeline find a format there by
// the file's first bytes, by MIME type or by the output name's extension.
// Adding a format is one new file here and one line in that table.
#pragma once

#include "encoders.h"
#include "imaging.h"
#include "metadata.h"
#include "sysdeps.h"

#include <stddef.h>
#include <wchar.h>

// ---- reading: the input file, buffered -------------------------------------------

enum { READ_CHUNK = 65536 };

typedef struct FileReader {
    int fd;
    unsigned char* buf;  // READ_CHUNK bytes
    unsigned pos, len;
} FileReader;

// Refills the buffer from the file: the bytes now in it (0 at the end).
unsigned ReaderFill(FileReader* r);
// Up to n bytes into dst: fewer only at the end of the file.
unsigned ReaderRead(FileReader* r, void* dst, unsigned n);
// Moves to an absolute offset (the buffer is emptied): 1 when done.
int ReaderSeek(FileReader* r, long long offset);

// The decoder of one file: what the front keeps for every format, and the
// format's own state. The front frees everything here on close; a format's
// Close frees its state.
struct ImageDecoder {
    const struct ImageFormat* format;
    FileReader reader;
    int width, height;      // the image as stored in the file
    int orientation;        // 1..8, applied after decoding
    unsigned char* icc;     // the embedded profile as found, or null
    unsigned iccLength;
    int iccSpace;           // the colour space of the file's pixels (COLOUR_...)
    unsigned char* exif;    // the EXIF block (TIFF structure), or null
    unsigned exifLength;
    ColourTransform* colour;  // a conversion used while decoding (CMYK rows)
    ImageBitmap* pending;     // the bitmap being decoded (freed if decoding fails)
    unsigned char* scratch;   // a row or band buffer of the decoder
    void* state;              // the format's own
    // Files of several images: Open sets the count (1 unless the format says
    // more), whether they are an animation's frames, and its loop count (-1:
    // none). The front counts the images decoded; after a failure it decodes
    // no more.
    int count, animation, loopCount;
    int next, failed;
};

// ---- writing: the output file, through a temporary file -------------------------

enum { OUT_CHUNK = 65536 };

typedef struct OutputFile {
    int fd;         // the temporary file: a writer may also write it directly (libtiff)
    int failed;     // a write failed: the output is abandoned
    unsigned len;   // bytes waiting in buf
    char tempPath[MAX_PATH];
    unsigned char buf[OUT_CHUNK];
} OutputFile;

void FlushOutput(OutputFile* o);
void OutputBytes(OutputFile* o, const void* data, size_t n);

// ---- the format record ------------------------------------------------------------

// Which batch setting the writer takes as its value.
enum { SETTING_NONE, SETTING_JPEG_QUALITY, SETTING_PNG_LEVEL, SETTING_TIFF_LEVEL };

typedef struct ImageFormat {
    const char* name;
    const char* extensions[3];  // lower case, with the dot; unused ones null
    const wchar_t* mimeType;    // what the encoder lookup matches
    CLSID clsid;                // the encoder's identifier
    int setting;                // SETTING_...
    // 1 when the file's first n bytes are this format's.
    int (*Sniff)(const unsigned char* p, unsigned n);
    // Reads the header from d->reader (its buffer holds the file's first
    // bytes, as sniffed): d->width, d->height, orientation, metadata, and
    // for a file of several images their count. 0 when the file is refused.
    // The declared sizes are checked against the limits (all images
    // together, ImageBytes) before anything of that size is allocated.
    int (*Open)(ImageDecoder* d);
    // The pixels of the next image, upright or not (the front turns them by
    // d->orientation), or null. A JPEG may be decoded reduced, no smaller
    // than minWidth x minHeight (as stored); other formats decode at full
    // size.
    ImageBitmap* (*Decode)(ImageDecoder* d, int minWidth, int minHeight);
    // For images that each have their own header (a TIFF's pages): reads the
    // next one's size, orientation and metadata into d, once the front is
    // done with the one before. 0 when it cannot be read. Null where the
    // images share one header (a still, an animation's frames).
    int (*Advance)(ImageDecoder* d);
    // Frees d->state and what the format opened.
    void (*Close)(ImageDecoder* d);
    // Writes the whole file into o from the images of src: 1 on success. The
    // value is the setting's. A format that holds one image writes the
    // first; one that holds several takes as many as it can hold.
    int (*Write)(FrameSource* src, OutputFile* o, int value);
} ImageFormat;

const ImageFormat* FormatBySignature(const unsigned char* p, unsigned n);
const ImageFormat* FormatByMimeType(const wchar_t* mimeType);
// By the extension of the name (the part from its last "."), any letter case.
const ImageFormat* FormatByExtension(const char* name);

// ---- small helpers the formats share ----------------------------------------------

// A heap copy of n bytes (n > 0), or null.
unsigned char* CopyBytes(const void* p, size_t n);
void FillWhite(ImageBitmap* bmp);

// A colour with alpha a (0 transparent .. 255 opaque) composed over white.
static inline unsigned char OverWhite(unsigned c, unsigned a)
{
    return (unsigned char)((c * a + 255u * (255u - a) + 127u) / 255u);
}
