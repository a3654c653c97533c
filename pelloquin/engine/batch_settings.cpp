// The batch settings and the first half of the Start command: the folders
// are checked, the option boxes and number fields read, every value out of
// its range replaced by its default, which is written back into its field,
// and the user asked before a batch would write over its own input files.
#include "batch_settings.h"

#include "sysdeps.h"
#include "window_seams.h"

#include <string.h>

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

    // Asked last, once every other check has passed: a Start that would
    // stop anyway does not ask first. No ends the command before anything
    // is counted or written.
    if (IsSameFolder(g_inputDir, g_outputDir) &&
        !AskYesNo("输出文件夹与输入文件夹相同，处理后的图像将覆盖原图。是否继续？"))
        return 0;
    return 1;
}

// ---- the same folder ------------------------------------------------------------

enum { FULL_PATH_MAX = 1024 };

// A path in a form in which one folder has one spelling: made full, ASCII
// letters upper case, every run of separators one "\\", none at the end. A
// path that cannot be made full is taken as it is. Walked by characters:
// the second byte of a two-byte character may be a "\\" or a letter and is
// copied as it is.
static void FolderKey(const char* path, char* key)
{
    char full[FULL_PATH_MAX];
    DWORD n = GetFullPathNameA(path, sizeof full, full, NULL);
    const char* s = n > 0 && n < sizeof full ? full : path;
    size_t len = 0;
    int afterSeparator = 0;
    while (*s && len + 2 < FULL_PATH_MAX) {
        if (IsDBCSLeadByte((BYTE)*s) && s[1]) {
            key[len++] = *s++;
            key[len++] = *s++;
            afterSeparator = 0;
        } else if (*s == '\\' || *s == '/') {
            if (!afterSeparator) key[len++] = '\\';
            afterSeparator = 1;
            s++;
        } else {
            char c = *s++;
            key[len++] = c >= 'a' && c <= 'z' ? (char)(c - 'a' + 'A') : c;
            afterSeparator = 0;
        }
    }
    if (afterSeparator) len--;
    key[len] = 0;
}

int IsSameFolder(const char* a, const char* b)
{
    char keyA[FULL_PATH_MAX], keyB[FULL_PATH_MAX];
    FolderKey(a, keyA);
    FolderKey(b, keyB);
    return strcmp(keyA, keyB) == 0;
}
