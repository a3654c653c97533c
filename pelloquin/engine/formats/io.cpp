// The bytes of the formats' files: the input file's buffered reader, and the
// output, written to a temporary file in the target's folder that replaces
// the target only when it is complete.
#include "format.h"

#include <atomic>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// ---- reading ------------------------------------------------------------------------

unsigned ReaderFill(FileReader* r)
{
    r->pos = 0;
    int n = _read(r->fd, r->buf, READ_CHUNK);
    r->len = n > 0 ? (unsigned)n : 0;
    return r->len;
}

unsigned ReaderRead(FileReader* r, void* dst, unsigned n)
{
    unsigned done = 0;
    while (done < n) {
        if (r->pos == r->len && ReaderFill(r) == 0) break;
        unsigned k = r->len - r->pos;
        if (k > n - done) k = n - done;
        memcpy((unsigned char*)dst + done, r->buf + r->pos, k);
        r->pos += k;
        done += k;
    }
    return done;
}

int ReaderSeek(FileReader* r, long long offset)
{
    r->pos = r->len = 0;
    return _lseeki64(r->fd, offset, SEEK_SET) == offset;
}

long long ReaderTell(const FileReader* r)
{
    long long at = _lseeki64(r->fd, 0, SEEK_CUR);
    return at < 0 ? -1 : at - (r->len - r->pos);
}

// ---- writing ------------------------------------------------------------------------

static std::atomic<unsigned> s_tempCounter(0);

// The temporary file lies in path's folder, so that the final rename never
// crosses volumes. Its name is path's with a suffix, or, where that would not
// fit the MAX_PATH - 1 bytes the narrow file calls take (a long path), a
// short name of its own in the same folder.
OutputFile* BeginOutput(const char* path)
{
    OutputFile* o = (OutputFile*)malloc(sizeof *o);
    if (!o) return NULL;
    o->failed = 0;
    o->len = 0;
    const char* slash = strrchr(path, '\\');
    const char* other = strrchr(path, '/');
    if (other && (!slash || other > slash)) slash = other;
    int folderLen = slash ? (int)(slash - path) + 1 : 0;
    for (int attempt = 0; attempt < 16; attempt++) {
        unsigned n = ++s_tempCounter;
        int len = snprintf(o->tempPath, sizeof o->tempPath, "%s~%x-%x", path, (unsigned)GetCurrentProcessId(), n);
        if (len < 0 || len >= (int)sizeof o->tempPath)
            len = snprintf(o->tempPath, sizeof o->tempPath, "%.*s~%x", folderLen, path, n);
        if (len < 0 || len >= (int)sizeof o->tempPath) break;
        // Read and write: libtiff reads back the directories it links pages by.
        o->fd = _open(o->tempPath, _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
        if (o->fd >= 0) return o;
        if (errno != EEXIST) break;
    }
    free(o);
    return NULL;
}

static int WriteAll(int fd, const unsigned char* p, size_t n)
{
    while (n > 0) {
        unsigned chunk = n > (1u << 30) ? (1u << 30) : (unsigned)n;
        int done = _write(fd, p, chunk);
        if (done <= 0) return 0;
        p += done;
        n -= (size_t)done;
    }
    return 1;
}

void FlushOutput(OutputFile* o)
{
    if (o->len && !o->failed && !WriteAll(o->fd, o->buf, o->len)) o->failed = 1;
    o->len = 0;
}

void OutputBytes(OutputFile* o, const void* data, size_t n)
{
    const unsigned char* p = (const unsigned char*)data;
    while (n > 0 && !o->failed) {
        size_t k = OUT_CHUNK - o->len < n ? OUT_CHUNK - o->len : n;
        memcpy(o->buf + o->len, p, k);
        o->len += (unsigned)k;
        p += k;
        n -= k;
        if (o->len == OUT_CHUNK) FlushOutput(o);
    }
}

int FinishOutput(OutputFile* o, const char* path, int ok)
{
    FlushOutput(o);
    ok = ok && !o->failed;
    if (_close(o->fd) != 0) ok = 0;
    if (ok && !MoveFileExA(o->tempPath, path, MOVEFILE_REPLACE_EXISTING)) ok = 0;
    if (!ok) DeleteFileA(o->tempPath);
    free(o);
    return ok;
}
