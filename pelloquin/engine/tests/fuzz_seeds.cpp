// Writes the seed corpus of the decoder fuzzer: small valid files of every
// format and the variants the decoders treat apart, with and without ICC
// profiles (Debian's smallest) and EXIF blocks; and the files of the public
// test suites the tests keep (SUITES, its gif, bmp and tiff folders).
//   pelloquin_fuzz_seeds FOLDER [SUITES]
#include "formats/format.h"
#include "test_support.h"

#include <stdio.h>
#include <string.h>

#include <png.h>
#include <tiffio.h>

// Bitmaps as the pages a writer takes.
typedef struct Pages {
    FrameSource pub;
    std::vector<ImageBitmap*> list;
    size_t at = 0;
} Pages;

static const ImageBitmap* NextPage(FrameSource* src)
{
    Pages* p = (Pages*)src;
    return p->at < p->list.size() ? p->list[p->at++] : NULL;
}

int main(int argc, char** argv)
{
    if (argc < 2) return 2;
    std::string dir = argv[1];
    CreateDirectoryA(dir.c_str(), NULL);
    Rgb im = TestPattern(24, 16, 1);
    int ok = 1;
    ok &= WriteBytes(dir + "/baseline.jpg", JpegBytes(im, 75, 0, 0));
    ok &= WriteBytes(dir + "/progressive.jpg", JpegBytes(im, 75, 1, 0));
    ok &= WriteBytes(dir + "/grey.jpg", JpegBytes(im, 75, 0, 1));
    ok &= WriteBytes(dir + "/cmyk.jpg", JpegCmykBytes(im, 75));
    ok &= WriteBytes(dir + "/exif6.jpg", JpegWithOrientation(im, 6));
    ok &= WriteBytes(dir + "/rgb.png", PngBytes(24, 16, PNG_COLOR_TYPE_RGB, 8, 0, im.px));
    std::vector<unsigned char> rgba, idx(24 * 16), pal;
    for (size_t i = 0; i < im.px.size(); i += 3) { rgba.insert(rgba.end(), im.px.begin() + i, im.px.begin() + i + 3); rgba.push_back((unsigned char)i); }
    for (size_t i = 0; i < idx.size(); i++) idx[i] = (unsigned char)(i % 8);
    for (int i = 0; i < 8 * 3; i++) pal.push_back((unsigned char)(i * 10));
    ok &= WriteBytes(dir + "/rgba-interlaced.png", PngBytes(24, 16, PNG_COLOR_TYPE_RGBA, 8, 1, rgba));
    ok &= WriteBytes(dir + "/palette.png", PngBytes(24, 16, PNG_COLOR_TYPE_PALETTE, 8, 0, idx, pal, { 0, 128 }));
    ok &= WriteBytes(dir + "/interlaced.gif", GifBytes(30, 20, 3, 2, 24, 16, 1, 5, idx, pal, 0));
    ok &= WriteTiffFile(dir + "/lzw.tif", 24, 16, 3, 8, PHOTOMETRIC_RGB, COMPRESSION_LZW, 0, 5, 0, 6, 0, im.px);
    ok &= WriteTiffFile(dir + "/tiled.tif", 24, 16, 4, 8, PHOTOMETRIC_RGB, COMPRESSION_NONE, 1, 0, 16, 1, 1, rgba);
    // An animation with every disposal, transparency and a local map; a TIFF
    // of three pages (RGB, alpha, another size), and one in Group 4.
    std::vector<GifFrame> frames(4);
    for (int k = 0; k < 4; k++) {
        GifFrame& f = frames[(size_t)k];
        f.left = k * 3; f.top = k; f.w = 12; f.h = 10; f.disposal = k; f.delay = 10 * k;
        f.transparent = k % 2 ? 1 : -1;
        f.indices.resize(120);
        for (size_t i = 0; i < f.indices.size(); i++) f.indices[i] = (unsigned char)((i + (size_t)k) % 8);
        if (k == 2) f.localMap = pal;
    }
    ok &= WriteBytes(dir + "/animation.gif", AnimatedGifBytes(24, 16, pal, 0, frames));
    Rgba alpha = MakeRgba(24, 16);
    for (size_t i = 0; i < alpha.px.size(); i++) alpha.px[i] = (unsigned char)(i * 7);
    Pages pages;
    pages.list = { ToBitmap(im), ToAlphaBitmap(alpha), ToBitmap(TestPattern(9, 30, 2)) };
    memset(&pages.pub, 0, sizeof pages.pub);
    pages.pub.count = 3;
    pages.pub.Next = NextPage;
    ok &= WriteFrames(&pages.pub, (dir + "/pages.tif"), 1);
    pages.at = 0;
    ok &= WriteFrames(&pages.pub, (dir + "/pages-g4.tif"), 3);
    for (ImageBitmap* b : pages.list) DeleteImageBitmap(b);
    ImageBitmap* bmp = ToBitmap(im);
    ok &= WriteBitmap(bmp, (dir + "/rgb.bmp"));
    ok &= WriteBitmap(bmp, (dir + "/photo.gif"));
    ok &= WriteBitmap(bmp, (dir + "/g4.tif"), 3);
    DeleteImageBitmap(bmp);

    std::string rgbIcc = DebianProfile("compatibleWithAdobeRGB1998.icc"), greyIcc = DebianProfile("Gray.icc");
    std::string cmykIcc = DebianProfile("ghostscript/ps_cmyk.icc");
    ok &= !rgbIcc.empty() && !greyIcc.empty() && !cmykIcc.empty();
    ExifFields fields;
    fields.orientation = 6;
    fields.model = "seed";
    fields.date = "2024:01:02 03:04:05";
    fields.gps = 1;
    fields.pixelW = 24;
    fields.pixelH = 16;
    fields.thumbnail = 1;
    std::string exif = ExifBlock(fields);
    fields.bigEndian = 1;
    fields.pixelType = 4;
    std::string exifBe = ExifBlock(fields);
    std::vector<unsigned char> grey, cmyk;
    for (size_t i = 0; i < im.px.size(); i += 3) {
        grey.push_back(im.px[i + 1]);
        for (int c = 0; c < 3; c++) cmyk.push_back(im.px[i + (size_t)c]);
        cmyk.push_back((unsigned char)(i % 255));
    }
    ok &= WriteBytes(dir + "/profile-exif.jpg", JpegWithMetadata(im, 75, rgbIcc, exif));
    ok &= WriteBytes(dir + "/cmyk-profile.jpg", JpegFromSamples(24, 16, 4, cmyk, 75, cmykIcc, ""));
    ok &= WriteBytes(dir + "/grey-profile.jpg", JpegFromSamples(24, 16, 1, grey, 75, greyIcc, ""));
    std::string rgbPng = PngBytes(24, 16, PNG_COLOR_TYPE_RGB, 8, 0, im.px);
    ok &= WriteBytes(dir + "/profile-exif.png", PngWithChunks(rgbPng, IccpChunk(rgbIcc) + PngChunk("eXIf", exifBe)));
    ok &= WriteBytes(dir + "/grey-profile.png", PngWithChunks(PngBytes(24, 16, PNG_COLOR_TYPE_GRAY, 8, 0, grey), IccpChunk(greyIcc)));
    ok &= WriteTiffFile(dir + "/profile.tif", 24, 16, 3, 8, PHOTOMETRIC_RGB, COMPRESSION_NONE, 0, 4, 0, 1, 0, im.px, {}, rgbIcc);
    ok &= WriteTiffFile(dir + "/cmyk-profile.tif", 24, 16, 4, 8, PHOTOMETRIC_SEPARATED, COMPRESSION_LZW, 0, 4, 0, 1, 0, cmyk, {}, cmykIcc);
    ok &= WriteTiffFile(dir + "/cmyk-planar-profile.tif", 24, 16, 4, 8, PHOTOMETRIC_SEPARATED, COMPRESSION_NONE, 0, 4, 0, 1, 0, cmyk, {}, cmykIcc, 1);
    ok &= WriteBytes(dir + "/profile.gif", GifWithProfile(GifBytes(24, 16, 0, 0, 24, 16, 0, -1, idx, pal, 0), rgbIcc));
    ok &= WriteBytes(dir + "/profile-v5.bmp", BmpV5Bytes(im, rgbIcc));
    int suiteFiles = 0;
    for (const char* format : { "gif", "bmp", "tiff" }) {
        if (argc < 3) break;
        std::string from = std::string(argv[2]) + "/" + format;
        for (const std::string& name : ListDir(from)) {
            std::string data = ReadBytes(from + "/" + name);
            if (data.size() < 8 || name.find(".rgba") != std::string::npos) continue;  // raw references are no files
            ok &= WriteBytes(dir + "/suite-" + format + "-" + name, data);
            suiteFiles++;
        }
    }
    ok &= argc < 3 || suiteFiles > 0;
    printf("seeds in %s (%d from the suites): %s\n", dir.c_str(), suiteFiles, ok ? "written" : "FAILED");
    return ok ? 0 : 1;
}
