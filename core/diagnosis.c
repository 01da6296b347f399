/* Commissioning check of a head: what each controller reports, homing, the repeatability of
 * the flag edge and a patrol under supervision, with a verdict. */
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include "internal.h"
#include "pantilt/head.h"
#include "pantilt/link.h"
#include "pantilt/log_tap.h"
#include "pantilt/policy.h"
#include "pantilt/registers.h"

/* Passes over the flag edge: pan from its flag centre past the edge and back, tilt from below
 * its flag edge to above it and back. */
#define PAN_PASS 20000
/* Half of it is travelled to each side of the edge: 12400 steps below and 12400 above. */
#define TILT_PASS 24800
#define PASS_SPEED 20000u
#define PATROL_SPEED 50000u
/* Limit for each single step_axes call, not for a whole check. */
#define PASS_WAIT_S 30u
/* How long the sensor is watched while the pan turns one revolution after a failed homing. */
#define SWEEP_POLL_US 5000

/* What the checks of one commissioning run share. Everything is borrowed from the caller. homed is
   the caller's own array: check_homing fills it, and the later checks skip each axis whose entry
   is 0. */
struct run {
    mcpt_dev **devs;
    mcpt_dev *const *axis;
    const struct pt_diag_host *host;
    int *homed;
};

/* The result code of the read is not looked at; v starts at 0, so a read that stores nothing
   yields 0. */
static uint32_t read_reg(struct run *s, int axis, uint8_t reg) {
    uint32_t v = 0;
    mcpt_read_reg(s->axis[axis], reg, &v);
    return v;
}

/* Whether the flag covers the sensor now: RAMP_STAT shows the left input after the polarity
 * that SW_MODE sets (an active-low input reads active while the flag covers the sensor).
 * Reading RAMP_STAT clears the latch flags. */
static int sensor_covered(struct run *s, int a) {
    uint32_t mode = read_reg(s, a, PT_REG_SW_MODE);
    uint32_t stat = read_reg(s, a, PT_REG_RAMP_STAT);
    /* With swapped inputs the flag sensor appears in the right-hand fields, so its state and its
       polarity must both be taken from that side. */
    int swapped = (int)pt_field_value(PT_REG_SW_MODE, "swap_lr", mode);
    int active =
        (int)pt_field_value(PT_REG_RAMP_STAT, swapped ? "status_stop_r" : "status_stop_l", stat);
    int low_active =
        (int)pt_field_value(PT_REG_SW_MODE, swapped ? "pol_stop_r" : "pol_stop_l", mode);
    /* An active-low input is covered when active, an active-high one when inactive. The result is
       0 or 1, and watch_sensor uses it as an array index. */
    return low_active ? active : !active;
}

/* What the driver reported while the motor was to turn: a stall (stallGuard), or open load on
 * both phases (no motor connected). */
enum driver_sign { SIGN_NONE, SIGN_STALL, SIGN_NO_MOTOR };

/* After a failed homing: which levels the sensor showed, and on the endless axis over one
 * more revolution. seen[0] free, seen[1] covered. */
static void watch_sensor(struct run *s, int a, int seen[2], enum driver_sign *sign) {
    /* Adds to what the caller has already entered in seen, the level from before homing. */
    seen[sensor_covered(s, a)] = 1;
    const mcpt_dev *dev = s->axis[a];
    /* An axis with ends cannot be sent round a full revolution, so for it the two samples must do
       and sign stays SIGN_NONE. */
    if (!dev->ends_joined || dev->rotation_steps == 0) return;
    mcpt_move_dist(s->axis[a], (int32_t)dev->rotation_steps, dev->reset_speed);
    /* The limit below is in microseconds: 230400 steps at speed 100000 give 2304000 plus 3000000.
       The product needs 64 bits, and a speed of 0 is replaced by 1 to avoid dividing by zero. */
    int64_t start = g_get_monotonic_time();
    /* Long enough for a revolution at the homing travel speed, with ramps. */
    int64_t limit =
        (int64_t)dev->rotation_steps * 1000000 / (dev->reset_speed ? dev->reset_speed : 1) +
        3000000;
    /* Tells the standstill before the motor starts from the one after the move. */
    int moved = 0;
    while (!s->host->interrupted(s->host->ctx) && g_get_monotonic_time() - start < limit) {
        seen[sensor_covered(s, a)] = 1;
        uint32_t drv = read_reg(s, a, PT_REG_DRV_STATUS);
        int standstill = (int)pt_field_value(PT_REG_DRV_STATUS, "stst", drv);
        /* The driver bits are judged only while the controller is stepping. The last sign seen
           wins, and within one pass open load on both phases overrides a stall. */
        if (!standstill) {
            moved = 1;
            if (pt_field_value(PT_REG_DRV_STATUS, "stallguard", drv)) *sign = SIGN_STALL;
            if (pt_field_value(PT_REG_DRV_STATUS, "ola", drv) &&
                pt_field_value(PT_REG_DRV_STATUS, "olb", drv))
                *sign = SIGN_NO_MOTOR;
        }
        /* Ends when the move is over, or after 0.5 s if no motion was ever seen, as when the motor
           never starts. */
        if (standstill && (moved || g_get_monotonic_time() - start > 500000)) break;
        g_usleep(SWEEP_POLL_US);
    }
    /* Reached on every way out of the loop, so an interrupt or a timeout does not leave the axis
       turning. */
    mcpt_move_stop(s->axis[a]);
}

