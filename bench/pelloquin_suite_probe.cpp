// One file of a public image test suite through the engine, checked against
// the suite's own expectation. The file is converted as a batch converts it
// (ProcessImage, output in the format of its own extension) at a ratio;
// the output is read back with the codec libraries' plain readers (not the
// engine's) and compared, image by image, with the expected images: the
// suite's reference renderings, or another decoder's (ImageMagick, libtiff's
// tiff2rgba, Chromium for files a suite calls invalid), reduced by the exact
// area average when the ratio is not 100.
//   pelloquin_suite_probe [options] INPUT
//     --percent P     the ratio (default 100)
//     --tiff-level L  the TIFF level (default 1, LZW)
//     --out DIR       where the output goes (default .)
//     --ref FILE      an expected image, in order (PNG, GIF: its first frame,
//                     BMP, TIFF: every page; FILE.rgba: raw RGBA of --size)
//     --size WxH      the size of raw references
//     --loop N        the expected loop count (-1: none)
//     --delays A,B,.. the expected delays, hundredths of a second
//     --invalid       the suite calls the file invalid: a refusal passes; an
//                     output must match the references (none given: it fails)
//     --or            the references after it are another rendering the
//                     suite allows
//     --write-only    only convert (for the size table)
//     --first-size WxH  where no other reader takes the file: only the first
//                     image's size is checked
//     --tol N         the largest difference allowed in a lossless output
//                     (alpha, and colour over white; default 1)
//     --psnr DB       the least PSNR (colour over white) of a lossy output:
//                     JPEG, or a GIF that needed colour reduction (default 26)
// Prints one line, PASS or FAIL with what differs; exit code 0 on a pass.
#include "batch_settings.h"
#include "formats/format.h"
#include "image_pipeline.h"
#include "test_support.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <tiffio.h>

static int ReadRaw(const std::string& path, int w, int h, Rgba* out)
{
    std::string d = ReadBytes(path);
    if (w <= 0 || h <= 0 || d.size() != (size_t)w * h * 4) return 0;
    *out = MakeRgba(w, h);
    memcpy(out->px.data(), d.data(), d.size());
    return 1;
}

// Every page of a TIFF with libtiff's RGBA interface, unpremultiplied.
static int TiffPagesRgba(const std::string& path, std::vector<Rgba>* pages)
{
    TIFFSetWarningHandler(NULL);
    TIFFSetErrorHandler(NULL);
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif) return 0;
    int ok = 1;
    do {
        uint32_t w = 0, h = 0;
        TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
        std::vector<uint32_t> raster((size_t)w * h);
        if (!w || !h || !TIFFReadRGBAImageOriented(tif, w, h, raster.data(), ORIENTATION_TOPLEFT, 0)) {
            ok = 0;
            break;
        }
        Rgba page = MakeRgba((int)w, (int)h);
        for (size_t i = 0; i < raster.size(); i++) {
            unsigned a = TIFFGetA(raster[i]), c[3] = { TIFFGetR(raster[i]), TIFFGetG(raster[i]), TIFFGetB(raster[i]) };
            for (int k = 0; k < 3; k++) {
                unsigned v = a ? (c[k] * 255 + a / 2) / a : 0;
                page.px[4 * i + k] = (unsigned char)(v > 255 ? 255 : v);
            }
            page.px[4 * i + 3] = (unsigned char)a;
        }
        pages->push_back(page);
    } while (TIFFReadDirectory(tif));
    TIFFClose(tif);
    return ok && !pages->empty();
}

