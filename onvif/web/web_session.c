#include "web_session.h"

#include <errno.h>
#include <string.h>
#include <sys/random.h>

struct WebSession {
    char id[65], csrf[65];
    char *user;
    OnvifLevel level;
    guint8 secret_id[32];
    gint64 last_us;
};

struct WebSessions {
    GPtrArray *list;
    gint64 idle_us;
};

/* 32 bytes from the kernel's generator, as hex. */
static void random_hex(char out[65]) {
    guint8 bytes[32];
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) g_error("web: no random numbers: %s", g_strerror(errno));
        got += (size_t)n;
    }
    for (size_t i = 0; i < sizeof bytes; i++)
        snprintf(out + 2 * i, 3, "%02x", bytes[i]);
}

static void session_free(gpointer p) {
    WebSession *s = p;
    g_free(s->user);
    explicit_bzero(s, sizeof *s);
    g_free(s);
}

WebSessions *web_sessions_new(guint idle_seconds) {
    WebSessions *all = g_new0(WebSessions, 1);
    all->list = g_ptr_array_new_with_free_func(session_free);
    all->idle_us = (gint64)(idle_seconds ? idle_seconds : 1800) * G_USEC_PER_SEC;
    return all;
}

void web_sessions_free(WebSessions *all) {
    if (all == NULL) return;
    g_ptr_array_free(all->list, TRUE);
    g_free(all);
}

static void expire(WebSessions *all, gint64 now_us) {
    for (guint i = all->list->len; i-- > 0;) {
        WebSession *s = g_ptr_array_index(all->list, i);
        if (now_us - s->last_us > all->idle_us) g_ptr_array_remove_index(all->list, i);
    }
}

static guint user_sessions(const WebSessions *all, const char *user) {
    guint n = 0;
    for (guint i = 0; i < all->list->len; i++)
        if (strcmp(((WebSession *)g_ptr_array_index(all->list, i))->user, user) == 0) n++;
    return n;
}

/* The oldest session of @p user (the list is oldest first). */
static guint oldest_of(const WebSessions *all, const char *user) {
    for (guint i = 0; i < all->list->len; i++)
        if (strcmp(((WebSession *)g_ptr_array_index(all->list, i))->user, user) == 0) return i;
    return G_MAXUINT;
}

/* The session that gives way to a login of @p level when all places are taken: the oldest of
 * the user with the most sessions among those of a level not above @p level; G_MAXUINT for
 * none. */
static guint victim(const WebSessions *all, OnvifLevel level) {
    guint best = G_MAXUINT, best_count = 0;
    for (guint i = 0; i < all->list->len; i++) {
        const WebSession *s = g_ptr_array_index(all->list, i);
        if (s->level > level) continue;
        guint n = user_sessions(all, s->user);
        if (n > best_count) {
            best_count = n;
            best = i;
        }
    }
    return best;
}

WebSession *web_sessions_add(WebSessions *all, const char *user, OnvifLevel level,
                             const guint8 secret_id[32], gint64 now_us) {
    expire(all, now_us);
    if (user_sessions(all, user) >= WEB_SESSIONS_PER_USER) {
        g_ptr_array_remove_index(all->list, oldest_of(all, user));
    } else if (all->list->len >= WEB_SESSIONS_MAX) {
        guint v = victim(all, level);
        if (v == G_MAXUINT) return NULL;
        g_ptr_array_remove_index(all->list, v);
    }
    WebSession *s = g_new0(WebSession, 1);
    random_hex(s->id);
    random_hex(s->csrf);
    s->user = g_strdup(user);
    s->level = level;
    memcpy(s->secret_id, secret_id, sizeof s->secret_id);
    s->last_us = now_us;
    g_ptr_array_add(all->list, s);
    return s;
}

guint web_sessions_count(const WebSessions *all) {
    return all->list->len;
}

guint web_sessions_follow(WebSessions *all, WebUserState state, gpointer data) {
    guint ended = 0;
    for (guint i = all->list->len; i-- > 0;) {
        WebSession *s = g_ptr_array_index(all->list, i);
        OnvifLevel level;
        guint8 id[32];
        if (!state(s->user, &level, id, data) || memcmp(id, s->secret_id, sizeof id) != 0) {
            g_ptr_array_remove_index(all->list, i);
            ended++;
        } else if (level < s->level) {
            s->level = level;
        }
    }
    return ended;
}

static gboolean same(const char *a, const char *b) {
    size_t la = strlen(a), lb = strlen(b);
    unsigned char diff = la != lb;
    for (size_t i = 0; i < la && i < lb; i++)
        diff |= (unsigned char)(a[i] ^ b[i]);
    return diff == 0;
}

WebSession *web_sessions_find(WebSessions *all, const char *id, gint64 now_us) {
    if (id == NULL || strlen(id) != 64) return NULL;
    expire(all, now_us);
    for (guint i = 0; i < all->list->len; i++) {
        WebSession *s = g_ptr_array_index(all->list, i);
        if (same(s->id, id)) {
            s->last_us = now_us;
            return s;
        }
    }
    return NULL;
}

WebSession *web_sessions_peek(WebSessions *all, const char *id) {
    if (id == NULL || strlen(id) != 64) return NULL;
    for (guint i = 0; i < all->list->len; i++) {
        WebSession *s = g_ptr_array_index(all->list, i);
        if (same(s->id, id)) return s;
    }
    return NULL;
}

void web_sessions_remove(WebSessions *all, WebSession *s) {
    g_ptr_array_remove(all->list, s);
}

const char *web_session_id(const WebSession *s) {
    return s->id;
}
const char *web_session_user(const WebSession *s) {
    return s->user;
}
OnvifLevel web_session_level(const WebSession *s) {
    return s->level;
}
const char *web_session_csrf(const WebSession *s) {
    return s->csrf;
}

gboolean web_session_csrf_matches(const WebSession *s, const char *token) {
    return s != NULL && token != NULL && same(s->csrf, token);
}
