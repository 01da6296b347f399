/* WS-Security UsernameToken with PasswordDigest, as ONVIF requires it: Username, Password
 * of type PasswordDigest, Nonce and Created all present; PasswordText is refused because
 * it would carry the password in the clear. */
#include "internal.h"

#include <string.h>

#define NS_WSSE "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd"
#define NS_WSU "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd"
#define TYPE_PASSWORD_DIGEST                                                                   \
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0"       \
    "#PasswordDigest"
#define ENCODING_BASE64                                                                        \
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0"        \
    "#Base64Binary"

#define NONCE_MAX_BYTES 64
#define FIELD_MAX 256

static gboolean is_element(xmlNodePtr node, const char *ns, const char *name)
{
    return node->type == XML_ELEMENT_NODE && node->ns != NULL &&
           strcmp((const char *)node->ns->href, ns) == 0 &&
           strcmp((const char *)node->name, name) == 0;
}

/* The only child element @p name of @p parent; *count says how many there were. */
static xmlNodePtr only_child(xmlNodePtr parent, const char *ns, const char *name, int *count)
{
    xmlNodePtr found = NULL;
    *count = 0;
    for (xmlNodePtr c = parent->children; c != NULL; c = c->next) {
        if (is_element(c, ns, name)) {
            found = c;
            (*count)++;
        }
    }
    return *count == 1 ? found : NULL;
}

/* The text of an element of at most FIELD_MAX bytes, or NULL. */
static char *field_text(xmlNodePtr node)
{
    xmlChar *text = xmlNodeGetContent(node);
    if (text == NULL)
        return NULL;
    char *out = strlen((const char *)text) <= FIELD_MAX ? g_strdup((const char *)text) : NULL;
    xmlFree(text);
    return out;
}

static gboolean attribute_is(xmlNodePtr node, const char *name, const char *expected,
                             gboolean absent_ok)
{
    xmlChar *value = xmlGetNoNsProp(node, (const xmlChar *)name);
    if (value == NULL)
        return absent_ok;
    gboolean same = strcmp((const char *)value, expected) == 0;
    xmlFree(value);
    return same;
}

typedef struct {
    char *username;
    char *password;
    char *nonce;
    char *created;
} TokenFields;

static void token_fields_clear(TokenFields *f)
{
    g_free(f->username);
    g_free(f->password);
    g_free(f->nonce);
    g_free(f->created);
}

/* Reads the four fields of the one UsernameToken of the header. */
static OnvifAuthFailure read_token(xmlNodePtr soap_header, TokenFields *f)
{
    int n = 0;
    xmlNodePtr security = only_child(soap_header, NS_WSSE, "Security", &n);
    if (n == 0)
        return ONVIF_AUTH_FAILURE_NO_CREDENTIALS;
    if (security == NULL)
        return ONVIF_AUTH_FAILURE_MALFORMED;
    xmlNodePtr token = only_child(security, NS_WSSE, "UsernameToken", &n);
    if (token == NULL)
        return ONVIF_AUTH_FAILURE_MALFORMED;
    xmlNodePtr username = only_child(token, NS_WSSE, "Username", &n);
    xmlNodePtr password = only_child(token, NS_WSSE, "Password", &n);
    xmlNodePtr nonce = only_child(token, NS_WSSE, "Nonce", &n);
    xmlNodePtr created = only_child(token, NS_WSU, "Created", &n);
    if (username == NULL || password == NULL)
        return ONVIF_AUTH_FAILURE_MALFORMED;
    if (!attribute_is(password, "Type", TYPE_PASSWORD_DIGEST, FALSE))
        return ONVIF_AUTH_FAILURE_UNSUPPORTED;
    if (nonce == NULL || created == NULL)
        return ONVIF_AUTH_FAILURE_MALFORMED;
    if (!attribute_is(nonce, "EncodingType", ENCODING_BASE64, TRUE))
        return ONVIF_AUTH_FAILURE_UNSUPPORTED;
    f->username = field_text(username);
    f->password = field_text(password);
    f->nonce = field_text(nonce);
    f->created = field_text(created);
    if (f->username == NULL || f->password == NULL || f->nonce == NULL || f->created == NULL)
        return ONVIF_AUTH_FAILURE_MALFORMED;
    return ONVIF_AUTH_FAILURE_NONE;
}

