// The request record: the text of one receive read once into method,
// target and version and the header fields the server acts on, found by
// name; and the percent-decoding of a path, with the UTF-8 checks its
// result must pass.
#pragma once

#include <stddef.h>

#define REQUEST_SIZE 8192  // one receive: at most REQUEST_SIZE - 1 bytes and a terminator
#define METHOD_SIZE 16
#define URL_SIZE 1024
#define VERSION_SIZE 16

// The header fields the server reads; their names are in request.cpp.
enum { FIELD_RANGE, FIELD_IF_RANGE, FIELD_COUNT };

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

// The Range value the answer honours, or NULL for the whole file: an
// If-Range field can never match, as the server sends no validators, and
// then the whole file is sent (RFC 9110, 13.1.5).
const char* effective_range(const struct request* req);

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
