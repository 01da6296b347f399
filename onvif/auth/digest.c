/* HTTP Digest (RFC 7616) with qop=auth, SHA-256 or MD5.
 *
 * The gateway makes each server nonce from random bytes and remembers, for the most
 * recent ones, when it made them and which nonce counts it has seen: a count is accepted
 * once, ahead of the highest or a little behind it (requests of one client on parallel
 * connections). A right answer on a nonce that has expired or that the gateway no longer
 * knows (forgotten, or made before a restart) is stale: the client is challenged again
 * with stale=true and retries without asking its user.
 */
#include "internal.h"

#include <string.h>

#define AUTHORIZATION_MAX 4096
#define PARAM_MAX 1024
#define NONCE_BYTES 18

typedef struct {
    char *nonce;
    gint64 issued_us;
    guint32 max_nc;   /* highest nonce count seen, 0 for none */
    guint64 seen_nc;  /* bit i: max_nc - i seen */
} ServerNonce;

struct DigestNonces {
    GHashTable *by_nonce; /* nonce -> ServerNonce * */
    GQueue order;         /* ServerNonce *, oldest first */
};

static void server_nonce_free(gpointer data)
{
    ServerNonce *n = data;
    g_free(n->nonce);
    g_free(n);
}

DigestNonces *onvif_digest_nonces_new(void)
{
    DigestNonces *nonces = g_new0(DigestNonces, 1);
    nonces->by_nonce = g_hash_table_new(g_str_hash, g_str_equal);
    g_queue_init(&nonces->order);
    return nonces;
}

void onvif_digest_nonces_free(DigestNonces *nonces)
{
    if (nonces == NULL)
        return;
    g_hash_table_destroy(nonces->by_nonce);
    g_queue_clear_full(&nonces->order, server_nonce_free);
    g_free(nonces);
}

char *onvif_digest_nonce_issue(DigestNonces *nonces, gint64 now_us)
{
    guint8 raw[NONCE_BYTES];
    if (!onvif_random_bytes(raw, sizeof raw))
        return NULL;
    if (g_queue_get_length(&nonces->order) >= ONVIF_AUTH_DIGEST_NONCES) {
        ServerNonce *old = g_queue_pop_head(&nonces->order);
        g_hash_table_remove(nonces->by_nonce, old->nonce);
        server_nonce_free(old);
    }
    ServerNonce *n = g_new0(ServerNonce, 1);
    /* Base64 of 18 bytes: 24 characters, none of them needing quotes. */
    n->nonce = g_base64_encode(raw, sizeof raw);
    n->issued_us = now_us;
    g_queue_push_tail(&nonces->order, n);
    g_hash_table_insert(nonces->by_nonce, n->nonce, n);
    return g_strdup(n->nonce);
}

/* Accepts @p nc once: ahead of the highest count, or unseen within the window behind it. */
static gboolean nonce_count_fresh(ServerNonce *n, guint32 nc)
{
    if (nc > n->max_nc) {
        guint32 ahead = nc - n->max_nc;
        n->seen_nc = ahead >= ONVIF_AUTH_NC_WINDOW ? 0 : n->seen_nc << ahead;
        n->seen_nc |= 1;
        n->max_nc = nc;
        return TRUE;
    }
    guint32 behind = n->max_nc - nc;
    if (behind >= ONVIF_AUTH_NC_WINDOW || (n->seen_nc >> behind & 1) != 0)
        return FALSE;
    n->seen_nc |= (guint64)1 << behind;
    return TRUE;
}

typedef struct {
    char *username, *realm, *nonce, *uri, *response, *algorithm, *cnonce, *opaque, *qop, *nc,
        *userhash;
} DigestParams;

static void params_clear(DigestParams *p)
{
    char **fields[] = {&p->username, &p->realm, &p->nonce, &p->uri, &p->response,
                       &p->algorithm, &p->cnonce, &p->opaque, &p->qop, &p->nc, &p->userhash};
    for (size_t i = 0; i < G_N_ELEMENTS(fields); i++)
        g_free(*fields[i]);
}

