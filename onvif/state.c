/* The store of presets and home, and its state file. */
#include "state.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <glib/gstdio.h>
#include <libxml/tree.h>

#define PRESET_GROUP_PREFIX "Preset "
/* Tokens the store makes: "preset-N", never a bare number, which clients tend to read as a
 * slot of their own. */
#define TOKEN_PREFIX "preset-"

G_DEFINE_QUARK(onvif-state-error-quark, onvif_state_error)

/* ---- The rule ---- */

gboolean onvif_preset_name_valid(const char *name, GError **error) {
    gboolean ok = name != NULL && g_utf8_validate(name, -1, NULL) && name[0] != '\0' &&
                  g_utf8_strlen(name, -1) <= ONVIF_PRESET_NAME_MAX;
    for (const char *p = name; ok && *p != '\0'; p = g_utf8_next_char(p))
        ok = !g_unichar_iscntrl(g_utf8_get_char(p));
    if (ok) {
        gunichar first = g_utf8_get_char(name);
        gunichar last = g_utf8_get_char(g_utf8_prev_char(name + strlen(name)));
        ok = !g_unichar_isspace(first) && !g_unichar_isspace(last);
    }
    if (!ok)
        g_set_error(error, ONVIF_STATE_ERROR, ONVIF_STATE_ERROR_NAME,
                    "a preset name has 1 to %d characters, none a control character, and no "
                    "space at either end",
                    ONVIF_PRESET_NAME_MAX);
    return ok;
}

static gboolean all_digits(const char *s) {
    for (; *s != '\0'; s++)
        if (!g_ascii_isdigit(*s))
            return FALSE;
    return TRUE;
}

gboolean onvif_preset_token_valid(const char *token, GError **error) {
    gboolean ok = token != NULL && token[0] != '\0' && g_utf8_validate(token, -1, NULL) &&
                  g_utf8_strlen(token, -1) <= ONVIF_PRESET_TOKEN_MAX &&
                  (all_digits(token) || xmlValidateNCName((const xmlChar *)token, 0) == 0);
    if (!ok)
        g_set_error(error, ONVIF_STATE_ERROR, ONVIF_STATE_ERROR_TOKEN,
                    "a preset token is an XML name without a colon, or digits, of 1 to %d "
                    "characters",
                    ONVIF_PRESET_TOKEN_MAX);
    return ok;
}

/* The rule for one more preset (token and name), apart from its positions, which their type
 * holds. */
static gboolean preset_allowed(const OnvifState *s, const OnvifPreset *self, const char *token,
                               const char *name, GError **error) {
    if (!onvif_preset_token_valid(token, error) || !onvif_preset_name_valid(name, error))
        return FALSE;
    const OnvifPreset *same = onvif_state_find(s, token);
    if (same != NULL && same != self) {
        g_set_error(error, ONVIF_STATE_ERROR, ONVIF_STATE_ERROR_TOKEN_TAKEN,
                    "another preset has the token \"%s\"", token);
        return FALSE;
    }
    same = onvif_state_find_name(s, name);
    if (same != NULL && same != self) {
        g_set_error(error, ONVIF_STATE_ERROR, ONVIF_STATE_ERROR_NAME_TAKEN,
                    "another preset is named \"%s\"", name);
        return FALSE;
    }
    if (self == NULL && s->presets->len >= s->max_presets) {
        g_set_error(error, ONVIF_STATE_ERROR, ONVIF_STATE_ERROR_FULL, "all %u presets are in use",
                    s->max_presets);
        return FALSE;
    }
    return TRUE;
}

/* The number N of a token "preset-N" (0 for any other token). */
static guint64 made_number(const char *token) {
    guint64 n = 0;
    if (!g_str_has_prefix(token, TOKEN_PREFIX) ||
        !g_ascii_string_to_unsigned(token + strlen(TOKEN_PREFIX), 10, 1, G_MAXUINT32, &n, NULL))
        return 0;
    return n;
}

/* ---- Memory ---- */

static void preset_free(gpointer p) {
    OnvifPreset *preset = p;
    g_free(preset->token);
    g_free(preset->name);
    g_free(preset);
}

