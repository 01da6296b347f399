/* The users file: a key file with one group per user.
 *
 *     [User alice]
 *     Level=Operator
 *     Password=...
 *
 * PasswordDigest is computed from the password itself, so the device must hold it in a form
 * it can read back: no hash would let it check a UsernameToken. HTTP Digest needs only
 * H(name:realm:password), which a user may have instead of the password (keys HA1-SHA-256
 * and HA1-MD5); such a user can use HTTP Digest only. Either secret lets whoever reads the
 * file log in, so the file is refused unless only its owner, the gateway's user, can read
 * or write it.
 */
#include "internal.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define GROUP_PREFIX "User "
#define USERS_FILE_MAX (G_GINT64_CONSTANT(1024) * 1024)

static const char *const ha1_key[DIGEST_COUNT] = {
    [DIGEST_MD5] = "HA1-MD5",
    [DIGEST_SHA256] = "HA1-SHA-256",
};
static const size_t ha1_length[DIGEST_COUNT] = {[DIGEST_MD5] = 32, [DIGEST_SHA256] = 64};

struct OnvifUsers {
    GPtrArray *users; /* OnvifUser *, in file order */
};

static void wipe_free(char *secret)
{
    if (secret != NULL) {
        memset(secret, 0, strlen(secret));
        g_free(secret);
    }
}

static void user_free(gpointer data)
{
    OnvifUser *user = data;
    g_free(user->name);
    wipe_free(user->password);
    for (int a = 0; a < DIGEST_COUNT; a++)
        wipe_free(user->ha1[a]);
    g_free(user);
}

OnvifUsers *onvif_users_new_empty(void)
{
    OnvifUsers *users = g_new0(OnvifUsers, 1);
    users->users = g_ptr_array_new_with_free_func(user_free);
    return users;
}

void onvif_users_free(OnvifUsers *users)
{
    if (users == NULL)
        return;
    g_ptr_array_free(users->users, TRUE);
    g_free(users);
}

const OnvifUser *onvif_users_find(const OnvifUsers *users, const char *name)
{
    for (guint i = 0; i < users->users->len; i++) {
        const OnvifUser *user = g_ptr_array_index(users->users, i);
        if (strcmp(user->name, name) == 0)
            return user;
    }
    return NULL;
}

guint onvif_users_count(const OnvifUsers *users)
{
    return users->users->len;
}

const OnvifUser *onvif_users_at(const OnvifUsers *users, guint index)
{
    return index < users->users->len ? g_ptr_array_index(users->users, index) : NULL;
}

/* Names go into a quoted digest parameter and into H(name:realm:password): printable
 * ASCII without quote, backslash, colon, brackets or spaces. */
gboolean onvif_user_name_valid(const char *name, GError **error)
{
    size_t len = strlen(name);
    if (len == 0 || len > ONVIF_USER_NAME_MAX) {
        g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE,
                    "a user name has 1 to %d characters", ONVIF_USER_NAME_MAX);
        return FALSE;
    }
    for (size_t i = 0; i < len; i++) {
        char c = name[i];
        if (c <= ' ' || c > '~' || strchr("\"\\:[]", c) != NULL) {
            g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE,
                        "user name \"%s\": only printable ASCII without spaces, quotes, "
                        "backslashes, colons or brackets", name);
            return FALSE;
        }
    }
    return TRUE;
}

gboolean onvif_user_password_valid(const char *password, GError **error)
{
    size_t len = strlen(password);
    if (len == 0 || len > ONVIF_USER_PASSWORD_MAX) {
        g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE,
                    "a password has 1 to %d bytes", ONVIF_USER_PASSWORD_MAX);
        return FALSE;
    }
    if (!g_utf8_validate(password, (gssize)len, NULL)) {
        g_set_error_literal(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE,
                            "a password is UTF-8 text");
        return FALSE;
    }
    for (size_t i = 0; i < len; i++) {
        if ((unsigned char)password[i] < ' ' || password[i] == 0x7f) {
            g_set_error_literal(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE,
                                "a password has no control characters");
            return FALSE;
        }
    }
    return TRUE;
}

static gboolean hex_lower(const char *s, size_t len)
{
    if (strlen(s) != len)
        return FALSE;
    for (size_t i = 0; i < len; i++)
        if (!g_ascii_isdigit(s[i]) && !(s[i] >= 'a' && s[i] <= 'f'))
            return FALSE;
    return TRUE;
}

