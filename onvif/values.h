/* The lexical values of requests: xs:float numbers and xs:duration timeouts, read strictly. */
#ifndef ONVIF_VALUES_H
#define ONVIF_VALUES_H

#include <glib.h>

G_BEGIN_DECLS

/* A finite decimal number, surrounding XML white space allowed; FALSE for empty text, NaN,
 * INF, numbers beyond double (1e309) and trailing characters. */
gboolean onvif_parse_float(const char *text, double *out);

/* An xs:duration (PnYnMnDTnHnMnS, optionally negative) in microseconds; FALSE when malformed.
 * Values beyond about 292 000 years saturate. Years count 365 days and months 30. */
gboolean onvif_parse_duration(const char *text, gint64 *out_us);

/* "PT5S", "PT0.5S": the shortest xs:duration for a positive time. */
char *onvif_format_duration(gint64 us);

G_END_DECLS

#endif
