/* Strict readers of the numbers and durations in requests. */
#include "values.h"

#include <errno.h>
#include <math.h>
#include <string.h>

/* Checks the text of a request value by hand before converting it, so that forms the C library
   would accept but the XML types do not allow are refused. onvif_parse_float filters characters
   and then calls g_ascii_strtod; onvif_parse_duration takes one number and unit at a time from
   component. The out parameters are written on success alone. */
static gboolean is_xml_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

gboolean onvif_parse_float(const char *text, double *out) {
    if (text == NULL)
        return FALSE;
    while (is_xml_space(*text))
        text++;
    /* Only the decimal forms: no hex floats, no "inf"/"nan" words, which strtod would take. */
    const char *p = text;
    if (*p == '+' || *p == '-')
        p++;
    if (!g_ascii_isdigit(*p) && !(*p == '.' && g_ascii_isdigit(p[1])))
        return FALSE;
    for (const char *q = p; *q != '\0' && !is_xml_space(*q); q++) {
        if (!g_ascii_isdigit(*q) && *q != '.' && *q != 'e' && *q != 'E' && *q != '+' && *q != '-')
            return FALSE;
    }
    errno = 0;
    char *end = NULL;
    double d = g_ascii_strtod(text, &end);
    /* ERANGE covers both ends: 1e309 overflows and 1e-400 underflows, and both are refused. Text
       such as "1-2" passes the character filter but stops the conversion at the second sign, which
       the end check below catches. */
    if (end == text || errno == ERANGE || !isfinite(d))
        return FALSE;
    while (is_xml_space(*end))
        end++;
    if (*end != '\0')
        return FALSE;
    *out = d;
    return TRUE;
}

/* One "nX" component: digits with an optional fraction (seconds only). */
static gboolean component(const char **p, double *value, char *unit, gboolean fraction_ok) {
    const char *s = *p;
    if (!g_ascii_isdigit(*s))
        return FALSE;
    double v = 0;
    while (g_ascii_isdigit(*s)) {
        v = v * 10 + (*s - '0');
        s++;
    }
    if (*s == '.') {
        if (!fraction_ok)
            return FALSE;
        s++;
        if (!g_ascii_isdigit(*s))
            return FALSE;
        double scale = 0.1;
        while (g_ascii_isdigit(*s)) {
            /* ".25" adds 2 × 0.1 and then 5 × 0.01. */
            v += (*s - '0') * scale;
            scale /= 10;
            s++;
        }
        if (*s != 'S')
            return FALSE;
    }
    /* The terminator must not be returned as a unit, because strchr in the caller would find it at
       the end of the unit string and index past the seconds table. */
    if (*s == '\0')
        return FALSE;
    *unit = *s;
    *value = v;
    *p = s + 1;
    return TRUE;
}

gboolean onvif_parse_duration(const char *text, gint64 *out_us) {
    if (text == NULL)
        return FALSE;
    const char *p = text;
    gboolean negative = FALSE;
    if (*p == '-') {
        negative = TRUE;
        p++;
    }
    if (*p++ != 'P')
        return FALSE;
    /* M means months before the T and minutes after it, hence two tables. The search starts at
       next, which enforces the order and forbids repeats: in "P1M1Y" the M sets next to 2, and Y
       is not found in the remaining "D". */
    static const char date_units[] = "YMD", time_units[] = "HMS";
    static const double date_seconds[] = {365.0 * 86400, 30.0 * 86400, 86400};
    static const double time_seconds[] = {3600, 60, 1};
    double seconds = 0;
    int parts = 0;
    int next = 0;
    while (*p != '\0' && *p != 'T') {
        double v = 0;
        char unit = 0;
        if (!component(&p, &v, &unit, FALSE))
            return FALSE;
        const char *u = strchr(date_units + next, unit);
        if (u == NULL)
            return FALSE;
        next = (int)(u - date_units) + 1;
        seconds += v * date_seconds[u - date_units];
        parts++;
    }
    if (*p == 'T') {
        p++;
        if (*p == '\0')
            return FALSE;
        next = 0;
        while (*p != '\0') {
            double v = 0;
            char unit = 0;
            if (!component(&p, &v, &unit, TRUE))
                return FALSE;
            const char *u = strchr(time_units + next, unit);
            if (u == NULL)
                return FALSE;
            next = (int)(u - time_units) + 1;
            seconds += v * time_seconds[u - time_units];
            parts++;
        }
    }
    /* A bare "P" has no parts, and a very long run of digits can reach infinity; both are refused.
       "P1DT2H" gives 86400 + 7200 = 93600 seconds. */
    if (parts == 0 || !isfinite(seconds))
        return FALSE;
    double us = seconds * 1e6;
    /* The limit lies just below 2^63, about 9.223e18, so llround gets a value that fits, and the
       negated maximum fits as well. */
    gint64 r = us >= 9.2e18 ? G_MAXINT64 : (gint64)llround(us);
    *out_us = negative ? -r : r;
    return TRUE;
}

char *onvif_format_duration(gint64 us) {
    /* Whole seconds are printed as an integer, because %.6g would turn 2000000 into 2e+06. The
       other branch uses g_ascii_formatd for a decimal point in any locale. */
    if (us % G_USEC_PER_SEC == 0)
        return g_strdup_printf("PT%" G_GINT64_FORMAT "S", us / G_USEC_PER_SEC);
    char buf[G_ASCII_DTOSTR_BUF_SIZE];
    g_ascii_formatd(buf, sizeof buf, "%.6g", (double)us / 1e6);
    return g_strdup_printf("PT%sS", buf);
}