/* The factor the speed measurement logged ("speedCompValue: N"), or 0 with *found 0. */
static unsigned measured_factor(int a, int *found) {
    char line[PT_FINDING_TEXT];
    *found = 0;
    /* Takes the first matching line by index. The found flag separates a logged factor of 0 from
       no measurement. This depends on the wording of the library's log line: if that changes,
       check_homing reports a warning instead of OK. */
    for (unsigned i = 0; i < pt_findings_count(a); i++) {
        pt_findings_get(a, i, line, sizeof line);
        const char *v = strstr(line, "speedCompValue: ");
        if (v == NULL) continue;
        *found = 1;
        return (unsigned)strtoul(v + strlen("speedCompValue: "), NULL, 10);
    }
    return 0;
}

/* The latest line at LOG_WARNING or above logged for the axis. */
static const char *last_problem(int a, char *buf, size_t size) {
    /* Returns the caller's buffer, so that the call can stand directly among printf arguments. */
    if (pt_findings_last_problem(a, buf, size) == 0) snprintf(buf, size, "no line logged");
    return buf;
}

/* Homes both axes and judges each on its own. Returns non-zero if at least one is homed, which
   step_axes relies on later. The sensor levels are read first because homing moves the axes away
   from where they stood. */
static int check_homing(struct run *s, struct pt_diagnosis *d) {
    int covered_before[2];
    for (int a = 0; a < 2; a++)
        covered_before[a] = sensor_covered(s, a);
    /* Cleared right before homing, so that the lines searched below come from this run. */
    for (int a = 0; a < 2; a++)
        pt_findings_clear(a);
    int64_t start = g_get_monotonic_time();
    mcpt_home_position(s->devs);
    double took = (double)(g_get_monotonic_time() - start) / 1e6;
    for (int a = 0; a < 2; a++) {
        const mcpt_dev *dev = s->axis[a];
        /* Follows the device's error flag alone: an axis homed with a factor out of range gets a
           fault here and still takes part in the flag and patrol checks. */
        s->homed[a] = !dev->error;
        int measured_now;
        unsigned measured = measured_factor(a, &measured_now);
        if (dev->error) {
            int seen[2] = {0, 0};
            seen[covered_before[a]] = 1;
            enum driver_sign sign = SIGN_NONE;
            watch_sensor(s, a, seen, &sign);
            /* A driver shut down (overtemperature, short to ground, charge-pump undervoltage)
             * leaves the motor without current, whatever the sensor shows. */
            const uint32_t drv = read_reg(s, a, PT_REG_DRV_STATUS);
            /* Uses the GSTAT verdict that pt_diag_registers stored earlier. That read has cleared
               the flags on the chip, so reading the register again could miss the shutdown. */
            const int driver_down = d->r[a][PT_CHECK_GSTAT].level == PT_DIAG_FAULT ||
                                    pt_field_value(PT_REG_DRV_STATUS, "ot", drv) > 0 ||
                                    pt_field_value(PT_REG_DRV_STATUS, "s2ga", drv) > 0 ||
                                    pt_field_value(PT_REG_DRV_STATUS, "s2gb", drv) > 0;
            /* The first matching cause wins, so the order matters: a missing speed or a driver
               without current explains any sensor picture, and the driver's signs come before the
               sensor levels. seen[1] alone is tested after both levels together, since it is also
               set in that case. */
            const char *why =
                dev->reset_speed == 0 || dev->reset_speed_homing == 0
                    ? "no homing speed configured (ResetSpeed, ResetSpeedHoming)"
                : driver_down ? "the driver stage is shut down (see gstat and drv_status): the "
                                "motor does not turn"
                : sign == SIGN_STALL ? "stalled motor: the driver reports a stall (stallGuard) "
                                       "while the motor is to turn"
                : sign == SIGN_NO_MOTOR
                    ? "stalled motor: open load on both phases while the motor is to turn (no "
                      "motor connected)"
                : seen[0] && seen[1]
                    ? "the sensor changes, yet the flag edge was not found in time (motor too "
                      "slow or slipping)"
                : seen[1] ? "stuck sensor (always covered), or a stalled motor (the motor does "
                            "not turn) with the flag at the sensor"
                          : "missing flag or stuck sensor (never covered), or a stalled motor "
                            "(the motor does not turn) off the flag";
            pt_diag_set(d, a, PT_CHECK_HOMING, PT_DIAG_FAULT, "homing failed after %.1f s: %s%s",
                        took, why, dev->ends_joined ? " (watched over one revolution)" : "");
        } else if (pt_findings_contain(a, "Could not calculate correct speed compensation value")) {
            /* The clock falls as the factor rises, so the largest factor is converted first to
               give the lower end of the MHz range. A measured factor of 0 is printed as 0.0 MHz
               and not converted. */
            pt_diag_set(
                d, a, PT_CHECK_HOMING, PT_DIAG_FAULT,
                "clock out of range: measured speed factor %u (controller clock about %.2f MHz) "
                "outside %u..%u (%.2f..%.2f MHz); the library fell back to %" PRIu32,
                measured, measured ? pt_clock_of_speed_comp(measured) / 1e6 : 0.0,
                PT_SPEED_COMP_MIN, PT_SPEED_COMP_MAX,
                pt_clock_of_speed_comp(PT_SPEED_COMP_MAX) / 1e6,
                pt_clock_of_speed_comp(PT_SPEED_COMP_MIN) / 1e6, dev->speed_comp);
        } else if (dev->speed_comp < PT_SPEED_COMP_MIN || dev->speed_comp > PT_SPEED_COMP_MAX) {
            /* Catches a factor out of range that came without the library's log line. */
            pt_diag_set(d, a, PT_CHECK_HOMING, PT_DIAG_FAULT,
                        "speed factor %" PRIu32 " outside %u..%u", dev->speed_comp,
                        PT_SPEED_COMP_MIN, PT_SPEED_COMP_MAX);
        } else {
            /* Homing without its speed measurement keeps the factor it had. */
            pt_diag_set(d, a, PT_CHECK_HOMING, measured_now ? PT_DIAG_OK : PT_DIAG_WARNING,
                        "%.1f s, speed_comp=%" PRIu32
                        " ratio=%.3f, controller clock about %.2f MHz%s",
                        took, dev->speed_comp, pt_speed_ratio(dev->speed_comp),
                        pt_clock_of_speed_comp(dev->speed_comp) / 1e6,
                        !measured_now ? " (no speed measurement this run)" : "");
        }
    }
    /* One homed axis is enough to go on with the remaining checks. */
    return s->homed[0] || s->homed[1];
}

