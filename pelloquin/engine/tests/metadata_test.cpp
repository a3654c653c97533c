// Tests of photo metadata through the pipeline: an RGB profile kept
// byte-identical where the output holds one, pixels converted to sRGB where
// they change colour space or the output holds none (mean CIEDE2000 against
// ImageMagick's -profile conversion natively, Little CMS under Wine), EXIF
// date, camera and GPS kept with orientation 1 and the new size, broken and
// oversized metadata treated as absent, and the EXIF patcher on crafted
// blocks. Natively the fixtures come from ImageMagick and exiftool, under
// Wine from the codec libraries.
#include "batch_settings.h"
#include "check.h"
#include "image_pipeline.h"
#include "formats/format.h"
#include "metadata.h"
#include "seams_headless.h"
#include "test_support.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <png.h>
#include <tiffio.h>

static std::string g_dir;
static const char* const kAdobe = "colord/AdobeRGB1998.icc";
static const char* const kGrey = "Gray.icc";
static const char* const kCmyk = "ghostscript/default_cmyk.icc";
static const char* const kSrgbFile = "/usr/share/color/icc/colord/sRGB.icc";

static void Settings(int resize, const char* ratio)
{
    HeadlessReset();
    HeadlessSetOption(IDC_RESIZE, resize);
    HeadlessSetOption(IDC_COMPRESS, 1);
    HeadlessSetField(IDC_WIDTH, "800");
    HeadlessSetField(IDC_HEIGHT, "600");
    HeadlessSetField(IDC_RATIO, ratio);
    HeadlessSetField(IDC_JPEG_QUALITY, "95");
    HeadlessSetField(IDC_PNG_LEVEL, "6");
    HeadlessSetField(IDC_TIFF_LEVEL, "1");
    snprintf(g_inputDir, sizeof g_inputDir, "%s", g_dir.c_str());
    snprintf(g_outputDir, sizeof g_outputDir, "%s", g_dir.c_str());
    CHECK_EQ_INT(CaptureSettings(), 1);
}

static std::string Ext(const std::string& name) { return name.substr(name.rfind('.') + 1); }

// 256 saturated colours in blocks: exact in a GIF, far apart in Adobe RGB
// and sRGB.
static Rgb Swatches()
{
    Rgb im = MakeRgb(128, 64);
    for (int y = 0; y < 64; y++)
        for (int x = 0; x < 128; x++) {
            int i = (y / 4) * 16 + x / 8;
            unsigned char* p = RgbAt(im, x, y);
            p[0] = (unsigned char)((i % 8) * 255 / 7);
            p[1] = (unsigned char)((i / 8 % 8) * 255 / 7);
            p[2] = (unsigned char)((i / 64) * 85);
        }
    return im;
}

static std::string PngOf(const Rgb& im) { return PngBytes(im.w, im.h, PNG_COLOR_TYPE_RGB, 8, 0, im.px); }

static std::string GifOf(const Rgb& im)
{
    std::string path = g_dir + "/gif_of.gif";
    ImageBitmap* b = ToBitmap(im);
    WriteBitmap(b, path);
    DeleteImageBitmap(b);
    return ReadBytes(path);
}

