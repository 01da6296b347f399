/* One check per request: HTTP Digest first, then the UsernameToken (ONVIF's order when a
 * client sends both), then the level of the user against the access class. */
#include "internal.h"

#include <string.h>

#include "log_limit.h"

/* One line per source address and minute for refused credentials. */
#define REFUSAL_LOG_INTERVAL_US (G_GINT64_CONSTANT(60) * G_USEC_PER_SEC)

typedef struct {
    OnvifAuthReloaded callback;
    gpointer data;
} ReloadHook;

struct OnvifAuth {
    OnvifUsers *users;
    ReplayCache *tokens;
    DigestNonces *nonces;
    OnvifBrake *brake;
    LogLimit *log;
    GArray *hooks; /* ReloadHook */
    OnvifAuthFailure failure;
    OnvifAuthScheme failed_scheme;
};

OnvifAuth *onvif_auth_new(const char *users_file, GError **error)
{
    OnvifUsers *users =
        users_file != NULL ? onvif_users_load(users_file, error) : onvif_users_new_empty();
    if (users == NULL)
        return NULL;
    OnvifAuth *auth = g_new0(OnvifAuth, 1);
    auth->users = users;
    auth->tokens = onvif_replay_new(G_MININT64);
    auth->nonces = onvif_digest_nonces_new();
    auth->brake = onvif_brake_new();
    auth->log = log_limit_new("refused credentials", REFUSAL_LOG_INTERVAL_US);
    log_limit_attach(auth->log);
    auth->hooks = g_array_new(FALSE, FALSE, sizeof(ReloadHook));
    return auth;
}

void onvif_auth_free(OnvifAuth *auth)
{
    if (auth == NULL)
        return;
    onvif_users_free(auth->users);
    onvif_replay_free(auth->tokens);
    onvif_digest_nonces_free(auth->nonces);
    onvif_brake_free(auth->brake);
    log_limit_free(auth->log);
    g_array_unref(auth->hooks);
    g_free(auth);
}

gboolean onvif_auth_set_replay_file(OnvifAuth *auth, const char *path, GError **error)
{
    ReplayCache *fresh = onvif_replay_new(G_MININT64);
    if (!onvif_replay_set_file(fresh, path, g_get_real_time(), error)) {
        onvif_replay_free(fresh);
        return FALSE;
    }
    onvif_replay_free(auth->tokens);
    auth->tokens = fresh;
    return TRUE;
}

gboolean onvif_auth_close_replay_file(OnvifAuth *auth, GError **error)
{
    return onvif_replay_close_file(auth->tokens, error);
}

gboolean onvif_auth_reload(OnvifAuth *auth, const char *users_file, GError **error)
{
    OnvifUsers *users =
        users_file != NULL ? onvif_users_load(users_file, error) : onvif_users_new_empty();
    if (users == NULL)
        return FALSE;
    onvif_users_free(auth->users);
    auth->users = users;
    for (guint i = 0; i < auth->hooks->len; i++) {
        const ReloadHook *h = &g_array_index(auth->hooks, ReloadHook, i);
        h->callback(auth, h->data);
    }
    return TRUE;
}

void onvif_auth_on_reload(OnvifAuth *auth, OnvifAuthReloaded callback, gpointer user_data)
{
    ReloadHook h = {callback, user_data};
    g_array_append_val(auth->hooks, h);
}

void onvif_auth_remove_reload(OnvifAuth *auth, OnvifAuthReloaded callback, gpointer user_data)
{
    for (guint i = auth->hooks->len; i-- > 0;) {
        const ReloadHook *h = &g_array_index(auth->hooks, ReloadHook, i);
        if (h->callback == callback && h->data == user_data)
            g_array_remove_index(auth->hooks, i);
    }
}

guint onvif_auth_user_count(const OnvifAuth *auth)
{
    return onvif_users_count(auth->users);
}

