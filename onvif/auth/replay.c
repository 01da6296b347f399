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
 * Across a restart, through the replay journal in the gateway's state directory: each
 * accepted token is appended to it in one write(2) (no fsync: the kernel keeps what a process
 * wrote when the process dies), and so is each rise of a floor. The journal names the boot it
 * was written in. A start in the same boot takes the whole cache back, whether the gateway
 * stopped cleanly or was killed, so that no token is accepted twice and no client is refused
 * because of the restart. A start after a reboot, when the last writes may be lost, refuses
 * every token created before it plus the skew: any token accepted before the reboot is older.
 * The journal is rewritten from the cache at each start and whenever it has grown to several
 * times the cache, and it is only read, never trusted further than the cache's own rules.
 */
#include "internal.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#define BOOT_ID_FILE "/proc/sys/kernel/random/boot_id"
/* The journal is rewritten once it holds this many lines more than the cache. */
#define JOURNAL_SLACK 20000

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
    char *file;            /* the journal, or NULL */
    int fd;                /* the journal open for appending, or -1 */
    guint journal_lines;   /* lines in the journal */
    char *boot_id;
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
    c->fd = -1;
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
    if (c->fd >= 0)
        close(c->fd);
    g_free(c->file);
    g_free(c->boot_id);
    g_free(c);
}

