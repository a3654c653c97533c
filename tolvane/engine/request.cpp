// The request record and the percent-decoding of a path. Everything here is
// pure: text in, record or bytes out.
#include "request.h"

#include <string.h>

// Names of the fields of the record, in the order of its enum.
static const char* const kFieldNames[FIELD_COUNT] = {"Range", "If-Range"};

static int IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
static int IsBlank(char c) { return c == ' ' || c == '\t'; }
static char Lower(char c) { return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c; }

static int TakeWord(char** cursor, char* out, size_t cap)
{
    char* p = *cursor;
    while (IsSpace(*p)) p++;
    char* start = p;
    while (*p && !IsSpace(*p)) p++;
    size_t len = (size_t)(p - start);
    if (len == 0 || len >= cap) return 0;
    memcpy(out, start, len);
    out[len] = 0;
    *cursor = p;
    return 1;
}

// Rewrites the head that starts at p in place, so that each line ends in a
// single "\n" and no line is folded: an obsolete fold (a line end followed
// by spaces or tabs) becomes one space, as does a CR that ends no line
// (RFC 9112, 2.2 and 5.2). Lines that begin with white space right after
// the request line belong to no field and are dropped. Stops at the empty
// line that ends the head, or at the end of the text.
static void UnfoldHead(char* p)
{
    char* r = p;
    while (IsBlank(*r)) {
        while (*r && *r != '\n') r++;
        if (*r) r++;
    }
    char* w = p;
    int lineStart = 1;
    while (*r) {
        if (lineStart && (*r == '\n' || (r[0] == '\r' && r[1] == '\n'))) break;
        lineStart = 0;
        if (*r == '\r') {
            r++;
            if (*r != '\n') *w++ = ' ';
            continue;
        }
        if (*r == '\n') {
            r++;
            if (IsBlank(*r)) {
                while (IsBlank(*r)) r++;
                *w++ = ' ';
            } else {
                *w++ = '\n';
                lineStart = 1;
            }
            continue;
        }
        *w++ = *r++;
    }
    *w = 0;
}

// Takes "name: value" lines from the unfolded head into the record's fields.
static void ReadFields(char* head, struct request* req)
{
    char* line = head;
    while (*line) {
        char* end = strchr(line, '\n');
        char* next = end ? end + 1 : line + strlen(line);
        if (end) *end = 0;
        char* colon = strchr(line, ':');
        size_t nameLen = colon ? (size_t)(colon - line) : 0;
        // A name holding white space ("Range :") is no field name.
        int named = nameLen > 0 && strcspn(line, " \t") >= nameLen;
        if (named) {
            char* value = colon + 1;
            while (IsBlank(*value)) value++;
            char* last = value + strlen(value);
            while (last > value && IsBlank(last[-1])) last--;
            *last = 0;
            for (int f = 0; f < FIELD_COUNT; f++) {
                const char* name = kFieldNames[f];
                if (req->fields[f] || strlen(name) != nameLen) continue;
                size_t i = 0;
                while (i < nameLen && Lower(line[i]) == Lower(name[i])) i++;
                if (i == nameLen) req->fields[f] = value;
            }
        }
        line = next;
    }
}

int parse_request(char* text, struct request* req)
{
    memset(req, 0, sizeof *req);
    char* p = text;
    if (!TakeWord(&p, req->method, METHOD_SIZE) || !TakeWord(&p, req->url, URL_SIZE) ||
        !TakeWord(&p, req->version, VERSION_SIZE)) {
        req->method[0] = req->url[0] = req->version[0] = 0;
        return 0;
    }
    // The fields begin on the line after the one that holds the third word.
    char* eol = strchr(p, '\n');
    if (!eol) return 1;
    UnfoldHead(eol + 1);
    ReadFields(eol + 1, req);
    return 1;
}

const char* effective_range(const struct request* req)
{
    return req->fields[FIELD_IF_RANGE] ? NULL : req->fields[FIELD_RANGE];
}

static int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int has_percent_escape(const char* s)
{
    for (s = strchr(s, '%'); s; s = strchr(s + 1, '%'))
        if (HexValue(s[1]) >= 0 && HexValue(s[2]) >= 0) return 1;
    return 0;
}

size_t percent_decode(const char* s, char* out)
{
    size_t n = 0;
    while (*s) {
        int hi, lo;
        if (s[0] == '%' && (hi = HexValue(s[1])) >= 0 && (lo = HexValue(s[2])) >= 0) {
            out[n++] = (char)(hi << 4 | lo);
            s += 3;
        } else {
            out[n++] = *s++;
        }
    }
    out[n] = 0;
    return n;
}

int is_utf8(const char* s, size_t n)
{
    const unsigned char* p = (const unsigned char*)s;
    const unsigned char* end = p + n;
    while (p < end) {
        unsigned c = *p++;
        if (c < 0x80) continue;
        size_t more;
        unsigned cp, min;
        if ((c & 0xE0) == 0xC0) { more = 1; cp = c & 0x1F; min = 0x80; }
        else if ((c & 0xF0) == 0xE0) { more = 2; cp = c & 0x0F; min = 0x800; }
        else if ((c & 0xF8) == 0xF0) { more = 3; cp = c & 0x07; min = 0x10000; }
        else return 0;
        if ((size_t)(end - p) < more) return 0;
        for (size_t i = 0; i < more; i++) {
            if ((p[i] & 0xC0) != 0x80) return 0;
            cp = cp << 6 | (p[i] & 0x3F);
        }
        p += more;
        // Overlong forms (as C0 AE for "."), surrogates and values past the
        // last code point are refused.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    }
    return 1;
}

size_t utf16_length(const char* utf8)
{
    size_t n = 0;
    for (const unsigned char* p = (const unsigned char*)utf8; *p; p++) {
        if ((*p & 0xC0) != 0x80) n++;  // a character begins here
        if (*p >= 0xF0) n++;           // beyond U+FFFF: a surrogate pair
    }
    return n;
}
