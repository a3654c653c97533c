// The request record: where a request's head ends, its text read once into
// method, target and version and the header fields the server acts on,
// found by name, and whether a body follows it; and the percent-decoding of
// a path, with the UTF-8 checks its result must pass.
#pragma once

#include <stddef.h>

// A request head holds at most HEAD_LIMIT bytes, its empty line included;
// a longer one is refused (431).
#define HEAD_LIMIT 65536
#define REQUEST_SIZE (HEAD_LIMIT + 1)  // room for a head and its terminator
#define METHOD_SIZE 16
#define URL_SIZE 1024
#define VERSION_SIZE 16

// The header fields the server reads; their names are in request.cpp.
enum { FIELD_RANGE, FIELD_IF_RANGE, FIELD_CONTENT_LENGTH, FIELD_TRANSFER_ENCODING, FIELD_COUNT };

struct request {
    char method[METHOD_SIZE];
    char url[URL_SIZE];
    char version[VERSION_SIZE];
    // Each field's value, inside the request text, without the white space
    // around it; NULL when the field is absent. Of a repeated field, the first.
    const char* fields[FIELD_COUNT];
};

// Reads a terminated request text into req: the first three white-space
// separated words (line ends count as white space), then the header lines
// that follow the line holding the third word, up to the empty line that
// ends the head. Field names are matched without regard to case; a value
// runs to the end of its line, and an obsolete folded line continues the
// value above it. The text is rewritten in place (the values are terminated
// inside it). 1 when there are three words and each fits its text with its
// terminator; 0 otherwise.
int parse_request(char* text, struct request* req);

// The length of the request head at the start of the n bytes of text: up to
// and with the empty line that ends it (a line holding nothing or only a
// CR), the same lines parse_request reads; up to eight bytes of empty lines
// before the request line are skipped (RFC 9112, 2.2). 0 while the head has
// not ended. `from`: how many of the bytes an earlier call had seen (0 the
// first time), so that a head that comes in many pieces is not searched
// again and again.
size_t find_head_end(const char* text, size_t n, size_t from);

// 1 when more than its head belongs to the request whose head was followed
// by `extra` bytes: those bytes are not exactly the body its Content-Length
// announces (a body still coming, a second request behind it), or the body
// comes in a transfer coding, which ends where only its reader would tell.
int more_than_head(const struct request* req, size_t extra);

// 1 when s holds a "%" followed by two hexadecimal digits.
int has_percent_escape(const char* s);
// Decodes every "%XX" of s once into out, which has room for strlen(s) + 1
// bytes; a "%" without two hexadecimal digits after it stays as it is. The
// result is terminated; its length is returned, as it may hold zero bytes.
size_t percent_decode(const char* s, char* out);
// 1 when the n bytes are UTF-8 in its shortest form, without surrogates and
// at most U+10FFFF.
int is_utf8(const char* s, size_t n);
// How many UTF-16 units a valid UTF-8 text takes (its length as a Windows
// name).
size_t utf16_length(const char* utf8);
