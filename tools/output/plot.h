/* pantilt plot TRACE -o FILE: draws a trace of --trace or of the simulated head. Built without
 * PLplot, plot_available is 0 and the command is refused on the command line. */
#ifndef PANTILT_PLOT_H
#define PANTILT_PLOT_H

#include "exit_status.h"

#ifdef __cplusplus
extern "C" {
#endif

int plot_available(void);
/* Writes an SVG or PNG (by the file name's ending); an exit code. */
int plot_run(const char *trace_path, const char *out_path);

#ifdef __cplusplus
}
#endif

#endif
