// Byte ranges of a file: which Range value an answer honours, and what that
// value asks of a file of a given size.
#pragma once

#include "request.h"

// The Range value the answer honours, or NULL for the whole file: an
// If-Range field can never match, as the server sends no validators, and
// then the whole file is sent (RFC 9110, 13.1.5).
const char* effective_range(const struct request* req);

// What a Range value asks of a file of `size` bytes: status 200 (the whole
// file, start 0 and end size-1: no range asked, a unit other than bytes, or
// a range that covers the whole file), 206 (bytes start..end, inclusive) or
// 416 (nothing can be sent). `range` is the field's value, or NULL. The unit
// is the whole text before "=", matched without regard to case (RFC 9110,
// 14.1); of several ranges the first counts.
struct ByteRange {
    int status;
    long long start;
    long long end;
};
ByteRange resolve_range(const char* range, long long size);
