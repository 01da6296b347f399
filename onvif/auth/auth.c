/* One check per request: HTTP Digest first, then the UsernameToken (ONVIF's order when a
 * client sends both), then the level of the user against the access class. */
#include "internal.h"

#include <string.h>

struct OnvifAuth {
    OnvifUsers *users;
    TokenCache *tokens;
    DigestNonces *nonces;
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
    auth->tokens = onvif_token_cache_new();
    auth->nonces = onvif_digest_nonces_new();
    return auth;
}

void onvif_auth_free(OnvifAuth *auth)
{
    if (auth == NULL)
        return;
    onvif_users_free(auth->users);
    onvif_token_cache_free(auth->tokens);
    onvif_digest_nonces_free(auth->nonces);
    g_free(auth);
}

gboolean onvif_auth_reload(OnvifAuth *auth, const char *users_file, GError **error)
{
    OnvifUsers *users =
        users_file != NULL ? onvif_users_load(users_file, error) : onvif_users_new_empty();
    if (users == NULL)
        return FALSE;
    onvif_users_free(auth->users);
    auth->users = users;
    return TRUE;
}

guint onvif_auth_user_count(const OnvifAuth *auth)
{
    return onvif_users_count(auth->users);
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

static OnvifAuthResult refuse(OnvifAuth *auth, OnvifAuthScheme scheme, OnvifAuthFailure why)
{
    auth->failure = why;
    auth->failed_scheme = scheme;
    return ONVIF_AUTH_FAILED;
}

OnvifAuthResult onvif_auth_check(OnvifAuth *auth, xmlNodePtr soap_header, const char *http_method,
                                 const char *http_path, const char *authorization_header,
                                 gint64 now_unix_us, OnvifLevel *level_out)
{
    *level_out = ONVIF_LEVEL_ANONYMOUS;
    auth->failure = ONVIF_AUTH_FAILURE_NONE;
    auth->failed_scheme = ONVIF_AUTH_SCHEME_NONE;

    const OnvifUser *http_user = NULL;
    OnvifAuthFailure http = onvif_digest_check(
        auth->nonces, auth->users, http_method != NULL ? http_method : "",
        http_path != NULL ? http_path : "", authorization_header, now_unix_us, &http_user);
    if (http != ONVIF_AUTH_FAILURE_NONE && http != ONVIF_AUTH_FAILURE_NO_CREDENTIALS)
        return refuse(auth, ONVIF_AUTH_SCHEME_HTTP_DIGEST, http);

    const OnvifUser *ws_user = NULL;
    OnvifAuthFailure ws =
        onvif_wsse_check(auth->tokens, auth->users, soap_header, now_unix_us, &ws_user);
    if (ws != ONVIF_AUTH_FAILURE_NONE && ws != ONVIF_AUTH_FAILURE_NO_CREDENTIALS)
        return refuse(auth, ONVIF_AUTH_SCHEME_USERNAME_TOKEN, ws);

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
        return "replayed nonce";
    case ONVIF_AUTH_FAILURE_STALE_NONCE:
        return "stale server nonce";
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
