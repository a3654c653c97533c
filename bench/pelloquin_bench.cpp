// Bench host of the image engine: one batch of a folder, settings from the
// command line, run through the engine as the window would run it (Start,
// then the progress notifications handled until the completion box).
//   pelloquin_bench INPUT OUTPUT PERCENT [QUALITY PNGLEVEL TIFFLEVEL]
// Prints the files, failures and seconds; exit code 1 when a file failed.
#include "batch_job.h"
#include "batch_settings.h"
#include "formats/format.h"
#include "seams_headless.h"

#include <stdio.h>

int main(int argc, char** argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: pelloquin_bench INPUT OUTPUT PERCENT [QUALITY PNGLEVEL TIFFLEVEL]\n");
        return 2;
    }
    InitializeCriticalSection(&g_cs);
    InitImaging();
    HeadlessSetOption(IDC_RESIZE, 1);
    HeadlessSetOption(IDC_COMPRESS, 1);
    HeadlessSetField(IDC_RATIO, argv[3]);
    HeadlessSetField(IDC_WIDTH, "800");
    HeadlessSetField(IDC_HEIGHT, "600");
    HeadlessSetField(IDC_JPEG_QUALITY, argc > 4 ? argv[4] : "80");
    HeadlessSetField(IDC_PNG_LEVEL, argc > 5 ? argv[5] : "6");
    HeadlessSetField(IDC_TIFF_LEVEL, argc > 6 ? argv[6] : "1");
    snprintf(g_inputDir, sizeof g_inputDir, "%s", argv[1]);
    snprintf(g_outputDir, sizeof g_outputDir, "%s", argv[2]);

    unsigned long long t0 = GetTickCount64();
    RunStartCommand();
    int done = HeadlessPumpUntilBox(0, 3600 * 1000);
    WaitForConversions();
    unsigned long long t1 = GetTickCount64();

    printf("pelloquin_bench: %d files, %d failed, %.3f s, %d workers at most%s\n", g_processedFiles.load(),
           g_failedFiles.load(), (double)(t1 - t0) / 1000.0, LogicalProcessorCount(), done ? "" : " (no completion)");
    DeleteCriticalSection(&g_cs);
    return done && g_failedFiles.load() == 0 && g_processedFiles.load() > 0 ? 0 : 1;
}
