// libtiff's client procedures on one of the engine's file descriptors, and
// the open options both the decoder and the writer use: per-file handlers that
// keep libtiff silent (nothing reaches its process-wide ones, which print).
#include "tiff_client.h"

#include "sysdeps.h"

#include <stdarg.h>
#include <stdint.h>

static int FdOf(thandle_t h) { return (int)(intptr_t)h; }

// Both directions loop: libtiff takes a short count for a failure.
static tmsize_t TiffReadProc(thandle_t h, void* buf, tmsize_t n)
{
    tmsize_t done = 0;
    while (done < n) {
        tmsize_t chunk = n - done > (1 << 30) ? (1 << 30) : n - done;
        int got = _read(FdOf(h), (char*)buf + done, (unsigned)chunk);
        if (got <= 0) break;
        done += got;
    }
    return done;
}

static tmsize_t TiffWriteProc(thandle_t h, void* buf, tmsize_t n)
{
    tmsize_t done = 0;
    while (done < n) {
        tmsize_t chunk = n - done > (1 << 30) ? (1 << 30) : n - done;
        int put = _write(FdOf(h), (const char*)buf + done, (unsigned)chunk);
        if (put <= 0) return -1;
        done += put;
    }
    return done;
}

static toff_t TiffSeekProc(thandle_t h, toff_t off, int whence)
{
    return (toff_t)_lseeki64(FdOf(h), (long long)off, whence);
}

static int TiffCloseProc(thandle_t h) { (void)h; return 0; }
static toff_t TiffSizeProc(thandle_t h) { return (toff_t)FileSizeFd(FdOf(h)); }
static int TiffMapProc(thandle_t h, void** base, toff_t* size) { (void)h; (void)base; (void)size; return 0; }
static void TiffUnmapProc(thandle_t h, void* base, toff_t size) { (void)h; (void)base; (void)size; }

static int TiffQuiet(TIFF* tif, void* user, const char* module, const char* fmt, va_list ap)
{
    (void)tif; (void)user; (void)module; (void)fmt; (void)ap;
    return 1;  // handled
}

TIFF* OpenTiffOnFd(int fd, const char* mode, tmsize_t maxSingleAlloc)
{
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    if (!opts) return NULL;
    if (maxSingleAlloc > 0) TIFFOpenOptionsSetMaxSingleMemAlloc(opts, maxSingleAlloc);
    TIFFOpenOptionsSetErrorHandlerExtR(opts, TiffQuiet, NULL);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, TiffQuiet, NULL);
    TIFF* tif = TIFFClientOpenExt("image", mode, (thandle_t)(intptr_t)fd, TiffReadProc, TiffWriteProc, TiffSeekProc,
                                  TiffCloseProc, TiffSizeProc, TiffMapProc, TiffUnmapProc, opts);
    TIFFOpenOptionsFree(opts);
    return tif;
}
