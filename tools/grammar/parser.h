/* The tokens of a command line as the command grammars read them. */
#ifndef PANTILT_PARSER_H
#define PANTILT_PARSER_H

#include <stdint.h>

#include "grammar/command.h"

#ifdef __cplusplus
extern "C" {
#endif

struct parser {
    int argc;
    char **argv;
    int next;                     /* index of the next unread token */
    const char *word;             /* command being parsed */
    const struct invocation *inv; /* the options in force */
};

const char *parser_peek(const struct parser *p);
/* Takes the next token (NULL at the end). */
const char *parser_take(struct parser *p);
/* Reports a bad command line, naming the command being parsed; returns EXIT_USAGE. */
int parser_fail(const struct parser *p, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

int take_axis(struct parser *p, int *axis);
/* An axis where one may stand ("pan", "tilt" or "both"); absent means both axes. */
void take_optional_axis(struct parser *p, int *axis);
int take_number(struct parser *p, const char *what, int64_t min, int64_t max, int64_t *value);
/* A number where one may stand: taken when the next token starts like a number. */
int take_optional_number(struct parser *p, const char *what, int64_t min, int64_t max,
                         int64_t *value, int *present);
/* A number of microsteps, or of degrees with the suffix "deg" (converted later). */
int take_amount(struct parser *p, const char *what, int64_t min, int64_t max, int64_t *value,
                double *degrees, int *in_degrees);
/* An optional speed of a move (default PT_SPEED_DEFAULT). */
int take_speed(struct parser *p, struct command *c);
/* A register by name or number, or REG.FIELD by name; need is PT_ACCESS_R or PT_ACCESS_W. */
int take_register(struct parser *p, struct command *c, unsigned need);

#ifdef __cplusplus
}
#endif

#endif