static OnvifState *state_new(const char *path, guint max_presets) {
    OnvifState *s = g_new0(OnvifState, 1);
    s->path = g_strdup(path);
    s->max_presets = max_presets;
    s->presets = g_ptr_array_new_with_free_func(preset_free);
    s->next_token = 1;
    return s;
}

void onvif_state_free(OnvifState *state) {
    if (state == NULL)
        return;
    g_ptr_array_unref(state->presets);
    g_free(state->path);
    g_free(state);
}

/* ---- Loading ---- */

static gboolean read_position(GKeyFile *kf, const char *group, const char *key, gint32 *out,
                              GError **error) {
    char *v = g_key_file_get_value(kf, group, key, error);
    if (v == NULL)
        return FALSE;
    gint64 n = 0;
    gboolean ok = g_ascii_string_to_signed(v, 10, G_MININT32, G_MAXINT32, &n, NULL);
    if (!ok)
        g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE,
                    "%s \"%s\" is not a count of -2147483648..2147483647", key, v);
    g_free(v);
    if (ok)
        *out = (gint32)n;
    return ok;
}

static void skipped(const char *path, const char *group, GError *reason) {
    g_warning("%s: [%s] skipped: %s", path, group, reason->message);
    g_error_free(reason);
}

/* One [Preset TOKEN] group, added when it keeps the rule. */
static void load_preset(OnvifState *s, GKeyFile *kf, const char *group) {
    const char *token = group + strlen(PRESET_GROUP_PREFIX);
    /* Even a skipped entry's made token is never made again: a client may still hold it. */
    guint64 n = made_number(token);
    if (n >= s->next_token)
        s->next_token = n + 1;
    GError *e = NULL;
    OnvifPreset *p = g_new0(OnvifPreset, 1);
    p->token = g_strdup(token);
    p->name = g_key_file_get_string(kf, group, "Name", &e);
    if (p->name == NULL || !read_position(kf, group, "Pan", &p->pan, &e) ||
        !read_position(kf, group, "Tilt", &p->tilt, &e) ||
        !preset_allowed(s, NULL, p->token, p->name, &e)) {
        preset_free(p);
        skipped(s->path, group, e);
        return;
    }
    g_ptr_array_add(s->presets, p);
}

OnvifState *onvif_state_load(const char *path, guint max_presets, GError **error) {
    OnvifState *s = state_new(path, max_presets);
    GKeyFile *kf = g_key_file_new();
    GError *e = NULL;
    if (!g_key_file_load_from_file(kf, path, G_KEY_FILE_NONE, &e)) {
        g_key_file_free(kf);
        if (g_error_matches(e, G_FILE_ERROR, G_FILE_ERROR_NOENT)) {
            g_error_free(e);
            return s;
        }
        g_propagate_prefixed_error(error, e, "%s: ", path);
        onvif_state_free(s);
        return NULL;
    }
    guint64 next = 1;
    if (g_key_file_has_key(kf, "State", "NextToken", NULL)) {
        char *v = g_key_file_get_value(kf, "State", "NextToken", NULL);
        if (v == NULL || !g_ascii_string_to_unsigned(v, 10, 1, G_MAXUINT32, &next, &e)) {
            if (e == NULL)
                e = g_error_new_literal(G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE, "no value");
            skipped(path, "State", e);
            e = NULL;
            next = 1;
        }
        g_free(v);
    }
    if (g_key_file_has_group(kf, "Home")) {
        gint32 pan = 0, tilt = 0;
        if (read_position(kf, "Home", "Pan", &pan, &e) && read_position(kf, "Home", "Tilt", &tilt, &e)) {
            s->has_home = TRUE;
            s->home_pan = pan;
            s->home_tilt = tilt;
        } else {
            skipped(path, "Home", e);
            e = NULL;
        }
    }
    char **groups = g_key_file_get_groups(kf, NULL);
    for (char **g = groups; *g != NULL; g++) {
        if (g_str_has_prefix(*g, PRESET_GROUP_PREFIX))
            load_preset(s, kf, *g);
        else if (strcmp(*g, "State") != 0 && strcmp(*g, "Home") != 0)
            g_warning("%s: [%s] skipped: not a group of the state file", path, *g);
    }
    g_strfreev(groups);
    g_key_file_free(kf);
    /* A token handed out before is never made again, whatever the file lost since. */
    if (next > s->next_token)
        s->next_token = next;
    return s;
}

