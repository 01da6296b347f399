/* What the files of the authentication share. */
#ifndef ONVIF_AUTH_INTERNAL_H
#define ONVIF_AUTH_INTERNAL_H

#include "auth.h"

#include <stdint.h>

G_BEGIN_DECLS

/* Credentials older or newer than this, against the gateway's clock, are refused. */
#define ONVIF_AUTH_WINDOW_US (G_GINT64_CONSTANT(5 * 60) * G_USEC_PER_SEC)
/* Used UsernameToken nonces remembered; beyond, the oldest are forgotten and no token
 * created at or before them is accepted any more. */
#define ONVIF_AUTH_TOKEN_CACHE 4096
/* Server nonces of HTTP Digest: how many are tracked and how long each is good for. */
#define ONVIF_AUTH_DIGEST_NONCES 1024
#define ONVIF_AUTH_DIGEST_LIFETIME_US (G_GINT64_CONSTANT(5 * 60) * G_USEC_PER_SEC)
/* Out-of-order nonce counts accepted behind the highest one (parallel connections). */
#define ONVIF_AUTH_NC_WINDOW 64

#define ONVIF_USER_NAME_MAX 64
#define ONVIF_USER_PASSWORD_MAX 256

typedef enum { DIGEST_MD5, DIGEST_SHA256, DIGEST_COUNT } DigestAlgorithm;

typedef struct {
    char *name;
    OnvifLevel level;
    /* The password (serves both schemes), or NULL for a user that has only the digest
     * secrets H(name:realm:password) and so only HTTP Digest. */
    char *password;
    char *ha1[DIGEST_COUNT];
} OnvifUser;

typedef struct OnvifUsers OnvifUsers;
typedef struct TokenCache TokenCache;
typedef struct DigestNonces DigestNonces;

/* users.c */
OnvifUsers *onvif_users_load(const char *path, GError **error);
OnvifUsers *onvif_users_new_empty(void);
void onvif_users_free(OnvifUsers *users);
const OnvifUser *onvif_users_find(const OnvifUsers *users, const char *name);
guint onvif_users_count(const OnvifUsers *users);
const OnvifUser *onvif_users_at(const OnvifUsers *users, guint index);
gboolean onvif_user_name_valid(const char *name, GError **error);
gboolean onvif_user_password_valid(const char *password, GError **error);

/* crypto.c */
gboolean onvif_random_bytes(void *buffer, size_t size);
/* Equal lengths and bytes, in time independent of where they differ. */
gboolean onvif_equal_secret(const void *a, size_t a_len, const void *b, size_t b_len);
/* Strict Base64 (RFC 4648, with padding): NULL unless every character belongs. */
guint8 *onvif_base64_decode_strict(const char *text, gsize *len_out);
/* Base64(SHA-1(nonce + created + password)). */
char *onvif_password_digest(const guint8 *nonce, gsize nonce_len, const char *created,
                            const char *password);
char *onvif_digest_hash(DigestAlgorithm algorithm, const char *text);
/* KD(HA1, nonce:nc:cnonce:qop:H(method:uri)), qop "auth". */
char *onvif_digest_response(DigestAlgorithm algorithm, const char *ha1, const char *nonce,
                            const char *nc, const char *cnonce, const char *qop,
                            const char *method, const char *uri);
char *onvif_digest_ha1(DigestAlgorithm algorithm, const char *name, const char *realm,
                       const char *password);

/* wsse.c: the UsernameToken in a SOAP header. */
TokenCache *onvif_token_cache_new(void);
void onvif_token_cache_free(TokenCache *cache);
/* Returns ONVIF_AUTH_FAILURE_NONE and the user, or why not; NO_CREDENTIALS when the header
 * holds no Security element. */
OnvifAuthFailure onvif_wsse_check(TokenCache *cache, const OnvifUsers *users,
                                  xmlNodePtr soap_header, gint64 now_us,
                                  const OnvifUser **user_out);

/* digest.c: HTTP Digest. */
DigestNonces *onvif_digest_nonces_new(void);
void onvif_digest_nonces_free(DigestNonces *nonces);
char *onvif_digest_nonce_issue(DigestNonces *nonces, gint64 now_us);
OnvifAuthFailure onvif_digest_check(DigestNonces *nonces, const OnvifUsers *users,
                                    const char *method, const char *path,
                                    const char *authorization, gint64 now_us,
                                    const OnvifUser **user_out);

G_END_DECLS

#endif
