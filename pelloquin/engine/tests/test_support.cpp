// Shared helpers of the image engine's tests (see test_support.h).
#include "test_support.h"

#include "check.h"
#include "sysdeps.h"

#include <algorithm>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <jpeglib.h>
#include <lcms2.h>
#include <png.h>
#include <gif_lib.h>
#include <tiffio.h>
#include <zlib.h>

// ---- folders and files ----------------------------------------------------------

static std::vector<WIN32_FIND_DATAA> Entries(const std::string& dir)
{
    // Returns the entries as a finished list, so a caller such as RemoveTree can delete files
    // while it walks them with no search still open. A folder that can't be opened and an empty
    // folder both give an empty list.
    std::vector<WIN32_FIND_DATAA> out;
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA((dir + "/*.*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return out;
    do {
        // These two entries stand for the folder itself and its parent. If they stayed in,
        // RemoveTree would recurse into them and climb out of the test folder.
        if (strcmp(fd.cFileName, ".") != 0 && strcmp(fd.cFileName, "..") != 0) out.push_back(fd);
    } while (FindNextFileA(h, &fd));
    FindClose(h);
    return out;
}

// Works depth first, because RemoveDirectoryA only removes an empty folder. Results are not
// checked: for a folder that doesn't exist the list is empty, the last call fails and nothing
// happens.
void RemoveTree(const std::string& dir)
{
    for (const WIN32_FIND_DATAA& e : Entries(dir)) {
        std::string p = dir + "/" + e.cFileName;
        if (e.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) RemoveTree(p);
        else DeleteFileA(p.c_str());
    }
    RemoveDirectoryA(dir.c_str());
}

// The folder lies under the current directory. It is wiped before it is created, so files that
// SummaryRemovingDir left behind after a failed run can't satisfy a later one. Two tests that pass
// the same name share the folder and would erase each other's files.
std::string TestDir(const char* name)
{
    std::string dir = std::string("pqt_") + name;
    RemoveTree(dir);
    CreateDirectoryA(dir.c_str(), NULL);
    return dir;
}

// The folder goes only when the summary is 0; otherwise its files stay for inspection until
// TestDir is next called with the same name. Call this last, as the paths in the folder are gone
// afterwards.
int SummaryRemovingDir(const std::string& dir)
{
    int rc = CheckSummary();
    if (rc == 0) RemoveTree(dir);
    return rc;
}

std::vector<std::string> ListDir(const std::string& dir)
{
    std::vector<std::string> names;
    for (const WIN32_FIND_DATAA& e : Entries(dir)) names.push_back(e.cFileName);
    // The order in which a folder search reports names is not guaranteed, so sorting lets tests
    // compare against a fixed list. Subfolders are listed too, by name only.
    std::sort(names.begin(), names.end());
    return names;
}

// Replaces an existing file and returns 1 only when every byte was written. Empty data makes an
// empty file and still counts as success; after a failure part way the incomplete file stays on
// disk.
int WriteBytes(const std::string& path, const std::string& data)
{
    int fd = _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) return 0;
    size_t done = 0;
    // One write may take fewer bytes than asked for, so the loop goes on from where the last one
    // stopped. A result of 0 or less ends it, and the final size comparison then reports the
    // failure.
    while (done < data.size()) {
        int n = _write(fd, data.data() + done, (unsigned)(data.size() - done));
        if (n <= 0) break;
        done += (size_t)n;
    }
    _close(fd);
    return done == data.size();
}

// A file that can't be opened gives the same empty string as an empty file, and a read error half
// way gives the bytes read so far. The decoders below therefore check the size before they look at
// a signature.
std::string ReadBytes(const std::string& path)
{
    std::string out;
    int fd = _open(path.c_str(), _O_RDONLY | _O_BINARY);
    if (fd < 0) return out;
    char buf[65536];
    int n;
    while ((n = _read(fd, buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
    _close(fd);
    return out;
}

// Mode 0 asks only whether the path exists, so a folder counts as well, and so does a file that
// can't be read.
int FileExists(const std::string& path) { return _access(path.c_str(), 0) == 0; }

// ---- writing -------------------------------------------------------------------------

int WriteFrames(FrameSource* src, const std::string& path, int value)
{
    return WriteImageFile(FormatByExtension(path.c_str()), src, path.c_str(), value);
}

// A frame source that hands out one bitmap. The FrameSource must stay the first member, since the
// callbacks receive its address and cast it back to the whole struct. The bitmap is borrowed and
// has to outlive the writing.
typedef struct SingleFrame {
    FrameSource pub;
    const ImageBitmap* bmp;
    int taken;
} SingleFrame;

static const ImageBitmap* SingleNext(FrameSource* src)
{
    SingleFrame* s = (SingleFrame*)src;
    // The post-increment yields 0 on the first call, which returns the bitmap, and a positive
    // number on later ones, which return NULL as the end of the frames. SingleRewind sets the
    // count back to 0 so the bitmap can be handed out again.
    return s->taken++ ? NULL : s->bmp;
}

static int SingleRewind(FrameSource* src)
{
    ((SingleFrame*)src)->taken = 0;
    return 1;
}

int WriteBitmap(const ImageBitmap* bmp, const std::string& path, int value)
{
    // Lets a test pass the result of ToBitmap or ToAlphaBitmap straight in: a failed creation
    // shows up as a failed write.
    if (!bmp) return 0;
    SingleFrame s;
    // Clears taken, without which the first SingleNext could report the end at once, and any
    // fields of the source that are not set below.
    memset(&s, 0, sizeof s);
    s.pub.count = 1;
    s.pub.loopCount = -1;
    s.pub.Next = SingleNext;
    s.pub.Rewind = SingleRewind;
    s.bmp = bmp;
    return WriteFrames(&s.pub, path, value);
}

// ---- pixels -----------------------------------------------------------------------

Rgb MakeRgb(int w, int h)
{
    Rgb im;
    im.w = w;
    im.h = h;
    // Rows are packed at 3 bytes per pixel with no padding, which the decoders rely on when they
    // let a library write straight into the buffer. The cast comes first so that the product is
    // computed as size_t, not int.
    im.px.assign((size_t)w * h * 3, 0);
    return im;
}

// Builds a picture with smooth ramps, hard edges, flat areas and slight noise. It depends on
// nothing but its arguments, so a test can build the same picture again to compare with a decoded
// file.
Rgb TestPattern(int w, int h, int seed)
{
    Rgb im = MakeRgb(w, h);
    unsigned state = 12345u + (unsigned)seed * 7919u;
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            // Unsigned arithmetic wraps by definition, so the sequence is repeatable. The state
            // advances once per pixel in row order, before any region is chosen, which keeps the
            // noise independent of the shapes drawn.
            state = state * 1103515245u + 12345u;
            // Takes bits 16 to 18, because the low bits of such a generator repeat after few
            // steps. The value runs from 0 to 7, so the noise runs from -4 to 3.
            int noise = (int)((state >> 16) & 7) - 4;
            // Red ramps from 0 in the first column to 255 in the last, as green does from top to
            // bottom. An image one pixel wide would divide by zero, so it gets the middle value
            // 128.
            int r = w > 1 ? x * 255 / (w - 1) : 128;
            int g = h > 1 ? y * 255 / (h - 1) : 128;
            // A diagonal texture from 0 to 63 plus a checkerboard of 8 x 8 cells. With seed 0, the
            // pixel at x = 8, y = 0 gets 100 + 24 + 30 = 154.
            int b = 100 + ((x * 3 + y * 5 + seed * 11) % 64) + (((x / 8 + y / 8 + seed) & 1) ? 30 : 0);
            int dx = x - w / 2, dy = y - h / 3;
            // The radius is about a sixth of the width. For w = 60 the limit is 100, so pixels
            // less than 10 away from (30, h / 3) are in the disc.
            if (dx * dx + dy * dy < (w * w) / 36) r = g = b = 250;       // a bright disc
            if (x > w * 2 / 3 && y > h * 2 / 3) r = g = b = 10;            // a dark corner
            unsigned char* p = RgbAt(im, x, y);
            // The clamp matters at the ends of the ramps: 0 - 4 would wrap to 252 in a byte, and
            // 255 + 3 would wrap to 2.
            p[0] = (unsigned char)std::min(255, std::max(0, r + noise));
            p[1] = (unsigned char)std::min(255, std::max(0, g + noise));
            p[2] = (unsigned char)std::min(255, std::max(0, b + noise));
        }
    }
    return im;
}

Rgb FromBitmap(const ImageBitmap* bmp)
{
    // Four channels are blended over white, so a translucent bitmap can be compared with what
    // RefDecode gives for the same picture as a PNG. Anything else is read below as 3 bytes per
    // pixel.
    if (bmp->channels == 4) return OverWhiteRgb(FromBitmapRgba(bmp));
    Rgb im = MakeRgb(bmp->width, bmp->height);
    for (int y = 0; y < bmp->height; y++)
        for (int x = 0; x < bmp->width; x++) {
            // Bitmap rows are stride bytes apart, which may be more than 3 * width, while the
            // target rows are packed. The bitmap stores blue, green, red, hence the swap.
            const unsigned char* s = bmp->bits + (size_t)y * bmp->stride + 3 * x;
            unsigned char* d = RgbAt(im, x, y);
            d[0] = s[2]; d[1] = s[1]; d[2] = s[0];
        }
    return im;
}

Rgba MakeRgba(int w, int h)
{
    Rgba im;
    im.w = w;
    im.h = h;
    // Zero covers alpha as well, so a new image is fully transparent. DiscOnTransparent and the
    // GIF decoders rely on this when they skip a pixel.
    im.px.assign((size_t)w * h * 4, 0);
    return im;
}

Rgba FromBitmapRgba(const ImageBitmap* bmp)
{
    Rgba im = MakeRgba(bmp->width, bmp->height);
    // Used as the pixel step, so one loop reads both kinds of bitmap. Without an alpha channel the
    // pixels become opaque, and s[3] would already belong to the next pixel.
    int n = bmp->channels;
    for (int y = 0; y < bmp->height; y++)
        for (int x = 0; x < bmp->width; x++) {
            const unsigned char* s = bmp->bits + (size_t)y * bmp->stride + (size_t)n * x;
            unsigned char* d = RgbaAt(im, x, y);
            d[0] = s[2]; d[1] = s[1]; d[2] = s[0]; d[3] = n == 4 ? s[3] : 255;
        }
    return im;
}

ImageBitmap* ToAlphaBitmap(const Rgba& im)
{
    // Alpha is copied as it is and the colours are not multiplied by it, so FromBitmapRgba gets
    // back the same pixels. NULL means the bitmap could not be created.
    ImageBitmap* bmp = CreateAlphaBitmap(im.w, im.h);
    if (!bmp) return NULL;
    for (int y = 0; y < im.h; y++)
        for (int x = 0; x < im.w; x++) {
            const unsigned char* s = RgbaAt(im, x, y);
            unsigned char* d = bmp->bits + (size_t)y * bmp->stride + 4 * (size_t)x;
            d[0] = s[2]; d[1] = s[1]; d[2] = s[0]; d[3] = s[3];
        }
    return bmp;
}

Rgb OverWhiteRgb(const Rgba& im)
{
    Rgb out = MakeRgb(im.w, im.h);
    for (size_t i = 0; i < (size_t)im.w * im.h; i++)
        for (int c = 0; c < 3; c++) {
            int v = im.px[4 * i + c], a = im.px[4 * i + 3];
            // Blends with rounding. For v = 100 and a = 128 it is (12800 + 32385 + 127) / 255 =
            // 177. At a = 255 the value comes back unchanged, at a = 0 it is white.
            out.px[3 * i + c] = (unsigned char)((v * a + 255 * (255 - a) + 127) / 255);
        }
    return out;
}

int MaxDiffRgba(const Rgba& a, const Rgba& b, int minAlpha)
{
    // Two samples differ by 255 at most, so 999 can't be mistaken for a real difference and fails
    // any sensible limit.
    if (a.w != b.w || a.h != b.h) return 999;
    int m = 0;
    for (size_t i = 0; i < a.px.size(); i += 4) {
        m = std::max(m, abs((int)a.px[i + 3] - (int)b.px[i + 3]));
        // Alpha is compared in every pixel before this point, but colour only where both pixels
        // reach minAlpha. The colour of an almost transparent pixel is barely visible, and
        // rounding distorts it most.
        if (a.px[i + 3] < minAlpha || b.px[i + 3] < minAlpha) continue;
        for (int c = 0; c < 3; c++) m = std::max(m, abs((int)a.px[i + c] - (int)b.px[i + c]));
    }
    return m;
}

// Draws an antialiased disc whose edge varies in alpha only. Edge pixels keep the full colour, as
// straight alpha requires, so a scaler that mixes in the black of the transparent surroundings
// shows up as a darker edge.
Rgba DiscOnTransparent(int w, int h, int r, int g, int b)
{
    Rgba im = MakeRgba(w, h);
    double cx = w / 2.0, cy = h / 2.0, radius = std::min(w, h) * 0.4;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            // Coverage by 4 x 4 samples inside the pixel.
            int in = 0;
            for (int sy = 0; sy < 4; sy++)
                for (int sx = 0; sx < 4; sx++) {
                    // The samples lie at 1/8, 3/8, 5/8 and 7/8 of the pixel on each axis,
                    // symmetric about its middle, so the disc isn't shifted. Each sample inside
                    // adds 1 to the count, up to 16.
                    double dx = x + (sx + 0.5) / 4 - cx, dy = y + (sy + 0.5) / 4 - cy;
                    in += dx * dx + dy * dy <= radius * radius;
                }
            unsigned char* p = RgbaAt(im, x, y);
            if (!in) continue;  // transparent black
            p[0] = (unsigned char)r; p[1] = (unsigned char)g; p[2] = (unsigned char)b;
            // Scales 0 to 16 samples to alpha with rounding: 8 samples give 2048 / 16 = 128, and
            // all 16 give 4088 / 16 = 255.
            p[3] = (unsigned char)((in * 255 + 8) / 16);
        }
    return im;
}

// Measures how far the worst visible pixel is from pure red: 0 for (255, 0, 0), about 0.5 for
// (128, 0, 0), 2 for white. It is meant for a red subject, where other colours at the edge come
// from the background.
double RedFringe(const Rgba& im)
{
    double worst = 0;
    for (size_t i = 0; i < im.px.size(); i += 4)
        if (im.px[i + 3] > 25.5) worst = std::max(worst, (255.0 - im.px[i] + im.px[i + 1] + im.px[i + 2]) / 255.0);
    return worst;
}

ImageBitmap* ToBitmap(const Rgb& im)
{
    ImageBitmap* bmp = CreateImageBitmap(im.w, im.h);
    if (!bmp) return NULL;
    for (int y = 0; y < im.h; y++)
        for (int x = 0; x < im.w; x++) {
            const unsigned char* s = RgbAt(im, x, y);
            unsigned char* d = bmp->bits + (size_t)y * bmp->stride + 3 * x;
            d[0] = s[2]; d[1] = s[1]; d[2] = s[0];
        }
    return bmp;
}

double Psnr(const Rgb& a, const Rgb& b)
{
    // The lowest real result for 8-bit samples is 0 dB, when every sample is off by 255, so -1
    // marks images that can't be compared.
    if (a.w != b.w || a.h != b.h || a.px.empty()) return -1;
    double se = 0;
    for (size_t i = 0; i < a.px.size(); i++) {
        double d = (double)a.px[i] - b.px[i];
        se += d * d;
    }
    // Equal images have no error to divide by, so they get the fixed value 99. For comparison, an
    // image with every sample off by 1 gets about 48.1 dB.
    if (se == 0) return 99;
    return 10 * log10(255.0 * 255.0 / (se / (double)a.px.size()));
}

int MaxDiff(const Rgb& a, const Rgb& b)
{
    if (a.w != b.w || a.h != b.h) return 999;
    int m = 0;
    for (size_t i = 0; i < a.px.size(); i++) m = std::max(m, abs((int)a.px[i] - (int)b.px[i]));
    return m;
}

int CountColours(const Rgb& im)
{
    std::vector<unsigned> c;
    for (size_t i = 0; i < im.px.size(); i += 3) c.push_back((unsigned)im.px[i] << 16 | (unsigned)im.px[i + 1] << 8 | im.px[i + 2]);
    // unique drops only neighbouring duplicates, so equal colours must be brought together first.
    // Each colour is packed into one number as red, green, blue.
    std::sort(c.begin(), c.end());
    return (int)(std::unique(c.begin(), c.end()) - c.begin());
}

// Per axis: the source pixels under target t and the share of each.
static std::vector<std::vector<std::pair<int, double>>> AreaWeights(int from, int to)
{
    // For 3 pixels scaled to 2, each target spans 1.5 source pixels. Target 0 takes pixel 0 by 2/3
    // and pixel 1 by 1/3; target 1 takes pixel 1 by 1/3 and pixel 2 by 2/3. The shares of one
    // target add up to 1, apart from rounding.
    std::vector<std::vector<std::pair<int, double>>> out((size_t)to);
    double scale = (double)from / to;
    for (int t = 0; t < to; t++) {
        double lo = t * scale, hi = (t + 1) * scale;
        // Rounding can push hi slightly past the last source pixel, so the bound on i is needed as
        // well. When enlarging, a target may lie inside one pixel, which then gets the whole
        // share.
        for (int i = (int)floor(lo); i < from && i < hi; i++) {
            double cover = std::min(hi, i + 1.0) - std::max(lo, (double)i);
            if (cover > 0) out[(size_t)t].push_back({ i, cover / scale });
        }
    }
    return out;
}

// Averages by definition, slowly and without shortcuts, to serve as the yardstick for the engine's
// scaler. Colours are weighted by alpha, so transparent pixels add nothing: opaque red next to
// transparent black, scaled 2 to 1, gives red 255 with alpha 128, not a dark red.
Rgba ReferenceAreaAverageRgba(const Rgba& src, int w, int h)
{
    Rgba out = MakeRgba(w, h);
    std::vector<std::vector<std::pair<int, double>>> wx = AreaWeights(src.w, w), wy = AreaWeights(src.h, h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            double acc[4] = { 0, 0, 0, 0 };
            for (const auto& py : wy[(size_t)y])
                for (const auto& px : wx[(size_t)x]) {
                    const unsigned char* p = RgbaAt(src, px.first, py.first);
                    // The area weight is the product of the row share and the column share.
                    // Multiplied by the alpha it becomes the weight of the colour.
                    double weight = py.second * px.second, a = p[3] * weight;
                    for (int c = 0; c < 3; c++) acc[c] += p[c] * a;
                    acc[3] += a;
                }
            unsigned char* q = RgbaAt(out, x, y);
            q[3] = (unsigned char)floor(acc[3] + 0.5);
            // Dividing by the summed alpha takes the weighting out again. When the rounded alpha
            // is 0 the loop doesn't start, so the pixel stays transparent black and there is no
            // division by zero.
            for (int c = 0; c < 3 && q[3]; c++) q[c] = (unsigned char)std::min(255.0, floor(acc[c] / acc[3] + 0.5));
        }
    return out;
}

Rgb ReferenceAreaAverage(const Rgb& src, int w, int h)
{
    Rgb out = MakeRgb(w, h);
    auto wx = AreaWeights(src.w, w), wy = AreaWeights(src.h, h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            for (int c = 0; c < 3; c++) {
                // Without alpha this is the plain weighted mean. Pixels 30, 60, 90 scaled from 3
                // to 2 give 40 and 80.
                double s = 0;
                for (auto& a : wy[(size_t)y])
                    for (auto& b : wx[(size_t)x]) s += a.second * b.second * RgbAt(src, b.first, a.first)[c];
                RgbAt(out, x, y)[c] = (unsigned char)std::min(255.0, floor(s + 0.5));
            }
    return out;
}

// Converts both images to Lab and averages the CIEDE2000 difference over the pixels. A mean hides
// small areas with a large error, which MaxDiff would show. As in Psnr, -1 marks images that can't
// be compared.
double MeanDeltaE2000(const Rgb& a, const Rgb& b)
{
    if (a.w != b.w || a.h != b.h || a.px.empty()) return -1;
    cmsHPROFILE srgb = cmsCreate_sRGBProfile(), lab = cmsCreateLab4Profile(NULL);
    // Results come out as doubles, so they aren't rounded to 8 bits before the difference is
    // taken. The flag keeps lcms from replacing the exact steps with a precomputed table.
    cmsHTRANSFORM t = cmsCreateTransform(srgb, TYPE_RGB_8, lab, TYPE_Lab_DBL, INTENT_RELATIVE_COLORIMETRIC,
                                         cmsFLAGS_NOOPTIMIZE);
    // lcms allows the profiles to be closed as soon as the transform exists.
    cmsCloseProfile(srgb);
    cmsCloseProfile(lab);
    size_t n = a.px.size() / 3;
    std::vector<cmsCIELab> la(n), lb(n);
    cmsDoTransform(t, a.px.data(), la.data(), (cmsUInt32Number)n);
    cmsDoTransform(t, b.px.data(), lb.data(), (cmsUInt32Number)n);
    cmsDeleteTransform(t);
    double sum = 0;
    // The three ones are the weights for lightness, chroma and hue; at 1 the formula is in its
    // standard form.
    for (size_t i = 0; i < n; i++) sum += cmsCIE2000DeltaE(&la[i], &lb[i], 1, 1, 1);
    return sum / (double)n;
}

// ---- fixtures -----------------------------------------------------------------------

static std::string EncodeJpeg(int w, int h, int components, const std::vector<unsigned char>& samples, int quality,
                              int progressive, const std::string& icc, const std::string& app1)
{
    struct jpeg_compress_struct c;
    struct jpeg_error_mgr err;
    // The standard error manager prints a message and ends the process on a fatal error, so bad
    // arguments stop the test program and no error code comes back from here.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* mem = NULL;
    unsigned long size = 0;
    // With a NULL buffer and size 0 libjpeg allocates the output itself and enlarges it when
    // needed. The pointer and size are final only after jpeg_finish_compress, and the buffer is
    // ours to free.
    jpeg_mem_dest(&c, &mem, &size);
    c.image_width = (JDIMENSION)w;
    c.image_height = (JDIMENSION)h;
    c.input_components = components;
    c.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 3 ? JCS_RGB : JCS_CMYK;
    // Derives its defaults from in_color_space, so that must be set before this. Quality and
    // progression come after it, or the defaults would overwrite them.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    if (progressive) jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    // Markers have to be written after jpeg_start_compress and before the first row. The APP1
    // block goes before the profile, so Exif data comes first.
    if (!app1.empty()) jpeg_write_marker(&c, JPEG_APP0 + 1, (const JOCTET*)app1.data(), (unsigned)app1.size());
    if (!icc.empty()) jpeg_write_icc_profile(&c, (const JOCTET*)icc.data(), (unsigned)icc.size());
    while (c.next_scanline < c.image_height) {
        // The samples must hold w * components bytes per row without padding. libjpeg advances
        // next_scanline itself, which is what ends the loop.
        JSAMPROW r = (JSAMPROW)&samples[(size_t)c.next_scanline * w * components];
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::string out((const char*)mem, size);
    free(mem);
    return out;
}

std::string JpegFromSamples(int w, int h, int components, const std::vector<unsigned char>& samples, int quality,
                            const std::string& icc, const std::string& app1)
{
    return EncodeJpeg(w, h, components, samples, quality, 0, icc, app1);
}

// Samples of an RGB image as grey, RGB or CMYK ((r, g, b, 255): Adobe's
// inverted CMYK that stands for (r, g, b)).
static std::string CompressJpeg(const Rgb& im, int quality, int progressive, int components, const std::string& app1)
{
    std::vector<unsigned char> samples;
    samples.reserve((size_t)im.w * im.h * components);
    for (size_t i = 0; i < im.px.size(); i += 3) {
        const unsigned char* s = &im.px[i];
        // The weights add up to 1000 and the 500 rounds: white gives 255500 / 1000 = 255, pure red
        // 76745 / 1000 = 76.
        if (components == 1) samples.push_back((unsigned char)((s[0] * 299 + s[1] * 587 + s[2] * 114 + 500) / 1000));
        else samples.insert(samples.end(), s, s + 3);
        // In the inverted form 255 means no ink, so the black channel adds nothing and the other
        // three carry the colour.
        if (components == 4) samples.push_back(255);
    }
    return EncodeJpeg(im.w, im.h, components, samples, quality, progressive, "", app1);
}

std::string JpegWithMetadata(const Rgb& im, int quality, const std::string& icc, const std::string& exif)
{
    // The length 6 is given because a plain literal would end at its first zero byte. Without Exif
    // data the string stays empty, and EncodeJpeg then writes no APP1 marker.
    return EncodeJpeg(im.w, im.h, 3, im.px, quality, 0, icc, exif.empty() ? "" : std::string("Exif\0\0", 6) + exif);
}

std::string JpegBytes(const Rgb& im, int quality, int progressive, int grey)
{
    return CompressJpeg(im, quality, progressive, grey ? 1 : 3, "");
}

std::string JpegCmykBytes(const Rgb& im, int quality)
{
    return CompressJpeg(im, quality, 0, 4, "");
}

std::string JpegWithOrientation(const Rgb& im, int orientation)
{
    // Exif, little-endian TIFF header, IFD0 with the one Orientation entry.
    std::string e("Exif\0\0II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0", 24);
    // The 24 bytes so far are the 6-byte prefix, the 8-byte TIFF header, the entry count and the
    // entry's tag, type and count. The value is a 16-bit number in little-endian order, so its low
    // byte comes first.
    e += (char)orientation;
    // One byte completes the 16-bit value, two fill its 4-byte field, and four zeros say that no
    // other IFD follows.
    e += std::string("\0\0\0\0\0\0\0", 7);
    return CompressJpeg(im, 95, 0, 3, e);
}

static void PngToString(png_structp png, png_bytep data, size_t n)
{
    ((std::string*)png_get_io_ptr(png))->append((const char*)data, n);
}
// Has to exist although there is nothing to flush: given NULL, libpng would use its default, which
// treats the I/O pointer as a FILE, and here that is a std::string.
static void PngNoFlush(png_structp png) { (void)png; }

// Takes the rows as PNG stores them, packed and without filter bytes, so a test can produce any
// colour type and bit depth. A palette or transparency chunk is written only when its vector isn't
// empty.
std::string PngBytes(int w, int h, int colorType, int bitDepth, int interlace, const std::vector<unsigned char>& rows,
                     const std::vector<unsigned char>& palette, const std::vector<unsigned char>& trns)
{
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &out, PngToString, PngNoFlush);
    png_set_IHDR(png, info, (png_uint_32)w, (png_uint_32)h, bitDepth, colorType,
                 interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    std::vector<png_color> pal;
    // Reads complete triples only; one or two bytes left at the end are ignored.
    for (size_t i = 0; i + 2 < palette.size(); i += 3) pal.push_back(png_color{ palette[i], palette[i + 1], palette[i + 2] });
    if (!pal.empty()) png_set_PLTE(png, info, pal.data(), (int)pal.size());
    if (!trns.empty()) png_set_tRNS(png, info, trns.data(), (int)trns.size(), NULL);
    png_write_info(png, info);
    // Asked of libpng because pixels may be smaller than a byte: 10 pixels of 1-bit grey need 2
    // bytes. The caller's rows must have just this spacing.
    size_t rowBytes = png_get_rowbytes(png, info);
    std::vector<png_bytep> rp((size_t)h);
    for (int y = 0; y < h; y++) rp[(size_t)y] = (png_bytep)&rows[(size_t)y * rowBytes];
    // Needs pointers to all rows at once, because for an interlaced file libpng goes over the
    // image several times and picks the pixels of each pass itself.
    png_write_image(png, rp.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

int WriteTiffFile(const std::string& path, int w, int h, int spp, int bps, int photometric, int compression, int extra,
                  int rowsPerStrip, int tile, int orientation, int bigEndian, const std::vector<unsigned char>& samples,
                  const std::vector<unsigned short>& colormap, const std::string& icc, int planar, int sampleFormat,
                  double minSample, double maxSample)
{
    // The letter after w fixes the byte order of the file. Samples of more than 8 bits are passed
    // in the machine's own order, and libtiff swaps them if the file differs.
    TIFF* tif = TIFFOpen(path.c_str(), bigEndian ? "wb" : "wl");
    if (!tif) return 0;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, (uint32_t)w);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, (uint32_t)h);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bps);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, orientation);
    if (extra) {
        // 2 marks colours already multiplied by alpha, and any other value but 0 marks straight
        // alpha. With 0 the tag is left out.
        uint16_t v = extra == 2 ? EXTRASAMPLE_ASSOCALPHA : EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &v);
    }
    // The map holds all reds, then all greens, then all blues, as 16-bit values. For 8-bit indices
    // that is 768 values, so n is 256.
    if (!colormap.empty()) {
        size_t n = colormap.size() / 3;
        std::vector<uint16_t> r(colormap.begin(), colormap.begin() + n), g(colormap.begin() + n, colormap.begin() + 2 * n),
            b(colormap.begin() + 2 * n, colormap.end());
        TIFFSetField(tif, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
    }
    if (!icc.empty()) TIFFSetField(tif, TIFFTAG_ICCPROFILE, (uint32_t)icc.size(), icc.data());
    if (sampleFormat) TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, sampleFormat);
    // The predictor tag belongs to the compression codec, so libtiff knows it only after the
    // compression has been set above.
    if (sampleFormat == SAMPLEFORMAT_IEEEFP) TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_FLOATINGPOINT);
    // The range is written only when it is a real one, so equal values leave both tags out.
    if (maxSample > minSample) {
        TIFFSetField(tif, TIFFTAG_SMINSAMPLEVALUE, minSample);
        TIFFSetField(tif, TIFFTAG_SMAXSAMPLEVALUE, maxSample);
    }
    // Rows start on a byte boundary: 10 pixels of 1 bit take (10 + 7) / 8 = 2 bytes.
    size_t rowBytes = ((size_t)w * spp * bps + 7) / 8;
    int ok = 1;
    if (tile) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, tile);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, tile);
        // Tiles are put together from whole bytes, so this path needs pixels whose size is a
        // multiple of 8 bits.
        size_t px = (size_t)spp * bps / 8;
        std::vector<unsigned char> t((size_t)tile * tile * px);
        for (int ty = 0; ty < h; ty += tile)
            for (int tx = 0; tx < w; tx += tile) {
                // Tiles at the right and bottom reach past the image. With w = 100 and tile = 64
                // the second one has 36 columns of image and 28 of filling, which would otherwise
                // still hold the tile before.
                std::fill(t.begin(), t.end(), 0);
                for (int y = 0; y < tile && ty + y < h; y++)
                    for (int x = 0; x < tile && tx + x < w; x++)
                        memcpy(&t[((size_t)y * tile + x) * px], &samples[(size_t)(ty + y) * rowBytes + (size_t)(tx + x) * px], px);
                if (TIFFWriteTile(tif, t.data(), (uint32_t)tx, (uint32_t)ty, 0, 0) < 0) ok = 0;
            }
    } else if (planar) {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
        // Has one byte per sample, so this path is for 8-bit samples. The input is interleaved
        // here too, and each plane is written from top to bottom before the next one starts.
        std::vector<unsigned char> plane((size_t)w);
        for (int s = 0; s < spp; s++)
            for (int y = 0; y < h; y++) {
                // Picks sample s out of each pixel. For w = 4, spp = 3, the pixel x = 2, y = 1 has
                // its green at (4 + 2) * 3 + 1 = 19.
                for (int x = 0; x < w; x++) plane[(size_t)x] = samples[((size_t)y * w + x) * spp + s];
                if (TIFFWriteScanline(tif, plane.data(), (uint32_t)y, (uint16_t)s) < 0) ok = 0;
            }
    } else {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
        for (int y = 0; y < h; y++)
            if (TIFFWriteScanline(tif, (void*)&samples[(size_t)y * rowBytes], (uint32_t)y, 0) < 0) ok = 0;
    }
    // Writes out the directory with the tags, so the file can be read only after this.
    TIFFClose(tif);
    return ok;
}

