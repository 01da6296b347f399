/* The library's log lines as the tool sees them: shown on stderr by verbosity, and kept per
 * axis so that stat and home can say why an axis is in error. */
#ifndef PANTILT_FINDINGS_H
#define PANTILT_FINDINGS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Lines kept per axis since its last homing started; older ones give way. */
#define FINDING_LINES 8
#define FINDING_TEXT 256

enum verbosity {
    VERBOSITY_QUIET = 0,   /* -q: nothing of the library's log */
    VERBOSITY_DEFAULT = 1, /* LOG_ERR and LOG_WARNING */
    VERBOSITY_VERBOSE = 2  /* -v: also LOG_INFO */
};

void findings_set_verbosity(int verbosity);
/* The axis the tool is working on (-1: none or both): a line that names no axis belongs to it,
 * or else to the axis the previous line named. */
void findings_set_context(int axis);
/* One formatted line of the library's log at a syslog priority. */
void findings_log(int priority, const char *text);

unsigned findings_count(int axis);
const char *findings_text(int axis, unsigned i);
int findings_priority(int axis, unsigned i);
/* Lines at LOG_WARNING or above since the axis's last homing started. */
unsigned findings_problems(int axis);
void findings_clear(int axis);
/* Lines ever kept for the axis (not reset by findings_clear): tells new lines apart. */
unsigned long findings_total(int axis);

#ifdef __cplusplus
}
#endif

#endif