/* ---- Saving ---- */

static char *state_text(const OnvifState *s, gsize *length) {
    GKeyFile *kf = g_key_file_new();
    char *next = g_strdup_printf("%" G_GUINT64_FORMAT, s->next_token);
    g_key_file_set_value(kf, "State", "NextToken", next);
    g_free(next);
    if (s->has_home) {
        g_key_file_set_int64(kf, "Home", "Pan", s->home_pan);
        g_key_file_set_int64(kf, "Home", "Tilt", s->home_tilt);
    }
    for (guint i = 0; i < s->presets->len; i++) {
        const OnvifPreset *p = g_ptr_array_index(s->presets, i);
        char *group = g_strconcat(PRESET_GROUP_PREFIX, p->token, NULL);
        g_key_file_set_string(kf, group, "Name", p->name);
        g_key_file_set_int64(kf, group, "Pan", p->pan);
        g_key_file_set_int64(kf, group, "Tilt", p->tilt);
        g_free(group);
    }
    char *text = g_key_file_to_data(kf, length, NULL);
    g_key_file_free(kf);
    return text;
}

static gboolean fail_errno(GError **error, const char *what, const char *path) {
    int saved = errno;
    g_set_error(error, G_FILE_ERROR, (gint)g_file_error_from_errno(saved), "%s %s: %s", what, path,
                g_strerror(saved));
    return FALSE;
}

static gboolean write_all(int fd, const char *text, gsize length) {
    for (gsize done = 0; done < length;) {
        ssize_t n = write(fd, text + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return FALSE;
        done += (gsize)n;
    }
    return TRUE;
}

gboolean onvif_state_save(const OnvifState *s, GError **error) {
    gsize length = 0;
    char *text = state_text(s, &length);
    /* A temporary file of its own (O_CREAT | O_EXCL under a fresh name), so that nothing left
     * in the directory, a file or a link of any name, can block or redirect the save. */
    char *tmp = g_strconcat(s->path, ".XXXXXX", NULL);
    gboolean ok = FALSE;
    int fd = g_mkstemp_full(tmp, O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
        fail_errno(error, "cannot create a temporary file beside", s->path);
        goto out;
    }
    if (!write_all(fd, text, length)) {
        fail_errno(error, "cannot write", tmp);
        close(fd);
        goto unlink_tmp;
    }
    if (fsync(fd) != 0) {
        fail_errno(error, "cannot sync", tmp);
        close(fd);
        goto unlink_tmp;
    }
    if (close(fd) != 0) {
        fail_errno(error, "cannot close", tmp);
        goto unlink_tmp;
    }
    if (rename(tmp, s->path) != 0) {
        fail_errno(error, "cannot rename onto", s->path);
        goto unlink_tmp;
    }
    /* The rename itself is durable once the directory is synced. */
    char *dir = g_path_get_dirname(s->path);
    int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0 || fsync(dfd) != 0) {
        fail_errno(error, "cannot sync directory", dir);
        if (dfd >= 0)
            close(dfd);
        g_free(dir);
        goto out;
    }
    close(dfd);
    g_free(dir);
    ok = TRUE;
    goto out;
unlink_tmp:
    unlink(tmp);
out:
    g_free(tmp);
    g_free(text);
    return ok;
}

/* ---- Queries and changes ---- */

OnvifPreset *onvif_state_find(const OnvifState *s, const char *token) {
    for (guint i = 0; token != NULL && i < s->presets->len; i++) {
        OnvifPreset *p = g_ptr_array_index(s->presets, i);
        if (strcmp(p->token, token) == 0)
            return p;
    }
    return NULL;
}

OnvifPreset *onvif_state_find_name(const OnvifState *s, const char *name) {
    for (guint i = 0; name != NULL && i < s->presets->len; i++) {
        OnvifPreset *p = g_ptr_array_index(s->presets, i);
        if (strcmp(p->name, name) == 0)
            return p;
    }
    return NULL;
}