/* Reads one "User NAME" group into a user, or says what is wrong with it. */
static OnvifUser *user_from_group(GKeyFile *kf, const char *path, const char *group,
                                  GError **error)
{
    const char *name = group + strlen(GROUP_PREFIX);
    GError *e = NULL;
    if (!onvif_user_name_valid(name, &e)) {
        g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE, "%s: [%s]: %s",
                    path, group, e->message);
        g_error_free(e);
        return NULL;
    }
    OnvifUser *user = g_new0(OnvifUser, 1);
    user->name = g_strdup(name);
    gsize n_keys = 0;
    char **keys = g_key_file_get_keys(kf, group, &n_keys, NULL);
    gboolean has_level = FALSE;
    for (gsize k = 0; k < n_keys && e == NULL; k++) {
        char *value = g_key_file_get_string(kf, group, keys[k], &e);
        if (value == NULL)
            break;
        if (strcmp(keys[k], "Level") == 0) {
            has_level = onvif_level_parse(value, &user->level);
            if (!has_level)
                g_set_error(&e, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE,
                            "Level \"%s\" is not Administrator, Operator or User", value);
            g_free(value);
        } else if (strcmp(keys[k], "Password") == 0) {
            if (onvif_user_password_valid(value, &e))
                user->password = value;
            else
                wipe_free(value);
        } else if (strcmp(keys[k], ha1_key[DIGEST_MD5]) == 0 ||
                   strcmp(keys[k], ha1_key[DIGEST_SHA256]) == 0) {
            DigestAlgorithm a = strcmp(keys[k], ha1_key[DIGEST_MD5]) == 0 ? DIGEST_MD5
                                                                          : DIGEST_SHA256;
            if (hex_lower(value, ha1_length[a]))
                user->ha1[a] = value;
            else {
                g_set_error(&e, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE,
                            "%s is %zu lower-case hexadecimal digits", keys[k], ha1_length[a]);
                wipe_free(value);
            }
        } else {
            g_set_error(&e, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_KEY_NOT_FOUND,
                        "unknown key %s (Level, Password, HA1-SHA-256, HA1-MD5)", keys[k]);
            g_free(value);
        }
    }
    g_strfreev(keys);
    if (e == NULL && !has_level)
        g_set_error_literal(&e, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_KEY_NOT_FOUND,
                            "no Level");
    gboolean has_ha1 = user->ha1[DIGEST_MD5] != NULL || user->ha1[DIGEST_SHA256] != NULL;
    if (e == NULL && user->password == NULL && !has_ha1)
        g_set_error_literal(&e, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_KEY_NOT_FOUND,
                            "no Password (nor HA1-SHA-256 / HA1-MD5)");
    if (e == NULL && user->password != NULL && has_ha1)
        g_set_error_literal(&e, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE,
                            "Password and HA1 keys together: keep one of them");
    if (e != NULL) {
        g_set_error(error, e->domain, e->code, "%s: [%s]: %s", path, group, e->message);
        g_error_free(e);
        user_free(user);
        return NULL;
    }
    return user;
}

/* Opens the file without following a link and refuses it unless it is a regular file that
 * only its owner can read or write. The owner must be the effective user (or root); with
 * root_may_manage, root may also work on a file of another owner. */
static int open_checked(const char *path, gboolean root_may_manage, struct stat *st,
                        GError **error)
{
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        int err = errno;
        g_set_error(error, G_FILE_ERROR, (gint)g_file_error_from_errno(err), "users file %s: %s",
                    path, err == ELOOP ? "is a symbolic link" : g_strerror(err));
        return -1;
    }
    const char *why = NULL;
    uid_t me = geteuid();
    if (fstat(fd, st) != 0)
        why = g_strerror(errno);
    else if (!S_ISREG(st->st_mode))
        why = "not a regular file";
    else if ((st->st_mode & 077) != 0)
        why = "group or others have access to it; it holds the users' secrets "
              "(chmod 600 it, then change the passwords)";
    else if (st->st_uid != me && st->st_uid != 0 && !(root_may_manage && me == 0))
        why = "it belongs to another user than the gateway's";
    if (why != NULL) {
        g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_PERM, "users file %s refused: %s", path,
                    why);
        close(fd);
        return -1;
    }
    return fd;
}

