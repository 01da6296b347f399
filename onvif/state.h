/* Presets and the home position: one store for the gateway's ONVIF service and its web page,
 * kept in a state file that is replaced atomically (written to a temporary file of its own,
 * synced, renamed over the old one, the directory synced), so that a kill at any moment
 * leaves either the old file or the new one, whole.
 *
 * Positions are signed counts in host coordinates, the frame of pantiltd's Position property
 * and of Head.Move's "position": where the head stood, whatever the degree mapping says later.
 *
 * One rule for what the store holds, applied alike to what a client saves and to what the
 * loader reads:
 * - a name has 1 to ONVIF_PRESET_NAME_MAX characters of UTF-8, no control character (so no
 *   line break) and no white space at either end; no two presets share one;
 * - a token is an XML NCName or a string of digits, 1 to ONVIF_PRESET_TOKEN_MAX characters;
 *   no two presets share one;
 * - a position is a 32-bit signed count;
 * - at most max_presets presets.
 * A save that would break the rule is refused; an entry of the file that breaks it is skipped
 * with a warning, and the rest is kept. Tokens the store makes are "preset-N", numbered once
 * and never reused; a client may also choose a token of its own. */
#ifndef ONVIF_STATE_H
#define ONVIF_STATE_H

#include <glib.h>

G_BEGIN_DECLS

#define ONVIF_PRESET_NAME_MAX 64
#define ONVIF_PRESET_TOKEN_MAX 64

#define ONVIF_STATE_ERROR (onvif_state_error_quark())
GQuark onvif_state_error_quark(void);

typedef enum {
    ONVIF_STATE_ERROR_NAME,        /* not a valid name */
    ONVIF_STATE_ERROR_TOKEN,       /* not a valid token */
    ONVIF_STATE_ERROR_NAME_TAKEN,  /* another preset has this name */
    ONVIF_STATE_ERROR_TOKEN_TAKEN, /* another preset has this token */
    ONVIF_STATE_ERROR_FULL,        /* max_presets presets are stored */
    ONVIF_STATE_ERROR_NO_PRESET,   /* no preset has this token */
} OnvifStateError;

typedef struct {
    char *token;
    char *name;
    gint32 pan, tilt;
} OnvifPreset;

typedef struct {
    char *path;
    guint max_presets;
    GPtrArray *presets; /* OnvifPreset*, in order of creation */
    guint64 next_token; /* N of the next "preset-N" */
    gboolean has_home;
    gint32 home_pan, home_tilt;
} OnvifState;

/* The rule for names and tokens; FALSE with the reason (ONVIF_STATE_ERROR). */
gboolean onvif_preset_name_valid(const char *name, GError **error);
gboolean onvif_preset_token_valid(const char *token, GError **error);

/* Reads the state file; a missing file is an empty state, a file that is no key file (or
 * cannot be read) an error. Entries that break the rule are skipped, each with a warning. */
OnvifState *onvif_state_load(const char *path, guint max_presets, GError **error);
void onvif_state_free(OnvifState *state);

/* Writes the whole state atomically. */
gboolean onvif_state_save(const OnvifState *state, GError **error);

OnvifPreset *onvif_state_find(const OnvifState *state, const char *token);
OnvifPreset *onvif_state_find_name(const OnvifState *state, const char *name);

/* Each change is checked against the rule and saved before it returns; when it is refused or
 * saving fails, the state is as before. add: token NULL makes one, name NULL takes
 * "Preset N" (a name not yet taken). update: name NULL keeps the preset's name. */
OnvifPreset *onvif_state_add_preset(OnvifState *state, const char *token, const char *name,
                                    gint32 pan, gint32 tilt, GError **error);
gboolean onvif_state_update_preset(OnvifState *state, OnvifPreset *preset, const char *name,
                                   gint32 pan, gint32 tilt, GError **error);
gboolean onvif_state_remove_preset(OnvifState *state, const char *token, GError **error);
gboolean onvif_state_set_home(OnvifState *state, gint32 pan, gint32 tilt, GError **error);

G_END_DECLS

#endif
