// The request record (the end of its head, its words and fields, whether a
// body follows) and the percent-decoding of a path. Everything here is pure:
// text in, record or bytes out.
#include "request.h"

#include <string.h>

// Names of the fields of the record, in the order of its enum.
static const char* const kFieldNames[FIELD_COUNT] = {"Range", "If-Range", "Content-Length", "Transfer-Encoding"};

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

// The field of a header line: its index in kFieldNames, or -1 when the
// line names no field the record keeps. A name holding white space
// ("Range :") is no field name.
static int FieldOf(const char* line, const char* colon)
{
    size_t len = (size_t)(colon - line);
    for (int f = 0; f < FIELD_COUNT; f++) {
        const char* name = kFieldNames[f];
        size_t i = 0;
        while (i < len && name[i] && Lower(line[i]) == Lower(name[i])) i++;
        if (i == len && !name[i]) return f;
    }
    return -1;
}

// Ends a value at `end` (in place) without the white space around it; a CR
// inside it, which ends no line, counts as a space (RFC 9112, 2.2).
static char* TrimValue(char* value, char* end)
{
    while (value < end && IsBlank(*value)) value++;
    while (end > value && IsBlank(end[-1])) end--;
    *end = 0;
    for (char* p = value; p < end; p++)
        if (*p == '\r') *p = ' ';
    return value;
}

// Takes the header lines that start at `head` into the record's fields, up to
// the empty line that ends the head. A line that begins with white space
// continues the field above it (obsolete line folding, RFC 9112, 5.2): it is
// joined to that value with one space, in place; right after the request line
// it belongs to no field and is dropped. Only the lines of the fields the
// record keeps are changed.
static void ReadFields(char* head, struct request* req)
{
    int last = -1;  // the field the line above set, or -1
    char* line = head;
    while (*line) {
        char* lf = strchr(line, '\n');
        char* next = lf ? lf + 1 : line + strlen(line);
        char* end = lf ? lf : next;
        if (end > line && end[-1] == '\r') end--;
        if (end == line) break;  // the empty line that ends the head
        if (IsBlank(*line)) {
            if (last >= 0) {
                // The value above was terminated where its line ended: the
                // continuation moves there, after one space.
                char* value = (char*)req->fields[last];
                char* tail = value + strlen(value);
                char* more = line;
                while (more < end && IsBlank(*more)) more++;
                size_t n = (size_t)(end - more);
                *tail = ' ';
                memmove(tail + 1, more, n);
                req->fields[last] = TrimValue(value, tail + 1 + n);
            }
        } else {
            last = -1;
            char* colon = (char*)memchr(line, ':', (size_t)(end - line));
            int f = colon ? FieldOf(line, colon) : -1;
            if (f >= 0 && !req->fields[f]) {
                req->fields[f] = TrimValue(colon + 1, end);
                last = f;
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
    if (eol) ReadFields(eol + 1, req);
    return 1;
}

size_t find_head_end(const char* text, size_t n, size_t from)
{
    // A few empty lines before the request line are skipped; more end the
    // head there (as one without a request line) instead of being looked
    // through again for every piece that comes.
    size_t start = 0;
    while (start < n && start < 8 && (text[start] == '\r' || text[start] == '\n')) start++;
    // The head ends where a line end is followed by an empty line. The
    // request line begins at `start`, so the first such line end lies there
    // or after; the two bytes before `from` may not have had their
    // followers yet.
    size_t i = from > 2 ? from - 2 : 0;
    if (i < start) i = start;
    for (const char* lf; i < n && (lf = (const char*)memchr(text + i, '\n', n - i)) != NULL;) {
        i = (size_t)(lf - text) + 1;
        if (i < n && text[i] == '\n') return i + 1;
        if (i + 1 < n && text[i] == '\r' && text[i + 1] == '\n') return i + 2;
    }
    return 0;
}

int more_than_head(const struct request* req, size_t extra)
{
    if (req->fields[FIELD_TRANSFER_ENCODING]) return 1;
    const char* length = req->fields[FIELD_CONTENT_LENGTH];
    if (!length) return extra > 0;
    // Digits only (RFC 9110, 8.6); anything else announces a body of
    // unknown length.
    size_t announced = 0;
    if (!*length) return 1;
    for (const char* p = length; *p; p++) {
        if (*p < '0' || *p > '9' || announced > ((size_t)-1 - 9) / 10) return 1;
        announced = announced * 10 + (size_t)(*p - '0');
    }
    return announced != extra;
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
