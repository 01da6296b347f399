/* Built without PLplot: no plot command (refused on the command line before use). */
#include "plot.h"

#include <stdio.h>

int plot_available(void) {
    return 0;
}

int plot_run(const char *trace_path, const char *out_path, const char *keyfile_path) {
    (void)trace_path;
    (void)out_path;
    (void)keyfile_path;
    fprintf(stderr, "pantilt: plot: this pantilt was built without PLplot\n");
    return EXIT_USAGE;
}
