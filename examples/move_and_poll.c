/* A small host program: starts the library, configures both axes from a key file, homes
 * them, makes two moves on each axis and polls position and status while they run.
 *
 * Usage: move_and_poll [KEYFILE]   (default: pantilt.conf)
 * Exit code 0 when every step succeeded and both axes end without error.
 *
 * Strict C99 plus POSIX (for nanosleep):
 *   cc -std=c99 move_and_poll.c $(pkg-config --cflags --libs motorcontrol_pan_tilt_halvern) */
#define _POSIX_C_SOURCE 200809L

#include <glib.h>
#include <stdio.h>
#include <time.h>

#include "mcpt.h"

#define POLL_NS 50000000L /* 50 ms */
#define MAX_POLLS 400     /* 20 s */

/* Sleeps one poll period; a signal only shortens it. */
static void wait_poll_period(void) {
    const struct timespec period = {0, POLL_NS};
    nanosleep(&period, NULL);
}

static const char *motion_name(int32_t motion) {
    return motion == MCPT_MOTION_MOVING ? "moving" : "standstill";
}

/* Prints one line per poll until both axes stand still after the moves just commanded. An
 * axis has made its move once a poll saw it moving or away from where it stood before the
 * command (from_pan, from_tilt): a host held up for longer than the moves finds them done. */
static int poll_until_still(mcpt_dev *pan, mcpt_dev *tilt, int32_t from_pan, int32_t from_tilt,
                            gint64 start) {
    int pan_moved = 0, tilt_moved = 0;
    for (int i = 0; i < MAX_POLLS; ++i) {
        int32_t pan_pos = 0, tilt_pos = 0;
        int32_t pan_status = 0, pan_motion = 0, tilt_status = 0, tilt_motion = 0;
        wait_poll_period();
        mcpt_get_pos(pan, &pan_pos);
        mcpt_get_stat(pan, &pan_status, &pan_motion);
        mcpt_get_pos(tilt, &tilt_pos);
        mcpt_get_stat(tilt, &tilt_status, &tilt_motion);
        printf("t=%.2f s  pan %7d %-10s  tilt %7d %-10s\n",
               (double)(g_get_monotonic_time() - start) / 1e6, (int)pan_pos,
               motion_name(pan_motion), (int)tilt_pos, motion_name(tilt_motion));
        pan_moved |= pan_motion == MCPT_MOTION_MOVING || pan_pos != from_pan;
        tilt_moved |= tilt_motion == MCPT_MOTION_MOVING || tilt_pos != from_tilt;
        const int moving = pan_motion == MCPT_MOTION_MOVING || tilt_motion == MCPT_MOTION_MOVING;
        if (pan_moved && tilt_moved && !moving) return 0;
    }
    printf("the axes did not come to rest\n");
    return -1;
}

int main(int argc, char **argv) {
    const char *path = argc > 1 ? argv[1] : "pantilt.conf";
    mcpt_dev **devs = NULL;
    if (mcpt_init(&devs) != 2) {
        printf("mcpt_init failed\n");
        return 1;
    }
    mcpt_dev *pan = devs[0], *tilt = devs[1];

    GKeyFile *keyfile = g_key_file_new();
    GError *error = NULL;
    if (!g_key_file_load_from_file(keyfile, path, G_KEY_FILE_NONE, &error)) {
        printf("cannot read %s: %s\n", path, error->message);
        g_clear_error(&error);
        g_key_file_free(keyfile);
        return 1;
    }
    int failed = 0;
    const int pan_setup = mcpt_setup(pan, keyfile);
    const int tilt_setup = mcpt_setup(tilt, keyfile);
    g_key_file_free(keyfile);
    printf("setup: pan %d, tilt %d\n", pan_setup, tilt_setup);
    failed |= pan_setup != 0 || tilt_setup != 0;

    const gint64 start = g_get_monotonic_time();
    const int homed = mcpt_home_position(devs);
    printf("home: %s after %.2f s\n", homed == 0 ? "ok" : "failed",
           (double)(g_get_monotonic_time() - start) / 1e6);
    failed |= homed != 0;

    int32_t pan_pos = 0, tilt_pos = 0, pan_status = 0, tilt_status = 0, motion = 0;
    mcpt_get_pos(pan, &pan_pos);
    mcpt_get_pos(tilt, &tilt_pos);
    printf("move: pan by +57600 at 50000 usteps/s, tilt to 80000 at 30000 usteps/s\n");
    mcpt_move_dist(pan, 57600, 50000);
    mcpt_move_dest(tilt, 80000, 30000, 'p');
    failed |= poll_until_still(pan, tilt, pan_pos, tilt_pos, start) != 0;

    mcpt_get_pos(pan, &pan_pos);
    mcpt_get_pos(tilt, &tilt_pos);
    printf("move: pan back to 0 the shorter way, tilt by -40000 at 60000 usteps/s\n");
    mcpt_move_dest(pan, 0, 80000, 's');
    mcpt_move_dist(tilt, -40000, 60000);
    failed |= poll_until_still(pan, tilt, pan_pos, tilt_pos, start) != 0;

    mcpt_get_pos(pan, &pan_pos);
    mcpt_get_pos(tilt, &tilt_pos);
    mcpt_get_stat(pan, &pan_status, &motion);
    mcpt_get_stat(tilt, &tilt_status, &motion);
    printf("end: pan %d %s, tilt %d %s\n", (int)pan_pos,
           pan_status == MCPT_STATUS_OK ? "ok" : "error", (int)tilt_pos,
           tilt_status == MCPT_STATUS_OK ? "ok" : "error");
    failed |= pan_status != MCPT_STATUS_OK || tilt_status != MCPT_STATUS_OK;
    return failed ? 1 : 0;
}