gboolean onvif_auth_user_state(const OnvifAuth *auth, const char *user, OnvifLevel *level_out,
                               guint8 secret_id_out[32])
{
    const OnvifUser *u = user != NULL ? onvif_users_find(auth->users, user) : NULL;
    if (u == NULL)
        return FALSE;
    *level_out = u->level;
    memcpy(secret_id_out, u->secret_id, sizeof u->secret_id);
    return TRUE;
}

char *onvif_auth_source_text(GSocketAddress *remote)
{
    if (remote == NULL || !G_IS_INET_SOCKET_ADDRESS(remote))
        return g_strdup("");
    GInetAddress *ip = g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(remote));
    if (g_inet_address_get_family(ip) == G_SOCKET_FAMILY_IPV6 &&
        !g_inet_address_get_is_loopback(ip)) {
        guint8 bytes[16];
        memcpy(bytes, g_inet_address_to_bytes(ip), sizeof bytes);
        static const guint8 v4_mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (memcmp(bytes, v4_mapped, sizeof v4_mapped) == 0)
            return g_strdup_printf("%u.%u.%u.%u", bytes[12], bytes[13], bytes[14], bytes[15]);
        memset(bytes + 8, 0, 8);
        GInetAddress *net = g_inet_address_new_from_bytes(bytes, G_SOCKET_FAMILY_IPV6);
        char *text = g_inet_address_to_string(net);
        g_object_unref(net);
        char *out = g_strconcat(text, "/64", NULL);
        g_free(text);
        return out;
    }
    return g_inet_address_to_string(ip);
}

guint64 onvif_auth_braked_count(const OnvifAuth *auth)
{
    return onvif_brake_refused(auth->brake);
}

/* A refusal in the log: at most one line per source address and minute. The name is shown
 * only when it is a valid user name (a name as sent may hold anything). */
static void log_refusal(OnvifAuth *auth, const char *source, const char *scheme,
                        const char *text)
{
    log_limit_message(auth->log, source[0] != '\0' ? source : "(unknown address)",
                      g_get_monotonic_time(), "refused %s from %s: %s", scheme,
                      source[0] != '\0' ? source : "an unknown address", text);
}

gboolean onvif_auth_user_at(const OnvifAuth *auth, guint index, const char **name, OnvifLevel *level)
{
    const OnvifUser *user = onvif_users_at(auth->users, index);
    if (user == NULL)
        return FALSE;
    *name = user->name;
    *level = user->level;
    return TRUE;
}

static OnvifAuthResult refuse(OnvifAuth *auth, const OnvifCheckContext *ctx,
                              OnvifAuthScheme scheme, OnvifAuthFailure why)
{
    auth->failure = why;
    auth->failed_scheme = scheme;
    const char *scheme_name = scheme == ONVIF_AUTH_SCHEME_HTTP_DIGEST ? "HTTP Digest"
                              : scheme == ONVIF_AUTH_SCHEME_USERNAME_TOKEN ? "a UsernameToken"
                                                                           : "a login";
    log_refusal(auth, ctx->source, scheme_name,
                why == ONVIF_AUTH_FAILURE_BRAKED ? onvif_brake_verdict_text(ctx->braked)
                                                 : onvif_auth_failure_text(why));
    return ONVIF_AUTH_FAILED;
}

OnvifAuthResult onvif_auth_check(OnvifAuth *auth, xmlNodePtr soap_header, const char *http_method,
                                 const char *http_path, const char *authorization_header,
                                 gint64 now_unix_us, OnvifLevel *level_out)
{
    return onvif_auth_check_from(auth, NULL, soap_header, http_method, http_path,
                                 authorization_header, now_unix_us, level_out);
}

