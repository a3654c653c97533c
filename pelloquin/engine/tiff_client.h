// libtiff on a file the engine has opened itself (a descriptor from _open),
// for the TIFF decoder and the TIFF writer alike.
#pragma once

#include <tiffio.h>

// A TIFF on fd in the given TIFFClientOpen mode ("rm" to read without
// mapping, "w" to write), or null. libtiff's messages go nowhere. A
// maxSingleAlloc above 0 makes libtiff refuse any one buffer larger than that.
// TIFFClose leaves fd open: it stays the caller's.
TIFF* OpenTiffOnFd(int fd, const char* mode, tmsize_t maxSingleAlloc);