// im as a file of name's format carrying a Debian profile (none for null):
// ImageMagick's -profile (natively) or the codec libraries. CMYK and grey
// profiles take the pixels into their space first. ImageMagick writes no
// TIFF in planes: "planar" files come from libtiff.
static std::string ProfiledFile(const std::string& name, const Rgb& im, const char* profile)
{
    std::string path = g_dir + "/" + name, icc = profile ? DebianProfile(profile) : "", ext = Ext(name);
    int cmyk = profile == kCmyk, grey = profile == kGrey, planar = name.find("planar") != std::string::npos;
    if (g_haveMagick && !planar) {
        std::string src = g_dir + "/src_" + name + ".png";
        WriteBytes(src, PngOf(im));
        std::string into = cmyk ? std::string(" -profile ") + kSrgbFile : grey ? " -colorspace Gray" : "";
        if (profile) into += std::string(" -profile /usr/share/color/icc/") + profile;
        RunTool("convert '" + src + "'" + into + " -quality 95 '" + path + "'");
        return path;
    }
    int ok = 0;
    if (cmyk && ext == "jpg") {
        ok = WriteBytes(path, JpegFromSamples(im.w, im.h, 4, LcmsSrgbToCmyk(im, icc), 95, icc, ""));
    } else if (grey && ext == "jpg") {
        std::vector<unsigned char> g;
        for (size_t i = 0; i < im.px.size(); i += 3) g.push_back((unsigned char)((im.px[i] * 299 + im.px[i + 1] * 587 + im.px[i + 2] * 114 + 500) / 1000));
        ok = WriteBytes(path, JpegFromSamples(im.w, im.h, 1, g, 95, icc, ""));
    } else if (cmyk && ext == "tif") {
        std::vector<unsigned char> c = LcmsSrgbToCmyk(im, icc);
        for (unsigned char& v : c) v = (unsigned char)(255 - v);  // TIFF: 0 = no ink
        ok = WriteTiffFile(path, im.w, im.h, 4, 8, PHOTOMETRIC_SEPARATED, COMPRESSION_LZW, 0, 16, 0, 1, 0, c, {}, icc, planar);
    } else if (ext == "jpg") {
        ok = WriteBytes(path, JpegWithMetadata(im, 95, icc, ""));
    } else if (ext == "png") {
        ok = WriteBytes(path, icc.empty() ? PngOf(im) : PngWithChunks(PngOf(im), IccpChunk(icc)));
    } else if (ext == "tif") {
        ok = WriteTiffFile(path, im.w, im.h, 3, 8, PHOTOMETRIC_RGB, COMPRESSION_LZW, 0, 16, 0, 1, 0, im.px, {}, icc);
    } else if (ext == "gif") {
        ok = WriteBytes(path, icc.empty() ? GifOf(im) : GifWithProfile(GifOf(im), icc));
    } else if (ext == "bmp") {
        ok = WriteBytes(path, BmpV5Bytes(im, icc));
    }
    CHECK_MSG(ok, "fixture %s", name.c_str());
    return path;
}

// The fixture's pixels in sRGB: ImageMagick's -profile sRGB conversion, or
// Little CMS from the samples as stored.
static Rgb ReferenceSrgb(const std::string& fixture, const Rgb& im, const char* profile)
{
    Rgb ref;
    if (g_haveMagick) {
        std::string out = fixture + ".ref.png";
        RunTool(std::string("convert '") + fixture + "' -profile " + kSrgbFile + " -depth 8 -type TrueColor '" + out + "'");
        CHECK(RefDecode(out, &ref));
        return ref;
    }
    std::string icc = DebianProfile(profile);
    std::vector<unsigned char> samples;
    int w = im.w, h = im.h, components = 3;
    if (Ext(fixture) == "jpg") {
        CHECK(RefJpegSamples(fixture, &samples, &w, &h, &components));
    } else if (profile == kCmyk) {
        samples = LcmsSrgbToCmyk(im, icc);
        components = 4;
    } else {
        samples = im.px;
    }
    return LcmsToSrgb(w, h, samples, components, icc);
}

// ---- profiles kept ----------------------------------------------------------------------