/* Loads the key file behind open_checked(). */
static GKeyFile *load_key_file(const char *path, gboolean root_may_manage, struct stat *st,
                               GError **error)
{
    int fd = open_checked(path, root_may_manage, st, error);
    if (fd < 0)
        return NULL;
    if (st->st_size > USERS_FILE_MAX) {
        g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_FAILED,
                    "users file %s: larger than %" G_GINT64_FORMAT " bytes", path,
                    USERS_FILE_MAX);
        close(fd);
        return NULL;
    }
    size_t size = (size_t)st->st_size;
    char *data = g_malloc(size + 1);
    size_t got = 0;
    while (got < size) {
        ssize_t n = read(fd, data + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    int read_errno = errno;
    close(fd);
    data[got] = '\0';
    GKeyFile *kf = NULL;
    if (got != size) {
        g_set_error(error, G_FILE_ERROR, (gint)g_file_error_from_errno(read_errno),
                    "users file %s: short read", path);
    } else {
        kf = g_key_file_new();
        GError *e = NULL;
        if (!g_key_file_load_from_data(kf, data, got, G_KEY_FILE_KEEP_COMMENTS, &e)) {
            g_set_error(error, e->domain, e->code, "users file %s: %s", path, e->message);
            g_error_free(e);
            g_key_file_free(kf);
            kf = NULL;
        }
    }
    memset(data, 0, size);
    g_free(data);
    return kf;
}

/* The identity of a user's secrets: SHA-256 over each of them with its key. */
static void secret_id(OnvifUser *user)
{
    GChecksum *sha = g_checksum_new(G_CHECKSUM_SHA256);
    const char *parts[] = {"Password", user->password, ha1_key[DIGEST_MD5], user->ha1[DIGEST_MD5],
                           ha1_key[DIGEST_SHA256], user->ha1[DIGEST_SHA256]};
    for (size_t i = 0; i < G_N_ELEMENTS(parts); i += 2) {
        if (parts[i + 1] == NULL)
            continue;
        g_checksum_update(sha, (const guchar *)parts[i], (gssize)strlen(parts[i]) + 1);
        g_checksum_update(sha, (const guchar *)parts[i + 1], (gssize)strlen(parts[i + 1]) + 1);
    }
    gsize n = sizeof user->secret_id;
    g_checksum_get_digest(sha, user->secret_id, &n);
    g_checksum_free(sha);
}

const char *onvif_users_decoy_password(void)
{
    /* Longer than any password a user may have, so that it matches none. */
    static char decoy[ONVIF_USER_PASSWORD_MAX + 2];
    if (decoy[0] == '\0')
        memset(decoy, 'x', sizeof decoy - 1);
    return decoy;
}

const OnvifUser *onvif_users_verify(const OnvifUsers *users, const char *name,
                                    const char *password)
{
    const OnvifUser *user = onvif_users_find(users, name);
    gboolean match = FALSE;
    if (user != NULL && user->password != NULL) {
        /* Compared through a hash, so that the time does not depend on the lengths. */
        char *a = onvif_digest_hash(DIGEST_SHA256, password);
        char *b = onvif_digest_hash(DIGEST_SHA256, user->password);
        match = onvif_equal_secret(a, strlen(a), b, strlen(b));
        g_free(a);
        g_free(b);
    } else {
        /* H(name:realm:password) against the stored HA1, or the same work for nothing. */
        const char *stored = user != NULL ? user->ha1[DIGEST_SHA256] : NULL;
        char *computed = onvif_digest_ha1(DIGEST_SHA256, name, ONVIF_AUTH_REALM,
                                          stored != NULL ? password
                                                         : onvif_users_decoy_password());
        char *decoy = onvif_digest_hash(DIGEST_SHA256, password);
        match = stored != NULL && onvif_equal_secret(computed, strlen(computed), stored,
                                                     strlen(stored));
        memset(computed, 0, strlen(computed));
        g_free(computed);
        g_free(decoy);
        if (!match && user != NULL && stored == NULL && user->ha1[DIGEST_MD5] != NULL) {
            char *md5 = onvif_digest_ha1(DIGEST_MD5, name, ONVIF_AUTH_REALM, password);
            match = onvif_equal_secret(md5, strlen(md5), user->ha1[DIGEST_MD5],
                                       strlen(user->ha1[DIGEST_MD5]));
            memset(md5, 0, strlen(md5));
            g_free(md5);
        }
    }
    return match ? user : NULL;
}

static OnvifUsers *users_from_key_file(GKeyFile *kf, const char *path, GError **error)
{
    OnvifUsers *users = onvif_users_new_empty();
    char **groups = g_key_file_get_groups(kf, NULL);
    for (char **g = groups; *g != NULL; g++) {
        if (!g_str_has_prefix(*g, GROUP_PREFIX)) {
            g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_GROUP_NOT_FOUND,
                        "users file %s: group [%s] is not [User NAME]", path, *g);
            g_strfreev(groups);
            onvif_users_free(users);
            return NULL;
        }
        OnvifUser *user = user_from_group(kf, path, *g, error);
        if (user == NULL) {
            g_strfreev(groups);
            onvif_users_free(users);
            return NULL;
        }
        secret_id(user);
        g_ptr_array_add(users->users, user);
    }
    g_strfreev(groups);
    return users;
}

OnvifUsers *onvif_users_load(const char *path, GError **error)
{
    struct stat st;
    GKeyFile *kf = load_key_file(path, FALSE, &st, error);
    if (kf == NULL)
        return NULL;
    OnvifUsers *users = users_from_key_file(kf, path, error);
    g_key_file_free(kf);
    return users;
}

