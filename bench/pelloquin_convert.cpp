// Bench host that converts single files through the engine's pipeline with
// an output name of the caller's choosing, so that the output format may
// differ from the input's (the batch keeps each file's own format): the
// lossless PNG of a halved JPEG that the compressed outputs are measured
// against, or a GIF written from a photo.
//   pelloquin_convert PERCENT QUALITY PNGLEVEL INPUT OUTPUT [INPUT OUTPUT ...]
// Resize and compress are ticked as in the batch. Exit code 1 when a file
// failed.
#include "batch_settings.h"
#include "formats/format.h"
#include "image_pipeline.h"

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv)
{
    if (argc < 6 || (argc - 4) % 2 != 0) {
        fprintf(stderr, "usage: pelloquin_convert PERCENT QUALITY PNGLEVEL INPUT OUTPUT [INPUT OUTPUT ...]\n");
        return 2;
    }
    InitImaging();
    g_useResize = 1;
    g_useCompress = 1;
    g_scaleRatio = (float)atoi(argv[1]) / 100.0f;
    g_jpegQuality = atoi(argv[2]);
    g_pngCompressLevel = atoi(argv[3]);
    int failed = 0;
    for (int i = 4; i + 1 < argc; i += 2)
        if (!ProcessImage(argv[i], argv[i + 1])) {
            fprintf(stderr, "pelloquin_convert: %s failed\n", argv[i]);
            failed = 1;
        }
    return failed;
}
