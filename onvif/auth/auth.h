/* Authentication and authority of the ONVIF gateway.
 *
 * Two schemes, as ONVIF devices serve them:
 *  - WS-Security UsernameToken with PasswordDigest in the SOAP header:
 *    Base64(SHA-1(nonce + created + password)), Created within +-5 min of the gateway's
 *    clock, each nonce accepted once;
 *  - HTTP Digest (RFC 7616) with SHA-256, and MD5 for older clients: qop=auth, nonces made
 *    and timed by the gateway, nonce counts that only go forward.
 * User levels follow the ONVIF access classes: a User reads, an Operator also moves the
 * head, an Administrator also manages presets and home.
 *
 * The users file holds what the protocols need on the device side, which for
 * PasswordDigest is the password itself: it is refused unless it is a regular file owned
 * by the gateway's user with no access for group or others (mode 0600). There is no
 * default user and no default password.
 *
 * One OnvifAuth serves one main loop: it is not safe to call from several threads.
 */
#ifndef ONVIF_AUTH_H
#define ONVIF_AUTH_H

#include <gio/gio.h>
#include <glib.h>
#include <libxml/tree.h>

G_BEGIN_DECLS

/** The realm of HTTP Digest; stored digest secrets (HA1) are bound to it. */
#define ONVIF_AUTH_REALM "pantilt-onvifd"

typedef enum {
    ONVIF_LEVEL_ANONYMOUS,
    ONVIF_LEVEL_USER,
    ONVIF_LEVEL_OPERATOR,
    ONVIF_LEVEL_ADMINISTRATOR
} OnvifLevel;

typedef enum {
    ONVIF_AUTH_OK,     /**< credentials verified; *level_out is the user's level */
    ONVIF_AUTH_NONE,   /**< no credentials given; *level_out is ONVIF_LEVEL_ANONYMOUS */
    ONVIF_AUTH_FAILED  /**< credentials given and refused; see onvif_auth_failure() */
} OnvifAuthResult;

/** Why the last onvif_auth_check() did not return ONVIF_AUTH_OK (for logs and replies;
 *  a client is never told whether the user name or the password was wrong). */
typedef enum {
    ONVIF_AUTH_FAILURE_NONE,          /**< the last check passed */
    ONVIF_AUTH_FAILURE_NO_CREDENTIALS,/**< neither scheme present */
    ONVIF_AUTH_FAILURE_MALFORMED,     /**< a token or header that cannot be read */
    ONVIF_AUTH_FAILURE_UNSUPPORTED,   /**< PasswordText, Basic, an unknown algorithm or qop */
    ONVIF_AUTH_FAILURE_BAD_CREDENTIALS,/**< unknown user or wrong password */
    ONVIF_AUTH_FAILURE_STALE_CREATED, /**< Created outside the +-5 min window */
    ONVIF_AUTH_FAILURE_REPLAYED,      /**< a UsernameToken nonce or a digest nonce count
                                           seen before */
    ONVIF_AUTH_FAILURE_STALE_NONCE,   /**< a right digest on an expired or forgotten
                                           server nonce: challenge again with stale=true */
    ONVIF_AUTH_FAILURE_BRAKED         /**< refused unchecked after too many wrong
                                           passwords (see onvif/auth/README.md) */
} OnvifAuthFailure;

/** Which credentials the last failed onvif_auth_check() refused: HTTP Digest is answered
 *  with 401 and a challenge, a UsernameToken with 400 and env:Sender / ter:NotAuthorized. */
typedef enum {
    ONVIF_AUTH_SCHEME_NONE,
    ONVIF_AUTH_SCHEME_HTTP_DIGEST,
    ONVIF_AUTH_SCHEME_USERNAME_TOKEN
} OnvifAuthScheme;