/* Latched edge positions of one axis in one direction. The range shows whether the edge repeats;
   first and last show whether it has drifted. All fields stay 0 while count is 0. */
struct spread {
    int32_t min, max, first, last;
    unsigned count;
};

static void spread_add(struct spread *sp, int32_t v) {
    /* The first value sets the range; starting from the zeroed fields would pull 0 into it. */
    if (sp->count == 0) sp->min = sp->max = sp->first = v;
    if (v < sp->min) sp->min = v;
    if (v > sp->max) sp->max = v;
    sp->last = v;
    sp->count++;
}

/* Moves each homed axis by its distance and waits; 0 or the failure. */
static int step_axes(struct run *s, const int32_t by[2], uint32_t speed) {
    /* Tells the host's wait which axes were really started, as an axis with distance 0 gets no
       command. */
    int moved[2] = {0, 0};
    for (int a = 0; a < 2; a++)
        if (s->homed[a] && by[a] != 0) {
            mcpt_move_dist(s->axis[a], by[a], speed);
            moved[a] = 1;
        }
    /* Only the homed axes are waited for: a failed one may stand or not. */
    int which = s->homed[0] && s->homed[1] ? PT_AXIS_BOTH
                : s->homed[0]              ? MCPT_AXIS_PAN
                                           : MCPT_AXIS_TILT;
    /* At least one axis must be homed here, because with none the selection above would fall to
       the tilt. pt_diag_commission ensures it by stopping when check_homing returns 0. */
    return s->host->wait(s->host->ctx, which, moved, PASS_WAIT_S);
}

