// Batch settings: filled by the window thread at Start, read by the workers
// without a lock, each as one whole 32-bit value.
#pragma once

#include <atomic>

// Control identifiers the settings are read from.
enum {
    IDC_RESIZE = 1010, IDC_COMPRESS = 1011, IDC_FIXED_WIDTH = 1012, IDC_FIXED_HEIGHT = 1013,
    IDC_WIDTH = 1007, IDC_HEIGHT = 1008, IDC_RATIO = 1009,
    IDC_JPEG_QUALITY = 1014, IDC_PNG_LEVEL = 1015, IDC_TIFF_LEVEL = 1017,
};

extern char g_inputDir[260];
extern char g_outputDir[260];
extern std::atomic<int> g_useResize, g_useCompress, g_fixedWidth, g_fixedHeight;
extern std::atomic<int> g_targetWidth, g_targetHeight;
extern std::atomic<float> g_scaleRatio;
extern std::atomic<int> g_jpegQuality, g_pngCompressLevel, g_tiffCompressLevel;

// First half of the Start command: checks the folders, reads and validates
// the check boxes and fields (writing defaults back), and when the output
// folder is the input folder asks before the originals are written over.
// 1: go on with the batch.
int CaptureSettings(void);
// Do the two paths name one folder? Both are made full (GetFullPathNameA),
// then compared ignoring ASCII letter case, "/" against "\\", repeated
// separators and a trailing one.
int IsSameFolder(const char* a, const char* b);