static int GifToString(GifFileType* gif, const GifByteType* data, int n)
{
    ((std::string*)gif->UserData)->append((const char*)data, (size_t)n);
    // giflib takes any other number than n for a failed write.
    return n;
}

std::string GifBytes(int screenW, int screenH, int left, int top, int w, int h, int interlace, int transparent,
                     const std::vector<unsigned char>& indices, const std::vector<unsigned char>& rgbMap, int localMap)
{
    std::string out;
    int err = 0;
    // A GIF colour table has 2 to 256 entries and the number must be a power of two, which
    // GifMakeMapObject insists on. Five colours therefore become a table of 8, the last three
    // black.
    int count = (int)rgbMap.size() / 3, size = 2;
    while (size < count) size *= 2;
    std::vector<GifColorType> colours((size_t)size);
    for (int i = 0; i < count; i++) colours[(size_t)i] = GifColorType{ rgbMap[3 * (size_t)i], rgbMap[3 * (size_t)i + 1], rgbMap[3 * (size_t)i + 2] };
    ColorMapObject* map = GifMakeMapObject(size, colours.data());
    GifFileType* gif = EGifOpen(&out, GifToString, &err);
    // Selects the 89a version, which introduced the graphics control extension written below.
    EGifSetGifVersion(gif, true);
    EGifPutScreenDesc(gif, screenW, screenH, 8, 0, localMap ? NULL : map);
    if (transparent >= 0) {
        // The first byte has only the transparency flag set, the next two are a delay of 0. The
        // extension applies to the image that follows it, so it must come before the image
        // descriptor.
        GifByteType gce[4] = { 1, 0, 0, (GifByteType)transparent };
        EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, gce);
    }
    EGifPutImageDesc(gif, left, top, w, h, interlace != 0, localMap ? map : NULL);
    // giflib stores lines in the order it gets them, so interlacing has to be done here. For 10
    // rows the passes are 0 8, then 4, then 2 6, then 1 3 5 7 9.
    static const int start[4] = { 0, 4, 2, 1 }, step[4] = { 8, 8, 4, 2 };
    for (int p = 0; p < (interlace ? 4 : 1); p++)
        for (int y = interlace ? start[p] : 0; y < h; y += interlace ? step[p] : 1)
            EGifPutLine(gif, (GifPixelType*)&indices[(size_t)y * w], w);
    EGifCloseFile(gif, &err);
    // giflib works with its own copy of the map, so this one is still ours to free.
    GifFreeMapObject(map);
    return out;
}

