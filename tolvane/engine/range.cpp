// Byte ranges: the Range value an answer honours and its reading against a
// file's size. Pure: text in, numbers out.
#include "range.h"

#include <limits.h>
#include <string.h>

const char* effective_range(const struct request* req)
{
    return req->fields[FIELD_IF_RANGE] ? NULL : req->fields[FIELD_RANGE];
}

// 1 when the value's unit, the text before its "=", is "bytes" in any case.
static int IsBytesUnit(const char* range)
{
    static const char kUnit[] = "bytes=";
    for (size_t i = 0; i < sizeof kUnit - 1; i++) {
        char c = range[i];
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
        if (c != kUnit[i]) return 0;
    }
    return 1;
}

// Reads an optionally signed decimal number after optional white space, as
// "%lld" does; a value out of range is held at the nearest limit.
static int ReadNumber(const char** cursor, long long* value, int* negative)
{
    const char* p = *cursor;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) p++;
    int neg = 0;
    if (*p == '+' || *p == '-') neg = *p++ == '-';
    if (*p < '0' || *p > '9') return 0;
    unsigned long long v = 0;
    const unsigned long long limit = neg ? (unsigned long long)LLONG_MAX + 1 : (unsigned long long)LLONG_MAX;
    for (; *p >= '0' && *p <= '9'; p++) {
        unsigned d = (unsigned)(*p - '0');
        v = v > (limit - d) / 10 ? limit : v * 10 + d;
    }
    *value = neg ? (v > (unsigned long long)LLONG_MAX ? LLONG_MIN : -(long long)v) : (long long)v;
    *negative = neg;
    *cursor = p;
    return 1;
}

ByteRange resolve_range(const char* range, long long size)
{
    ByteRange whole = {200, 0, size - 1};
    // Any other unit asks for no range the server knows: the whole file.
    if (!range || !IsBytesUnit(range)) return whole;
    // An empty file has nothing a range could select: only a start past its
    // end is refused, anything else gets the (empty) whole file.
    ByteRange unsatisfiable = {416, 0, size - 1};
    ByteRange garbled = size > 0 ? unsatisfiable : whole;

    const char* p = range + 6;  // after "bytes="
    long long first, second = 0;
    int firstNegative, secondNegative, haveSecond = 0;
    if (!ReadNumber(&p, &first, &firstNegative)) return garbled;
    if (*p == '-') {
        p++;
        haveSecond = ReadNumber(&p, &second, &secondNegative);
    }

    if (firstNegative) {
        // Suffix form "-N": the last N bytes.
        if (haveSecond) return garbled;
        if (first <= -size) return whole;  // N is at least the size
        if (first == 0) return unsatisfiable;
        ByteRange tail = {206, size + first, size - 1};
        return tail;
    }

    long long start = first, end = size - 1;
    if (haveSecond) end = second;
    if (end < 0) end = size - 1;
    if (end >= size) end = size - 1;
    if (size == 0 && start == 0) return whole;
    if (start > end) return unsatisfiable;
    ByteRange r = {start == 0 && end == size - 1 ? 200 : 206, start, end};
    return r;
}
