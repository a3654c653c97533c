// The image formats and what goes through them. Each format lives in one file
// of this folder (jpeg.cpp, png.cpp, gif.cpp, tiff.cpp, bmp.cpp): its
// signature, its reader, its writer and its own metadata chunks side by
// side, published as one ImageFormat record. The table in formats.cpp lists
// the records and is the one way in: a file is opened for decoding by its
// first bytes, and written by the record its name's extension picks. The
// bytes themselves come and go through io.cpp (a buffered reader, and an
// output written to a temporary file that replaces the target when whole).
// Adding a format is one new file here and one line in that table.
#pragma once

#include "bitmap.h"
#include "metadata.h"
#include "sysdeps.h"

#include <stddef.h>

// Starts the formats' libraries, before any file is read or written (window
// thread, before any worker): 1 when ready.
int InitImaging(void);

// ---- decoding ---------------------------------------------------------------
// Decoding goes in two steps so that the caller can choose the target size
// from the image's size before the pixels are decoded:
//   OpenImageDecoder   reads the file's header (the format is known by the
//                      file's first bytes, never by its name) and checks the
//                      declared size against the limits;
//   DecodeImage        decodes the next image of the file; a JPEG may be
//                      decoded reduced (1/2, 1/4 or 1/8) as long as both sides
//                      stay at least minWidth x minHeight (0, 0: full size).
// A file may hold several images: the frames of an animated GIF, each
// composed as a viewer shows it (disposal, transparency, frames smaller
// than the screen, what lies outside it clipped) on the whole logical
// screen, with its delay; or the pages of a TIFF, each of its own size. DecodeImage gives them one after another,
// never more than one at a time; after the last it gives null.
// The result is upright (an EXIF or TIFF orientation is applied). It keeps
// the file's transparency (PNG alpha and tRNS, a GIF's transparent colour,
// TIFF alpha samples, BMP alpha masks) as a bitmap with alpha, unless every
// pixel turns out opaque. A truncated or corrupt file fails as a whole:
// null, never a partial image.
// Metadata: the embedded ICC profile of RGB pixels stays with the bitmap;
// CMYK and grey pixels are converted to sRGB with theirs. The EXIF block of
// a JPEG (APP1) or PNG (eXIf before the image data) stays with the bitmap,
// patched for the upright pixels; a PNG's orientation is applied as a
// JPEG's. A broken or oversized profile or block is dropped (metadata.h).
typedef struct ImageDecoder ImageDecoder;

ImageDecoder* OpenImageDecoder(const char* path);
// The full upright size of the image DecodeImage gives next: what the size
// rules of the pipeline work from. (Every frame of an animation has the
// size of its screen.)
void GetImageDecoderSize(const ImageDecoder* dec, int* width, int* height);
// How many images the file holds (1 for a still); whether they are the
// frames of an animation (else pages, or a still); an animation's loop
// count: -1 when it plays once (no loop extension), 0 forever, else n times.
int GetImageDecoderCount(const ImageDecoder* dec);
int IsImageDecoderAnimation(const ImageDecoder* dec);
int GetImageDecoderLoopCount(const ImageDecoder* dec);
ImageBitmap* DecodeImage(ImageDecoder* dec, int minWidth, int minHeight);
void CloseImageDecoder(ImageDecoder* dec);

// ---- writing ----------------------------------------------------------------------
// A writer takes its images from a frame source, one at a time, so that an
// animation or a document of many pages never has to be held whole. The
// pipeline's source decodes and resizes them as they are asked for.
typedef struct FrameSource FrameSource;
struct FrameSource {
    int count;      // images in all
    int animation;  // 1: frames of an animation (one size, delays); 0: pages or a still
    int loopCount;  // an animation's: -1 plays once (no loop extension), 0 forever, else n times
    // Set by a writer that will read the images twice (Rewind), before its
    // first Next: the source then keeps them while they fit a budget, so
    // that the second pass needs no second decoding.
    int keepFrames;
    int failed;     // an image could not be made: the file fails
    // The next image, or null after the last or on a failure (failed then
    // set). It stays the source's, valid until the next call.
    const ImageBitmap* (*Next)(FrameSource* src);
    // Back before the first image: 1, or 0 on a failure.
    int (*Rewind)(FrameSource* src);
    // The writer is done with the images (null: nothing to do): the source
    // lets go of its input file before the output replaces a file of the
    // same name, which Windows refuses while the file is open.
    void (*Done)(FrameSource* src);
};

