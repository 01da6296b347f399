/* The UsernameTokens already accepted, so that none is accepted twice.
 *
 * A token is a replay when both its Nonce and its Created were seen together before: some
 * clients make the nonce from the current second and give each request a new Created, and
 * the digest covers both, so a new Created is a new token.
 *
 * Each accepted token is kept until its Created has left the window. No caller can fill the
 * cache for the others or push its floor forward for them:
 *  - a Created more than ONVIF_AUTH_SKEW_US ahead of the clock is refused, so a token lives at
 *    most window + skew;
 *  - each user has a share of ONVIF_AUTH_REPLAY_PER_USER entries and a floor of its own: when
 *    its share is full its oldest entry is forgotten and its own floor rises to that entry's
 *    Created (no token of that user created at or before the floor is accepted, so a
 *    forgotten token cannot come back). The token names its user through the password in its
 *    digest, so the floor of one user is never raised by another's tokens;
 *  - each source address has a share of ONVIF_AUTH_REPLAY_PER_SOURCE entries; its oldest
 *    entry goes when the share is full (raising the floor of that entry's user);
 *  - when the whole cache is full, the oldest entry of the user that holds the most goes.
 * A floor rises at most to a Created that the user itself sent, which lies no more than the
 * skew ahead: a user that floods the cache locks out only itself, and only for that long.
 *
 * Across a restart, through the replay file in the gateway's state directory (see
 * write_record): after a clean stop the next run refuses every token up to the latest Created
 * accepted before; after an abrupt end, every token created before its own start, and up to
 * the highest Created ahead of the clock that was accepted (each made durable before it was
 * accepted). So a token seen before a restart is never accepted after it, with one small
 * write per start and stop, and per second only while a client runs ahead.
 */
#include "internal.h"

#include <string.h>

typedef struct ReplayOwner ReplayOwner;

typedef struct {
    guint8 key[32]; /* SHA-256 of the nonce and Created */
    gint64 created_us;
    gint64 inserted_us;
    ReplayOwner *user, *source;
    GList all_link, user_link, source_link; /* embedded queue nodes, data = this entry */
} ReplayEntry;

/* A user or a source address: its entries in the order they came, and for a user its floor. */
struct ReplayOwner {
    char *name;
    GQueue entries;
    gint64 floor_us;
};

struct ReplayCache {
    GHashTable *by_key;   /* key -> ReplayEntry * */
    GHashTable *users;    /* name -> ReplayOwner * */
    GHashTable *sources;  /* address -> ReplayOwner * */
    GQueue all;           /* every entry, oldest first */
    gint64 start_floor_us; /* tokens created before this are refused */
    char *file;            /* the replay file, or NULL */
    gint64 durable_us;     /* the floor that the file holds for a run that ends abruptly */
    gint64 latest_us;      /* the latest Created accepted */
    gboolean write_failed; /* warned once */
};

static guint key_hash(gconstpointer k)
{
    guint h;
    memcpy(&h, k, sizeof h);
    return h;
}

static gboolean key_equal(gconstpointer a, gconstpointer b)
{
    return memcmp(a, b, 32) == 0;
}

static void owner_free(gpointer p)
{
    ReplayOwner *o = p;
    g_free(o->name);
    g_free(o);
}

ReplayCache *onvif_replay_new(gint64 start_us)
{
    ReplayCache *c = g_new0(ReplayCache, 1);
    c->by_key = g_hash_table_new(key_hash, key_equal);
    c->users = g_hash_table_new_full(g_str_hash, g_str_equal, NULL, owner_free);
    c->sources = g_hash_table_new_full(g_str_hash, g_str_equal, NULL, owner_free);
    g_queue_init(&c->all);
    c->start_floor_us = start_us;
    c->durable_us = G_MININT64;
    c->latest_us = G_MININT64;
    return c;
}

void onvif_replay_free(ReplayCache *c)
{
    if (c == NULL)
        return;
    for (GList *l = c->all.head; l != NULL;) {
        GList *next = l->next;
        g_free(l->data);
        l = next;
    }
    g_hash_table_destroy(c->by_key);
    g_hash_table_destroy(c->users);
    g_hash_table_destroy(c->sources);
    g_free(c->file);
    g_free(c);
}

guint onvif_replay_size(const ReplayCache *c)
{
    return c->all.length;
}

/* The replay file: one line "FLOOR STATE", FLOOR in microseconds since 1970. "running" is
 * written at the start and holds a bound above every Created ahead of the clock accepted so
 * far: after a run that ended abruptly, the next refuses tokens created before that bound or
 * before its own start. "stopped" is written at a clean stop and holds a bound just above the
 * latest Created accepted: the next run refuses only those, so that a client whose clock
 * lags a little is served from the first second. */
