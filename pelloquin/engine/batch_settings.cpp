// The batch settings and the first half of the Start command: the folders
// are checked, the option boxes and number fields read, and every value out
// of its range replaced by its default, which is written back into its field.
#include "batch_settings.h"

#include "window_seams.h"

char g_inputDir[260];
char g_outputDir[260];
std::atomic<int> g_useResize(0), g_useCompress(0), g_fixedWidth(0), g_fixedHeight(0);
std::atomic<int> g_targetWidth(800), g_targetHeight(600);
std::atomic<float> g_scaleRatio(0.8f);
std::atomic<int> g_jpegQuality(80), g_pngCompressLevel(6), g_tiffCompressLevel(1);

int CaptureSettings(void)
{
    if (g_inputDir[0] == 0 || g_outputDir[0] == 0) {
        ShowInfoBox("请选择输入和输出文件夹!");
        return 0;
    }
    g_useResize = IsOptionChecked(IDC_RESIZE);
    g_useCompress = IsOptionChecked(IDC_COMPRESS);
    g_fixedWidth = IsOptionChecked(IDC_FIXED_WIDTH);
    g_fixedHeight = IsOptionChecked(IDC_FIXED_HEIGHT);

    // Each setting is stored once, after its test: a worker of an earlier
    // batch that reads it meanwhile sees the old or the new value, never a
    // raw one that is about to be replaced (a width of 0, a PNG level of 10).
    if (g_useResize) {
        // Tested as unsigned; an accepted value is stored as read.
        unsigned width = ReadNumberField(IDC_WIDTH), height = ReadNumberField(IDC_HEIGHT);
        unsigned percent = ReadNumberField(IDC_RATIO);
        float ratio = (float)percent / 100.0f;
        if (g_fixedWidth && (width < 1 || width > 10000)) {
            width = 800;
            WriteNumberField(IDC_WIDTH, 800);
        }
        if (g_fixedHeight && (height < 1 || height > 10000)) {
            height = 600;
            WriteNumberField(IDC_HEIGHT, 600);
        }
        if (!(ratio > 0.0f) || ratio > 2.0f) {
            ratio = 0.8f;
            WriteNumberField(IDC_RATIO, 80);
        }
        g_targetWidth = (int)width;
        g_targetHeight = (int)height;
        g_scaleRatio = ratio;
    }

    if (!g_useResize && !g_useCompress) {
        ShowInfoBox("请至少选择一项功能：缩放/压缩!");
        return 0;
    }

    if (g_useCompress) {
        unsigned quality = ReadNumberField(IDC_JPEG_QUALITY);
        unsigned png = ReadNumberField(IDC_PNG_LEVEL);
        unsigned tiff = ReadNumberField(IDC_TIFF_LEVEL);
        if (quality < 1 || quality > 100) {
            quality = 80;
            WriteNumberField(IDC_JPEG_QUALITY, 80);
        }
        if (png > 9) {
            png = 6;
            WriteNumberField(IDC_PNG_LEVEL, 6);
        }
        if (tiff > 3) {
            tiff = 1;
            WriteNumberField(IDC_TIFF_LEVEL, 1);
        }
        g_jpegQuality = (int)quality;
        g_pngCompressLevel = (int)png;
        g_tiffCompressLevel = (int)tiff;
    }
    return 1;
}