static gboolean parse_created(const char *text, gint64 *us_out)
{
    GTimeZone *utc = g_time_zone_new_utc();
    GDateTime *dt = g_date_time_new_from_iso8601(text, utc);
    g_time_zone_unref(utc);
    if (dt == NULL)
        return FALSE;
    *us_out = g_date_time_to_unix(dt) * G_USEC_PER_SEC + g_date_time_get_microsecond(dt);
    g_date_time_unref(dt);
    return TRUE;
}

static OnvifAuthFailure verify_token(ReplayCache *cache, OnvifCheckContext *ctx,
                                     const TokenFields *f, const OnvifUser **user_out)
{
    gsize nonce_len = 0;
    guint8 *nonce = onvif_base64_decode_strict(f->nonce, &nonce_len);
    gsize sent_len = 0;
    guint8 *sent = onvif_base64_decode_strict(f->password, &sent_len);
    gint64 created_us = 0;
    OnvifAuthFailure result = ONVIF_AUTH_FAILURE_NONE;
    if (nonce == NULL || nonce_len > NONCE_MAX_BYTES || sent == NULL ||
        !parse_created(f->created, &created_us)) {
        result = ONVIF_AUTH_FAILURE_MALFORMED;
    } else if (onvif_replay_check_time(cache, f->username, created_us, ctx->now_us) !=
               ONVIF_AUTH_FAILURE_NONE) {
        result = ONVIF_AUTH_FAILURE_STALE_CREATED;
    } else if ((ctx->braked = onvif_brake_admit(ctx->brake, f->username, ctx->source,
                                                ctx->now_us)) != ONVIF_BRAKE_CHECK) {
        result = ONVIF_AUTH_FAILURE_BRAKED;
    } else {
        const OnvifUser *user = onvif_users_find(ctx->users, f->username);
        /* The same work for an unknown user or one without a password. */
        char *expected = onvif_password_digest(nonce, nonce_len, f->created,
                                               user != NULL && user->password != NULL
                                                   ? user->password
                                                   : onvif_users_decoy_password());
        gsize expected_len = 0;
        guint8 *expected_raw = g_base64_decode(expected, &expected_len);
        gboolean match = onvif_equal_secret(sent, sent_len, expected_raw, expected_len);
        g_free(expected);
        g_free(expected_raw);
        if (user == NULL || user->password == NULL || !match) {
            onvif_brake_failed(ctx->brake, f->username, ctx->source, ctx->now_us);
            result = ONVIF_AUTH_FAILURE_BAD_CREDENTIALS;
        } else {
            onvif_brake_succeeded(ctx->brake, f->username, ctx->source, ctx->now_us);
            result = onvif_replay_admit(cache, user->name, ctx->source, nonce, nonce_len,
                                        created_us, ctx->now_us);
            if (result == ONVIF_AUTH_FAILURE_NONE)
                *user_out = user;
        }
    }
    g_free(nonce);
    g_free(sent);
    return result;
}

OnvifAuthFailure onvif_wsse_check(ReplayCache *cache, OnvifCheckContext *ctx,
                                  xmlNodePtr soap_header, const OnvifUser **user_out)
{
    *user_out = NULL;
    if (soap_header == NULL)
        return ONVIF_AUTH_FAILURE_NO_CREDENTIALS;
    TokenFields f = {0};
    OnvifAuthFailure result = read_token(soap_header, &f);
    if (result == ONVIF_AUTH_FAILURE_NONE)
        result = verify_token(cache, ctx, &f, user_out);
    token_fields_clear(&f);
    return result;
}