static char **param_slot(DigestParams *p, const char *name)
{
    static const struct {
        const char *name;
        size_t offset;
    } slots[] = {
        {"username", G_STRUCT_OFFSET(DigestParams, username)},
        {"realm", G_STRUCT_OFFSET(DigestParams, realm)},
        {"nonce", G_STRUCT_OFFSET(DigestParams, nonce)},
        {"uri", G_STRUCT_OFFSET(DigestParams, uri)},
        {"response", G_STRUCT_OFFSET(DigestParams, response)},
        {"algorithm", G_STRUCT_OFFSET(DigestParams, algorithm)},
        {"cnonce", G_STRUCT_OFFSET(DigestParams, cnonce)},
        {"opaque", G_STRUCT_OFFSET(DigestParams, opaque)},
        {"qop", G_STRUCT_OFFSET(DigestParams, qop)},
        {"nc", G_STRUCT_OFFSET(DigestParams, nc)},
        {"userhash", G_STRUCT_OFFSET(DigestParams, userhash)},
    };
    for (size_t i = 0; i < G_N_ELEMENTS(slots); i++)
        if (g_ascii_strcasecmp(name, slots[i].name) == 0)
            return (char **)(void *)((char *)p + slots[i].offset);
    return NULL;
}

static gboolean tchar(char c)
{
    return g_ascii_isalnum(c) || (c != '\0' && strchr("!#$%&'*+-.^_`|~", c) != NULL);
}

static const char *skip_ows(const char *s)
{
    while (*s == ' ' || *s == '\t')
        s++;
    return s;
}

/* auth-param *( OWS "," OWS auth-param ), each a token or a quoted-string; a parameter
 * given twice, an unknown "username*" or anything that does not scan is refused. */
static gboolean parse_params(const char *s, DigestParams *p)
{
    for (;;) {
        s = skip_ows(s);
        if (*s == ',') {
            s++;
            continue;
        }
        if (*s == '\0')
            return TRUE;
        const char *name_start = s;
        while (tchar(*s))
            s++;
        if (s == name_start || s - name_start > 32)
            return FALSE;
        char *name = g_strndup(name_start, (gsize)(s - name_start));
        s = skip_ows(s);
        if (*s != '=') {
            g_free(name);
            return FALSE;
        }
        s = skip_ows(s + 1);
        GString *value = g_string_new(NULL);
        if (*s == '"') {
            for (s++; *s != '"'; s++) {
                if (*s == '\\' && s[1] != '\0')
                    s++;
                if (*s == '\0' || (unsigned char)*s < ' ' || value->len >= PARAM_MAX)
                    break;
                g_string_append_c(value, *s);
            }
            if (*s != '"') {
                g_free(name);
                g_string_free(value, TRUE);
                return FALSE;
            }
            s++;
        } else {
            while (tchar(*s) && value->len < PARAM_MAX)
                g_string_append_c(value, *s++);
        }
        char **slot = param_slot(p, name);
        g_free(name);
        if (slot == NULL) {
            /* Unknown parameters are ignored (RFC 7616 3.4), "username*" is not offered. */
            g_string_free(value, TRUE);
        } else if (*slot != NULL) {
            g_string_free(value, TRUE);
            return FALSE;
        } else {
            *slot = g_string_free(value, FALSE);
        }
        s = skip_ows(s);
        if (*s != ',' && *s != '\0')
            return FALSE;
    }
}

static gboolean parse_nc(const char *text, guint32 *nc)
{
    if (strlen(text) != 8)
        return FALSE;
    guint64 v = 0;
    for (int i = 0; i < 8; i++) {
        if (!g_ascii_isxdigit(text[i]))
            return FALSE;
        v = v << 4 | (guint64)g_ascii_xdigit_value(text[i]);
    }
    *nc = (guint32)v;
    return v != 0;
}

/* The uri parameter names the request target: the same path, or an absolute URI of it. */
static gboolean uri_matches(const char *uri, const char *path)
{
    if (strcmp(uri, path) == 0)
        return TRUE;
    if (!g_str_has_prefix(uri, "http://") && !g_str_has_prefix(uri, "https://"))
        return FALSE;
    GUri *parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, NULL);
    if (parsed == NULL)
        return FALSE;
    const char *q = g_uri_get_query(parsed);
    char *target = q != NULL ? g_strconcat(g_uri_get_path(parsed), "?", q, NULL)
                             : g_strdup(g_uri_get_path(parsed));
    gboolean same = strcmp(target, path) == 0;
    g_free(target);
    g_uri_unref(parsed);
    return same;
}

