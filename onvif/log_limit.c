/* One log line per key and interval, with the count of what was held back. */
#include "log_limit.h"

#include <stdarg.h>

#define OTHERS_KEY "(other sources)"

typedef struct {
    gint64 since_us; /* when the key's last line went out */
    guint64 held;    /* lines counted since then */
} LimitKey;

struct LogLimit {
    char *what;
    gint64 interval_us;
    GHashTable *keys; /* key -> LimitKey */
    guint64 suppressed;
    guint timer;
};

LogLimit *log_limit_new(const char *what, gint64 interval_us)
{
    LogLimit *l = g_new0(LogLimit, 1);
    l->what = g_strdup(what);
    l->interval_us = interval_us;
    l->keys = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    return l;
}

void log_limit_free(LogLimit *l)
{
    if (l == NULL)
        return;
    if (l->timer != 0)
        g_source_remove(l->timer);
    g_hash_table_destroy(l->keys);
    g_free(l->what);
    g_free(l);
}

guint64 log_limit_suppressed(const LogLimit *l)
{
    return l->suppressed;
}

gboolean log_limit_message(LogLimit *l, const char *key, gint64 now_us, const char *format, ...)
{
    LimitKey *k = g_hash_table_lookup(l->keys, key);
    if (k == NULL && g_hash_table_size(l->keys) >= LOG_LIMIT_KEYS) {
        log_limit_flush(l, now_us);
        if (g_hash_table_size(l->keys) >= LOG_LIMIT_KEYS) {
            key = OTHERS_KEY;
            k = g_hash_table_lookup(l->keys, key);
        }
    }
    if (k != NULL && now_us - k->since_us < l->interval_us) {
        k->held++;
        l->suppressed++;
        return FALSE;
    }
    guint64 held = k != NULL ? k->held : 0;
    if (k == NULL) {
        k = g_new0(LimitKey, 1);
        g_hash_table_insert(l->keys, g_strdup(key), k);
    }
    k->since_us = now_us;
    k->held = 0;
    va_list ap;
    va_start(ap, format);
    char *line = g_strdup_vprintf(format, ap);
    va_end(ap);
    if (held > 0)
        g_message("%s (and %" G_GUINT64_FORMAT " more %s from %s not logged)", line, held, l->what,
                  key);
    else
        g_message("%s", line);
    g_free(line);
    return TRUE;
}

guint log_limit_flush(LogLimit *l, gint64 now_us)
{
    guint lines = 0;
    GHashTableIter it;
    gpointer key, value;
    g_hash_table_iter_init(&it, l->keys);
    while (g_hash_table_iter_next(&it, &key, &value)) {
        LimitKey *k = value;
        if (now_us - k->since_us < l->interval_us)
            continue;
        if (k->held > 0) {
            g_message("%" G_GUINT64_FORMAT " more %s from %s not logged", k->held, l->what,
                      (const char *)key);
            lines++;
        }
        g_hash_table_iter_remove(&it);
    }
    return lines;
}

static gboolean flush_timer(gpointer data)
{
    log_limit_flush(data, g_get_monotonic_time());
    return G_SOURCE_CONTINUE;
}

void log_limit_attach(LogLimit *l)
{
    if (l->timer == 0) {
        guint ms = (guint)MAX(l->interval_us / 1000, 1);
        l->timer = g_timeout_add(ms, flush_timer, l);
    }
}
