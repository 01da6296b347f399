/* Log lines that a client can cause, at most one per key (a source address) per interval.
 *
 * The first line of a key goes out at once; the lines after it within the interval are only
 * counted, and the next line of that key, or the periodic flush, says how many there were.
 * The keys are bounded: beyond LOG_LIMIT_KEYS at once, the others share one key. */
#ifndef ONVIF_LOG_LIMIT_H
#define ONVIF_LOG_LIMIT_H

#include <glib.h>

G_BEGIN_DECLS

#define LOG_LIMIT_KEYS 1024

typedef struct LogLimit LogLimit;

/* @what names the lines in the count ("refused logins"); @interval_us is usually a minute. */
LogLimit *log_limit_new(const char *what, gint64 interval_us);
void log_limit_free(LogLimit *limit);

/* Logs (g_message) the line for @key, or counts it when the key had a line within the
 * interval. @now_us is the monotonic clock. TRUE when the line went out. */
gboolean log_limit_message(LogLimit *limit, const char *key, gint64 now_us, const char *format,
                           ...) G_GNUC_PRINTF(4, 5);

/* Logs the counts of every key whose interval has passed, and forgets those keys. Returns
 * the number of lines written. Called by a timer of the caller's main loop, or by tests. */
guint log_limit_flush(LogLimit *limit, gint64 now_us);

/* A timer on the default main context that flushes once per interval; removed by
 * log_limit_free(). */
void log_limit_attach(LogLimit *limit);

/* How many lines were counted and not written since the start. */
guint64 log_limit_suppressed(const LogLimit *limit);

G_END_DECLS

#endif