static void TestProfileKept()
{
    CheckGroup("an RGB profile goes into JPEG, PNG and TIFF outputs byte-identical, the pixels untouched");
    Settings(1, "50");
    Rgb im = Swatches();
    std::string adobe = DebianProfile(kAdobe);
    CHECK(adobe.size() > 1000);
    for (const char* in : { "jpg", "png", "tif", "gif", "bmp" }) {
        std::string fixture = ProfiledFile(std::string("adobe_in.") + in, im, kAdobe);
        std::string plain = ProfiledFile(std::string("plain_in.") + in, im, NULL);
        CHECK(FileProfile(fixture) == adobe);
        for (const char* out : { "jpg", "png", "tif" }) {
            CheckCase(std::string(in) + " to " + out);
            std::string path = g_dir + "/adobe_out_" + in + "." + out, plainOut = g_dir + "/plain_out_" + in + "." + out;
            if (!CHECK(ProcessImage(fixture.c_str(), path.c_str()) == 1)) continue;
            std::string kept = FileProfile(path);
            CHECK_MSG(kept == adobe, "profile of %llu bytes, expected the %llu of Adobe RGB",
                      (unsigned long long)kept.size(), (unsigned long long)adobe.size());
            if (g_havePngcheck && strcmp(out, "png") == 0) CHECK_EQ_STR(RunTool("pngcheck -q '" + path + "'"), "");
            // The same pixels as from the same file without the profile.
            CHECK(ProcessImage(plain.c_str(), plainOut.c_str()) == 1);
            Rgb got, same;
            if (CHECK(RefDecode(path, &got)) && CHECK(RefDecode(plainOut, &same))) {
                CHECK_MSG(got.w == 64 && got.h == 32, "%dx%d", got.w, got.h);
                CHECK_EQ_INT(MaxDiff(got, same), 0);
            }
        }
    }
}

// ---- conversions to sRGB ----------------------------------------------------------------

static void TestConversions()
{
    CheckGroup("converted to sRGB where the pixels change colour space or the output holds no profile");
    Settings(0, "50");
    Rgb im = Swatches();
    struct Case { const char* in; const char* profile; const char* out; };
    const Case cases[] = {
        { "adobe_c.png", kAdobe, "gif" }, { "adobe_c.png", kAdobe, "bmp" }, { "adobe_c.gif", kAdobe, "gif" },
        { "adobe_c.bmp", kAdobe, "bmp" }, { "adobe_c.gif", kAdobe, "bmp" }, { "adobe_c.bmp", kAdobe, "gif" },
        { "adobe_c.jpg", kAdobe, "bmp" }, { "adobe_c.tif", kAdobe, "gif" },
        { "cmyk.jpg", kCmyk, "png" },     { "cmyk.jpg", kCmyk, "bmp" },     { "cmyk.jpg", kCmyk, "jpg" },
        { "cmyk.tif", kCmyk, "png" },     { "cmyk_planar.tif", kCmyk, "bmp" },     { "grey.jpg", kGrey, "png" },     { "grey.jpg", kGrey, "jpg" },
    };
    for (const Case& c : cases) {
        CheckCase(std::string(c.in) + " to " + c.out);
        std::string fixture = g_dir + "/" + c.in;
        if (!FileExists(fixture)) fixture = ProfiledFile(c.in, im, c.profile);
        std::string path = g_dir + "/conv_" + c.in + "." + c.out;
        if (!CHECK(ProcessImage(fixture.c_str(), path.c_str()) == 1)) continue;
        CHECK_MSG(FileProfile(path).empty(), "the output carries a profile");
        Rgb got, ref = ReferenceSrgb(fixture, im, c.profile);
        if (!CHECK(RefDecode(path, &got))) continue;
        // A JPEG output adds its own loss: so does the reference, through the
        // same writer.
        if (strcmp(c.out, "jpg") == 0) {
            std::string refJpeg = path + ".ref.jpg";
            ImageBitmap* b = ToBitmap(ref);
            CHECK(WriteBitmap(b, refJpeg, 95));
            DeleteImageBitmap(b);
            CHECK(RefDecode(refJpeg, &ref));
        }
        double de = MeanDeltaE2000(got, ref), limit = 1.5;
        CHECK_MSG(de >= 0 && de < limit, "mean dE2000 %.2f to the %s conversion", de, g_haveMagick ? "ImageMagick" : "Little CMS");
        // The fixture tells a conversion from none: its pixels taken as sRGB
        // are far from the reference.
        if (c.profile == kAdobe && strcmp(c.in, "adobe_c.jpg") != 0) {
            double unconverted = MeanDeltaE2000(im, ref);
            CHECK_MSG(unconverted > 2, "unconverted pixels only %.2f away", unconverted);
        }
    }
}

