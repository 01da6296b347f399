/* pantiltd's command line. */
#ifndef PANTILTD_OPTIONS_H
#define PANTILTD_OPTIONS_H

#include "service.h"

#define PANTILTD_DEFAULT_CONFIG "/etc/pantilt/pantilt.conf"

/* Parses the command line; FALSE after printing the reason on stderr. */
gboolean pantiltd_options_parse(struct pantiltd_options *opt, int *argc, char ***argv);
void pantiltd_options_clear(struct pantiltd_options *opt);

#endif
