/* The state file of presets and home. */
#include "state.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <glib/gstdio.h>

#define PRESET_GROUP_PREFIX "Preset "
/* Tokens are "preset-N": never a bare number, which clients tend to read as one. */
#define TOKEN_PREFIX "preset-"

static void preset_free(gpointer p) {
    OnvifPreset *preset = p;
    g_free(preset->token);
    g_free(preset->name);
    g_free(preset);
}

static OnvifState *state_new(const char *path) {
    OnvifState *s = g_new0(OnvifState, 1);
    s->path = g_strdup(path);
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

static gboolean read_position(GKeyFile *kf, const char *group, const char *key, guint32 *out,
                              GError **error) {
    char *v = g_key_file_get_value(kf, group, key, error);
    if (v == NULL)
        return FALSE;
    guint64 n = 0;
    gboolean ok = g_ascii_string_to_unsigned(v, 10, 0, G_MAXINT32, &n, error);
    g_free(v);
    if (ok)
        *out = (guint32)n;
    return ok;
}

OnvifState *onvif_state_load(const char *path, GError **error) {
    OnvifState *s = state_new(path);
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
    gboolean ok = TRUE;
    if (g_key_file_has_key(kf, "State", "NextToken", NULL)) {
        char *v = g_key_file_get_value(kf, "State", "NextToken", NULL);
        ok = v != NULL && g_ascii_string_to_unsigned(v, 10, 1, G_MAXUINT32, &s->next_token, &e);
        g_free(v);
    }
    if (ok && g_key_file_has_group(kf, "Home")) {
        ok = read_position(kf, "Home", "Pan", &s->home_pan, &e) &&
             read_position(kf, "Home", "Tilt", &s->home_tilt, &e);
        s->has_home = ok;
    }
    char **groups = g_key_file_get_groups(kf, NULL);
    for (char **g = groups; ok && *g != NULL; g++) {
        if (!g_str_has_prefix(*g, PRESET_GROUP_PREFIX))
            continue;
        const char *token = *g + strlen(PRESET_GROUP_PREFIX);
        guint64 number = 0;
        OnvifPreset *p = g_new0(OnvifPreset, 1);
        p->token = g_strdup(token);
        p->name = g_key_file_get_string(kf, *g, "Name", &e);
        ok = g_str_has_prefix(token, TOKEN_PREFIX) &&
             g_ascii_string_to_unsigned(token + strlen(TOKEN_PREFIX), 10, 1, G_MAXUINT32, &number, &e) &&
             p->name != NULL && read_position(kf, *g, "Pan", &p->pan, &e) &&
             read_position(kf, *g, "Tilt", &p->tilt, &e);
        if (!ok) {
            preset_free(p);
            break;
        }
        if (number >= s->next_token)
            s->next_token = number + 1;
        g_ptr_array_add(s->presets, p);
    }
    g_strfreev(groups);
    g_key_file_free(kf);
    if (!ok) {
        if (e != NULL)
            g_propagate_prefixed_error(error, e, "%s: ", path);
        else
            g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE,
                        "%s: a bad NextToken or preset token", path);
        onvif_state_free(s);
        return NULL;
    }
    return s;
}

static char *state_text(const OnvifState *s, gsize *length) {
    GKeyFile *kf = g_key_file_new();
    char *next = g_strdup_printf("%" G_GUINT64_FORMAT, s->next_token);
    g_key_file_set_value(kf, "State", "NextToken", next);
    g_free(next);
    if (s->has_home) {
        g_key_file_set_uint64(kf, "Home", "Pan", s->home_pan);
        g_key_file_set_uint64(kf, "Home", "Tilt", s->home_tilt);
    }
    for (guint i = 0; i < s->presets->len; i++) {
        const OnvifPreset *p = g_ptr_array_index(s->presets, i);
        char *group = g_strconcat(PRESET_GROUP_PREFIX, p->token, NULL);
        g_key_file_set_string(kf, group, "Name", p->name);
        g_key_file_set_uint64(kf, group, "Pan", p->pan);
        g_key_file_set_uint64(kf, group, "Tilt", p->tilt);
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

gboolean onvif_state_save(const OnvifState *s, GError **error) {
    gsize length = 0;
    char *text = state_text(s, &length);
    /* One writer (the gateway's main loop), so one fixed temporary name; a temporary file left
     * by a kill is simply overwritten by the next save. */
    char *tmp = g_strconcat(s->path, ".new", NULL);
    gboolean ok = FALSE;
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        fail_errno(error, "cannot create", tmp);
        goto out;
    }
    for (gsize done = 0; done < length;) {
        ssize_t n = write(fd, text + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            fail_errno(error, "cannot write", tmp);
            close(fd);
            goto unlink_tmp;
        }
        done += (gsize)n;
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

OnvifPreset *onvif_state_add_preset(OnvifState *s, const char *name, guint32 pan, guint32 tilt,
                                    GError **error) {
    OnvifPreset *p = g_new0(OnvifPreset, 1);
    p->token = g_strdup_printf(TOKEN_PREFIX "%" G_GUINT64_FORMAT, s->next_token);
    p->name = name != NULL ? g_strdup(name)
                           : g_strdup_printf("Preset %" G_GUINT64_FORMAT, s->next_token);
    p->pan = pan;
    p->tilt = tilt;
    g_ptr_array_add(s->presets, p);
    s->next_token++;
    if (!onvif_state_save(s, error)) {
        s->next_token--;
        g_ptr_array_remove_index(s->presets, s->presets->len - 1);
        return NULL;
    }
    return p;
}

gboolean onvif_state_update_preset(OnvifState *s, OnvifPreset *p, const char *name, guint32 pan,
                                   guint32 tilt, GError **error) {
    char *old_name = p->name;
    guint32 old_pan = p->pan, old_tilt = p->tilt;
    p->name = name != NULL ? g_strdup(name) : g_strdup(old_name);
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
    for (guint i = 0; i < s->presets->len; i++) {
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
    g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_NOENT, "no preset %s", token);
    return FALSE;
}

gboolean onvif_state_set_home(OnvifState *s, guint32 pan, guint32 tilt, GError **error) {
    gboolean had = s->has_home;
    guint32 old_pan = s->home_pan, old_tilt = s->home_tilt;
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
