/* What the files of the authentication share. */
#ifndef ONVIF_AUTH_INTERNAL_H
#define ONVIF_AUTH_INTERNAL_H

#include "auth.h"

#include <stdint.h>

G_BEGIN_DECLS

/* A UsernameToken created longer ago than this, against the gateway's clock, is refused;
 * one created more than the skew ahead of it too. */
#define ONVIF_AUTH_WINDOW_US (G_GINT64_CONSTANT(5 * 60) * G_USEC_PER_SEC)
#define ONVIF_AUTH_SKEW_US (G_GINT64_CONSTANT(10) * G_USEC_PER_SEC)
/* Accepted UsernameTokens remembered (replay.c): in all, per user and per source address. */
#define ONVIF_AUTH_REPLAY_CACHE 32768
#define ONVIF_AUTH_REPLAY_PER_USER 2048
#define ONVIF_AUTH_REPLAY_PER_SOURCE 4096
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
    /* SHA-256 of the user's secrets: a reload that changes them ends the user's sessions. */
    guint8 secret_id[32];
} OnvifUser;

typedef struct OnvifUsers OnvifUsers;
typedef struct ReplayCache ReplayCache;
typedef struct DigestNonces DigestNonces;
typedef struct OnvifBrake OnvifBrake;

/* users.c */
OnvifUsers *onvif_users_load(const char *path, GError **error);
OnvifUsers *onvif_users_new_empty(void);
void onvif_users_free(OnvifUsers *users);
const OnvifUser *onvif_users_find(const OnvifUsers *users, const char *name);
guint onvif_users_count(const OnvifUsers *users);
const OnvifUser *onvif_users_at(const OnvifUsers *users, guint index);
gboolean onvif_user_name_valid(const char *name, GError **error);
gboolean onvif_user_password_valid(const char *password, GError **error);
/* The password of @p name, checked with the same work whether the user exists or not;
 * a user with digest secrets only is checked against its HA1. */
const OnvifUser *onvif_users_verify(const OnvifUsers *users, const char *name,
                                    const char *password);
/* A secret that matches no user's, for the same work on an unknown name. */
const char *onvif_users_decoy_password(void);

/* crypto.c */
/* Hashes computed so far: the same count for an unknown user and a wrong password shows
 * the same work. */
extern guint64 onvif_hashes_computed;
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

/* replay.c: accepted UsernameTokens, keyed by nonce and Created. */
ReplayCache *onvif_replay_new(gint64 start_us);
void onvif_replay_free(ReplayCache *cache);
/* Takes back what the run before left in @p path (see replay.c), and writes there from now
 * on. */
gboolean onvif_replay_set_file(ReplayCache *cache, const char *path, gint64 now_us,
                               GError **error);
/* A clean stop: the whole cache into the file, for the next start. */
gboolean onvif_replay_close_file(ReplayCache *cache, GError **error);
guint onvif_replay_size(const ReplayCache *cache);
/* The window, the start and the user's floor: NONE or STALE_CREATED. */
OnvifAuthFailure onvif_replay_check_time(const ReplayCache *cache, const char *user,
                                         gint64 created_us, gint64 now_us);
/* A verified token: NONE when it is new (and now remembered), else REPLAYED or
 * STALE_CREATED. */
OnvifAuthFailure onvif_replay_admit(ReplayCache *cache, const char *user, const char *source,
                                    const guint8 *nonce, gsize nonce_len, gint64 created_us,
                                    gint64 now_us);

/* brake.c: failed logins per source address, per user name and per pair. */
typedef enum {
    ONVIF_BRAKE_CHECK,       /* check the credentials */
    ONVIF_BRAKE_HELD_PAIR,   /* refuse unchecked */
    ONVIF_BRAKE_HELD_SOURCE,
    ONVIF_BRAKE_HELD_USER
} OnvifBrakeVerdict;
OnvifBrake *onvif_brake_new(void);
void onvif_brake_free(OnvifBrake *brake);
OnvifBrakeVerdict onvif_brake_admit(OnvifBrake *brake, const char *user, const char *source,
                                    gint64 now_us);
void onvif_brake_failed(OnvifBrake *brake, const char *user, const char *source, gint64 now_us);
void onvif_brake_succeeded(OnvifBrake *brake, const char *user, const char *source,
                           gint64 now_us);
guint64 onvif_brake_refused(const OnvifBrake *brake);
/* How long a key with @p failures is held after its last one. */
gint64 onvif_brake_hold_us(guint failures, guint free_failures);
const char *onvif_brake_verdict_text(OnvifBrakeVerdict verdict);

/* What a check of either scheme needs besides its credentials. */
typedef struct {
    const OnvifUsers *users;
    OnvifBrake *brake;
    const char *source; /* the client's address, "" when not known */
    gint64 now_us;
    OnvifBrakeVerdict braked; /* out: why a check was refused unchecked */
} OnvifCheckContext;

/* wsse.c: the UsernameToken in a SOAP header. Returns ONVIF_AUTH_FAILURE_NONE and the user,
 * or why not; NO_CREDENTIALS when the header holds no Security element. */
OnvifAuthFailure onvif_wsse_check(ReplayCache *cache, OnvifCheckContext *ctx,
                                  xmlNodePtr soap_header, const OnvifUser **user_out);

/* digest.c: HTTP Digest. */
DigestNonces *onvif_digest_nonces_new(void);
void onvif_digest_nonces_free(DigestNonces *nonces);
char *onvif_digest_nonce_issue(DigestNonces *nonces, gint64 now_us);
OnvifAuthFailure onvif_digest_check(DigestNonces *nonces, OnvifCheckContext *ctx,
                                    const char *method, const char *path,
                                    const char *authorization, const OnvifUser **user_out);

G_END_DECLS

#endif