std::string AnimatedGifBytes(int screenW, int screenH, const std::vector<unsigned char>& globalMap, int loop,
                             const std::vector<GifFrame>& frames)
{
    auto makeMap = [](const std::vector<unsigned char>& rgb) {
        int count = (int)rgb.size() / 3, size = 2;
        while (size < count) size *= 2;
        std::vector<GifColorType> colours((size_t)size);
        for (int i = 0; i < count; i++) colours[(size_t)i] = GifColorType{ rgb[3 * (size_t)i], rgb[3 * (size_t)i + 1], rgb[3 * (size_t)i + 2] };
        return GifMakeMapObject(size, colours.data());
    };
    std::string out;
    int err = 0;
    ColorMapObject* map = makeMap(globalMap);
    GifFileType* gif = EGifOpen(&out, GifToString, &err);
    EGifSetGifVersion(gif, true);
    EGifPutScreenDesc(gif, screenW, screenH, 8, 0, map);
    // A negative value leaves the block out, so the animation plays once; 0 stands for endless.
    // RefGifFrames reads the same block back and gives -1 when there is none.
    if (loop >= 0) {
        // The count follows the 1 in little-endian order: 300 is stored as 44, 1.
        unsigned char block[3] = { 1, (unsigned char)loop, (unsigned char)(loop >> 8) };
        EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE);
        EGifPutExtensionBlock(gif, 11, "NETSCAPE2.0");
        EGifPutExtensionBlock(gif, 3, block);
        EGifPutExtensionTrailer(gif);
    }
    for (const GifFrame& f : frames) {
        // The flags hold the disposal mode from bit 2 and the transparency flag in bit 0, so
        // disposal 2 with a transparent index gives 9. The delay is in hundredths of a second, low
        // byte first.
        GifByteType gce[4] = { (GifByteType)(f.disposal << 2 | (f.transparent >= 0)), (GifByteType)f.delay,
                               (GifByteType)(f.delay >> 8), (GifByteType)(f.transparent >= 0 ? f.transparent : 0) };
        EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, gce);
        ColorMapObject* local = f.localMap.empty() ? NULL : makeMap(f.localMap);
        EGifPutImageDesc(gif, f.left, f.top, f.w, f.h, f.interlace != 0, local);
        static const int start[4] = { 0, 4, 2, 1 }, step[4] = { 8, 8, 4, 2 };
        for (int p = 0; p < (f.interlace ? 4 : 1); p++)
            for (int y = f.interlace ? start[p] : 0; y < f.h; y += f.interlace ? step[p] : 1)
                EGifPutLine(gif, (GifPixelType*)&f.indices[(size_t)y * f.w], f.w);
        GifFreeMapObject(local);
        // giflib keeps a copy of a local map, which a later frame without one
        // would drop without freeing.
        GifFreeMapObject(gif->Image.ColorMap);
        // Cleared because the map has just been freed; EGifCloseFile would free it a second time.
        gif->Image.ColorMap = NULL;
    }
    EGifCloseFile(gif, &err);
    GifFreeMapObject(map);
    return out;
}

