/* The help, the version and the usage hint, made from the command table. */
#ifndef PANTILT_HELP_H
#define PANTILT_HELP_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

void help_print(FILE *out);
/* The help of one command (the whole help for NULL or an unknown word). */
void help_print_command(FILE *out, const char *word);
void version_print(FILE *out);
/* "Try 'pantilt --help' for more information." on stderr: the end of every usage error. */
void help_hint(void);

#ifdef __cplusplus
}
#endif

#endif