// ---- EXIF ----------------------------------------------------------------------------------

static const char* const kModel = "Pelloquin Test Camera";
static const char* const kDate = "2023:05:17 10:11:12";

// A photo with date, camera, GPS, its size and an orientation: exiftool on a
// plain file (natively) or a block of the test's own.
static std::string ExifFile(const std::string& name, const Rgb& stored, int orientation, const std::string& icc)
{
    std::string path = g_dir + "/" + name;
    ExifFields fields;
    fields.orientation = orientation;
    fields.model = kModel;
    fields.date = kDate;
    fields.gps = 1;
    fields.pixelW = stored.w;
    fields.pixelH = stored.h;
    fields.bigEndian = Ext(name) == "png";
    std::string exif = g_haveMagick ? "" : ExifBlock(fields);
    if (Ext(name) == "jpg") WriteBytes(path, JpegWithMetadata(stored, 95, icc, exif));
    else WriteBytes(path, PngWithChunks(PngOf(stored), (icc.empty() ? "" : IccpChunk(icc)) + (exif.empty() ? "" : PngChunk("eXIf", exif))));
    if (g_haveMagick) {
        RunTool("exiftool -q -q -overwrite_original -DateTimeOriginal='" + std::string(kDate) + "' -Model='" + kModel +
                "' -GPSLatitude=48.8566 -GPSLatitudeRef=N -GPSLongitude=2.3522 -GPSLongitudeRef=E -Orientation#=" +
                std::to_string(orientation) + " -ExifImageWidth=" + std::to_string(stored.w) + " -ExifImageHeight=" +
                std::to_string(stored.h) + " '" + path + "'");
    }
    return path;
}

static double Degrees(const std::string& rationals)
{
    double parts[3] = { 0, 0, 0 };
    unsigned n, d;
    const char* p = rationals.c_str();
    for (int i = 0; i < 3 && sscanf(p, "%u/%u", &n, &d) == 2; i++) {
        parts[i] = d ? (double)n / d : 0;
        p = strchr(p, ' ');
        if (!p) break;
        p++;
    }
    return parts[0] + parts[1] / 60 + parts[2] / 3600;
}

// Turned a quarter clockwise: what orientation 6 asks for.
static Rgb TurnClockwise(const Rgb& in)
{
    Rgb out = MakeRgb(in.h, in.w);
    for (int y = 0; y < out.h; y++)
        for (int x = 0; x < out.w; x++) memcpy(RgbAt(out, x, y), RgbAt(in, y, in.h - 1 - x), 3);
    return out;
}