/* Crosses each flag edge in both directions and compares the latched positions. Returns non-zero
   only when a move failed to finish or was interrupted; faults found go into d and still return 0. */
static int check_flag(struct run *s, struct pt_diagnosis *d, uint32_t passes) {
    char problem[PT_FINDING_TEXT];
    struct spread up[2] = {{0}}, down[2] = {{0}};
    for (int a = 0; a < 2; a++)
        pt_findings_clear(a);
    /* Tilt starts at its flag edge: first below it. */
    int32_t pre[2] = {0, -TILT_PASS / 2};
    /* Pan does not move here: it starts at its flag centre and crosses the edge on the way out. */
    int rc = step_axes(s, pre, PASS_SPEED);
    for (uint32_t i = 0; rc == 0 && i < passes; i++) {
        int32_t forth[2] = {PAN_PASS, TILT_PASS}, back[2] = {-PAN_PASS, -TILT_PASS};
        rc = step_axes(s, forth, PASS_SPEED);
        /* The latch must be read before the way back, which crosses the same edge and latches
           again. The two directions are collected apart because an edge can trigger at a different
           position from each side. */
        for (int a = 0; rc == 0 && a < 2; a++)
            if (s->homed[a]) spread_add(&up[a], (int32_t)read_reg(s, a, PT_REG_XLATCH));
        if (rc == 0) rc = step_axes(s, back, PASS_SPEED);
        for (int a = 0; rc == 0 && a < 2; a++)
            if (s->homed[a]) spread_add(&down[a], (int32_t)read_reg(s, a, PT_REG_XLATCH));
    }
    int32_t post[2] = {0, TILT_PASS / 2};
    /* Takes the tilt from 12400 below its edge back to where it started. */
    if (rc == 0) rc = step_axes(s, post, PASS_SPEED);
    /* Leaves without a flag verdict, as the latches are incomplete; the caller handles the
       failure. */
    if (rc != 0) return rc;

    for (int a = 0; a < 2; a++) {
        if (!s->homed[a]) continue;
        int32_t status, motion, pos;
        /* Only the status is used below; position and motion are fetched because the callback
           delivers all three. */
        s->host->poll(s->host->ctx, a, &pos, &status, &motion);
        int32_t tol = s->axis[a]->max_pos_deviation;
        /* Widened before subtracting, since the distance between two 32-bit positions may not fit
           in 32 bits. */
        int64_t su = (int64_t)up[a].max - up[a].min, sd = (int64_t)down[a].max - down[a].min;
        char summary[160];
        snprintf(summary, sizeof summary,
                 "%" PRIu32 " passes each way: up %" PRId32 "..%" PRId32 ", down %" PRId32
                 "..%" PRId32 ", spread %" PRId64 " and %" PRId64 " usteps, tolerance %" PRId32,
                 passes, up[a].min, up[a].max, down[a].min, down[a].max, su, sd, tol);
        /* Tested before the spreads: a pass that latches nothing leaves the old XLATCH value,
           which would look like perfect repeatability. */
        if (pt_findings_contain(a, "sensor triggers")) {
            pt_diag_set(
                d, a, PT_CHECK_FLAG, PT_DIAG_FAULT,
                "missed flag triggers: passes over the flag latched nothing (a stalled motor or "
                "a failing sensor); %s",
                summary);
        } else if (su > tol || sd > tol) {
            /* Separates drift from jitter. With a tolerance of 100, latches 57600, 57610, 57900
               end 300 from the first and count as lost steps; 57600, 57900, 57610 have the same
               spread but end only 10 away and count as jitter. The direction with the larger shift
               decides. */
            int64_t moved = (int64_t)up[a].last - up[a].first;
            if (moved < 0) moved = -moved;
            int64_t moved_down = (int64_t)down[a].last - down[a].first;
            if (moved_down < 0) moved_down = -moved_down;
            if (moved_down > moved) moved = moved_down;
            pt_diag_set(d, a, PT_CHECK_FLAG, PT_DIAG_FAULT, "%s: %s",
                        moved > tol ? "lost steps: the latched flag edge moved"
                                    : "flag edge not repeatable (sensor edge jitter)",
                        summary);
        } else if (pt_findings_contain(a, "position error") ||
                   pt_findings_contain(a, "compensation limit") ||
                   pt_findings_contain(a, "out of range")) {
            /* The latches agree with each other but not with where homing found the edge. */
            pt_diag_set(d, a, PT_CHECK_FLAG, PT_DIAG_FAULT,
                        "lost steps: the flag edge is no longer where homing found it (%s); %s",
                        last_problem(a, problem, sizeof problem), summary);
        } else if (status == MCPT_STATUS_ERROR || pt_findings_problems(a) != 0) {
            /* Catches what the text searches above did not name, including an axis in error with
               no problem line logged. */
            pt_diag_set(d, a, PT_CHECK_FLAG, PT_DIAG_FAULT, "supervision finding: %s; %s",
                        pt_findings_problems(a) ? last_problem(a, problem, sizeof problem)
                                                : "axis in error",
                        summary);
        } else {
            pt_diag_set(d, a, PT_CHECK_FLAG, PT_DIAG_OK, "%s", summary);
        }
    }
    return 0;
}

