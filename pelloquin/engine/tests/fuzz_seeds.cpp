// Writes the seed corpus of the decoder fuzzer: small valid files of every
// format and the variants the decoders treat apart.
//   pelloquin_fuzz_seeds FOLDER
#include "encoders.h"
#include "imaging.h"
#include "test_support.h"

#include <stdio.h>

#include <png.h>
#include <tiffio.h>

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
    ImageBitmap* bmp = ToBitmap(im);
    ok &= SaveBitmapAsBMP(bmp, (dir + "/rgb.bmp").c_str());
    ok &= SaveBitmapAsGIF(bmp, (dir + "/photo.gif").c_str());
    ok &= SaveBitmapAsTIFF(bmp, (dir + "/g4.tif").c_str(), 3);
    DeleteImageBitmap(bmp);
    printf("seeds in %s: %s\n", dir.c_str(), ok ? "written" : "FAILED");
    return ok ? 0 : 1;
}