static gboolean write_record(ReplayCache *c, gint64 floor_us, const char *state, GError **error)
{
    char text[64];
    g_snprintf(text, sizeof text, "%" G_GINT64_FORMAT " %s\n", floor_us, state);
    return g_file_set_contents_full(c->file, text, -1,
                                    G_FILE_SET_CONTENTS_CONSISTENT | G_FILE_SET_CONTENTS_DURABLE,
                                    0600, error);
}

static gboolean write_floor(ReplayCache *c, gint64 floor_us, GError **error)
{
    if (!write_record(c, floor_us, "running", error))
        return FALSE;
    c->durable_us = floor_us;
    return TRUE;
}

gboolean onvif_replay_set_file(ReplayCache *c, const char *path, gint64 start_us, GError **error)
{
    char *text = NULL;
    GError *e = NULL;
    gint64 floor_us = G_MININT64; /* no file: no run before this one */
    if (g_file_get_contents(path, &text, NULL, &e)) {
        char **words = g_strsplit(g_strstrip(text), " ", -1);
        char *end = NULL;
        gint64 v = words[0] != NULL ? g_ascii_strtoll(words[0], &end, 10) : 0;
        gboolean ok = words[0] != NULL && end != words[0] && *end == '\0' && words[1] != NULL &&
                      words[2] == NULL;
        if (ok && strcmp(words[1], "stopped") == 0)
            floor_us = v;
        else if (ok && strcmp(words[1], "running") == 0)
            floor_us = MAX(v, start_us);
        else
            ok = FALSE;
        g_strfreev(words);
        g_free(text);
        if (!ok) {
            g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_INVAL,
                        "replay file %s: not \"MICROSECONDS running|stopped\"", path);
            return FALSE;
        }
    } else if (!g_error_matches(e, G_FILE_ERROR, G_FILE_ERROR_NOENT)) {
        g_propagate_error(error, e);
        return FALSE;
    } else {
        g_clear_error(&e);
    }
    g_free(c->file);
    c->file = g_strdup(path);
    c->start_floor_us = MAX(c->start_floor_us, floor_us);
    /* This run is on: if it ends abruptly, the next one cannot know what it accepted. */
    if (!write_floor(c, c->start_floor_us, &e)) {
        g_warning("replay file: %s; tokens created before this start are refused", e->message);
        g_error_free(e);
        c->start_floor_us = MAX(c->start_floor_us, start_us);
        c->write_failed = TRUE;
    }
    return TRUE;
}

gboolean onvif_replay_close_file(ReplayCache *c, GError **error)
{
    if (c->file == NULL)
        return TRUE;
    /* The floor refuses what lies before it: one microsecond past the latest. */
    gint64 latest = c->latest_us < G_MAXINT64 ? c->latest_us + 1 : c->latest_us;
    return write_record(c, MAX(latest, c->start_floor_us), "stopped", error);
}

static void entry_key(const guint8 *nonce, gsize nonce_len, gint64 created_us, guint8 out[32])
{
    GChecksum *sha = g_checksum_new(G_CHECKSUM_SHA256);
    guint8 len = (guint8)nonce_len;
    g_checksum_update(sha, &len, 1);
    g_checksum_update(sha, nonce, (gssize)nonce_len);
    g_checksum_update(sha, (const guchar *)&created_us, sizeof created_us);
    gsize n = 32;
    g_checksum_get_digest(sha, out, &n);
    g_checksum_free(sha);
}

static ReplayOwner *owner_get(GHashTable *table, const char *name)
{
    ReplayOwner *o = g_hash_table_lookup(table, name);
    if (o == NULL) {
        o = g_new0(ReplayOwner, 1);
        o->name = g_strdup(name);
        g_queue_init(&o->entries);
        o->floor_us = G_MININT64;
        g_hash_table_insert(table, o->name, o);
    }
    return o;
}

/* Takes an entry out; with @p raise its user's floor rises to its Created. */
static void entry_drop(ReplayCache *c, ReplayEntry *e, gboolean raise)
{
    if (raise && e->created_us > e->user->floor_us)
        e->user->floor_us = e->created_us;
    g_queue_unlink(&c->all, &e->all_link);
    g_queue_unlink(&e->user->entries, &e->user_link);
    g_queue_unlink(&e->source->entries, &e->source_link);
    g_hash_table_remove(c->by_key, e->key);
    if (e->source->entries.length == 0)
        g_hash_table_remove(c->sources, e->source->name);
    g_free(e);
}