static void TestExif()
{
    CheckGroup("EXIF: date, camera and GPS survive into JPEG and PNG outputs, orientation 1, the new size");
    Settings(1, "50");
    Rgb stored = TestPattern(96, 64, 3);
    std::string adobe = DebianProfile(kAdobe);
    for (const char* in : { "jpg", "png" })
        for (int orientation : { 1, 6 })
            for (const char* out : { "jpg", "png" }) {
                std::string name = std::string("exif") + std::to_string(orientation) + "." + in;
                CheckCase(name + " to " + out);
                // The JPEG carries a profile too: both kinds travel together.
                std::string fixture = ExifFile(name, stored, orientation, strcmp(in, "jpg") == 0 ? adobe : "");
                std::string path = g_dir + "/exif_out_" + std::to_string(orientation) + in + "." + out;
                if (!CHECK(ProcessImage(fixture.c_str(), path.c_str()) == 1)) continue;
                int w = orientation == 6 ? 32 : 48, h = orientation == 6 ? 48 : 32;
                Rgb got;
                if (!CHECK(RefDecode(path, &got))) continue;
                CHECK_MSG(got.w == w && got.h == h, "%dx%d, expected %dx%d", got.w, got.h, w, h);
                std::string block = FileExifBlock(path);
                if (!CHECK_MSG(!block.empty(), "no EXIF block")) continue;
                CHECK_EQ_STR(ExifValue(block, EXIF_IFD0, 0x0110), kModel);
                CHECK_EQ_STR(ExifValue(block, EXIF_IFD_EXIF, 0x9003), kDate);
                CHECK_EQ_STR(ExifValue(block, EXIF_IFD_GPS, 0x0001), "N");
                double lat = Degrees(ExifValue(block, EXIF_IFD_GPS, 0x0002));
                CHECK_MSG(fabs(lat - 48.8566) < 1e-4, "latitude %.6f", lat);
                CHECK_EQ_STR(ExifValue(block, EXIF_IFD0, 0x0112), "1");
                CHECK_EQ_STR(ExifValue(block, EXIF_IFD_EXIF, 0xA002), std::to_string(w));
                CHECK_EQ_STR(ExifValue(block, EXIF_IFD_EXIF, 0xA003), std::to_string(h));
                if (strcmp(in, "jpg") == 0) CHECK(FileProfile(path) == adobe);
                if (g_havePngcheck && strcmp(out, "png") == 0) CHECK_EQ_STR(RunTool("pngcheck -q '" + path + "'"), "");
                // Upright: the stored pixels turned, then halved.
                Rgb upright = orientation == 6 ? TurnClockwise(stored) : stored;
                double p = Psnr(got, ReferenceAreaAverage(upright, w, h));
                CHECK_MSG(p > 30, "%.1f dB against the upright photo", p);
                if (g_haveMagick) {
                    std::string tags = RunTool("exiftool -s3 -n -Orientation -ExifImageWidth -ExifImageHeight -Model -DateTimeOriginal -GPSLatitude '" + path + "'");
                    char expect[256];
                    snprintf(expect, sizeof expect, "1\n%d\n%d\n%s\n%s\n48.8566\n", w, h, kModel, kDate);
                    CHECK_EQ_STR(tags, expect);
                }
            }
}

// ---- broken and oversized metadata ----------------------------------------------------------

static std::string WithSizeField(std::string icc, unsigned size)
{
    for (int i = 0; i < 4; i++) icc[(size_t)i] = (char)(size >> (24 - 8 * i));
    return icc;
}

// A valid profile grown to n bytes (its header saying so): lcms2 takes it.
static std::string Padded(const std::string& icc, size_t n)
{
    return WithSizeField(icc + std::string(n - icc.size(), '\0'), (unsigned)n);
}

// The profile with one tag's type signature spoiled: it opens, but no
// conversion can read that tag.
static std::string WithBrokenTag(std::string icc, const char* tag)
{
    unsigned count = (unsigned char)icc[128] << 24 | (unsigned char)icc[129] << 16 | (unsigned char)icc[130] << 8 | (unsigned char)icc[131];
    for (unsigned i = 0; i < count && 132 + 12 * (i + 1) <= icc.size(); i++) {
        size_t e = 132 + 12 * (size_t)i;
        if (icc.compare(e, 4, tag) != 0) continue;
        size_t at = (unsigned char)icc[e + 4] << 24 | (unsigned char)icc[e + 5] << 16 | (unsigned char)icc[e + 6] << 8 | (unsigned char)icc[e + 7];
        if (at + 4 <= icc.size()) icc.replace(at, 4, "xxxx");
    }
    return icc;
}

static std::string Garbage(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) { seed = seed * 1103515245u + 12345u; s[i] = (char)(seed >> 16); }
    return s;
}

// The APP2 segments of a JPEG without the one of the given sequence number.
static std::string WithoutIccSegment(const std::string& jpeg, int seq)
{
    for (size_t at = 2; at + 4 <= jpeg.size() && (unsigned char)jpeg[at] == 0xFF;) {
        size_t len = (unsigned char)jpeg[at + 2] << 8 | (unsigned char)jpeg[at + 3];
        if ((unsigned char)jpeg[at + 1] == 0xE2 && jpeg.compare(at + 4, 12, std::string("ICC_PROFILE\0", 12)) == 0 &&
            (unsigned char)jpeg[at + 16] == seq)
            return jpeg.substr(0, at) + jpeg.substr(at + 2 + len);
        at += 2 + len;
    }
    return jpeg;
}