// The images of a file by its content, with the plain readers.
static int ReadImages(const std::string& path, std::vector<Rgba>* images, std::vector<int>* delays, int* loop)
{
    std::string d = ReadBytes(path);
    images->clear();
    delays->clear();
    *loop = -2;  // not an animation format
    if (d.size() >= 4 && memcmp(d.data(), "GIF8", 4) == 0) return RefGifFrames(path, images, delays, loop);
    if (d.size() >= 4 && (memcmp(d.data(), "II*\0", 4) == 0 || memcmp(d.data(), "MM\0*", 4) == 0))
        return TiffPagesRgba(path, images);
    Rgba one;
    if (d.size() >= 2 && (unsigned char)d[0] == 0xFF && (unsigned char)d[1] == 0xD8) {
        Rgb rgb;
        if (!RefDecode(path, &rgb)) return 0;
        one = MakeRgba(rgb.w, rgb.h);
        for (size_t i = 0; i < rgb.px.size() / 3; i++) {
            memcpy(&one.px[4 * i], &rgb.px[3 * i], 3);
            one.px[4 * i + 3] = 255;
        }
        *loop = -4;  // lossy
        images->push_back(one);
        return 1;
    }
    if (!RefDecodeRgba(path, &one)) return 0;
    images->push_back(one);
    return 1;
}

// Colour over white and alpha: what a viewer shows, and how much shows.
static void Shown(const unsigned char* p, int out[4])
{
    for (int c = 0; c < 3; c++) out[c] = OverWhite(p[c], p[3]);
    out[3] = p[3];
}

typedef struct Diff {
    int max;       // the largest difference in any of the four
    double psnr;   // of the colours over white
    int alphaOff;  // pixels whose alpha is on the other side of half
} Diff;

static Diff Compare(const Rgba& a, const Rgba& b)
{
    Diff d = { 0, 99, 0 };
    double se = 0;
    for (size_t i = 0; i < a.px.size(); i += 4) {
        int x[4], y[4];
        Shown(&a.px[i], x);
        Shown(&b.px[i], y);
        for (int c = 0; c < 4; c++) {
            int e = abs(x[c] - y[c]);
            if (e > d.max) d.max = e;
            if (c < 3) se += (double)e * e;
        }
        if ((a.px[i + 3] >= 128) != (b.px[i + 3] >= 128)) d.alphaOff++;
    }
    double mse = se / ((double)a.px.size() / 4 * 3);
    if (mse > 0) d.psnr = 10 * log10(255.0 * 255.0 / mse);
    return d;
}

// A palette output of a picture with alpha that is neither 0 nor 255 (a
// reduced one): alpha goes to 0 or 255 at half. The reference is thresholded
// the same way; pixels close to half may fall either way.
static void ThresholdAlpha(Rgba* im)
{
    for (size_t i = 0; i < im->px.size(); i += 4) im->px[i + 3] = im->px[i + 3] >= 128 ? 255 : 0;
}

static int CountColoursRgba(const Rgba& im)
{
    std::vector<unsigned> seen;
    for (size_t i = 0; i < im.px.size(); i += 4) {
        if (im.px[i + 3] < 128) continue;
        seen.push_back((unsigned)im.px[i] << 16 | (unsigned)im.px[i + 1] << 8 | im.px[i + 2]);
    }
    std::sort(seen.begin(), seen.end());
    return (int)(std::unique(seen.begin(), seen.end()) - seen.begin());
}