guint onvif_replay_size(const ReplayCache *c)
{
    return c->all.length;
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
static void journal_floor(ReplayCache *c, const ReplayOwner *u);

static void entry_drop(ReplayCache *c, ReplayEntry *e, gboolean raise)
{
    if (raise && e->created_us > e->user->floor_us) {
        e->user->floor_us = e->created_us;
        journal_floor(c, e->user);
    }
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

static ReplayEntry *entry_insert(ReplayCache *c, const guint8 key[32], gint64 created_us,
                                 gint64 inserted_us, const char *user, const char *source)
{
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
    memcpy(e->key, key, sizeof e->key);
    e->created_us = created_us;
    e->inserted_us = inserted_us;
    e->user = u;
    e->source = s;
    e->all_link.data = e->user_link.data = e->source_link.data = e;
    g_queue_push_tail_link(&c->all, &e->all_link);
    g_queue_push_tail_link(&u->entries, &e->user_link);
    g_queue_push_tail_link(&s->entries, &e->source_link);
    g_hash_table_insert(c->by_key, e->key, e);
    return e;
}

static void append_entry(GString *out, const ReplayEntry *e)
{
    g_string_append(out, "e ");
    for (int i = 0; i < 32; i++)
        g_string_append_printf(out, "%02x", e->key[i]);
    g_string_append_printf(out, " %" G_GINT64_FORMAT " %s %s\n", e->created_us, e->user->name,
                           e->source->name[0] != '\0' ? e->source->name : "-");
}

/* One line to the journal, in one write. */
static void journal(ReplayCache *c, const GString *line)
{
    if (c->fd < 0)
        return;
    ssize_t n;
    do
        n = write(c->fd, line->str, line->len);
    while (n < 0 && errno == EINTR);
    if (n != (ssize_t)line->len) {
        if (!c->write_failed)
            g_warning("replay journal %s: %s; after a restart a token accepted now could be "
                      "accepted again", c->file, n < 0 ? g_strerror(errno) : "short write");
        c->write_failed = TRUE;
        return;
    }
    c->write_failed = FALSE;
    c->journal_lines++;
}

static void journal_floor(ReplayCache *c, const ReplayOwner *u)
{
    GString *line = g_string_new(NULL);
    g_string_printf(line, "f %s %" G_GINT64_FORMAT "\n", u->name, u->floor_us);
    journal(c, line);
    g_string_free(line, TRUE);
}

/* The whole cache as a new journal, put in place atomically and opened for appending. */
static gboolean journal_rewrite(ReplayCache *c, GError **error)
{
    GString *out = g_string_new(NULL);
    g_string_printf(out, "boot %s\n", c->boot_id);
    guint lines = 1;
    if (c->start_floor_us > G_MININT64) {
        g_string_append_printf(out, "g %" G_GINT64_FORMAT "\n", c->start_floor_us);
        lines++;
    }
    GHashTableIter it;
    gpointer value;
    g_hash_table_iter_init(&it, c->users);
    while (g_hash_table_iter_next(&it, NULL, &value)) {
        const ReplayOwner *u = value;
        if (u->floor_us > G_MININT64) {
            g_string_append_printf(out, "f %s %" G_GINT64_FORMAT "\n", u->name, u->floor_us);
            lines++;
        }
    }
    for (GList *l = c->all.head; l != NULL; l = l->next, lines++)
        append_entry(out, l->data);
    gboolean ok = g_file_set_contents_full(c->file, out->str, (gssize)out->len,
                                           G_FILE_SET_CONTENTS_CONSISTENT, 0600, error);
    g_string_free(out, TRUE);
    if (!ok)
        return FALSE;
    if (c->fd >= 0)
        close(c->fd);
    c->fd = open(c->file, O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (c->fd < 0) {
        g_set_error(error, G_FILE_ERROR, (gint)g_file_error_from_errno(errno), "%s",
                    g_strerror(errno));
        return FALSE;
    }
    c->journal_lines = lines;
    return TRUE;
}

static gboolean parse_us(const char *text, gint64 *out)
{
    return g_ascii_string_to_signed(text, 10, G_MININT64, G_MAXINT64, out, NULL);
}

static gboolean parse_key(const char *hex, guint8 key[32])
{
    if (strlen(hex) != 64)
        return FALSE;
    for (size_t i = 0; i < 32; i++) {
        int hi = g_ascii_xdigit_value(hex[2 * i]);
        int lo = g_ascii_xdigit_value(hex[(2 * i) + 1]);
        if (hi < 0 || lo < 0)
            return FALSE;
        key[i] = (guint8)(hi << 4 | lo);
    }
    return TRUE;
}

/* One line of the journal: "e KEY CREATED USER SOURCE", "f USER FLOOR" or "g FLOOR". */
static gboolean journal_line(ReplayCache *c, const char *line, gint64 now_us)
{
    char **w = g_strsplit(line, " ", -1);
    guint n = g_strv_length(w);
    gint64 v = 0;
    guint8 key[32];
    gboolean ok = TRUE;
    if (n == 5 && strcmp(w[0], "e") == 0 && parse_key(w[1], key) && parse_us(w[2], &v) &&
        onvif_user_name_valid(w[3], NULL)) {
        /* Still in the window: kept as long as its Created needs it. */
        if (v >= now_us - ONVIF_AUTH_WINDOW_US && !g_hash_table_contains(c->by_key, key))
            entry_insert(c, key, v, v - ONVIF_AUTH_SKEW_US, w[3],
                         strcmp(w[4], "-") == 0 ? "" : w[4]);
    } else if (n == 3 && strcmp(w[0], "f") == 0 && onvif_user_name_valid(w[1], NULL) &&
               parse_us(w[2], &v)) {
        ReplayOwner *u = owner_get(c->users, w[1]);
        u->floor_us = MAX(u->floor_us, v);
    } else if (n == 2 && strcmp(w[0], "g") == 0 && parse_us(w[1], &v)) {
        c->start_floor_us = MAX(c->start_floor_us, v);
    } else {
        ok = FALSE;
    }
    g_strfreev(w);
    return ok;
}

/* Takes back the journal of the same boot; FALSE for anything that is not one. */
static gboolean journal_read(ReplayCache *c, const char *text, gint64 now_us, gboolean *same_boot)
{
    char **lines = g_strsplit(text, "\n", -1);
    gboolean ok = lines[0] != NULL && g_str_has_prefix(lines[0], "boot ");
    *same_boot = ok && strcmp(lines[0] + 5, c->boot_id) == 0;
    for (char **l = lines + 1; ok && *same_boot && *l != NULL; l++) {
        if (**l == '\0' || journal_line(c, *l, now_us))
            continue;
        /* A line cut short (a full disk) can only be the last one: stop there. */
        ok = l[1] == NULL || (l[1][0] == '\0' && l[2] == NULL);
        break;
    }
    g_strfreev(lines);
    return ok;
}

gboolean onvif_replay_set_file(ReplayCache *c, const char *path, gint64 now_us, GError **error)
{
    char *boot = NULL;
    if (!g_file_get_contents(BOOT_ID_FILE, &boot, NULL, NULL))
        boot = g_strdup("unknown");
    g_free(c->boot_id);
    c->boot_id = g_strdup(g_strstrip(boot));
    g_free(boot);
    char *text = NULL;
    GError *e = NULL;
    if (g_file_get_contents(path, &text, NULL, &e)) {
        gboolean same_boot = FALSE;
        gboolean ok = journal_read(c, text, now_us, &same_boot);
        g_free(text);
        if (!ok) {
            g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_INVAL,
                        "replay journal %s: not what a gateway writes (remove it to start afresh)",
                        path);
            return FALSE;
        }
        /* Another boot: its last writes may be lost, but whatever it accepted was created
         * before now plus the skew. */
        if (!same_boot)
            c->start_floor_us = MAX(c->start_floor_us, now_us + ONVIF_AUTH_SKEW_US);
    } else if (!g_error_matches(e, G_FILE_ERROR, G_FILE_ERROR_NOENT)) {
        g_propagate_error(error, e);
        return FALSE;
    } else {
        /* No journal: no run before this one (or it was removed on purpose). */
        g_clear_error(&e);
    }
    g_free(c->file);
    c->file = g_strdup(path);
    if (!journal_rewrite(c, &e)) {
        g_propagate_prefixed_error(error, e, "replay journal %s: ", path);
        g_free(c->file);
        c->file = NULL;
        return FALSE;
    }
    return TRUE;
}

gboolean onvif_replay_close_file(ReplayCache *c, GError **error)
{
    if (c->file == NULL)
        return TRUE;
    return journal_rewrite(c, error);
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
    ReplayEntry *e = entry_insert(c, key, created_us, now_us, user, source);
    if (c->fd >= 0) {
        GString *line = g_string_new(NULL);
        append_entry(line, e);
        journal(c, line);
        g_string_free(line, TRUE);
        if (c->journal_lines > c->all.length + JOURNAL_SLACK) {
            GError *error = NULL;
            if (!journal_rewrite(c, &error)) {
                g_warning("replay journal %s: %s", c->file, error->message);
                g_error_free(error);
            }
        }
    }
    return ONVIF_AUTH_FAILURE_NONE;
}