static void TestBrokenMetadata()
{
    CheckGroup("broken and oversized profiles and EXIF blocks: the file converts as one without them");
    Settings(0, "50");
    Rgb im = Swatches();
    std::string adobe = DebianProfile(kAdobe), grey = DebianProfile(kGrey);
    std::string garbageProfile = adobe.substr(0, 132) + Garbage(4000, 7);  // sound header, nonsense tags
    garbageProfile = WithSizeField(garbageProfile, (unsigned)garbageProfile.size());
    ExifFields fields;
    fields.orientation = 6;
    fields.model = kModel;
    fields.date = kDate;
    fields.pixelW = im.w;
    fields.pixelH = im.h;
    std::string exif = ExifBlock(fields);
    std::string exifFarIfd = exif;
    exifFarIfd[4] = (char)0xF0; exifFarIfd[5] = (char)0xFF;  // IFD0 beyond the block
    // IFD0: the model at 10, the orientation at 22. Orientation 6 as a LONG:
    // no reader takes it, so nothing is turned and the block is dropped.
    std::string exifLongOrientation = exif;
    exifLongOrientation[24] = 4;
    std::string exifHuge = ExifBlock(fields) + std::string(70000, '\0');
    std::string twoSegments = Padded(adobe, 100000);

    std::string plainJpeg = JpegWithMetadata(im, 90, "", ""), plainPng = PngOf(im);
    std::string plainTiffPath = g_dir + "/plain.tif", plainBmp = BmpV5Bytes(im, ""), plainGif = GifOf(im);
    WriteTiffFile(plainTiffPath, im.w, im.h, 3, 8, PHOTOMETRIC_RGB, COMPRESSION_LZW, 0, 16, 0, 1, 0, im.px);
    std::string bmpBeyond = BmpV5Bytes(im, adobe), bmpHuge = bmpBeyond;
    for (int i = 0; i < 4; i++) bmpBeyond[126 + (size_t)i] = (char)(0x7FFFFF00u >> (8 * i));
    for (int i = 0; i < 4; i++) bmpHuge[130 + (size_t)i] = (char)0xFF;
    std::string tiffBadSize = g_dir + "/bad_size_in.tif";
    WriteTiffFile(tiffBadSize, im.w, im.h, 3, 8, PHOTOMETRIC_RGB, COMPRESSION_LZW, 0, 16, 0, 1, 0, im.px, {},
                  WithSizeField(adobe, (unsigned)adobe.size() + 1));

    struct Case { const char* name; std::string bytes; const std::string* plain; };
    const Case cases[] = {
        { "profile-longer-than-its-data.jpg", JpegWithMetadata(im, 90, WithSizeField(adobe, (unsigned)adobe.size() + 1000), ""), &plainJpeg },
        { "profile-size-100.jpg", JpegWithMetadata(im, 90, WithSizeField(adobe, 100), ""), &plainJpeg },
        { "profile-of-garbage.jpg", JpegWithMetadata(im, 90, garbageProfile, ""), &plainJpeg },
        { "grey-profile-on-rgb.jpg", JpegWithMetadata(im, 90, grey, ""), &plainJpeg },
        { "profile-with-a-broken-curve.jpg", JpegWithMetadata(im, 90, WithBrokenTag(adobe, "rTRC"), ""), &plainJpeg },
        { "profile-missing-a-segment.jpg", WithoutIccSegment(JpegWithMetadata(im, 90, twoSegments, ""), 2), &plainJpeg },
        { "profile-over-4mib.jpg", JpegWithMetadata(im, 90, Padded(adobe, (4u << 20) + 4), ""), &plainJpeg },
        { "exif-ifd-outside.jpg", JpegWithMetadata(im, 90, "", exifFarIfd), &plainJpeg },
        { "exif-orientation-as-long.jpg", JpegWithMetadata(im, 90, "", exifLongOrientation), &plainJpeg },
        { "exif-not-tiff.jpg", JpegWithMetadata(im, 90, "", "XX*\0\x08\0\0\0\0\0"), &plainJpeg },
        { "profile-of-garbage.png", PngWithChunks(plainPng, IccpChunk(garbageProfile)), &plainPng },
        { "profile-over-4mib.png", PngWithChunks(plainPng, IccpChunk(Padded(adobe, (4u << 20) + 4))), &plainPng },
        { "exif-over-64kib.png", PngWithChunks(plainPng, PngChunk("eXIf", exifHuge)), &plainPng },
        { "exif-ifd-outside.png", PngWithChunks(plainPng, PngChunk("eXIf", exifFarIfd)), &plainPng },
        { "profile-of-garbage.gif", GifWithProfile(plainGif, garbageProfile), &plainGif },
        { "profile-beyond-the-end.bmp", bmpBeyond, &plainBmp },
        { "profile-of-4gib.bmp", bmpHuge, &plainBmp },
    };
    for (const Case& c : cases) {
        for (const char* out : { "same", "bmp" }) {
            CheckCase(std::string(c.name) + " to " + out);
            std::string ext = strcmp(out, "same") == 0 ? Ext(c.name) : out;
            std::string in = g_dir + "/broken_" + c.name, plain = g_dir + "/plain_" + c.name;
            std::string outBroken = g_dir + "/broken_out_" + c.name + "." + ext, outPlain = g_dir + "/plain_out_" + c.name + "." + ext;
            CHECK(WriteBytes(in, c.bytes));
            CHECK(WriteBytes(plain, *c.plain));
            CHECK_EQ_INT(ProcessImage(plain.c_str(), outPlain.c_str()), 1);
            if (!CHECK(ProcessImage(in.c_str(), outBroken.c_str()) == 1)) continue;
            CHECK_MSG(ReadBytes(outBroken) == ReadBytes(outPlain), "the output differs from the plain file's");
        }
    }
    CheckCase("a TIFF profile whose size field is wrong");
    std::string outBad = g_dir + "/bad_size_out.tif", outPlain = g_dir + "/plain_out.tif";
    CHECK_EQ_INT(ProcessImage(tiffBadSize.c_str(), outBad.c_str()), 1);
    CHECK_EQ_INT(ProcessImage(plainTiffPath.c_str(), outPlain.c_str()), 1);
    CHECK(FileProfile(outBad).empty());
    Rgb a, b;
    if (CHECK(RefDecode(outBad, &a)) && CHECK(RefDecode(outPlain, &b))) CHECK_EQ_INT(MaxDiff(a, b), 0);
}