/* Swings both axes across their edges at PATROL_SPEED and leaves the judgement to the supervision
   findings. Its return value has the same meaning as that of check_flag. */
static int check_patrol(struct run *s, struct pt_diagnosis *d, uint32_t moves) {
    char problem[PT_FINDING_TEXT];
    /* Drops the lines of the flag check, so that only problems of the patrol count. */
    for (int a = 0; a < 2; a++)
        pt_findings_clear(a);
    int rc = 0;
    int32_t travelled[2] = {0, 0};
    for (uint32_t i = 0; rc == 0 && i < moves; i++) {
        /* Pan swings over both flag edges, tilt over its edge, alternating in direction. */
        int32_t sign = (i % 2 == 0) ? 1 : -1;
        /* The first move is a half swing, so the later ones are centred on the start: pan goes to
           20000, -20000, 20000 and tilt to -12400, 12400, -12400. */
        int32_t by[2] = {i == 0 ? PAN_PASS : sign * 2 * PAN_PASS,
                         i == 0 ? -TILT_PASS / 2 : -sign * TILT_PASS};
        rc = step_axes(s, by, PATROL_SPEED);
        /* Summed for an axis that is not homed too; this has no effect, as step_axes skips that
           axis on the way back as well. */
        travelled[0] += by[0];
        travelled[1] += by[1];
    }
    /* Back to where homing left the axes. */
    int32_t back[2] = {-travelled[0], -travelled[1]};
    /* After two moves the sums are -20000 and 12400, so the return is 20000 and -12400. Summing
       makes it right for odd and even counts alike. */
    if (rc == 0) rc = step_axes(s, back, PATROL_SPEED);
    if (rc != 0) return rc;
    for (int a = 0; a < 2; a++) {
        if (!s->homed[a]) continue;
        int32_t status, motion, pos;
        s->host->poll(s->host->ctx, a, &pos, &status, &motion);
        /* The status can still show an error from the flag check although the findings were
           cleared, hence the second text. */
        if (status == MCPT_STATUS_ERROR || pt_findings_problems(a) != 0)
            pt_diag_set(d, a, PT_CHECK_PATROL, PT_DIAG_FAULT, "%" PRIu32 " moves: %s", moves,
                        pt_findings_problems(a)
                            ? last_problem(a, problem, sizeof problem)
                            : "the axis is still in error from an earlier finding");
        else
            pt_diag_set(d, a, PT_CHECK_PATROL, PT_DIAG_OK,
                        "%" PRIu32 " moves, no supervision finding", moves);
    }
    return 0;
}