typedef struct ImageFormat ImageFormat;

// Writes the images of src as the format's file at path, with the value its
// setting gives (JPEG quality 1..100, PNG level 0..9, TIFF level 0..3; the
// others take none; values are not range-checked here). The format writes
// as many images as it can hold: GIF an animation's frames, TIFF every
// image as a page, the others the first. The file is written to a
// temporary file beside path that replaces path only when it is complete:
// on failure (0) no partial file is left and an existing file at path is
// untouched. What each format makes of the pixels and the metadata, its
// file tells; in short:
//   JPEG  quality 1 (worst) to 100 (best) scaling perceptual tables as
//         libjpeg scales its own, trellis quantisation, 4:2:0 chroma,
//         progressive from 50,000 pixels; alpha composed over white; the
//         ICC profile and the EXIF block (orientation 1, the size).
//   PNG   24-bit RGB or a palette of 1 to 8 bits (at most 256 colours);
//         with alpha RGBA, grey and alpha, or a palette with tRNS; the
//         profile and the EXIF block.
//   BMP   24-bit, or with alpha 32-bit under a version 5 header.
//   GIF   a still of at most 256 colours, or an animation (frames of more
//         colours reduced to one palette of every frame's colours, or to
//         their own where that one serves them visibly worse); alpha below
//         half transparent; pixels in sRGB.
//   TIFF  level 0 uncompressed, 1 LZW, each page as what its pixels are
//         (only black and white: 1 bit; greys: grey; at most 256 colours:
//         a palette; else RGB, with alpha when the picture has it, and the
//         profile); 2 CCITT Group 3 and 3 Group 4 (every page bilevel:
//         black where luminance 0.299 R + 0.587 G + 0.114 B is below
//         TIFF_BILEVEL_THRESHOLD, pixels in sRGB); any other level fails.
enum { TIFF_BILEVEL_THRESHOLD = 128 };
int WriteImageFile(const ImageFormat* format, FrameSource* src, const char* path, int value);

// ---- the format record ------------------------------------------------------------

// Which batch setting the writer takes as its value.
enum { SETTING_NONE, SETTING_JPEG_QUALITY, SETTING_PNG_LEVEL, SETTING_TIFF_LEVEL };

const ImageFormat* FormatBySignature(const unsigned char* p, unsigned n);
// By the extension of the name (the part from its last "."), any letter case.
const ImageFormat* FormatByExtension(const char* name);

// The rest is what a format's file works with.

// ---- reading: the input file, buffered (io.cpp) ----------------------------------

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
// The offset of the next byte ReaderRead gives, or -1.
long long ReaderTell(const FileReader* r);

// The decoder of one file: what the front keeps for every format, and the
// format's own state. The front frees everything here on close; a format's
// Close frees its state.
struct ImageDecoder {
    const ImageFormat* format;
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

// ---- writing: the output file, through a temporary file (io.cpp) ----------------

enum { OUT_CHUNK = 65536 };

typedef struct OutputFile {
    int fd;         // the temporary file: a writer may also write it directly (libtiff)
    int failed;     // a write failed: the output is abandoned
    unsigned len;   // bytes waiting in buf
    char tempPath[MAX_PATH];
    unsigned char buf[OUT_CHUNK];
} OutputFile;

// A new temporary file in path's folder, or null.
OutputFile* BeginOutput(const char* path);
void FlushOutput(OutputFile* o);
void OutputBytes(OutputFile* o, const void* data, size_t n);
// Completes (ok) or abandons the output, and frees o: 1 when path now holds it.
int FinishOutput(OutputFile* o, const char* path, int ok);

// ---- the format record ------------------------------------------------------------

struct ImageFormat {
    const char* name;
    const char* extensions[3];  // lower case, with the dot; unused ones null
    int setting;                // SETTING_...
    // Process-wide start-up of the format's library (null: none).
    void (*Init)(void);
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
};