unsigned long Crc32(const void* data, size_t n, unsigned long crc)
{
    // Pass the result for one piece as crc to continue with the next, which gives the same sum as
    // one call over both.
    return crc32(crc, (const Bytef*)data, (uInt)n);
}

// The length counts the data only, while the checksum covers the type and the data but not the
// length. Numbers are big-endian. The type must have four characters, since that many are read
// from it.
std::string PngChunk(const char* type, const std::string& data)
{
    std::string c;
    unsigned n = (unsigned)data.size();
    c += (char)(n >> 24); c += (char)(n >> 16); c += (char)(n >> 8); c += (char)n;
    std::string body = std::string(type, 4) + data;
    c += body;
    unsigned long crc = Crc32(body.data(), body.size());
    c += (char)(crc >> 24); c += (char)(crc >> 16); c += (char)(crc >> 8); c += (char)crc;
    return c;
}

// ---- reference decoding -----------------------------------------------------------------

static int RefJpeg(const std::string& data, Rgb* out)
{
    struct jpeg_decompress_struct c;
    struct jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_decompress(&c);
    jpeg_mem_src(&c, (const unsigned char*)data.data(), (unsigned long)data.size());
    if (jpeg_read_header(&c, TRUE) != JPEG_HEADER_OK) { jpeg_destroy_decompress(&c); return 0; }
    // Has to be set between reading the header and starting. It makes libjpeg expand grey files to
    // three equal channels, so the rows fit the 3-byte pixels of the target.
    c.out_color_space = JCS_RGB;
    jpeg_start_decompress(&c);
    *out = MakeRgb((int)c.output_width, (int)c.output_height);
    while (c.output_scanline < c.output_height) {
        JSAMPROW r = RgbAt(*out, 0, (int)c.output_scanline);
        jpeg_read_scanlines(&c, &r, 1);
    }
    jpeg_finish_decompress(&c);
    jpeg_destroy_decompress(&c);
    return 1;
}

static int RefPng(const std::string& data, Rgb* out)
{
    png_image img;
    memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&img, data.data(), data.size())) return 0;
    img.format = PNG_FORMAT_RGB;
    *out = MakeRgb((int)img.width, (int)img.height);
    // The requested format has no alpha, so libpng blends translucent pixels with this colour.
    // That agrees with OverWhiteRgb.
    png_color white = { 255, 255, 255 };
    int ok = png_image_finish_read(&img, &white, out->px.data(), 0, NULL);
    png_image_free(&img);
    return ok;
}

// A read position in a string that belongs to the caller and must outlive the decoder. pos never
// passes the size, because both readers check it before they copy. Shared by the GIF and PNG
// readers.
typedef struct MemRead { const std::string* data; size_t pos; } MemRead;
static int GifFromMemory(GifFileType* gif, GifByteType* buf, int n)
{
    MemRead* m = (MemRead*)gif->UserData;
    // Near the end fewer bytes are returned than asked for, which giflib treats as a read error,
    // so a truncated file fails in DGifSlurp.
    size_t k = std::min((size_t)n, m->data->size() - m->pos);
    memcpy(buf, m->data->data() + m->pos, k);
    m->pos += k;
    return (int)k;
}

