// libFuzzer on the decoders: any bytes, as a file, are opened, measured,
// decoded image by image (every frame of an animation, every page of a
// TIFF; reduced when the input's length is odd) and resampled, and must
// never crash, hang, leak or allocate beyond the size limits. The metadata a
// decoded bitmap carries goes the writers' way too: its profile converts a
// row to sRGB, its EXIF block is patched for an output.
#include "formats/format.h"
#include "metadata.h"
#include "resample.h"
#include "sysdeps.h"

#include <stdint.h>
#include <stdio.h>

#include <stdlib.h>

static char s_path[64];

static void RemoveInputFile(void) { DeleteFileA(s_path); }

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    (void)argc; (void)argv;
    snprintf(s_path, sizeof s_path, "pq_fuzz_%u.img", (unsigned)GetCurrentProcessId());
    atexit(RemoveInputFile);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int fd = _open(s_path, _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) return 0;
    int written = size ? _write(fd, data, (unsigned)size) : 0;
    _close(fd);
    if (written != (int)size) return 0;
    ImageDecoder* dec = OpenImageDecoder(s_path);
    if (!dec) return 0;
    // Every image of the file: an animation's frames, a TIFF's pages.
    // Images near the limit are legitimate, only slow under the sanitizers:
    // their headers are read, their pixels not.
    long long pixels = 0;
    for (int i = 0; i < GetImageDecoderCount(dec); i++) {
        int w = 0, h = 0;
        GetImageDecoderSize(dec, &w, &h);
        pixels += (long long)w * h;
        if (pixels > 4096ll * 4096ll) break;
        ImageBitmap* bmp = DecodeImage(dec, size & 1 ? w / 3 : 0, size & 1 ? h / 3 : 0);
        if (!bmp) break;
        ImageBitmap* small = ResampleBitmap(bmp, 1 + data[0] % 64, 1 + data[size - 1] % 48);
        DeleteImageBitmap(small);
        ColourTransform* t = OpenBitmapTransform(bmp);
        if (t) TransformRows(t, bmp->bits, 0, bmp->bits, 0, bmp->width, 1);
        CloseColourTransform(t);
        unsigned n = 0;
        free(ExifForOutput(bmp, &n));
        DeleteImageBitmap(bmp);
    }
    CloseImageDecoder(dec);
    return 0;
}
