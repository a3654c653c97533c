// Bench host of the PNG writer's level ladder: decodes each file once
// (optionally halved by the engine's resampler, as the batch does), then
// encodes it in memory at every level 0 to 9 and prints, per level, the
// total bytes, the step against the level below and the processor time:
// the colour count (layout), the row filtering, and the whole encoding, of
// which the rest is compression.
//   pelloquin_png_ladder [--half] FILE...
// Exit code 1 when a file cannot be read or encoded.
#include "image_pipeline.h"
#include "formats/png_encode.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double Seconds(clock_t from) { return (double)(clock() - from) / CLOCKS_PER_SEC; }

int main(int argc, char** argv)
{
    int half = 0, files = 0, indexed = 0, flat = 0;
    double bytes[10] = { 0 }, layoutS[10] = { 0 }, filterS[10] = { 0 }, totalS[10] = { 0 }, raw = 0;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--half") == 0) { half = 1; continue; }
        ImageBitmap* bmp = LoadImageFile(argv[i]);
        if (bmp && half) {
            ImageBitmap* small = ResizeBitmap(bmp, bmp->width > 1 ? bmp->width / 2 : 1, bmp->height > 1 ? bmp->height / 2 : 1);
            DeleteImageBitmap(bmp);
            bmp = small;
        }
        if (!bmp) {
            fprintf(stderr, "pelloquin_png_ladder: cannot read %s\n", argv[i]);
            return 1;
        }
        files++;
        raw += 3.0 * bmp->width * bmp->height;
        for (int level = 0; level <= 9; level++) {
            PngPlan plan;
            PngLevelPlan(level, &plan);
            // The steps apart, as the writer runs them...
            clock_t t = clock();
            PngData* png = StartPngData(bmp, plan.palette);
            layoutS[level] += Seconds(t);
            t = clock();
            for (int strategy = PNG_ROWS_UNFILTERED; strategy <= PNG_ROWS_ADAPTIVE; strategy <<= 1) {
                if (!(PngStrategies(&plan, png) & strategy)) continue;
                size_t size;
                free(FilterPngRows(bmp, png, strategy, &size));
            }
            filterS[level] += Seconds(t);
            if (level == 9) {
                indexed += png->colourType == PNG_INDEXED;
                flat += png->flat;
            }
            FreePngData(png);
            // ...and the whole.
            t = clock();
            png = EncodePngData(bmp, level);
            totalS[level] += Seconds(t);
            if (!png) {
                fprintf(stderr, "pelloquin_png_ladder: cannot encode %s\n", argv[i]);
                return 1;
            }
            bytes[level] += (double)png->zlibSize;
            FreePngData(png);
        }
        DeleteImageBitmap(bmp);
    }
    printf("%d files, %.1f MB of 24-bit pixels, %d flat graphics, %d stored with a palette\n", files, raw / 1e6, flat,
           indexed);
    printf("level  IDAT bytes  vs below  layout s  filter s  deflate s   total s   (processor time)\n");
    int worst = -1;
    double worstStep = 0;
    for (int level = 0; level <= 9; level++) {
        double step = level > 0 ? bytes[level] / bytes[level - 1] - 1 : 0;
        if (level > 1 && (worst < 0 || step > worstStep)) { worstStep = step; worst = level; }
        char vs[16] = "";
        if (level > 0) snprintf(vs, sizeof vs, "%+.2f%%", 100 * step);
        printf("%5d %11.0f %9s %9.3f %9.3f %10.3f %9.3f\n", level, bytes[level], vs, layoutS[level], filterS[level],
               totalS[level] - layoutS[level] - filterS[level], totalS[level]);
    }
    printf("largest change from one level to the next, 1 to 9: %+.2f%% (at level %d; at most +1%% is allowed)\n",
           100 * worstStep, worst);
    return 0;
}