// The first frame of a GIF, which must start at the screen's corner: its
// size, colour indices, colour map and transparent index (NO_TRANSPARENT_COLOR
// when none). 0 when it can't be read.
struct RefGifImage {
    int w, h, transparent;
    std::vector<GifByteType> indices;
    std::vector<GifColorType> colors;
};

static int RefGifFirstFrame(const std::string& data, RefGifImage* f)
{
    MemRead m = { &data, 0 };
    int err = 0;
    GifFileType* gif = DGifOpen(&m, GifFromMemory, &err);
    if (!gif) return 0;
    int ok = DGifSlurp(gif) == GIF_OK && gif->ImageCount >= 1;
    if (ok) {
        const SavedImage* im = &gif->SavedImages[0];
        // A frame's own colour map takes precedence over the one for the whole file, and a file
        // may have neither, which counts as unreadable.
        const ColorMapObject* map = im->ImageDesc.ColorMap ? im->ImageDesc.ColorMap : gif->SColorMap;
        GraphicsControlBlock gcb;
        // Set beforehand because DGifSavedExtensionToGCB leaves the block untouched when the frame
        // has no graphics control extension.
        gcb.TransparentColor = NO_TRANSPARENT_COLOR;
        DGifSavedExtensionToGCB(gif, 0, &gcb);
        ok = map && im->ImageDesc.Left == 0 && im->ImageDesc.Top == 0;
        if (ok) {
            f->w = im->ImageDesc.Width;
            f->h = im->ImageDesc.Height;
            f->transparent = gcb.TransparentColor;
            // Copied, since DGifCloseFile frees the raster and the maps.
            f->indices.assign(im->RasterBits, im->RasterBits + (size_t)f->w * f->h);
            f->colors.assign(map->Colors, map->Colors + map->ColorCount);
        }
    }
    DGifCloseFile(gif, &err);
    return ok;
}

// Every index shows its colour, the transparent one too.
static int RefGif(const std::string& data, Rgb* out)
{
    RefGifImage f;
    if (!RefGifFirstFrame(data, &f)) return 0;
    *out = MakeRgb(f.w, f.h);
    for (size_t i = 0; i < f.indices.size(); i++) {
        // The modulo keeps an index beyond the map inside it: index 5 in a map of 4 shows colour
        // 1.
        const GifColorType& c = f.colors[f.indices[i] % f.colors.size()];
        out->px[3 * i] = c.Red; out->px[3 * i + 1] = c.Green; out->px[3 * i + 2] = c.Blue;
    }
    return 1;
}

// Read whole and oriented top-left into raster (RGBA, premultiplied, as
// libtiff gives it); the image at the directory tif is on.
static int RefTiffRaster(TIFF* tif, std::vector<uint32_t>* raster, uint32_t* w, uint32_t* h)
{
    *w = *h = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, h);
    // If a size tag is missing, w or h is still 0. The raster is then empty, and the checks below
    // return 0 before libtiff is asked to draw.
    raster->assign((size_t)*w * *h, 0);
    return *w && *h && TIFFReadRGBAImageOriented(tif, *w, *h, raster->data(), ORIENTATION_TOPLEFT, 0);
}

static int RefTiff(const std::string& path, Rgb* out)
{
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif) return 0;
    uint32_t w, h;
    std::vector<uint32_t> raster;
    int ok = RefTiffRaster(tif, &raster, &w, &h);
    if (ok) {
        *out = MakeRgb((int)w, (int)h);
        for (size_t i = 0; i < raster.size(); i++) {
            // Alpha is dropped, so a translucent pixel comes out as if over black. RefTiffPages
            // blends over white instead.
            out->px[3 * i] = (unsigned char)TIFFGetR(raster[i]);
            out->px[3 * i + 1] = (unsigned char)TIFFGetG(raster[i]);
            out->px[3 * i + 2] = (unsigned char)TIFFGetB(raster[i]);
        }
    }
    TIFFClose(tif);
    return ok;
}

static unsigned Le32(const std::string& d, size_t at)
{
    // The casts to unsigned char stop bytes from 0x80 up from being extended as negative numbers.
    // The caller makes sure that four bytes are there.
    return (unsigned char)d[at] | (unsigned char)d[at + 1] << 8 | (unsigned char)d[at + 2] << 16 | (unsigned)(unsigned char)d[at + 3] << 24;
}

static int RefBmp(const std::string& d, Rgb* out)
{
    // 54 bytes are the 14-byte file header and the 40-byte info header, so the fields read below
    // all lie inside the data.
    if (d.size() < 54 || d[0] != 'B' || d[1] != 'M' || Le32(d, 14) != 40) return 0;
    int w = (int)Le32(d, 18), h = (int)Le32(d, 22);
    unsigned off = Le32(d, 10), bpp = (unsigned char)d[28] | (unsigned char)d[29] << 8;
    // Only uncompressed 24-bit files stored from the bottom up are accepted. A negative height,
    // which marks a file stored from the top down, is refused here.
    if (w <= 0 || h <= 0 || bpp != 24 || Le32(d, 30) != 0) return 0;
    // BMP rows are padded to a multiple of 4 bytes: 5 pixels take 15 bytes and fill 16.
    size_t row = ((size_t)w * 3 + 3) & ~(size_t)3;
    if (d.size() < off + row * h) return 0;
    *out = MakeRgb(w, h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            // The bottom row comes first in the file, so image row 0 is read from the last stored
            // row.
            const unsigned char* s = (const unsigned char*)d.data() + off + (size_t)(h - 1 - y) * row + 3 * x;
            unsigned char* p = RgbAt(*out, x, y);
            p[0] = s[2]; p[1] = s[1]; p[2] = s[0];
        }
    return 1;
}

static int RefPngRgba(const std::string& data, Rgba* out)
{
    png_image img;
    memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&img, data.data(), data.size())) return 0;
    // Gives straight alpha, with colours not multiplied. No background is passed, as nothing has
    // to be blended.
    img.format = PNG_FORMAT_RGBA;
    *out = MakeRgba((int)img.width, (int)img.height);
    int ok = png_image_finish_read(&img, NULL, out->px.data(), 0, NULL);
    png_image_free(&img);
    return ok;
}

static int RefGifRgba(const std::string& data, Rgba* out)
{
    RefGifImage f;
    if (!RefGifFirstFrame(data, &f)) return 0;
    *out = MakeRgba(f.w, f.h);
    for (size_t i = 0; i < f.indices.size(); i++) {
        // Held as an int, so that NO_TRANSPARENT_COLOR, which is -1, can't equal any index from 0
        // to 255.
        int k = f.indices[i];
        if (k == f.transparent) continue;  // transparent black
        const GifColorType& c = f.colors[k % f.colors.size()];
        out->px[4 * i] = c.Red; out->px[4 * i + 1] = c.Green; out->px[4 * i + 2] = c.Blue; out->px[4 * i + 3] = 255;
    }
    return 1;
}

static int RefTiffRgba(const std::string& path, Rgba* out)
{
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif) return 0;
    uint32_t w, h;
    std::vector<uint32_t> raster;
    int ok = RefTiffRaster(tif, &raster, &w, &h);
    if (ok) {
        // libtiff premultiplies RGB with alpha.
        *out = MakeRgba((int)w, (int)h);
        for (size_t i = 0; i < raster.size(); i++) {
            unsigned a = TIFFGetA(raster[i]), c[3] = { TIFFGetR(raster[i]), TIFFGetG(raster[i]), TIFFGetB(raster[i]) };
            // Divides the alpha out again with rounding: a stored 64 at alpha 128 gives (16320 +
            // 64) / 128 = 128. At alpha 0 the colour is lost, and black is used.
            for (int k = 0; k < 3; k++) out->px[4 * i + k] = (unsigned char)(a ? std::min(255u, (c[k] * 255 + a / 2) / a) : 0);
            out->px[4 * i + 3] = (unsigned char)a;
        }
    }
    TIFFClose(tif);
    return ok;
}

static int RefBmpRgba(const std::string& d, Rgba* out)
{
    if (d.size() < 54 || d[0] != 'B' || d[1] != 'M') return 0;
    unsigned hs = Le32(d, 14), off = Le32(d, 10), bpp = (unsigned char)d[28] | (unsigned char)d[29] << 8;
    if (bpp == 24 && hs == 40) {
        Rgb rgb;
        if (!RefBmp(d, &rgb)) return 0;
        *out = MakeRgba(rgb.w, rgb.h);
        for (size_t i = 0; i < (size_t)rgb.w * rgb.h; i++) {
            memcpy(&out->px[4 * i], &rgb.px[3 * i], 3);
            out->px[4 * i + 3] = 255;
        }
        return 1;
    }
    // 32 bits under a version 4 or 5 header with the usual bit fields.
    int w = (int)Le32(d, 18), h = (int)Le32(d, 22);
    if ((hs != 108 && hs != 124) || bpp != 32 || Le32(d, 30) != 3 || Le32(d, 54) != 0x00FF0000 ||
        Le32(d, 58) != 0x0000FF00 || Le32(d, 62) != 0x000000FF || Le32(d, 66) != 0xFF000000 || w <= 0 || h <= 0)
        return 0;
    // Rows of 4-byte pixels need no padding, so the size is simply w * 4 * h.
    if (d.size() < off + (size_t)w * 4 * h) return 0;
    *out = MakeRgba(w, h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const unsigned char* s = (const unsigned char*)d.data() + off + ((size_t)(h - 1 - y) * w + x) * 4;
            unsigned char* p = RgbaAt(*out, x, y);
            p[0] = s[2]; p[1] = s[1]; p[2] = s[0]; p[3] = s[3];
        }
    return 1;
}

