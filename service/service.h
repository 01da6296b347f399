/* pantiltd's record: what the service knows about the head, its bus objects and its clients.
 * One GLib main loop on the main thread makes every library call; homing alone runs on a
 * worker thread, and while it runs the main thread makes no library call at all (reads answer
 * from the last poll, commands are refused). */
#ifndef PANTILTD_SERVICE_H
#define PANTILTD_SERVICE_H

#include <gio/gio.h>
#include <mcpt.h>
#include <stdint.h>

#include "pantilt-bus.h"
#include "pantilt/frame.h"

#define PANTILTD_BUS_NAME "org.halvern.PanTilt1"
#define PANTILTD_HEAD_PATH "/org/halvern/PanTilt1"
#define PANTILTD_ERROR_PREFIX "org.halvern.PanTilt1.Error."

#define PANTILTD_AXES 2
#define PANTILTD_REASON_LEN 256
/* ErrorReason of an axis whose controller fails the link check. */
#define PANTILTD_NO_ANSWER "controller does not answer"

enum pantiltd_state {
    PANTILTD_STARTING,
    PANTILTD_HOMING,
    PANTILTD_READY,
    PANTILTD_UNHOMED, /* never homed since the start */
    PANTILTD_FAILED,  /* the last homing run failed */
    PANTILTD_STOPPING,
};

enum pantiltd_bus { PANTILTD_BUS_SYSTEM, PANTILTD_BUS_SESSION, PANTILTD_BUS_ADDRESS };

struct pantiltd_options {
    char *config;  /* key file of the head */
    guint rate_hz;      /* poll rate while anything happens */
    guint rest_rate_hz; /* poll rate at rest, 1..rate_hz */
    gboolean no_home;
    gboolean stop_head; /* ramp a left-behind head down and leave */
    gboolean version;
    enum pantiltd_bus bus;
    char *address; /* PANTILTD_BUS_ADDRESS only */
};

/* What the service last commanded on an axis, until the controller shows that motion. A
 * controller reports standstill until its ramp makes the first step, so right after a
 * command its own flags would still say "at rest". */
enum pantiltd_command { PANTILTD_CMD_NONE, PANTILTD_CMD_POSITION, PANTILTD_CMD_VELOCITY };

/* What one read found for an axis; published on the bus when it changes. */
struct axis_view {
    int32_t position;
    double degrees;
    gboolean moving;
    gboolean error;
    double speed_factor;
    int32_t power_modes;
    gboolean link_dead; /* the controller did not answer the last link check */
    uint32_t driver_faults; /* DRV_STATUS fault bits at the last link check (pt_driver_faults) */
    char reason[PANTILTD_REASON_LEN];
};

/* The last findings, for RecentFindings. */
#define PANTILTD_FINDINGS_KEPT 32
struct pantiltd_finding {
    gint64 utc_us;
    unsigned axis;
    char kind[24];
    char text[PANTILTD_REASON_LEN];
};

/* Figures of the poll loop. */
struct poll_figures {
    guint64 polls;
    gint64 last_us;     /* monotonic time of the last poll */
    gint64 late_max_us; /* largest gap beyond one period between two polls */
    guint64 late_polls; /* polls that came more than one period late */
    gboolean paused;    /* homing held the polls, or a command ended the rest: the next gap
                         * is not a delay */
    gint64 period_us;   /* the period the next poll is due after: the full rate's or the rest's */
};

struct pantiltd {
    struct pantiltd_options opt;
    int lock_fd; /* the head lock, held for the whole run; -1 before */
    mcpt_dev **devs;
    GMainLoop *loop;
    GDBusConnection *bus;
    guint owner_id;
    /* The objects on the bus, generated from the interface description. */
    PanTiltHead *head_object;
    PanTiltAxis *axis_object[PANTILTD_AXES];
    PanTiltRegisters *registers_object[PANTILTD_AXES];
    guint poll_source;
    enum pantiltd_state state;
    gboolean homed[PANTILTD_AXES];
    gboolean homing_failed[PANTILTD_AXES];
    struct pt_frame frame[PANTILTD_AXES]; /* from the key file and the library's setup */
    enum pantiltd_command commanded[PANTILTD_AXES];
    gint64 commanded_us[PANTILTD_AXES]; /* monotonic time of the command */
    struct axis_view view[PANTILTD_AXES]; /* last read */
    gint64 utc_us; /* wall-clock time of the last publish: its poll's, or its command's read */
    struct poll_figures figures;
    gint64 changed_us; /* monotonic time of the last command that can move or change the head */
    /* Homing on its worker thread. */
    GThread *homing_thread;
    /* Findings made, oldest first; the library's lines already seen per axis. */
    struct pantiltd_finding findings[PANTILTD_FINDINGS_KEPT];
    unsigned findings_count;
    unsigned long findings_seen[PANTILTD_AXES];
    /* Continuous moves belong to the client that started them. */
    char *cont_owner[PANTILTD_AXES];
    guint cont_watch[PANTILTD_AXES];
    gboolean stop_requested;
    int exit_code;
};

extern const char *const pantiltd_axis_words[PANTILTD_AXES]; /* "pan", "tilt" */

#endif
