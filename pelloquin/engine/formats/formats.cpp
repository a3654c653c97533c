// The table of image formats: each format's record comes from its own file.
// Signatures do not overlap, so the order matters only for listing.
#include "format.h"

#include <string.h>

// Finds a format's record by a file's first bytes, by MIME type or by a name's extension. Each
// lookup walks the same table and returns the first match or null, so a record must be listed here
// to be found.
extern const ImageFormat g_jpegFormat, g_pngFormat, g_bmpFormat, g_gifFormat, g_tiffFormat;

static const ImageFormat* const kFormats[] = { &g_jpegFormat, &g_pngFormat, &g_bmpFormat, &g_gifFormat, &g_tiffFormat };
enum { FORMAT_COUNT = sizeof kFormats / sizeof kFormats[0] };

const ImageFormat* FormatBySignature(const unsigned char* p, unsigned n)
{
    for (int i = 0; i < FORMAT_COUNT; i++)
        if (kFormats[i]->Sniff(p, n)) return kFormats[i];
    return NULL;
}

const ImageFormat* FormatByMimeType(const wchar_t* mimeType)
{
    if (!mimeType) return NULL;
    for (int i = 0; i < FORMAT_COUNT; i++)
        if (wcscmp(kFormats[i]->mimeType, mimeType) == 0) return kFormats[i];
    return NULL;
}

static int EqualsIgnoringCase(const char* a, const char* b)
{
    for (; *a && *b; a++, b++) {
        // Folds only A to Z, whatever the locale: 'G' (71) becomes 'g' (103).
        char x = *a >= 'A' && *a <= 'Z' ? (char)(*a + 32) : *a;
        char y = *b >= 'A' && *b <= 'Z' ? (char)(*b + 32) : *b;
        if (x != y) return 0;
    }
    // Equal only when both end together: ".tif" against ".tiff" leaves an f over and gives 0.
    return *a == *b;
}

const ImageFormat* FormatByExtension(const char* name)
{
    // The dot stays in ext, as the records have it: "a.b.GIF" gives ".GIF".
    const char* ext = name ? strrchr(name, '.') : NULL;
    if (!ext) return NULL;
    for (int i = 0; i < FORMAT_COUNT; i++)
        for (int k = 0; k < 3 && kFormats[i]->extensions[k]; k++)
            if (EqualsIgnoringCase(ext, kFormats[i]->extensions[k])) return kFormats[i];
    return NULL;
}