static gboolean write_all(int fd, const char *data, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return FALSE;
        data += n;
        len -= (size_t)n;
    }
    return TRUE;
}

static void sync_directory(const char *path)
{
    char *dir = g_path_get_dirname(path);
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)fsync(fd);
        close(fd);
    }
    g_free(dir);
}

/* Writes the key file next to @p path with mode 0600 and the given owner, then renames it
 * over @p path: a reader sees the old file or the new one, never a part. */
static gboolean replace_file(const char *path, GKeyFile *kf, uid_t uid, gid_t gid,
                             gboolean set_owner, GError **error)
{
    gsize len = 0;
    char *data = g_key_file_to_data(kf, &len, NULL);
    char *tmp = g_strconcat(path, ".XXXXXX", NULL);
    int fd = g_mkstemp_full(tmp, O_RDWR | O_CLOEXEC, 0600);
    const char *step = NULL;
    int err = 0;
    if (fd < 0) {
        step = "creating a temporary file";
        err = errno;
    } else {
        if (fchmod(fd, 0600) != 0)
            step = "setting mode 0600";
        else if (set_owner && fchown(fd, uid, gid) != 0)
            step = "keeping the owner";
        else if (!write_all(fd, data, len))
            step = "writing";
        else if (fsync(fd) != 0)
            step = "syncing";
        err = errno;
        if (close(fd) != 0 && step == NULL) {
            step = "closing";
            err = errno;
        }
        if (step == NULL && rename(tmp, path) != 0) {
            step = "renaming";
            err = errno;
        }
        if (step != NULL)
            (void)unlink(tmp);
    }
    memset(data, 0, len);
    g_free(data);
    if (step != NULL) {
        g_set_error(error, G_FILE_ERROR, (gint)g_file_error_from_errno(err),
                    "users file %s: %s %s: %s", path, step, tmp, g_strerror(err));
        g_free(tmp);
        return FALSE;
    }
    g_free(tmp);
    sync_directory(path);
    return TRUE;
}

gboolean onvif_users_add(const char *path, const char *name, OnvifLevel level,
                         const char *password, GError **error)
{
    return onvif_users_add_owned(path, NULL, name, level, password, error);
}

gboolean onvif_users_add_owned(const char *path, const char *owner, const char *name,
                               OnvifLevel level, const char *password, GError **error)
{
    if (!onvif_user_name_valid(name, error) || !onvif_user_password_valid(password, error))
        return FALSE;
    if (level == ONVIF_LEVEL_ANONYMOUS || level > ONVIF_LEVEL_ADMINISTRATOR) {
        g_set_error_literal(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE,
                            "a user's level is Administrator, Operator or User");
        return FALSE;
    }
    struct stat st;
    GError *e = NULL;
    gboolean set_owner = FALSE;
    GKeyFile *kf = load_key_file(path, TRUE, &st, &e);
    if (kf != NULL) {
        /* The whole file must be valid before it is rewritten. */
        OnvifUsers *users = users_from_key_file(kf, path, error);
        if (users == NULL) {
            g_key_file_free(kf);
            return FALSE;
        }
        onvif_users_free(users);
        set_owner = geteuid() == 0;
    } else if (g_error_matches(e, G_FILE_ERROR, G_FILE_ERROR_NOENT)) {
        g_clear_error(&e);
        kf = g_key_file_new();
        g_key_file_set_comment(kf, NULL, NULL,
                               " Users of pantilt-onvifd: pantilt-onvifd --add-user NAME --level "
                               "LEVEL.\n Holds the passwords: mode 0600, owned by the "
                               "gateway's user.", NULL);
        /* Created by root for the gateway's user, who must read it. */
        struct passwd *gateway = NULL;
        if (owner != NULL && *owner != '\0' && geteuid() == 0) {
            gateway = getpwnam(owner);
            if (gateway == NULL) {
                g_key_file_free(kf);
                g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_NOENT,
                            "users file %s: its owner %s is not a user of this system", path,
                            owner);
                return FALSE;
            }
        }
        if (gateway != NULL) {
            st.st_uid = gateway->pw_uid;
            st.st_gid = gateway->pw_gid;
            set_owner = TRUE;
        }
    } else {
        g_propagate_error(error, e);
        return FALSE;
    }
    char *group = g_strconcat(GROUP_PREFIX, name, NULL);
    (void)g_key_file_remove_group(kf, group, NULL);
    g_key_file_set_string(kf, group, "Level", onvif_level_name(level));
    g_key_file_set_string(kf, group, "Password", password);
    g_free(group);
    gboolean ok = replace_file(path, kf, st.st_uid, st.st_gid, set_owner, error);
    g_key_file_free(kf);
    return ok;
}
