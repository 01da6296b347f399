/* Numbers on the command line: decimal or 0x hexadecimal, with an optional sign. */
#ifndef PANTILT_NUMBER_H
#define PANTILT_NUMBER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum number_result {
    NUMBER_OK,
    NUMBER_MALFORMED, /* not a number at all, or trailing characters */
    NUMBER_TOO_LARGE  /* a number, but beyond 64 bits */
};

/* Parses the whole of text: [+|-] then digits, or 0x/0X and hexadecimal digits. */
enum number_result number_parse(const char *text, int64_t *value);

/* Parses the whole of text as degrees: [+|-] digits [. digits] followed by "deg".
 * NUMBER_MALFORMED for anything else (no "deg" suffix included). */
enum number_result number_parse_degrees(const char *text, double *degrees);

/* True when text ends in "deg". */
int number_is_degrees(const char *text);

/* True when text starts like a number (a digit, or a sign and a digit), so that a malformed
 * token in a number's place is reported as a bad number rather than an unknown command. */
int number_looks_like(const char *text);

#ifdef __cplusplus
}
#endif

#endif