/* The next made token that no preset holds. */
static char *make_token(const OnvifState *s, guint64 *number) {
    for (guint64 n = s->next_token;; n++) {
        char *token = g_strdup_printf(TOKEN_PREFIX "%" G_GUINT64_FORMAT, n);
        if (onvif_state_find(s, token) == NULL) {
            *number = n;
            return token;
        }
        g_free(token);
    }
}

/* "Preset N" (or "Preset TOKEN"), with a count after it while the name is taken. */
static char *make_name(const OnvifState *s, const char *token, guint64 number) {
    char *base = number != 0 ? g_strdup_printf("Preset %" G_GUINT64_FORMAT, number)
                             : g_strdup_printf("Preset %s", token);
    char *name = g_strdup(base);
    for (guint i = 2; onvif_state_find_name(s, name) != NULL; i++) {
        g_free(name);
        name = g_strdup_printf("%s (%u)", base, i);
    }
    g_free(base);
    return name;
}

OnvifPreset *onvif_state_add_preset(OnvifState *s, const char *token, const char *name,
                                    gint32 pan, gint32 tilt, GError **error) {
    guint64 number = 0;
    char *own_token = token != NULL ? g_strdup(token) : make_token(s, &number);
    if (token != NULL)
        number = made_number(token);
    char *own_name = name != NULL ? g_strdup(name) : make_name(s, own_token, number);
    if (!preset_allowed(s, NULL, own_token, own_name, error)) {
        g_free(own_token);
        g_free(own_name);
        return NULL;
    }
    OnvifPreset *p = g_new0(OnvifPreset, 1);
    p->token = own_token;
    p->name = own_name;
    p->pan = pan;
    p->tilt = tilt;
    guint64 old_next = s->next_token;
    if (number >= s->next_token)
        s->next_token = number + 1;
    g_ptr_array_add(s->presets, p);
    if (!onvif_state_save(s, error)) {
        s->next_token = old_next;
        g_ptr_array_remove_index(s->presets, s->presets->len - 1);
        return NULL;
    }
    return p;
}

gboolean onvif_state_update_preset(OnvifState *s, OnvifPreset *p, const char *name, gint32 pan,
                                   gint32 tilt, GError **error) {
    if (name != NULL && !preset_allowed(s, p, p->token, name, error))
        return FALSE;
    char *old_name = p->name;
    gint32 old_pan = p->pan, old_tilt = p->tilt;
    p->name = g_strdup(name != NULL ? name : old_name);
    p->pan = pan;
    p->tilt = tilt;
    if (!onvif_state_save(s, error)) {
        g_free(p->name);
        p->name = old_name;
        p->pan = old_pan;
        p->tilt = old_tilt;
        return FALSE;
    }
    g_free(old_name);
    return TRUE;
}

gboolean onvif_state_remove_preset(OnvifState *s, const char *token, GError **error) {
    for (guint i = 0; token != NULL && i < s->presets->len; i++) {
        OnvifPreset *p = g_ptr_array_index(s->presets, i);
        if (strcmp(p->token, token) != 0)
            continue;
        g_ptr_array_steal_index(s->presets, i);
        if (!onvif_state_save(s, error)) {
            g_ptr_array_insert(s->presets, (gint)i, p);
            return FALSE;
        }
        preset_free(p);
        return TRUE;
    }
    g_set_error(error, ONVIF_STATE_ERROR, ONVIF_STATE_ERROR_NO_PRESET, "there is no preset \"%s\"",
                token != NULL ? token : "");
    return FALSE;
}

gboolean onvif_state_set_home(OnvifState *s, gint32 pan, gint32 tilt, GError **error) {
    gboolean had = s->has_home;
    gint32 old_pan = s->home_pan, old_tilt = s->home_tilt;
    s->has_home = TRUE;
    s->home_pan = pan;
    s->home_tilt = tilt;
    if (!onvif_state_save(s, error)) {
        s->has_home = had;
        s->home_pan = old_pan;
        s->home_tilt = old_tilt;
        return FALSE;
    }
    return TRUE;
}