/** The ONVIF access classes of an operation. */
typedef enum {
    ONVIF_ACCESS_PRE_AUTH,             /**< open to anonymous callers */
    ONVIF_ACCESS_READ_SYSTEM,
    ONVIF_ACCESS_READ_SYSTEM_SENSITIVE,
    ONVIF_ACCESS_READ_SYSTEM_SECRET,
    ONVIF_ACCESS_WRITE_SYSTEM,
    ONVIF_ACCESS_UNRECOVERABLE,
    ONVIF_ACCESS_READ_MEDIA,
    ONVIF_ACCESS_ACTUATE
} OnvifAccessClass;

typedef struct OnvifAuth OnvifAuth;

/**
 * @brief Loads the users file.
 * @return NULL with @p error set when the file is missing (G_FILE_ERROR_NOENT, so that the
 *         caller can tell "no users yet" apart), not a regular file, not owned by the
 *         effective user, accessible by group or others, or malformed.
 * With @p users_file NULL: no users, every credential is refused.
 */
OnvifAuth *onvif_auth_new(const char *users_file, GError **error);
void onvif_auth_free(OnvifAuth *auth);

/**
 * @brief Reads the users file again (NULL: no users) and, when it is accepted, puts its
 *        users in place of the old ones; the used nonces are kept, so that no token or
 *        digest seen before can be replayed after a reload.
 * @return FALSE with @p error set for a file that onvif_auth_new() would refuse; the old
 *         users stay.
 */
gboolean onvif_auth_reload(OnvifAuth *auth, const char *users_file, GError **error);
/** How many users there are. */
guint onvif_auth_user_count(const OnvifAuth *auth);
/** The name and level of user @p index (in file order), never a secret; FALSE past the last.
 *  The name is the users file's until the next reload. */
gboolean onvif_auth_user_at(const OnvifAuth *auth, guint index, const char **name, OnvifLevel *level);

/**
 * @brief Checks the credentials of one request.
 * @param soap_header the SOAP Header element, or NULL when the envelope has none
 * @param http_method the request method ("POST")
 * @param http_path the request target as sent (path and query), which a Digest uri must match
 * @param authorization_header the value of the Authorization header, or NULL
 * @param now_unix_us the gateway's clock (g_get_real_time())
 * @param level_out the caller's level; ONVIF_LEVEL_ANONYMOUS unless ONVIF_AUTH_OK
 * When both schemes are present both must pass, and the lower level counts. The caller's
 * address is not known: use onvif_auth_check_from().
 */
OnvifAuthResult onvif_auth_check(OnvifAuth *auth, xmlNodePtr soap_header, const char *http_method,
                                 const char *http_path, const char *authorization_header,
                                 gint64 now_unix_us, OnvifLevel *level_out);
/** onvif_auth_check() for a request from @p source (the client's IP address as text): the
 *  brake on failed logins and the replay cache's shares count per address. A refusal is
 *  logged, at most one line per address and minute. */
OnvifAuthResult onvif_auth_check_from(OnvifAuth *auth, const char *source, xmlNodePtr soap_header,
                                      const char *http_method, const char *http_path,
                                      const char *authorization_header, gint64 now_unix_us,
                                      OnvifLevel *level_out);

/**
 * @brief A user name and password as typed (the web page's login), checked against the users
 *        file behind the same brake as the other schemes; no nonce, no replay cache.
 * @return ONVIF_AUTH_OK with the user's level, else ONVIF_AUTH_FAILED (see
 *         onvif_auth_failure()).
 */
OnvifAuthResult onvif_auth_verify(OnvifAuth *auth, const char *source, const char *user,
                                  const char *password, gint64 now_unix_us, OnvifLevel *level_out);

/**
 * @brief What the current users file says of @p user: FALSE when there is no such user;
 *        else its level and an identity of its secrets (32 bytes), which changes when its
 *        password does.
 */
gboolean onvif_auth_user_state(const OnvifAuth *auth, const char *user, OnvifLevel *level_out,
                               guint8 secret_id_out[32]);