// ---- the EXIF patcher ----------------------------------------------------------------------

static void TestPatchExif()
{
    CheckGroup("EXIF patching in place: orientation 1, pixel dimensions, the thumbnail of a turned photo");
    struct Case { const char* name; int bigEndian, orientation, pixelType, thumbnail; };
    const Case cases[] = {
        { "little-endian, turned, SHORT sizes, thumbnail", 0, 6, 3, 1 },
        { "big-endian, turned, LONG sizes, thumbnail", 1, 8, 4, 1 },
        { "upright keeps its thumbnail", 0, 1, 3, 1 },
        { "no orientation, no sizes", 1, 0, 0, 0 },
    };
    for (const Case& c : cases) {
        CheckCase(c.name);
        ExifFields fields;
        fields.bigEndian = c.bigEndian;
        fields.orientation = c.orientation;
        fields.model = kModel;
        fields.date = kDate;
        fields.gps = 1;
        fields.pixelType = c.pixelType;
        fields.pixelW = 4000;
        fields.pixelH = 3000;
        fields.thumbnail = c.thumbnail;
        std::string before = ExifBlock(fields);
        std::vector<unsigned char> block(before.begin(), before.end());  // exact size: ASan sees overreads
        CHECK_EQ_INT(PatchExif(block.data(), (unsigned)block.size(), 1500, 2000), 1);
        std::string after(block.begin(), block.end());
        CHECK_EQ_INT(after.size(), before.size());
        CHECK_EQ_STR(ExifValue(after, EXIF_IFD0, 0x0112), c.orientation ? "1" : "");
        CHECK_EQ_STR(ExifValue(after, EXIF_IFD_EXIF, 0xA002), c.pixelType ? "1500" : "");
        CHECK_EQ_STR(ExifValue(after, EXIF_IFD_EXIF, 0xA003), c.pixelType ? "2000" : "");
        int turned = c.orientation >= 2;
        CHECK_EQ_STR(ExifValue(after, EXIF_IFD1, 0x0103), c.thumbnail && !turned ? "6" : "");
        CHECK_EQ_STR(ExifValue(after, EXIF_IFD0, 0x0110), kModel);
        CHECK_EQ_STR(ExifValue(after, EXIF_IFD_EXIF, 0x9003), kDate);
        CHECK_EQ_STR(ExifValue(after, EXIF_IFD_GPS, 0x0002), "48/1 51/1 2376/100");
        // Nothing else moved: the bytes differ only at the patched values.
        size_t changed = 0;
        for (size_t i = 0; i < before.size(); i++) changed += before[i] != after[i];
        CHECK_MSG(changed <= 2 + 4 + 4 + 4, "%llu bytes changed", (unsigned long long)changed);
    }

    CheckCase("rejected blocks");
    ExifFields fields;
    fields.orientation = 6;
    fields.pixelW = 400;
    fields.pixelH = 300;
    std::string good = ExifBlock(fields);
    auto with = [&](size_t at, const std::string& bytes) { std::string b = good; b.replace(at, bytes.size(), bytes); return b; };
    // IFD0 at 8: count, then the orientation entry at 10 and the EXIF IFD
    // pointer at 22; the EXIF IFD holds the two sizes.
    size_t exifIfd = (unsigned char)good[30] | (unsigned char)good[31] << 8;
    const std::string rejected[] = {
        std::string("II*\0", 4),                                   // shorter than a header
        with(0, "MI"),                                             // no byte order
        with(2, std::string("\x2B\0", 2)),                         // not 42
        with(4, std::string("\x04\0\0\0", 4)),                     // IFD0 inside the header
        with(4, std::string("\xFF\xFF\0\0", 4)),                   // IFD0 beyond the block
        with(8, std::string("\xFF\x00", 2)),                       // more entries than bytes
        with(12, std::string("\x04\0", 2)),                        // orientation as LONG
        with(14, std::string("\x02\0\0\0", 4)),                    // orientation count 2
        with(24, std::string("\x03\0", 2)),                        // EXIF IFD pointer as SHORT
        with(30, std::string("\xF0\xFF\0\0", 4)),                  // EXIF IFD beyond the block
        with(exifIfd + 4, std::string("\x05\0", 2)),               // width as RATIONAL
        with(exifIfd + 6, std::string("\x02\0\0\0", 4)),           // width count 2
        good + std::string(IMAGE_MAX_EXIF, '\0'),                   // over the limit
    };
    int i = 0;
    for (const std::string& r : rejected) {
        std::vector<unsigned char> block(r.begin(), r.end());
        CHECK_MSG(PatchExif(block.data(), (unsigned)block.size(), 40, 30) == 0, "block %d taken", i);
        i++;
    }
    std::vector<unsigned char> ok(good.begin(), good.end());
    CHECK_EQ_INT(PatchExif(ok.data(), (unsigned)ok.size(), 40, 30), 1);
    CHECK_EQ_INT(ExifBlockOrientation(ok.data(), (unsigned)ok.size()), 1);
}

int main(int argc, char** argv)
{
    ParseTestArgs(argc, argv);
    if (g_haveMagick) g_haveMagick = RunTool("exiftool -ver").find('.') != std::string::npos;
    InitImaging();
    g_dir = TestDir("metadata");
    TestProfileKept();
    TestConversions();
    TestExif();
    TestBrokenMetadata();
    TestPatchExif();
    return SummaryRemovingDir(g_dir);
}
