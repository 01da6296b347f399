/* pantiltd: the service that owns the head. One GLib main loop on the main thread makes every
 * library call; homing alone runs on a worker thread, and while it runs the main thread makes
 * no library call at all (reads answer from the last poll, commands are refused). */
#ifndef PANTILTD_H
#define PANTILTD_H

#include <gio/gio.h>
#include <mcpt.h>
#include <stdint.h>

#define PANTILTD_BUS_NAME "org.halvern.PanTilt1"
#define PANTILTD_HEAD_PATH "/org/halvern/PanTilt1"
#define PANTILTD_HEAD_IFACE "org.halvern.PanTilt1.Head"
#define PANTILTD_AXIS_IFACE "org.halvern.PanTilt1.Axis"
#define PANTILTD_REGS_IFACE "org.halvern.PanTilt1.Registers"
#define PANTILTD_ERROR_PREFIX "org.halvern.PanTilt1.Error."

#define PANTILTD_AXES 2
#define PANTILTD_REASON_LEN 256

enum pantiltd_state {
    PANTILTD_STARTING,
    PANTILTD_HOMING,
    PANTILTD_READY,
    PANTILTD_UNHOMED,
    PANTILTD_STOPPING,
};

enum pantiltd_bus { PANTILTD_BUS_SYSTEM, PANTILTD_BUS_SESSION, PANTILTD_BUS_ADDRESS };

struct pantiltd_options {
    char *config;  /* key file of the head */
    guint rate_hz; /* poll rate */
    gboolean no_home;
    enum pantiltd_bus bus;
    char *address; /* PANTILTD_BUS_ADDRESS only */
};

/* What one poll found for an axis; published on the bus when it changes. */
struct axis_view {
    int32_t position;
    double degrees;
    gboolean moving;
    gboolean error;
    gboolean homed;
    double speed_factor;
    int32_t power_modes;
    enum pantiltd_state state;
    char reason[PANTILTD_REASON_LEN];
};

/* Figures of the poll loop. */
struct poll_figures {
    guint64 polls;
    gint64 last_us;     /* monotonic time of the last poll */
    gint64 late_max_us; /* largest gap beyond one period between two polls */
    guint64 late_polls; /* polls that came more than one period late */
    gboolean paused;    /* homing held the polls: the next gap is not a delay */
};

struct pantiltd {
    struct pantiltd_options opt;
    mcpt_dev **devs;
    GMainLoop *loop;
    GDBusConnection *bus;
    guint owner_id;
    guint object_ids[1 + 2 * PANTILTD_AXES];
    guint poll_source;
    enum pantiltd_state state;
    gboolean homed[PANTILTD_AXES];
    gboolean homing_failed[PANTILTD_AXES];
    struct axis_view view[PANTILTD_AXES];      /* last poll */
    struct axis_view published[PANTILTD_AXES]; /* last sent on the bus */
    enum pantiltd_state published_state;
    gboolean published_once;
    gint64 utc_us;
    struct poll_figures figures;
    /* Homing on its worker thread. */
    GThread *homing_thread;
    GDBusMethodInvocation *home_call; /* GotoHome waiting for the end of homing, or NULL */
    /* Continuous moves belong to the client that started them. */
    char *cont_owner[PANTILTD_AXES];
    guint cont_watch[PANTILTD_AXES];
    gboolean stop_requested;
    int exit_code;
};

/* service/options.c: parses the command line; FALSE after printing the reason. */
gboolean pantiltd_options_parse(struct pantiltd_options *opt, int *argc, char ***argv);
void pantiltd_options_clear(struct pantiltd_options *opt);

/* service/poll.c */
void pantiltd_poll_start(struct pantiltd *d);
void pantiltd_poll_now(struct pantiltd *d);
void pantiltd_publish(struct pantiltd *d);
const char *pantiltd_state_name(enum pantiltd_state s);

/* service/homing.c */
gboolean pantiltd_homing_start(struct pantiltd *d, GDBusMethodInvocation *call);
gboolean pantiltd_homing_running(const struct pantiltd *d);

/* service/bus.c */
gboolean pantiltd_bus_register(struct pantiltd *d, GError **error);
void pantiltd_bus_unregister(struct pantiltd *d);
void pantiltd_bus_forget_owner(struct pantiltd *d, unsigned axis);

/* service/diagnose.c */
GVariant *pantiltd_diagnose(struct pantiltd *d);

/* service/stop.c: ramps both axes down and waits for standstill (bounded). */
void pantiltd_stop_axes(struct pantiltd *d, gboolean wait_standstill);

#endif
