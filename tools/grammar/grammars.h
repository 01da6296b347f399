/* The grammar of each command: reads its arguments after the command word. */
#ifndef PANTILT_GRAMMARS_H
#define PANTILT_GRAMMARS_H

#include "grammar/parser.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Called by parse_commands with c zeroed except for its word, def and axis, which is AXIS_BOTH. A
   grammar therefore sets only what differs. A result other than EXIT_OK ends the parsing of the
   whole line. */
int grammar_none(struct parser *p, struct command *c);
int grammar_optional_axis(struct parser *p, struct command *c);
int grammar_move(struct parser *p, struct command *c);
int grammar_run(struct parser *p, struct command *c);
int grammar_wait(struct parser *p, struct command *c);
int grammar_watch(struct parser *p, struct command *c);
int grammar_power(struct parser *p, struct command *c);
int grammar_read(struct parser *p, struct command *c);
int grammar_write(struct parser *p, struct command *c);
int grammar_plot(struct parser *p, struct command *c);
int grammar_diagnose(struct parser *p, struct command *c);

#ifdef __cplusplus
}
#endif

#endif
