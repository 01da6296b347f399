/* Owners of continuous moves, watched on the bus. */
#include "owners.h"

#include <string.h>

#include "log.h"

struct owner_watch {
    struct pantiltd *d;
    unsigned axis;
};

void pantiltd_owner_forget(struct pantiltd *d, unsigned axis) {
    if (d->cont_watch[axis] != 0) g_bus_unwatch_name(d->cont_watch[axis]);
    d->cont_watch[axis] = 0;
    g_free(d->cont_owner[axis]);
    d->cont_owner[axis] = NULL;
}

static void owner_vanished(GDBusConnection *bus, const gchar *name, gpointer data) {
    (void)bus;
    struct owner_watch *w = data;
    struct pantiltd *d = w->d;
    unsigned a = w->axis;
    if (d->cont_owner[a] == NULL || strcmp(d->cont_owner[a], name) != 0) return;
    pantiltd_log_axis(a, LOG_NOTICE, "%s left the bus during its continuous move: stopping %s", name,
                 pantiltd_axis_words[a]);
    pantiltd_owner_forget(d, a); /* frees w */
    if (d->homing_thread == NULL) {
        mcpt_move_stop(d->devs[a]);
        d->commanded[a] = PANTILTD_CMD_NONE;
    }
}

void pantiltd_owner_take(struct pantiltd *d, unsigned axis, const char *sender) {
    pantiltd_owner_forget(d, axis);
    if (sender == NULL || d->bus == NULL) return;
    struct owner_watch *w = g_new0(struct owner_watch, 1);
    w->d = d;
    w->axis = axis;
    d->cont_owner[axis] = g_strdup(sender);
    d->cont_watch[axis] = g_bus_watch_name_on_connection(
        d->bus, sender, G_BUS_NAME_WATCHER_FLAGS_NONE, NULL, owner_vanished, w, g_free);
}
