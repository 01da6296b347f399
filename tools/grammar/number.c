/*
 * Converts command-line words to numbers by hand, so that the whole word must match and nothing
 * depends on the locale's decimal point. Integers are gathered as an unsigned magnitude and given
 * their sign at the end; degrees are gathered as a double. The output is written only on
 * NUMBER_OK.
 */
#include "number.h"

#include <ctype.h>
#include <string.h>

static int digit_value(char c, unsigned base) {
    unsigned v;
    if (c >= '0' && c <= '9')
        v = (unsigned)(c - '0');
    else if (c >= 'a' && c <= 'f')
        v = (unsigned)(c - 'a') + 10u;
    else if (c >= 'A' && c <= 'F')
        v = (unsigned)(c - 'A') + 10u;
    else
        return -1;
    return v < base ? (int)v : -1;
}

enum number_result number_parse(const char *text, int64_t *value) {
    const char *p = text;
    int negative = 0;
    if (*p == '+' || *p == '-') negative = *p++ == '-';

    unsigned base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    /* Catches an empty word, a lone sign and a bare 0x. */
    if (*p == '\0') return NUMBER_MALFORMED;

    /* Magnitudes up to 2^63 cover every int64_t, the most negative one included. */
    const uint64_t limit = (uint64_t)INT64_MAX + 1u;
    uint64_t magnitude = 0;
    int too_large = 0;
    for (; *p != '\0'; p++) {
        int d = digit_value(*p, base);
        if (d < 0) return NUMBER_MALFORMED;
        /* Tests magnitude * base + d > limit without overflowing. In decimal, 922337203685477580
           may be followed by 8 but not by 9. The loop goes on after an overflow, so a bad
           character further on still yields NUMBER_MALFORMED. */
        if (magnitude > (limit - (uint64_t)d) / base)
            too_large = 1;
        else
            magnitude = magnitude * base + (uint64_t)d;
    }
    /* A magnitude of exactly 2^63 fits only with a minus sign. */
    if (too_large || (!negative && magnitude == limit)) return NUMBER_TOO_LARGE;

    if (!negative)
        *value = (int64_t)magnitude;
    else if (magnitude == limit)
        *value = INT64_MIN;
    else
        *value = -(int64_t)magnitude;
    return NUMBER_OK;
}

int number_looks_like(const char *text) {
    if (*text == '+' || *text == '-') text++;
    return isdigit((unsigned char)*text) != 0;
}

int number_is_degrees(const char *text) {
    size_t n = strlen(text);
    return n > 3 && strcmp(text + n - 3, "deg") == 0;
}

enum number_result number_parse_degrees(const char *text, double *degrees) {
    if (!number_is_degrees(text)) return NUMBER_MALFORMED;
    const char *p = text;
    const char *end = text + strlen(text) - 3;
    double sign = 1.0;
    if (*p == '+' || *p == '-') sign = *p++ == '-' ? -1.0 : 1.0;
    double whole = 0.0, scale = 1.0;
    int digits = 0, point = 0;
    for (; p < end; p++) {
        /* A second point falls through to the digit test and is malformed. */
        if (*p == '.' && !point) {
            point = 1;
            continue;
        }
        if (!isdigit((unsigned char)*p)) return NUMBER_MALFORMED;
        digits++;
        /* For 12.5deg, whole reaches 12, then scale drops to 0.1 and adds 0.5. */
        if (point) {
            scale /= 10.0;
            whole += scale * (*p - '0');
        } else {
            whole = whole * 10.0 + (*p - '0');
        }
        /* Far beyond any revolution count a command can mean. */
        if (whole > 1e9) return NUMBER_TOO_LARGE;
    }
    if (digits == 0) return NUMBER_MALFORMED;
    *degrees = sign * whole;
    return NUMBER_OK;
}
