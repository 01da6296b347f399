/* The brake on password guessing, shared by WS-Security, HTTP Digest and the web page.
 *
 * A failure is a wrong password or an unknown user name. Failures are counted on three
 * keys: the source address, the user name as sent, and the pair of both. Each key has some
 * free failures; after them its n-th further failure holds it for 1 s * 2^(n-1), at most
 * 60 s, counted from that failure. A key forgets its failures 15 min after the last one.
 *
 * Before credentials are checked:
 *  - a pair that is held is refused unchecked: the only traffic that holds a pair is wrong
 *    passwords for that name from that address;
 *  - a held source is refused unchecked, and so is a held user name for an address that has
 *    failed on it, unless the pair is known good: a right password for that name came from
 *    that address in the last 30 min. So a user at work keeps working whatever others
 *    send, while a guesser gets at most the free failures per pair and per address, then one
 *    try per hold.
 * A right password is never counted as a failure and clears its pair's failures.
 */
#include "internal.h"

#include <string.h>

#define FREE_PAIR 5
#define FREE_SOURCE 20
#define FREE_USER 20
#define HOLD_FIRST_US (G_GINT64_CONSTANT(1) * G_USEC_PER_SEC)
#define HOLD_MAX_US (G_GINT64_CONSTANT(60) * G_USEC_PER_SEC)
#define FORGET_US (G_GINT64_CONSTANT(15 * 60) * G_USEC_PER_SEC)
#define KNOWN_GOOD_US (G_GINT64_CONSTANT(30 * 60) * G_USEC_PER_SEC)
/* Keys remembered at once; beyond, the one whose last event is oldest is forgotten. */
#define KEYS_MAX 12288

typedef struct {
    guint failures;
    gint64 last_failure_us;
    gint64 good_until_us; /* pairs: a right password came from this address */
    gint64 last_us;       /* the latest event of either kind */
} BrakeKey;

struct OnvifBrake {
    GHashTable *keys; /* "s\x1f" address, "u\x1f" name, "p\x1f" name "\x1f" address -> BrakeKey */
    guint64 refused;
};

OnvifBrake *onvif_brake_new(void)
{
    OnvifBrake *b = g_new0(OnvifBrake, 1);
    b->keys = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    return b;
}

void onvif_brake_free(OnvifBrake *b)
{
    if (b == NULL)
        return;
    g_hash_table_destroy(b->keys);
    g_free(b);
}

guint64 onvif_brake_refused(const OnvifBrake *b)
{
    return b->refused;
}

gint64 onvif_brake_hold_us(guint failures, guint free_failures)
{
    if (failures <= free_failures)
        return 0;
    guint n = failures - free_failures - 1;
    if (n >= 6)
        return HOLD_MAX_US;
    gint64 hold = HOLD_FIRST_US << n;
    return hold < HOLD_MAX_US ? hold : HOLD_MAX_US;
}

static char *key_name(char kind, const char *user, const char *source)
{
    if (kind == 'p')
        return g_strconcat("p\x1f", user, "\x1f", source, NULL);
    return g_strconcat(kind == 's' ? "s\x1f" : "u\x1f", kind == 's' ? source : user, NULL);
}

static void forget_old(BrakeKey *k, gint64 now_us)
{
    if (k->failures > 0 && now_us - k->last_failure_us > FORGET_US)
        k->failures = 0;
}

static BrakeKey *key_find(OnvifBrake *b, char kind, const char *user, const char *source,
                          gint64 now_us)
{
    char *name = key_name(kind, user, source);
    BrakeKey *k = g_hash_table_lookup(b->keys, name);
    g_free(name);
    if (k != NULL)
        forget_old(k, now_us);
    return k;
}

/* Makes room: first every key with nothing left to remember, then the least recent one. */
static void make_room(OnvifBrake *b, gint64 now_us)
{
    if (g_hash_table_size(b->keys) < KEYS_MAX)
        return;
    GHashTableIter it;
    gpointer key, value;
    const char *oldest = NULL;
    gint64 oldest_us = G_MAXINT64;
    g_hash_table_iter_init(&it, b->keys);
    while (g_hash_table_iter_next(&it, &key, &value)) {
        BrakeKey *k = value;
        forget_old(k, now_us);
        if (k->failures == 0 && k->good_until_us < now_us) {
            g_hash_table_iter_remove(&it);
            continue;
        }
        if (k->last_us < oldest_us) {
            oldest_us = k->last_us;
            oldest = key;
        }
    }
    if (g_hash_table_size(b->keys) >= KEYS_MAX && oldest != NULL)
        g_hash_table_remove(b->keys, oldest);
}

static BrakeKey *key_get(OnvifBrake *b, char kind, const char *user, const char *source,
                         gint64 now_us)
{
    BrakeKey *k = key_find(b, kind, user, source, now_us);
    if (k == NULL) {
        make_room(b, now_us);
        k = g_new0(BrakeKey, 1);
        g_hash_table_insert(b->keys, key_name(kind, user, source), k);
    }
    k->last_us = now_us;
    return k;
}

static gboolean held(const BrakeKey *k, guint free_failures, gint64 now_us)
{
    return k != NULL && now_us < k->last_failure_us + onvif_brake_hold_us(k->failures, free_failures);
}

OnvifBrakeVerdict onvif_brake_admit(OnvifBrake *b, const char *user, const char *source,
                                    gint64 now_us)
{
    if (source == NULL)
        source = "";
    const BrakeKey *pair = key_find(b, 'p', user, source, now_us);
    OnvifBrakeVerdict verdict = ONVIF_BRAKE_CHECK;
    if (held(pair, FREE_PAIR, now_us)) {
        verdict = ONVIF_BRAKE_HELD_PAIR;
    } else if (pair == NULL || pair->good_until_us < now_us) {
        if (held(key_find(b, 's', user, source, now_us), FREE_SOURCE, now_us))
            verdict = ONVIF_BRAKE_HELD_SOURCE;
        else if (pair != NULL && pair->failures > 0 &&
                 held(key_find(b, 'u', user, source, now_us), FREE_USER, now_us))
            verdict = ONVIF_BRAKE_HELD_USER;
    }
    if (verdict != ONVIF_BRAKE_CHECK)
        b->refused++;
    return verdict;
}

void onvif_brake_failed(OnvifBrake *b, const char *user, const char *source, gint64 now_us)
{
    if (source == NULL)
        source = "";
    const char kinds[] = {'p', 's', 'u'};
    for (size_t i = 0; i < sizeof kinds; i++) {
        BrakeKey *k = key_get(b, kinds[i], user, source, now_us);
        k->failures++;
        k->last_failure_us = now_us;
    }
}

void onvif_brake_succeeded(OnvifBrake *b, const char *user, const char *source, gint64 now_us)
{
    if (source == NULL)
        source = "";
    BrakeKey *pair = key_get(b, 'p', user, source, now_us);
    pair->failures = 0;
    pair->good_until_us = now_us + KNOWN_GOOD_US;
}

const char *onvif_brake_verdict_text(OnvifBrakeVerdict verdict)
{
    switch (verdict) {
    case ONVIF_BRAKE_CHECK:
        return "checked";
    case ONVIF_BRAKE_HELD_PAIR:
        return "too many wrong passwords for this user from this address";
    case ONVIF_BRAKE_HELD_SOURCE:
        return "too many wrong passwords from this address";
    case ONVIF_BRAKE_HELD_USER:
        return "too many wrong passwords for this user";
    }
    return "unknown";
}