// Plays the animation as a viewer would and returns the whole screen after each frame, not just
// the part the frame covers. On a result of 0 the lists may still hold the frames that were
// composed before the error.
int RefGifFrames(const std::string& path, std::vector<Rgba>* frames, std::vector<int>* delays, int* loop)
{
    std::string data = ReadBytes(path);
    MemRead m = { &data, 0 };
    int err = 0;
    GifFileType* gif = DGifOpen(&m, GifFromMemory, &err);
    if (!gif) return 0;
    int ok = DGifSlurp(gif) == GIF_OK && gif->ImageCount >= 1;
    frames->clear();
    delays->clear();
    *loop = -1;
    Rgba screen = MakeRgba(gif->SWidth, gif->SHeight);
    for (int k = 0; ok && k < gif->ImageCount; k++) {
        const SavedImage* im = &gif->SavedImages[k];
        for (int e = 0; e < im->ExtensionBlockCount; e++) {
            // The loop count is not in the block with the name but in the data block after it, in
            // bytes 1 and 2, low byte first.
            const ExtensionBlock* b = &im->ExtensionBlocks[e];
            if (b->Function == APPLICATION_EXT_FUNC_CODE && b->ByteCount == 11 && memcmp(b->Bytes, "NETSCAPE2.0", 11) == 0 &&
                e + 1 < im->ExtensionBlockCount && im->ExtensionBlocks[e + 1].ByteCount >= 3)
                *loop = im->ExtensionBlocks[e + 1].Bytes[1] | im->ExtensionBlocks[e + 1].Bytes[2] << 8;
        }
        GraphicsControlBlock gcb;
        // Defaults for a frame without a control extension: it stays on the screen, has no delay
        // and no transparent index.
        gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
        gcb.DelayTime = 0;
        gcb.TransparentColor = NO_TRANSPARENT_COLOR;
        DGifSavedExtensionToGCB(gif, k, &gcb);
        const GifImageDesc& d = im->ImageDesc;
        const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
        // A frame that reaches past the screen is refused, because RgbaAt would address pixels
        // outside the buffer.
        if (!map || d.Left + d.Width > screen.w || d.Top + d.Height > screen.h) { ok = 0; break; }
        // Saved before drawing, since the disposal mode "previous" has to bring back the screen as
        // it was without this frame.
        Rgba before = screen;
        for (int y = 0; y < d.Height; y++)
            for (int x = 0; x < d.Width; x++) {
                int i = im->RasterBits[(size_t)y * d.Width + x];
                if (i == gcb.TransparentColor) continue;
                unsigned char* p = RgbaAt(screen, d.Left + x, d.Top + y);
                const GifColorType& c = map->Colors[i % map->ColorCount];
                p[0] = c.Red; p[1] = c.Green; p[2] = c.Blue; p[3] = 255;
            }
        // Taken before the disposal, which describes what happens after the frame has been shown.
        // The other way round, a frame disposed to background would be missing from its own
        // picture.
        frames->push_back(screen);
        delays->push_back(gcb.DelayTime);
        // Clears just the frame's own rectangle, and to transparent, not to the background colour
        // named in the file.
        if (gcb.DisposalMode == DISPOSE_BACKGROUND)
            for (int y = 0; y < d.Height; y++) memset(RgbaAt(screen, d.Left, d.Top + y), 0, (size_t)d.Width * 4);
        else if (gcb.DisposalMode == DISPOSE_PREVIOUS)
            screen = before;
    }
    DGifCloseFile(gif, &err);
    return ok;
}

int RefTiffPages(const std::string& path, std::vector<Rgb>* pages)
{
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif) return 0;
    pages->clear();
    int ok = 1;
    // TIFFOpen has already loaded the first directory, so the loop body runs before it moves on.
    // An unreadable page ends it with 0, and the pages before it stay in the list.
    do {
        uint32_t w, h;
        std::vector<uint32_t> raster;
        ok = RefTiffRaster(tif, &raster, &w, &h);
        if (!ok) break;
        Rgb page = MakeRgb((int)w, (int)h);
        for (size_t i = 0; i < raster.size(); i++) {
            // Premultiplied: over white is c + 255 - a.
            unsigned a = TIFFGetA(raster[i]);
            // For a stored 64 at alpha 128 this is 64 + 255 - 128 = 191. The limit catches files
            // whose colour is larger than their alpha.
            page.px[3 * i] = (unsigned char)std::min(255u, TIFFGetR(raster[i]) + 255 - a);
            page.px[3 * i + 1] = (unsigned char)std::min(255u, TIFFGetG(raster[i]) + 255 - a);
            page.px[3 * i + 2] = (unsigned char)std::min(255u, TIFFGetB(raster[i]) + 255 - a);
        }
        pages->push_back(page);
    } while (TIFFReadDirectory(tif));
    TIFFClose(tif);
    return ok;
}

// Goes by the first bytes, not by the extension, so a file written in the wrong format is noticed.
// JPEG has no alpha and gives 0 here; use RefDecode for it.
int RefDecodeRgba(const std::string& path, Rgba* out)
{
    std::string d = ReadBytes(path);
    if (d.size() < 8) return 0;
    const unsigned char* p = (const unsigned char*)d.data();
    if (memcmp(p, "\x89PNG", 4) == 0) return RefPngRgba(d, out);
    if (memcmp(p, "GIF8", 4) == 0) return RefGifRgba(d, out);
    if (memcmp(p, "II*\0", 4) == 0 || memcmp(p, "MM\0*", 4) == 0) return RefTiffRgba(path, out);
    if (p[0] == 'B' && p[1] == 'M') return RefBmpRgba(d, out);
    return 0;
}

int RefDecode(const std::string& path, Rgb* out)
{
    std::string d = ReadBytes(path);
    if (d.size() < 8) return 0;
    const unsigned char* p = (const unsigned char*)d.data();
    if (p[0] == 0xFF && p[1] == 0xD8) return RefJpeg(d, out);
    if (memcmp(p, "\x89PNG", 4) == 0) return RefPng(d, out);
    if (memcmp(p, "GIF8", 4) == 0) return RefGif(d, out);
    // libtiff opens the file by itself, so the path is passed and not the bytes already read.
    if (memcmp(p, "II*\0", 4) == 0 || memcmp(p, "MM\0*", 4) == 0) return RefTiff(path, out);
    if (p[0] == 'B' && p[1] == 'M') return RefBmp(d, out);
    return 0;
}

int RefTiffCompression(const std::string& path)
{
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif) return -1;
    // Must be 16 bits wide, because TIFFGetField stores this tag through the pointer as a 16-bit
    // value.
    uint16_t c = 0;
    int ok = TIFFGetField(tif, TIFFTAG_COMPRESSION, &c);
    TIFFClose(tif);
    return ok ? c : -1;
}

int RefJpegSamples(const std::string& path, std::vector<unsigned char>* samples, int* w, int* h, int* components)
{
    std::string d = ReadBytes(path);
    if (d.size() < 4) return 0;
    struct jpeg_decompress_struct c;
    struct jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_decompress(&c);
    jpeg_mem_src(&c, (const unsigned char*)d.data(), (unsigned long)d.size());
    if (jpeg_read_header(&c, TRUE) != JPEG_HEADER_OK) { jpeg_destroy_decompress(&c); return 0; }
    if (c.jpeg_color_space == JCS_YCbCr) c.out_color_space = JCS_RGB;  // as stored: YCCK stays CMYK
    jpeg_start_decompress(&c);
    *w = (int)c.output_width;
    *h = (int)c.output_height;
    *components = c.output_components;
    // The number of components is known only after jpeg_start_decompress, once the output colour
    // space is settled: 1 for grey, 3 for RGB, 4 for CMYK. CMYK samples are returned as the file
    // has them, without inverting.
    samples->assign((size_t)*w * *h * *components, 0);
    while (c.output_scanline < c.output_height) {
        JSAMPROW r = &(*samples)[(size_t)c.output_scanline * *w * *components];
        jpeg_read_scanlines(&c, &r, 1);
    }
    jpeg_finish_decompress(&c);
    jpeg_destroy_decompress(&c);
    return 1;
}

// ---- metadata fixtures ------------------------------------------------------------------

std::string DebianProfile(const char* name)
{
    // A profile that isn't installed gives an empty string, which the caller can test for.
    return ReadBytes(std::string("/usr/share/color/icc/") + name);
}

std::string PngWithChunks(const std::string& png, const std::string& chunks)
{
    // The signature, then the length, type, 13 data bytes and checksum of IHDR, 33 bytes in all.
    // Chunks put there come before the palette and the image data, as an iCCP chunk must.
    const size_t afterIhdr = 8 + 4 + 4 + 13 + 4;
    return png.substr(0, afterIhdr) + chunks + png.substr(afterIhdr);
}

std::string IccpChunk(const std::string& icc)
{
    // compressBound gives the largest size the compressed data can reach, so the buffer can't be
    // too small. compress2 puts the true length into zn, and the string is cut to it.
    std::string z(compressBound((uLong)icc.size()) + 16, '\0');
    uLongf zn = (uLongf)z.size();
    compress2((Bytef*)&z[0], &zn, (const Bytef*)icc.data(), (uLong)icc.size(), 9);
    z.resize(zn);
    // The data starts with a profile name ended by a zero byte, then a zero for the deflate
    // method, five bytes together.
    return PngChunk("iCCP", std::string("icc\0\0", 5) + z);
}

std::string GifWithProfile(const std::string& gif, const std::string& icc)
{
    // Header and logical screen (13 bytes), then the global colour table.
    unsigned char flags = (unsigned char)gif[10];
    // The top flag bit says whether there is a global table, and the low three bits give its size.
    // For 7 it has 2 << 7 = 256 colours, so the insertion point is 13 + 768 = 781.
    size_t at = 13 + ((flags & 0x80) ? 3u * (2u << (flags & 7)) : 0u);
    std::string ext("\x21\xFF\x0B" "ICCRGBG1012", 14);
    // GIF data comes in blocks of at most 255 bytes, each after its length. A profile of 600 bytes
    // becomes 255, 255 and 90, and the zero length after the loop ends the extension.
    for (size_t i = 0; i < icc.size(); i += 255) {
        size_t n = std::min((size_t)255, icc.size() - i);
        ext += (char)n;
        ext += icc.substr(i, n);
    }
    ext += '\0';
    return gif.substr(0, at) + ext + gif.substr(at);
}

static void PutLe(std::string& s, size_t at, unsigned v, int bytes)
{
    // Overwrites bytes in place, so the string must already reach to at + bytes.
    for (int i = 0; i < bytes; i++) s[at + (size_t)i] = (char)(v >> (8 * i));
}