// One set of expected images against the output's: "" when they match,
// else what differs.
static std::string Check(const std::vector<Rgba>& got, std::vector<Rgba> expect, int gif, int lossy, int percent, int tol,
                         double minPsnr, int* worst, double* worstPsnr)
{
    char msg[300];
    if (got.size() != expect.size()) {
        snprintf(msg, sizeof msg, "%zu images, expected %zu", got.size(), expect.size());
        return msg;
    }
    for (size_t k = 0; k < got.size(); k++) {
        Rgba want = expect[k];
        if (percent != 100) {
            int w = 0, h = 0;
            // An animation's frames all take the screen's target.
            ComputeTargetSize(expect[0].w, expect[0].h, &w, &h);
            if (!gif || got.size() == 1) ComputeTargetSize(want.w, want.h, &w, &h);
            want = ReferenceAreaAverageRgba(want, w, h);
        }
        if (got[k].w != want.w || got[k].h != want.h) {
            snprintf(msg, sizeof msg, "image %zu is %dx%d, expected %dx%d", k, got[k].w, got[k].h, want.w, want.h);
            return msg;
        }
        // A GIF holds alpha as 0 or 255, and its colours exactly only while
        // they fit a palette.
        int reduced = 0;
        if (gif) {
            ThresholdAlpha(&want);
            reduced = CountColoursRgba(want) > 255;
        }
        Diff d = Compare(got[k], want);
        int alphaSlack = gif && percent != 100 ? (int)(got[k].px.size() / 4 / 50) : 0;  // pixels near half alpha
        if (reduced || lossy || (gif && percent != 100)) {
            if (d.psnr < minPsnr || d.alphaOff > alphaSlack) {
                snprintf(msg, sizeof msg, "image %zu PSNR %.1f dB (at least %.0f), %d pixels' alpha off", k, d.psnr, minPsnr,
                         d.alphaOff);
                return msg;
            }
        } else if (d.max > tol) {
            snprintf(msg, sizeof msg, "image %zu differs by %d/255 (at most %d), PSNR %.1f dB", k, d.max, tol, d.psnr);
            return msg;
        }
        if (d.max > *worst) *worst = d.max;
        if (d.psnr < *worstPsnr) *worstPsnr = d.psnr;
    }
    return "";
}