/** Called after each reload that put new users in place (the web page's sessions follow). */
typedef void (*OnvifAuthReloaded)(OnvifAuth *auth, gpointer user_data);
void onvif_auth_on_reload(OnvifAuth *auth, OnvifAuthReloaded callback, gpointer user_data);
void onvif_auth_remove_reload(OnvifAuth *auth, OnvifAuthReloaded callback, gpointer user_data);

/**
 * @brief Keeps the replay cache's floor across restarts in @p path (a file of the gateway's
 *        state directory): no token that an earlier run accepted is accepted again. After a
 *        clean stop (onvif_auth_close_replay_file()) that is every token up to the latest
 *        Created the run before accepted; after an abrupt end, every token created before
 *        this start and up to the highest Created ahead of the clock accepted before.
 * @return FALSE with @p error for a file that cannot be read or is malformed.
 */
gboolean onvif_auth_set_replay_file(OnvifAuth *auth, const char *path, GError **error);
/** A clean stop: records the latest Created accepted, for the next start. */
gboolean onvif_auth_close_replay_file(OnvifAuth *auth, GError **error);

/** The source of a request for the brake and the replay cache: the IPv4 address, or for
 *  IPv6 its /64 network (one host commonly has a whole /64); "" for another kind of
 *  address. Free with g_free(). */
char *onvif_auth_source_text(GSocketAddress *remote);

/** Requests refused unchecked by the brake since the start. */
guint64 onvif_auth_braked_count(const OnvifAuth *auth);

/** Why the last onvif_auth_check() did not pass. */
OnvifAuthFailure onvif_auth_failure(const OnvifAuth *auth);
const char *onvif_auth_failure_text(OnvifAuthFailure failure);
/** The scheme whose credentials the last onvif_auth_check() refused. */
OnvifAuthScheme onvif_auth_failed_scheme(const OnvifAuth *auth);

/**
 * @brief The values for WWW-Authenticate of a 401 reply, one per line ('\n'), SHA-256
 *        first, then MD5: append each line as a header of its own. Each call issues fresh
 *        server nonces. Free with g_free().
 * @param stale TRUE after ONVIF_AUTH_FAILURE_STALE_NONCE
 */
char *onvif_auth_digest_challenge(OnvifAuth *auth, gboolean stale);

/** Whether a caller of @p level may perform an operation of @p access_class (the default
 *  access policy of ONVIF). */
gboolean onvif_level_allows(OnvifLevel level, OnvifAccessClass access_class);

/** "Administrator", "Operator", "User", "Anonymous" (the names of onvif.xsd's UserLevel). */
const char *onvif_level_name(OnvifLevel level);
/** Parses a level name (case-insensitive); FALSE for Anonymous or an unknown name. */
gboolean onvif_level_parse(const char *name, OnvifLevel *level_out);

/**
 * @brief Creates or updates a user in the users file: a new file replaces the old one
 *        atomically (temporary file with mode 0600, fsync, rename) and keeps the old owner;
 *        a file that did not exist is created with mode 0600, owned by the caller.
 * @return FALSE with @p error set for a bad name, level or password, or when the existing
 *         file would be refused by onvif_auth_new().
 */
gboolean onvif_users_add(const char *path, const char *name, OnvifLevel level,
                         const char *password, GError **error);

/**
 * @brief onvif_users_add(), but a file that root creates goes to user @p owner (the
 *        gateway's, `[Security] UsersFileOwner`), who must read it; NULL or "" leaves it
 *        to the caller. An owner unknown to the system fails with nothing written.
 */
gboolean onvif_users_add_owned(const char *path, const char *owner, const char *name,
                               OnvifLevel level, const char *password, GError **error);

/**
 * @brief The command `--add-user NAME --level LEVEL`: reads the password from the
 *        terminal without echo (twice, to confirm) or, when standard input is not a
 *        terminal, its first line; never from the command line. A new file goes to
 *        @p owner as onvif_users_add_owned() says.
 * @return the process exit status (0 on success), with a message on stderr otherwise.
 */
int onvif_users_add_command(const char *path, const char *owner, const char *name,
                            const char *level_name);

G_END_DECLS

#endif
