// The fringe figure of red pictures on a transparent background, for the
// transparency bench: decodes each file (the engine's decoders) and prints
// the largest 1 - r + g + b (on a 0..1 scale) over the pixels whose alpha
// is above 0.1. A red shape resized in premultiplied alpha gives 0; one
// resized without, next to transparent black, about 1 at its edge.
//   pelloquin_fringe FILE...
// Prints one line per file and the largest of all; exit code 1 when a file
// cannot be read or has no alpha.
#include "image_pipeline.h"

#include <stdio.h>

int main(int argc, char** argv)
{
    double worst = 0;
    int bad = 0;
    for (int i = 1; i < argc; i++) {
        ImageBitmap* bmp = LoadImageFile(argv[i]);
        if (!bmp || bmp->channels != 4) {
            fprintf(stderr, "pelloquin_fringe: %s: %s\n", argv[i], bmp ? "no alpha" : "cannot read");
            DeleteImageBitmap(bmp);
            bad = 1;
            continue;
        }
        double fringe = 0;
        for (int y = 0; y < bmp->height; y++) {
            const unsigned char* p = bmp->bits + (size_t)y * bmp->stride;
            for (int x = 0; x < bmp->width; x++, p += 4)
                if (p[3] > 25) {
                    double v = (255.0 - p[2] + p[1] + p[0]) / 255.0;
                    if (v > fringe) fringe = v;
                }
        }
        printf("%s %.3f\n", argv[i], fringe);
        if (fringe > worst) worst = fringe;
        DeleteImageBitmap(bmp);
    }
    printf("largest %.3f\n", worst);
    return bad;
}