int main(int argc, char** argv)
{
    int percent = 100, tiffLevel = 1, invalid = 0, tol = 1, rawW = 0, rawH = 0, loop = -3, writeOnly = 0;
    int firstW = 0, firstH = 0;
    double minPsnr = 26;
    std::string input, out = ".", delaysText;
    // Sets of references, any of which may match ("--or" between them); a
    // raw one with the size given before it.
    std::vector<std::vector<std::pair<std::string, std::pair<int, int>>>> groups(1);
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : "";
        if (a == "--percent") percent = atoi(v), i++;
        else if (a == "--tiff-level") tiffLevel = atoi(v), i++;
        else if (a == "--out") out = v, i++;
        else if (a == "--ref") groups.back().push_back({ v, { rawW, rawH } }), i++;
        else if (a == "--or") groups.emplace_back();
        else if (a == "--size") sscanf(v, "%dx%d", &rawW, &rawH), i++;
        else if (a == "--loop") loop = atoi(v), i++;
        else if (a == "--delays") delaysText = v, i++;
        else if (a == "--invalid") invalid = 1;
        else if (a == "--write-only") writeOnly = 1;
        else if (a == "--first-size") sscanf(v, "%dx%d", &firstW, &firstH), i++;
        else if (a == "--tol") tol = atoi(v), i++;
        else if (a == "--psnr") minPsnr = atof(v), i++;
        else input = a;
    }
    if (input.empty()) {
        fprintf(stderr, "usage: pelloquin_suite_probe [--percent P] [--ref FILE]... INPUT\n");
        return 2;
    }
    InitImaging();
    g_useResize = percent != 100;
    g_useCompress = 1;
    g_fixedWidth = 0;
    g_fixedHeight = 0;
    g_scaleRatio = (float)percent / 100.0f;
    g_jpegQuality = 90;
    g_pngCompressLevel = 6;
    g_tiffCompressLevel = tiffLevel;

    const char* base = strrchr(input.c_str(), '/');
    base = base ? base + 1 : input.c_str();
    std::string name = base, output = out + "/" + std::to_string(percent) + "-" + name;
    if (!HasImageExtension(name.c_str())) {
        printf("SKIP %s: not an image name\n", input.c_str());
        return 0;
    }
    CreateDirectoryA(out.c_str(), NULL);
    remove(output.c_str());
    char where[1300];
    snprintf(where, sizeof where, "%s %d%%", input.c_str(), percent);

    std::vector<std::vector<Rgba>> expects;
    for (const auto& group : groups) {
        std::vector<Rgba> expect;
        for (const auto& ref : group) {
            const std::string& r = ref.first;
            if (r.size() > 5 && r.compare(r.size() - 5, 5, ".rgba") == 0) {
                Rgba im;
                if (!ReadRaw(r, ref.second.first, ref.second.second, &im)) {
                    printf("FAIL %s: reference %s unreadable\n", where, r.c_str());
                    return 1;
                }
                expect.push_back(im);
            } else {
                std::vector<Rgba> ims;
                std::vector<int> dl;
                int lp;
                if (!ReadImages(r, &ims, &dl, &lp)) {
                    // A file the suite calls invalid whose reference reader
                    // made an unreadable file of it: no reference.
                    if (invalid) continue;
                    printf("FAIL %s: reference %s unreadable\n", where, r.c_str());
                    return 1;
                }
                if (lp != -2) ims.resize(1);  // a GIF reference: its first frame (Chromium's rendering)
                expect.insert(expect.end(), ims.begin(), ims.end());
            }
        }
        if (!expect.empty() || expects.empty()) expects.push_back(expect);
    }

    int written = ProcessImage(input.c_str(), output.c_str());
    if (writeOnly) {
        printf("%s %s\n", written ? "WROTE" : "FAILED", output.c_str());
        return written ? 0 : 1;
    }
    if (!written) {
        if (invalid) { printf("PASS %s: refused\n", where); return 0; }
        printf("FAIL %s: refused\n", where);
        return 1;
    }
    if (invalid && expects[0].empty()) {
        printf("FAIL %s: read, where the suite and Chromium expect no image\n", where);
        return 1;
    }
    std::vector<Rgba> got;
    std::vector<int> delays;
    int gotLoop;
    if (!ReadImages(output, &got, &delays, &gotLoop)) {
        printf("FAIL %s: the output cannot be read back\n", where);
        return 1;
    }
    if (firstW) {  // only the first image's size is known
        int w = firstW, h = firstH;
        if (percent != 100) ComputeTargetSize(firstW, firstH, &w, &h);
        if (got[0].w != w || got[0].h != h) {
            printf("FAIL %s: %dx%d, expected %dx%d\n", where, got[0].w, got[0].h, w, h);
            return 1;
        }
        printf("PASS %s: %zu image%s, the first %dx%d\n", where, got.size(), got.size() == 1 ? "" : "s", w, h);
        return 0;
    }
    int gif = gotLoop >= -1, lossy = gotLoop == -4, worst = 0;
    double worstPsnr = 99;
    std::string why;
    for (size_t g = 0; g < expects.size(); g++) {
        int w = 0;
        double p = 99;
        std::string m = Check(got, expects[g], gif, lossy, percent, tol, minPsnr, &w, &p);
        if (m.empty()) {
            why.clear();
            worst = w;
            worstPsnr = p;
            break;
        }
        if (g == 0) why = m;
    }
    if (!why.empty()) {
        printf("FAIL %s: %s\n", where, why.c_str());
        return 1;
    }
    if (loop != -3 && gif && got.size() > 1 && gotLoop != loop) {
        printf("FAIL %s: loop count %d, expected %d\n", where, gotLoop, loop);
        return 1;
    }
    if (!delaysText.empty() && got.size() > 1) {
        std::string have;
        for (size_t k = 0; k < delays.size(); k++) have += (k ? "," : "") + std::to_string(delays[k]);
        if (have != delaysText) {
            printf("FAIL %s: delays %s, expected %s\n", where, have.c_str(), delaysText.c_str());
            return 1;
        }
    }
    printf("PASS %s: %zu image%s, largest difference %d/255, PSNR %.1f dB\n", where, got.size(),
           got.size() == 1 ? "" : "s", worst, worstPsnr);
    return 0;
}
