/* Presets and the home position, kept in a state file that is replaced atomically (written to
 * a temporary file, synced, renamed over the old one, the directory synced), so that a kill at
 * any moment leaves either the old file or the new one, whole. Positions are stored in
 * microsteps: they are where the head stood, whatever the degree mapping says later. Tokens
 * are numbers handed out once and never reused. */
#ifndef ONVIF_STATE_H
#define ONVIF_STATE_H

#include <glib.h>

G_BEGIN_DECLS

typedef struct {
    char *token;
    char *name;
    guint32 pan, tilt;
} OnvifPreset;

typedef struct {
    char *path;
    GPtrArray *presets; /* OnvifPreset*, in order of creation */
    guint64 next_token;
    gboolean has_home;
    guint32 home_pan, home_tilt;
} OnvifState;

/* Reads the state file; a missing file is an empty state, an unreadable one an error. */
OnvifState *onvif_state_load(const char *path, GError **error);
void onvif_state_free(OnvifState *state);

/* Writes the whole state atomically. */
gboolean onvif_state_save(const OnvifState *state, GError **error);

OnvifPreset *onvif_state_find(const OnvifState *state, const char *token);
OnvifPreset *onvif_state_find_name(const OnvifState *state, const char *name);

/* Each change is saved before it returns; when saving fails the state is as before. */
OnvifPreset *onvif_state_add_preset(OnvifState *state, const char *name, guint32 pan,
                                    guint32 tilt, GError **error);
gboolean onvif_state_update_preset(OnvifState *state, OnvifPreset *preset, const char *name,
                                   guint32 pan, guint32 tilt, GError **error);
gboolean onvif_state_remove_preset(OnvifState *state, const char *token, GError **error);
gboolean onvif_state_set_home(OnvifState *state, guint32 pan, guint32 tilt, GError **error);

G_END_DECLS

#endif