std::string BmpV5Bytes(const Rgb& im, const std::string& icc)
{
    size_t row = ((size_t)im.w * 3 + 3) & ~(size_t)3, pixels = row * im.h;
    // Fields not set below stay 0, among them the compression at offset 30, where 0 means
    // uncompressed.
    std::string f(14 + 124, '\0');
    f[0] = 'B'; f[1] = 'M';
    PutLe(f, 10, 14 + 124, 4);
    PutLe(f, 14, 124, 4);
    PutLe(f, 18, (unsigned)im.w, 4);
    PutLe(f, 22, (unsigned)im.h, 4);
    PutLe(f, 26, 1, 2);
    PutLe(f, 28, 24, 2);
    PutLe(f, 34, (unsigned)pixels, 4);
    PutLe(f, 70, icc.empty() ? 0x73524742u : 0x4D424544u, 4);  // 'sRGB' or 'MBED'
    PutLe(f, 122, 4, 4);  // intent: perceptual
    if (!icc.empty()) {
        PutLe(f, 126, (unsigned)(124 + pixels), 4);  // from the header's start
        PutLe(f, 130, (unsigned)icc.size(), 4);
    }
    // Rows go from the bottom up, to match the positive height in the header.
    for (int y = im.h - 1; y >= 0; y--) {
        std::string r(row, '\0');
        for (int x = 0; x < im.w; x++) {
            const unsigned char* p = RgbAt(im, x, y);
            r[3 * (size_t)x] = (char)p[2]; r[3 * (size_t)x + 1] = (char)p[1]; r[3 * (size_t)x + 2] = (char)p[0];
        }
        f += r;
    }
    f += icc;
    // Comes last, as the total size is known only when the pixels and the profile have been added.
    PutLe(f, 2, (unsigned)f.size(), 4);
    return f;
}

// ---- EXIF blocks ----------------------------------------------------------------------

static std::string Num(unsigned v, int bytes, int be)
{
    std::string s((size_t)bytes, '\0');
    // For 0x0112 in two bytes this gives 01 12 in big-endian order and 12 01 in little-endian.
    // ReadNum is the reverse.
    for (int i = 0; i < bytes; i++) s[(size_t)(be ? bytes - 1 - i : i)] = (char)(v >> (8 * i));
    return s;
}

// One entry before it is laid out. The value already holds its bytes in the block's byte order,
// and count is the number of items, not of bytes.
typedef struct ExifEntry { unsigned tag, type, count; std::string value; } ExifEntry;

// Must agree to the byte with what AppendIfd writes, because ExifBlock works out its offsets from
// this before anything is written. Values over 4 bytes are stored outside the entry and rounded up
// to an even length, so one of 13 bytes adds 14.
static size_t IfdSize(const std::vector<ExifEntry>& e)
{
    size_t n = 2 + 12 * e.size() + 4;
    for (const ExifEntry& x : e) if (x.value.size() > 4) n += (x.value.size() + 1) & ~(size_t)1;
    return n;
}

// An IFD at the block's current end, its long values right after it.
static void AppendIfd(std::string& out, const std::vector<ExifEntry>& e, unsigned next, int be)
{
    // data is where the long values will start: after the count, the 12-byte entries and the
    // 4-byte link to the next IFD.
    size_t at = out.size(), data = at + 2 + 12 * e.size() + 4;
    std::string values;
    out += Num((unsigned)e.size(), 2, be);
    for (const ExifEntry& x : e) {
        out += Num(x.tag, 2, be) + Num(x.type, 2, be) + Num(x.count, 4, be);
        if (x.value.size() <= 4) {
            // Short values sit in the entry itself, at the left of the 4-byte field in either byte
            // order, with zeros after them.
            out += x.value + std::string(4 - x.value.size(), '\0');
        } else {
            out += Num((unsigned)(data + values.size()), 4, be);
            values += x.value;
            // Keeps the next value at an even offset, as TIFF asks for.
            if (values.size() & 1) values += '\0';
        }
    }
    out += Num(next, 4, be);
    out += values;
}

std::string ExifBlock(const ExifFields& s)
{
    int be = s.bigEndian;
    auto ascii = [](unsigned tag, const std::string& v) { return ExifEntry{ tag, 2, (unsigned)v.size() + 1, v + '\0' }; };
    std::vector<ExifEntry> ifd0, exif, gps, ifd1;
    // TIFF wants the entries of an IFD in ascending order of their tags, so keep the order of
    // these lines when adding a field. The two pointers added further down have the highest tags
    // of IFD0.
    if (!s.model.empty()) ifd0.push_back(ascii(0x0110, s.model));
    if (s.orientation) ifd0.push_back(ExifEntry{ 0x0112, 3, 1, Num((unsigned)s.orientation, 2, be) });
    if (!s.date.empty()) exif.push_back(ascii(0x9003, s.date));
    if (s.pixelType) {
        // Type 3 is a 16-bit number. Other types given here are written with 4 bytes.
        int bytes = s.pixelType == 3 ? 2 : 4;
        exif.push_back(ExifEntry{ 0xA002, (unsigned)s.pixelType, 1, Num((unsigned)s.pixelW, bytes, be) });
        exif.push_back(ExifEntry{ 0xA003, (unsigned)s.pixelType, 1, Num((unsigned)s.pixelH, bytes, be) });
    }
    if (s.gps) {
        gps.push_back(ExifEntry{ 0x0001, 2, 2, std::string("N\0", 2) });
        gps.push_back(ExifEntry{ 0x0002, 5, 3, Num(48, 4, be) + Num(1, 4, be) + Num(51, 4, be) + Num(1, 4, be) +
                                                Num(2376, 4, be) + Num(100, 4, be) });
    }
    if (s.thumbnail) ifd1.push_back(ExifEntry{ 0x0103, 3, 1, Num(6, 2, be) });
    // Offsets first: IFD0, then the EXIF, GPS and thumbnail IFDs in turn.
    if (!exif.empty()) ifd0.push_back(ExifEntry{ 0x8769, 4, 1, "" });
    if (!gps.empty()) ifd0.push_back(ExifEntry{ 0x8825, 4, 1, "" });
    // IFD0 starts after the 8-byte header. The pointer entries must already be in it, or its size
    // would be wrong; their values may still be empty, because an empty and a 4-byte value take
    // the same space. A part that is left out adds 0 to the offsets after it.
    size_t exifAt = 8 + IfdSize(ifd0), gpsAt = exifAt + (exif.empty() ? 0 : IfdSize(exif));
    size_t ifd1At = gpsAt + (gps.empty() ? 0 : IfdSize(gps));
    for (ExifEntry& e : ifd0) {
        if (e.tag == 0x8769) e.value = Num((unsigned)exifAt, 4, be);
        if (e.tag == 0x8825) e.value = Num((unsigned)gpsAt, 4, be);
    }
    std::string out = be ? std::string("MM\0*", 4) : std::string("II*\0", 4);
    out += Num(8, 4, be);
    AppendIfd(out, ifd0, ifd1.empty() ? 0 : (unsigned)ifd1At, be);
    if (!exif.empty()) AppendIfd(out, exif, 0, be);
    if (!gps.empty()) AppendIfd(out, gps, 0, be);
    if (!ifd1.empty()) AppendIfd(out, ifd1, 0, be);
    return out;
}

static unsigned ReadNum(const std::string& b, size_t at, int bytes, int be)
{
    unsigned v = 0;
    // No bounds are checked, so callers make sure first that at + bytes lies inside the data.
    for (int i = 0; i < bytes; i++) v |= (unsigned)(unsigned char)b[at + (size_t)(be ? bytes - 1 - i : i)] << (8 * i);
    return v;
}

// The offset of an IFD's entry with that tag, or 0.
static size_t FindEntry(const std::string& b, size_t ifd, unsigned tag, int be)
{
    // An IFD can't start inside the 8-byte header, so an offset of 0 from a missing pointer ends
    // here, and 0 is free to mean that nothing was found.
    if (ifd < 8 || ifd + 2 > b.size()) return 0;
    unsigned n = ReadNum(b, ifd, 2, be);
    // The count comes from the data and may be too large, so each entry must also lie completely
    // inside the block.
    for (unsigned i = 0; i < n && ifd + 2 + 12 * (i + 1) <= b.size(); i++)
        if (ReadNum(b, ifd + 2 + 12 * i, 2, be) == tag) return ifd + 2 + 12 * i;
    return 0;
}

std::string ExifValue(const std::string& b, int which, unsigned tag)
{
    if (b.size() < 8 || (b.compare(0, 2, "II") != 0 && b.compare(0, 2, "MM") != 0)) return "";
    int be = b[0] == 'M';
    size_t ifd = ReadNum(b, 4, 4, be);
    if (which == EXIF_IFD_EXIF || which == EXIF_IFD_GPS) {
        size_t e = FindEntry(b, ifd, which == EXIF_IFD_EXIF ? 0x8769 : 0x8825, be);
        // The pointer's value is 8 bytes into its entry. Without a pointer ifd becomes 0,
        // FindEntry finds nothing, and the result is an empty string.
        ifd = e ? ReadNum(b, e + 8, 4, be) : 0;
    } else if (which == EXIF_IFD1) {
        // The link to the thumbnail IFD follows the last entry of IFD0, at ifd + 2 + 12 * n.
        size_t next = ifd + 2 + 12 * (size_t)(ifd + 2 <= b.size() ? ReadNum(b, ifd, 2, be) : 0);
        ifd = next + 4 <= b.size() ? ReadNum(b, next, 4, be) : 0;
    }
    size_t e = FindEntry(b, ifd, tag, be);
    if (!e) return "";
    unsigned type = ReadNum(b, e + 2, 2, be), count = ReadNum(b, e + 4, 4, be);
    // Bytes per item for the TIFF types 1 to 10; index 0 is not a type.
    static const int sizes[] = { 0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8 };
    if (type < 1 || type > 10 || count > 1000000) return "";
    // Up to 4 bytes are in the entry itself, more are at the offset stored there. Two 16-bit
    // numbers still fit, while one rational takes 8 bytes and needs an offset.
    size_t bytes = (size_t)sizes[type] * count, at = bytes <= 4 ? e + 8 : ReadNum(b, e + 8, 4, be);
    if (at + bytes > b.size()) return "";
    // Text ends at its first zero byte, or at its full length when it has none.
    if (type == 2) return std::string(b.data() + at, strnlen(b.data() + at, bytes));
    std::string out;
    // Numbers are joined by spaces, and rationals are shown unreduced, so a test sees what was
    // stored: the GPS latitude from ExifBlock reads "48/1 51/1 2376/100".
    for (unsigned i = 0; i < count; i++) {
        if (i) out += ' ';
        if (type == 5 || type == 10)
            out += std::to_string(ReadNum(b, at + 8 * i, 4, be)) + "/" + std::to_string(ReadNum(b, at + 8 * i + 4, 4, be));
        else
            out += std::to_string(ReadNum(b, at + (size_t)sizes[type] * i, sizes[type], be));
    }
    return out;
}

