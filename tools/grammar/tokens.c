/*
 * Turns the words of a command line into checked values, working through one struct parser that
 * the takers share. A taker looks at the next token with parser_peek and moves p->next past it
 * once the token fits, so an optional taker can leave a word that is not its own for whoever reads
 * next. A word that does not fit ends in parser_fail, whose EXIT_USAGE the takers hand straight
 * back as their own result.
 */
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "grammar/number.h"
#include "grammar/parser.h"
#include "pantilt/policy.h"

const char *parser_peek(const struct parser *p) {
    return p->next < p->argc ? p->argv[p->next] : NULL;
}

const char *parser_take(struct parser *p) {
    return p->next < p->argc ? p->argv[p->next++] : NULL;
}

int parser_fail(const struct parser *p, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "pantilt: ");
    if (p->word != NULL) fprintf(stderr, "%s: ", p->word);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
    return EXIT_USAGE;
}

int take_axis(struct parser *p, int *axis) {
    const char *t = parser_peek(p);
    if (t == NULL) return parser_fail(p, "missing axis (pan or tilt)");
    *axis = pt_axis_from_word(t);
    if (*axis < 0) return parser_fail(p, "'%s' is not an axis (pan or tilt)", t);
    p->next++;
    return EXIT_OK;
}

void take_optional_axis(struct parser *p, int *axis) {
    const char *t = parser_peek(p);
    *axis = AXIS_BOTH;
    if (t == NULL) return;
    int a = strcmp(t, "both") == 0 ? AXIS_BOTH : pt_axis_from_word(t);
    /* A word that is no axis stays unread and the axis stays AXIS_BOTH. "both" is compared again
       so that it is consumed even if AXIS_BOTH shares the value -1 with an unknown word. */
    if (a == -1 && strcmp(t, "both") != 0) return;
    *axis = a;
    p->next++;
}

int take_number(struct parser *p, const char *what, int64_t min, int64_t max, int64_t *value) {
    const char *t = parser_peek(p);
    if (t == NULL) return parser_fail(p, "missing %s", what);
    enum number_result r = number_parse(t, value);
    if (r == NUMBER_MALFORMED) return parser_fail(p, "'%s' is not a number (%s)", t, what);
    /* NUMBER_TOO_LARGE is tested first, so *value is not compared when the number did not fit.
       Both bounds are allowed values: with 0..255, 255 passes and 256 is refused. */
    if (r == NUMBER_TOO_LARGE || *value < min || *value > max)
        return parser_fail(p, "%s %s out of range (%" PRId64 "..%" PRId64 ")", what, t, min, max);
    p->next++;
    return EXIT_OK;
}

int take_optional_number(struct parser *p, const char *what, int64_t min, int64_t max,
                         int64_t *value, int *present) {
    const char *t = parser_peek(p);
    *present = t != NULL && number_looks_like(t);
    return *present ? take_number(p, what, min, max, value) : EXIT_OK;
}

int take_amount(struct parser *p, const char *what, int64_t min, int64_t max, int64_t *value,
                double *degrees, int *in_degrees) {
    const char *t = parser_peek(p);
    *in_degrees = t != NULL && number_is_degrees(t);
    if (!*in_degrees) return take_number(p, what, min, max, value);
    enum number_result r = number_parse_degrees(t, degrees);
    if (r == NUMBER_MALFORMED)
        return parser_fail(p, "'%s' is not a number of degrees (%s)", t, what);
    if (r == NUMBER_TOO_LARGE) return parser_fail(p, "%s %s out of range", what, t);
    p->next++;
    return EXIT_OK;
}

int take_speed(struct parser *p, struct command *c) {
    /* The default stands when no speed is given, and also when it is given in degrees: then v is
       untouched, the figure is in speed_deg, and DEG_SPEED marks that it must still be converted. */
    int64_t v = PT_SPEED_DEFAULT;
    const char *t = parser_peek(p);
    int rc = EXIT_OK;
    if (t != NULL && number_looks_like(t)) {
        int in_degrees;
        rc = take_amount(p, "speed", 1, PT_SPEED_MAX, &v, &c->speed_deg, &in_degrees);
        if (in_degrees) c->deg |= DEG_SPEED;
    }
    c->speed = (uint32_t)v;
    return rc;
}

int take_register(struct parser *p, struct command *c, unsigned need) {
    const char *t = parser_peek(p);
    if (t == NULL) return parser_fail(p, "missing register (name or number)");
    c->field = NULL;
    if (number_looks_like(t)) {
        int64_t v;
        int rc = take_number(p, "register", 0, 255, &v);
        if (rc != EXIT_OK) return rc;
        /* The range 0..255 makes the cast to uint8_t exact, but not each such code is a register.
           A register given by number skips the access check that names go through below. */
        if (pt_register_of_code((uint8_t)v) == NULL)
            return parser_fail(p, "0x%02X is not a register of the TMC5130", (unsigned)v);
        c->reg = (uint8_t)v;
        return EXIT_OK;
    }
    char name[32];
    const char *dot = strchr(t, '.');
    /* The name ends at the first dot: "REG.FIELD" gives n = 3 and leaves "FIELD" at dot + 1. With
       the terminator, name holds up to 31 characters, and a longer one is refused before the copy. */
    size_t n = dot != NULL ? (size_t)(dot - t) : strlen(t);
    if (n >= sizeof name) return parser_fail(p, "'%s' is not a register name (try a number)", t);
    memcpy(name, t, n);
    name[n] = '\0';
    const struct pt_register *r = pt_register_by_name(name);
    if (r == NULL) return parser_fail(p, "'%s' is not a register name (try a number)", name);
    if (dot != NULL) {
        c->field = pt_field_by_name(r->number, dot + 1);
        if (c->field == NULL) return parser_fail(p, "%s has no field '%s'", r->name, dot + 1);
        /* A field is changed by reading the word and writing it back. */
        if (need == PT_ACCESS_W && (r->access & PT_ACCESS_R) == 0)
            return parser_fail(p,
                               "%s is write-only: a field cannot be changed without reading the "
                               "word (write the whole word)",
                               r->name);
    }
    /* Changing a field has passed the read check above and must pass the write check here as well,
       so it needs both kinds of access. */
    if ((r->access & need) == 0)
        return parser_fail(p,
                           need == PT_ACCESS_R
                               ? "%s is write-only (give its number to read it anyway)"
                               : "%s is read-only (give its number to write it anyway)",
                           r->name);
    c->reg = r->number;
    p->next++;
    return EXIT_OK;
}