static OnvifAuthFailure check_params(DigestNonces *nonces, OnvifCheckContext *ctx,
                                     const DigestParams *p, const char *method,
                                     const char *path, const OnvifUser **user_out)
{
    if (p->username == NULL || p->realm == NULL || p->nonce == NULL || p->uri == NULL ||
        p->response == NULL)
        return ONVIF_AUTH_FAILURE_MALFORMED;
    DigestAlgorithm algorithm;
    if (p->algorithm == NULL || g_ascii_strcasecmp(p->algorithm, "MD5") == 0)
        algorithm = DIGEST_MD5;
    else if (g_ascii_strcasecmp(p->algorithm, "SHA-256") == 0)
        algorithm = DIGEST_SHA256;
    else
        return ONVIF_AUTH_FAILURE_UNSUPPORTED;
    /* No qop is the old RFC 2069 form without client nonce: not offered, not accepted. */
    if (p->qop == NULL || strcmp(p->qop, "auth") != 0)
        return ONVIF_AUTH_FAILURE_UNSUPPORTED;
    if (p->userhash != NULL && g_ascii_strcasecmp(p->userhash, "false") != 0)
        return ONVIF_AUTH_FAILURE_UNSUPPORTED;
    guint32 nc = 0;
    if (p->cnonce == NULL || p->cnonce[0] == '\0' || p->nc == NULL || !parse_nc(p->nc, &nc))
        return ONVIF_AUTH_FAILURE_MALFORMED;
    if (strcmp(p->realm, ONVIF_AUTH_REALM) != 0 || !uri_matches(p->uri, path))
        return ONVIF_AUTH_FAILURE_BAD_CREDENTIALS;
    ctx->braked = onvif_brake_admit(ctx->brake, p->username, ctx->source, ctx->now_us);
    if (ctx->braked != ONVIF_BRAKE_CHECK)
        return ONVIF_AUTH_FAILURE_BRAKED;

    /* The same hashes for an unknown user, a user without this secret and a wrong password,
     * so that the time of an answer tells no user name. */
    const OnvifUser *user = onvif_users_find(ctx->users, p->username);
    const char *password = user != NULL && user->password != NULL
                               ? user->password
                               : onvif_users_decoy_password();
    char *ha1 = onvif_digest_ha1(algorithm, p->username, ONVIF_AUTH_REALM, password);
    if (user != NULL && user->password == NULL) {
        if (user->ha1[algorithm] != NULL) {
            memset(ha1, 0, strlen(ha1));
            g_free(ha1);
            ha1 = g_strdup(user->ha1[algorithm]);
        } else {
            user = NULL;
        }
    }
    char *expected = onvif_digest_response(algorithm, ha1, p->nonce, p->nc, p->cnonce, p->qop,
                                           method, p->uri);
    char *sent = g_ascii_strdown(p->response, -1);
    gboolean match = onvif_equal_secret(sent, strlen(sent), expected, strlen(expected)) &&
                     user != NULL;
    memset(ha1, 0, strlen(ha1));
    g_free(ha1);
    g_free(expected);
    g_free(sent);
    if (!match) {
        onvif_brake_failed(ctx->brake, p->username, ctx->source, ctx->now_us);
        return ONVIF_AUTH_FAILURE_BAD_CREDENTIALS;
    }
    onvif_brake_succeeded(ctx->brake, p->username, ctx->source, ctx->now_us);
    ServerNonce *n = g_hash_table_lookup(nonces->by_nonce, p->nonce);
    if (n == NULL || ctx->now_us - n->issued_us > ONVIF_AUTH_DIGEST_LIFETIME_US)
        return ONVIF_AUTH_FAILURE_STALE_NONCE;
    if (!nonce_count_fresh(n, nc))
        return ONVIF_AUTH_FAILURE_REPLAYED;
    *user_out = user;
    return ONVIF_AUTH_FAILURE_NONE;
}

OnvifAuthFailure onvif_digest_check(DigestNonces *nonces, OnvifCheckContext *ctx,
                                    const char *method, const char *path,
                                    const char *authorization, const OnvifUser **user_out)
{
    *user_out = NULL;
    if (authorization == NULL)
        return ONVIF_AUTH_FAILURE_NO_CREDENTIALS;
    const char *s = skip_ows(authorization);
    if (strlen(s) > AUTHORIZATION_MAX)
        return ONVIF_AUTH_FAILURE_MALFORMED;
    if (g_ascii_strncasecmp(s, "Digest", 6) != 0 || (s[6] != ' ' && s[6] != '\t'))
        return ONVIF_AUTH_FAILURE_UNSUPPORTED;
    DigestParams p = {0};
    OnvifAuthFailure result = ONVIF_AUTH_FAILURE_MALFORMED;
    if (parse_params(s + 6, &p))
        result = check_params(nonces, ctx, &p, method, path, user_out);
    params_clear(&p);
    return result;
}