/* Entries whose Created has surely left the window (inserted longer ago than the window and
 * the skew) are refused by the window anyway. A user without entries is kept while its floor
 * can still refuse a token. */
static void expire(ReplayCache *c, gint64 now_us)
{
    while (c->all.head != NULL) {
        ReplayEntry *e = c->all.head->data;
        if (e->inserted_us + ONVIF_AUTH_WINDOW_US + ONVIF_AUTH_SKEW_US >= now_us)
            break;
        entry_drop(c, e, FALSE);
    }
    GHashTableIter it;
    gpointer value;
    g_hash_table_iter_init(&it, c->users);
    while (g_hash_table_iter_next(&it, NULL, &value)) {
        ReplayOwner *u = value;
        if (u->entries.length == 0 && u->floor_us < now_us - ONVIF_AUTH_WINDOW_US)
            g_hash_table_iter_remove(&it);
    }
}

static ReplayOwner *largest_user(ReplayCache *c)
{
    ReplayOwner *best = NULL;
    GHashTableIter it;
    gpointer value;
    g_hash_table_iter_init(&it, c->users);
    while (g_hash_table_iter_next(&it, NULL, &value)) {
        ReplayOwner *u = value;
        if (best == NULL || u->entries.length > best->entries.length)
            best = u;
    }
    return best;
}

OnvifAuthFailure onvif_replay_check_time(const ReplayCache *c, const char *user,
                                         gint64 created_us, gint64 now_us)
{
    if (created_us > now_us + ONVIF_AUTH_SKEW_US || created_us < now_us - ONVIF_AUTH_WINDOW_US ||
        created_us < c->start_floor_us)
        return ONVIF_AUTH_FAILURE_STALE_CREATED;
    const ReplayOwner *u = g_hash_table_lookup(c->users, user);
    if (u != NULL && created_us <= u->floor_us)
        return ONVIF_AUTH_FAILURE_STALE_CREATED;
    return ONVIF_AUTH_FAILURE_NONE;
}

OnvifAuthFailure onvif_replay_admit(ReplayCache *c, const char *user, const char *source,
                                    const guint8 *nonce, gsize nonce_len, gint64 created_us,
                                    gint64 now_us)
{
    expire(c, now_us);
    OnvifAuthFailure why = onvif_replay_check_time(c, user, created_us, now_us);
    if (why != ONVIF_AUTH_FAILURE_NONE)
        return why;
    guint8 key[32];
    entry_key(nonce, nonce_len, created_us, key);
    if (g_hash_table_contains(c->by_key, key))
        return ONVIF_AUTH_FAILURE_REPLAYED;
    /* Ahead of the clock: durable before it counts, so that a restart cannot accept it. */
    if (created_us > now_us && created_us >= c->durable_us && c->file != NULL) {
        GError *error = NULL;
        gint64 floor_us = (created_us / G_USEC_PER_SEC + 2) * G_USEC_PER_SEC;
        if (!write_floor(c, floor_us, &error)) {
            if (!c->write_failed)
                g_warning("replay file: %s; tokens created ahead of the clock are refused",
                          error->message);
            c->write_failed = TRUE;
            g_error_free(error);
            return ONVIF_AUTH_FAILURE_STALE_CREATED;
        }
        c->write_failed = FALSE;
    }
    if (created_us > c->latest_us)
        c->latest_us = created_us;
    const char *source_name = source != NULL ? source : "";
    ReplayOwner *u = owner_get(c->users, user);
    if (u->entries.length >= ONVIF_AUTH_REPLAY_PER_USER)
        entry_drop(c, u->entries.head->data, TRUE);
    ReplayOwner *s = g_hash_table_lookup(c->sources, source_name);
    if (s != NULL && s->entries.length >= ONVIF_AUTH_REPLAY_PER_SOURCE)
        entry_drop(c, s->entries.head->data, TRUE);
    if (c->all.length >= ONVIF_AUTH_REPLAY_CACHE)
        entry_drop(c, largest_user(c)->entries.head->data, TRUE);
    /* Taken only now: a source goes with its last entry. */
    s = owner_get(c->sources, source_name);
    ReplayEntry *e = g_new0(ReplayEntry, 1);
    memcpy(e->key, key, sizeof key);
    e->created_us = created_us;
    e->inserted_us = now_us;
    e->user = u;
    e->source = s;
    e->all_link.data = e->user_link.data = e->source_link.data = e;
    g_queue_push_tail_link(&c->all, &e->all_link);
    g_queue_push_tail_link(&u->entries, &e->user_link);
    g_queue_push_tail_link(&s->entries, &e->source_link);
    g_hash_table_insert(c->by_key, e->key, e);
    return ONVIF_AUTH_FAILURE_NONE;
}