// Returns the block from its TIFF header on, so ExifValue can read it whichever format it came
// from. A PNG chunk holds it bare, while in a JPEG it follows a 6-byte prefix. Without a block the
// result is empty.
std::string FileExifBlock(const std::string& path)
{
    std::string d = ReadBytes(path);
    if (d.size() > 4 && (unsigned char)d[0] == 0xFF && (unsigned char)d[1] == 0xD8) {
        for (size_t at = 2; at + 4 <= d.size() && (unsigned char)d[at] == 0xFF;) {
            unsigned marker = (unsigned char)d[at + 1], len = ReadNum(d, at + 2, 2, 1);
            if (marker == 0xDA || len < 2) break;  // start of scan: no more metadata
            // The length counts its own 2 bytes and the prefix's 6, so the block is len - 8 bytes
            // long and starts 10 bytes after the marker.
            if (marker == 0xE1 && len >= 8 && d.compare(at + 4, 6, std::string("Exif\0\0", 6)) == 0)
                return d.substr(at + 10, len - 8);
            at += 2 + len;
        }
    } else if (d.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0) {
        for (size_t at = 8; at + 12 <= d.size();) {
            unsigned len = ReadNum(d, at, 4, 1);
            if (d.compare(at + 4, 4, "eXIf") == 0) return d.substr(at + 8, len);
            // A chunk has 12 bytes besides its data: the length, the type and the checksum.
            at += 12 + (size_t)len;
        }
    }
    return "";
}

std::string FileProfile(const std::string& path)
{
    std::string d = ReadBytes(path), out;
    if (d.size() < 8) return out;
    const unsigned char* p = (const unsigned char*)d.data();
    if (p[0] == 0xFF && p[1] == 0xD8) {
        struct jpeg_decompress_struct c;
        struct jpeg_error_mgr err;
        c.err = jpeg_std_error(&err);
        jpeg_create_decompress(&c);
        jpeg_mem_src(&c, p, (unsigned long)d.size());
        // libjpeg skips these markers unless it is told to keep them, so this must come before the
        // header is read. A large profile is spread over several markers, which
        // jpeg_read_icc_profile joins.
        jpeg_save_markers(&c, JPEG_APP0 + 2, 0xFFFF);
        JOCTET* icc = NULL;
        unsigned n = 0;
        if (jpeg_read_header(&c, TRUE) == JPEG_HEADER_OK && jpeg_read_icc_profile(&c, &icc, &n)) out.assign((const char*)icc, n);
        free(icc);
        jpeg_destroy_decompress(&c);
    } else if (memcmp(p, "\x89PNG", 4) == 0) {
        png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
        png_infop info = png_create_info_struct(png);
        MemRead m = { &d, 0 };
        png_set_read_fn(png, &m, [](png_structp s, png_bytep buf, size_t n) {
            MemRead* r = (MemRead*)png_get_io_ptr(s);
            // libpng expects all n bytes or an error. png_error doesn't return but jumps back to
            // the setjmp below.
            if (r->pos + n > r->data->size()) png_error(s, "truncated");
            memcpy(buf, r->data->data() + r->pos, n);
            r->pos += n;
        });
        // An error in libpng comes back to this test with a value other than 0 and skips the
        // reading. The structures are still destroyed, and the result stays empty.
        if (!setjmp(png_jmpbuf(png))) {
            png_read_info(png, info);
            png_charp name;
            int method;
            png_bytep icc;
            png_uint_32 n;
            // The profile belongs to info, so it is copied before the structures are destroyed.
            // The TIFF branch copies before TIFFClose for the same reason.
            if (png_get_iCCP(png, info, &name, &method, &icc, &n)) out.assign((const char*)icc, n);
        }
        png_destroy_read_struct(&png, &info, NULL);
    } else if (memcmp(p, "II*\0", 4) == 0 || memcmp(p, "MM\0*", 4) == 0) {
        TIFF* tif = TIFFOpen(path.c_str(), "r");
        uint32_t n = 0;
        void* icc = NULL;
        if (tif && TIFFGetField(tif, TIFFTAG_ICCPROFILE, &n, &icc)) out.assign((const char*)icc, n);
        if (tif) TIFFClose(tif);
    } else if (memcmp(p, "GIF8", 4) == 0) {
        // After the 11-byte name come the blocks made as in GifWithProfile. Each step jumps over
        // one length byte and its data, and a length of 0 ends the profile.
        size_t at = d.find("ICCRGBG1012");
        if (at != std::string::npos)
            for (at += 11; at < d.size() && d[at] != '\0'; at += 1 + (unsigned char)d[at])
                out += d.substr(at + 1, (unsigned char)d[at]);
    } else if (p[0] == 'B' && p[1] == 'M' && d.size() >= 14 + 124 && Le32(d, 14) >= 124 && Le32(d, 70) == 0x4D424544) {
        // The header counts the offset from its own start, which is 14 bytes into the file.
        size_t at = 14 + (size_t)Le32(d, 126), n = Le32(d, 130);
        if (at + n <= d.size()) out = d.substr(at, n);
    }
    return out;
}

Rgb LcmsToSrgb(int w, int h, const std::vector<unsigned char>& samples, int components, const std::string& icc)
{
    Rgb out = MakeRgb(w, h);
    cmsHPROFILE in = cmsOpenProfileFromMem(icc.data(), (cmsUInt32Number)icc.size()), srgb = cmsCreate_sRGBProfile();
    // The reversed CMYK format takes 255 as no ink, like the samples of JpegCmykBytes.
    cmsUInt32Number format = components == 1 ? TYPE_GRAY_8 : components == 3 ? TYPE_RGB_8 : TYPE_CMYK_8_REV;
    // If the profile can't be opened or doesn't suit the number of components, there is no
    // transform and the result stays black.
    cmsHTRANSFORM t = in ? cmsCreateTransform(in, format, srgb, TYPE_RGB_8, INTENT_PERCEPTUAL, 0) : NULL;
    if (t) cmsDoTransform(t, samples.data(), out.px.data(), (cmsUInt32Number)((size_t)w * h));
    if (t) cmsDeleteTransform(t);
    if (in) cmsCloseProfile(in);
    cmsCloseProfile(srgb);
    return out;
}

std::vector<unsigned char> LcmsSrgbToCmyk(const Rgb& im, const std::string& icc)
{
    // Uses the same reversed ink values, so the result can go to JpegFromSamples with 4
    // components. Without a usable profile all samples stay 0.
    std::vector<unsigned char> out((size_t)im.w * im.h * 4);
    cmsHPROFILE srgb = cmsCreate_sRGBProfile(), cmyk = cmsOpenProfileFromMem(icc.data(), (cmsUInt32Number)icc.size());
    cmsHTRANSFORM t = cmyk ? cmsCreateTransform(srgb, TYPE_RGB_8, cmyk, TYPE_CMYK_8_REV, INTENT_PERCEPTUAL, 0) : NULL;
    if (t) cmsDoTransform(t, im.px.data(), out.data(), (cmsUInt32Number)((size_t)im.w * im.h));
    if (t) cmsDeleteTransform(t);
    if (cmyk) cmsCloseProfile(cmyk);
    cmsCloseProfile(srgb);
    return out;
}

// ---- ImageMagick ------------------------------------------------------------------------

int g_haveMagick = 0;
int g_havePngcheck = 0;

std::string RunTool(const std::string& command)
{
    std::string out;
    // Error output is merged in, because compare prints its metric there. It also means that a
    // tool's complaint ends up in the returned text.
    FILE* f = popen((command + " 2>&1").c_str(), "r");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
    return out;
}

void ParseTestArgs(int argc, char** argv)
{
    // An option switches its checks on only when the tool really answers, so asking for one that
    // isn't installed leaves them off. Other arguments are ignored.
    for (int i = 1; i < argc; i++)
        if (strcmp(argv[i], "--magick") == 0) g_haveMagick = RunTool("convert -version").find("ImageMagick") != std::string::npos;
        else if (strcmp(argv[i], "--pngcheck") == 0) g_havePngcheck = RunTool("pngcheck -h").find("PNG") != std::string::npos;
    printf("ImageMagick cross-checks: %s, pngcheck: %s\n", g_haveMagick ? "on" : "off", g_havePngcheck ? "on" : "off");
}

int MagickDecodeRgba(const std::string& path, Rgba* out)
{
    int w = 0, h = 0;
    // -coalesce: a GIF frame on its whole screen, as a viewer shows it.
    if (sscanf(RunTool("convert '" + path + "[0]' -coalesce -format '%w %h' info:").c_str(), "%d %d", &w, &h) != 2 ||
        w <= 0 || h <= 0)
        return 0;
    std::string raw = RunTool("convert '" + path + "[0]' -coalesce -depth 8 rgba:-");
    // Messages of the tool would be mixed with the pixels and change the length, so any other size
    // than w * h * 4 is treated as a failure.
    if (raw.size() != (size_t)w * h * 4) return 0;
    *out = MakeRgba(w, h);
    memcpy(out->px.data(), raw.data(), raw.size());
    return 1;
}

double MagickPsnr(const std::string& a, const std::string& b)
{
    std::string s = RunTool("compare -metric PSNR '" + a + "' '" + b + "' null:");
    // Equal images are reported as infinite; 99 is what Psnr gives for them, so both can be held
    // to the same limits.
    if (s.compare(0, 3, "inf") == 0) return 99;
    char* end = NULL;
    double v = strtod(s.c_str(), &end);
    // strtod leaves end at the start when the text doesn't begin with a number, for example with
    // an error message, and the result is then -1. Text after the number is ignored.
    return end && end != s.c_str() ? v : -1;
}