OnvifAuthResult onvif_auth_check_from(OnvifAuth *auth, const char *source, xmlNodePtr soap_header,
                                      const char *http_method, const char *http_path,
                                      const char *authorization_header, gint64 now_unix_us,
                                      OnvifLevel *level_out)
{
    *level_out = ONVIF_LEVEL_ANONYMOUS;
    auth->failure = ONVIF_AUTH_FAILURE_NONE;
    auth->failed_scheme = ONVIF_AUTH_SCHEME_NONE;
    OnvifCheckContext ctx = {.users = auth->users,
                             .brake = auth->brake,
                             .source = source != NULL ? source : "",
                             .now_us = now_unix_us};

    const OnvifUser *http_user = NULL;
    OnvifAuthFailure http = onvif_digest_check(auth->nonces, &ctx,
                                               http_method != NULL ? http_method : "",
                                               http_path != NULL ? http_path : "",
                                               authorization_header, &http_user);
    if (http != ONVIF_AUTH_FAILURE_NONE && http != ONVIF_AUTH_FAILURE_NO_CREDENTIALS)
        return refuse(auth, &ctx, ONVIF_AUTH_SCHEME_HTTP_DIGEST, http);

    const OnvifUser *ws_user = NULL;
    OnvifAuthFailure ws = onvif_wsse_check(auth->tokens, &ctx, soap_header, &ws_user);
    if (ws != ONVIF_AUTH_FAILURE_NONE && ws != ONVIF_AUTH_FAILURE_NO_CREDENTIALS)
        return refuse(auth, &ctx, ONVIF_AUTH_SCHEME_USERNAME_TOKEN, ws);

    /* Both given: the lower of the two levels. */
    OnvifLevel level = ONVIF_LEVEL_ADMINISTRATOR;
    if (http_user != NULL)
        level = http_user->level;
    if (ws_user != NULL && ws_user->level < level)
        level = ws_user->level;
    if (http_user == NULL && ws_user == NULL) {
        auth->failure = ONVIF_AUTH_FAILURE_NO_CREDENTIALS;
        return ONVIF_AUTH_NONE;
    }
    *level_out = level;
    return ONVIF_AUTH_OK;
}

OnvifAuthResult onvif_auth_verify(OnvifAuth *auth, const char *source, const char *user,
                                  const char *password, gint64 now_unix_us, OnvifLevel *level_out)
{
    *level_out = ONVIF_LEVEL_ANONYMOUS;
    auth->failed_scheme = ONVIF_AUTH_SCHEME_NONE;
    OnvifCheckContext ctx = {.users = auth->users,
                             .brake = auth->brake,
                             .source = source != NULL ? source : "",
                             .now_us = now_unix_us};
    if (user == NULL || password == NULL || user[0] == '\0' ||
        strlen(user) > ONVIF_USER_NAME_MAX || strlen(password) > ONVIF_USER_PASSWORD_MAX)
        return refuse(auth, &ctx, ONVIF_AUTH_SCHEME_NONE, ONVIF_AUTH_FAILURE_MALFORMED);
    ctx.braked = onvif_brake_admit(auth->brake, user, ctx.source, now_unix_us);
    if (ctx.braked != ONVIF_BRAKE_CHECK)
        return refuse(auth, &ctx, ONVIF_AUTH_SCHEME_NONE, ONVIF_AUTH_FAILURE_BRAKED);
    const OnvifUser *u = onvif_users_verify(auth->users, user, password);
    if (u == NULL) {
        onvif_brake_failed(auth->brake, user, ctx.source, now_unix_us);
        return refuse(auth, &ctx, ONVIF_AUTH_SCHEME_NONE, ONVIF_AUTH_FAILURE_BAD_CREDENTIALS);
    }
    onvif_brake_succeeded(auth->brake, user, ctx.source, now_unix_us);
    auth->failure = ONVIF_AUTH_FAILURE_NONE;
    *level_out = u->level;
    return ONVIF_AUTH_OK;
}

OnvifAuthFailure onvif_auth_failure(const OnvifAuth *auth)
{
    return auth->failure;
}

OnvifAuthScheme onvif_auth_failed_scheme(const OnvifAuth *auth)
{
    return auth->failed_scheme;
}