/* The register checks of one axis: the link, GSTAT, DRV_STATUS. */
void pt_diag_registers(struct pt_diagnosis *d, int a, mcpt_dev *dev) {
    struct pt_link_report link;
    switch (pt_link_check(dev, &link)) {
        case PT_LINK_DEAD:
            /* Makes pt_diag_commission stop before any motion. The remaining registers are not
               judged, since their zeros would read as a result. A wrong version, in contrast, is
               reported and the checks go on. */
            d->dead[a] = 1;
            pt_diag_set(d, a, PT_CHECK_CONTROLLER, PT_DIAG_FAULT,
                        "failing device: no answer, every register reads 0 (requests fail or the "
                        "link is dead)");
            return;
        case PT_LINK_OK:
            pt_diag_set(d, a, PT_CHECK_CONTROLLER, PT_DIAG_OK, "IOIN VERSION 0x%02" PRIX32,
                        link.version);
            break;
        case PT_LINK_WRONG_CHIP:
            pt_diag_set(d, a, PT_CHECK_CONTROLLER, PT_DIAG_FAULT,
                        "IOIN VERSION 0x%02" PRIX32
                        ", a TMC5130 reports 0x11 (another chip, or a link that garbles answers)",
                        link.version);
            break;
    }
    /* Reading GSTAT clears its flags on the chip. */
    uint32_t g = 0;
    /* One read has to serve all three flags, because the next would find them cleared. */
    mcpt_read_reg(dev, PT_REG_GSTAT, &g);
    struct pt_diag_result *r = &d->r[a][PT_CHECK_GSTAT];
    r->level =
        pt_diag_judge_gstat((int)pt_field_value(PT_REG_GSTAT, "reset", g),
                            (int)pt_field_value(PT_REG_GSTAT, "drv_err", g),
                            (int)pt_field_value(PT_REG_GSTAT, "uv_cp", g), r->text, sizeof r->text);
    uint32_t w = 0;
    mcpt_read_reg(dev, PT_REG_DRV_STATUS, &w);
    char text[PT_DIAG_TEXT];
    /* The text is written only for use in the fault case; an OK result gets its own line with the
       standstill bit and current scale. */
    enum pt_diag_level l = pt_diag_judge_driver_bits(w, text, sizeof text);
    if (l == PT_DIAG_OK)
        pt_diag_set(d, a, PT_CHECK_DRIVER, l, "no fault bits (stst=%d cs_actual=%d)",
                    (int)pt_field_value(PT_REG_DRV_STATUS, "stst", w),
                    (int)pt_field_value(PT_REG_DRV_STATUS, "cs_actual", w));
    else
        pt_diag_set(d, a, PT_CHECK_DRIVER, l, "%s", text);
}

/* Fills the homing and supervision results from what the head's owner reports, without moving
   anything or reading a register. The two are independent: an axis can be homed and in error at
   once. reason may be NULL or empty, and a general text then takes its place. */
void pt_diag_owner_state(struct pt_diagnosis *d, int a, const mcpt_dev *dev, int homed, int error,
                         const char *reason, const char *owner) {
    if (homed)
        pt_diag_set(d, a, PT_CHECK_HOMING, PT_DIAG_OK,
                    "homed by %s, speed_comp=%" PRIu32 " ratio=%.3f", owner, dev->speed_comp,
                    pt_speed_ratio(dev->speed_comp));
    else
        pt_diag_set(d, a, PT_CHECK_HOMING, PT_DIAG_FAULT,
                    "not homed (%s's last homing failed or has not run)", owner);
    if (error)
        pt_diag_set(d, a, PT_CHECK_SUPERVISION, PT_DIAG_FAULT, "%s",
                    reason != NULL && reason[0] != '\0' ? reason : "the axis is in error");
    else
        pt_diag_set(d, a, PT_CHECK_SUPERVISION, PT_DIAG_OK, "no supervision finding");
}

/* Runs the checks in the order they depend on each other: registers, homing, flag edge, patrol.
   Returns 0 when the verdicts in d stand, even if they are faults, and non-zero when the host
   interrupted the run. */
int pt_diag_commission(struct pt_diagnosis *d, mcpt_dev **devs, mcpt_dev *const axis[2],
                       const struct pt_diag_host *host, unsigned passes, unsigned patrol,
                       int homed[2]) {
    struct run s = {devs, axis, host, homed};
    homed[0] = homed[1] = 0;
    for (int a = 0; a < 2; a++)
        pt_diag_registers(d, a, axis[a]);
    /* One dead link stops the run for both axes, because homing takes them together. */
    if (d->dead[0] || d->dead[1]) return 0;
    if (!check_homing(&s, d)) return 0;
    if (host->interrupted(host->ctx)) return -1;
    /* The patrol runs only if every flag pass came to rest; faults the flag check found do not
       hold it back. */
    int rc = check_flag(&s, d, passes);
    if (rc == 0) rc = check_patrol(&s, d, patrol);
    /* Asked again here because a failed wait may mean an interrupt, which is no fault of the axis. */
    if (rc != 0 && host->interrupted(host->ctx)) return rc;
    if (rc != 0) {
        /* A wait that failed in either check is entered under the patrol, for each homed axis,
           since the wait's result does not say which one kept moving. */
        for (int a = 0; a < 2; a++)
            if (homed[a])
                pt_diag_set(d, a, PT_CHECK_PATROL, PT_DIAG_FAULT,
                            "the axis did not come to rest in %u s", PASS_WAIT_S);
    }
    return 0;
}