const char *onvif_auth_failure_text(OnvifAuthFailure failure)
{
    switch (failure) {
    case ONVIF_AUTH_FAILURE_NONE:
        return "accepted";
    case ONVIF_AUTH_FAILURE_NO_CREDENTIALS:
        return "no credentials";
    case ONVIF_AUTH_FAILURE_MALFORMED:
        return "malformed credentials";
    case ONVIF_AUTH_FAILURE_UNSUPPORTED:
        return "unsupported authentication (PasswordText, Basic, or an unknown algorithm or qop)";
    case ONVIF_AUTH_FAILURE_BAD_CREDENTIALS:
        return "unknown user or wrong password";
    case ONVIF_AUTH_FAILURE_STALE_CREATED:
        return "Created outside the accepted window";
    case ONVIF_AUTH_FAILURE_REPLAYED:
        return "replayed token (nonce and Created seen before) or nonce count";
    case ONVIF_AUTH_FAILURE_STALE_NONCE:
        return "stale server nonce";
    case ONVIF_AUTH_FAILURE_BRAKED:
        return "too many wrong passwords: refused without a check";
    }
    return "unknown";
}

char *onvif_auth_digest_challenge(OnvifAuth *auth, gboolean stale)
{
    /* One nonce for both lines: a client answers one of them. */
    char *nonce = onvif_digest_nonce_issue(auth->nonces, g_get_real_time());
    if (nonce == NULL)
        return NULL;
    const char *tail = stale ? ", stale=true" : "";
    char *value = g_strdup_printf(
        "Digest realm=\"" ONVIF_AUTH_REALM "\", qop=\"auth\", algorithm=SHA-256, nonce=\"%s\"%s\n"
        "Digest realm=\"" ONVIF_AUTH_REALM "\", qop=\"auth\", algorithm=MD5, nonce=\"%s\"%s",
        nonce, tail, nonce, tail);
    g_free(nonce);
    return value;
}

/* The default access policy: the lowest level that each access class admits. */
static const OnvifLevel lowest_level[] = {
    [ONVIF_ACCESS_PRE_AUTH] = ONVIF_LEVEL_ANONYMOUS,
    [ONVIF_ACCESS_READ_SYSTEM] = ONVIF_LEVEL_USER,
    [ONVIF_ACCESS_READ_SYSTEM_SENSITIVE] = ONVIF_LEVEL_OPERATOR,
    [ONVIF_ACCESS_READ_SYSTEM_SECRET] = ONVIF_LEVEL_ADMINISTRATOR,
    [ONVIF_ACCESS_WRITE_SYSTEM] = ONVIF_LEVEL_ADMINISTRATOR,
    [ONVIF_ACCESS_UNRECOVERABLE] = ONVIF_LEVEL_ADMINISTRATOR,
    [ONVIF_ACCESS_READ_MEDIA] = ONVIF_LEVEL_USER,
    [ONVIF_ACCESS_ACTUATE] = ONVIF_LEVEL_OPERATOR,
};

gboolean onvif_level_allows(OnvifLevel level, OnvifAccessClass access_class)
{
    if ((size_t)access_class >= G_N_ELEMENTS(lowest_level))
        return FALSE;
    return level >= lowest_level[access_class];
}

static const char *const level_names[] = {
    [ONVIF_LEVEL_ANONYMOUS] = "Anonymous",
    [ONVIF_LEVEL_USER] = "User",
    [ONVIF_LEVEL_OPERATOR] = "Operator",
    [ONVIF_LEVEL_ADMINISTRATOR] = "Administrator",
};

const char *onvif_level_name(OnvifLevel level)
{
    return (size_t)level < G_N_ELEMENTS(level_names) ? level_names[level] : "unknown";
}

gboolean onvif_level_parse(const char *name, OnvifLevel *level_out)
{
    for (size_t l = ONVIF_LEVEL_USER; l < G_N_ELEMENTS(level_names); l++) {
        if (g_ascii_strcasecmp(name, level_names[l]) == 0) {
            *level_out = (OnvifLevel)l;
            return TRUE;
        }
    }
    return FALSE;
}
