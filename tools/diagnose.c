/* Commissioning check of a head: what each controller reports, homing, the repeatability of
 * the flag edge and a patrol under supervision, with a verdict. */
#include "diagnose.h"

#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include "diagnosis_report.h"
#include "findings.h"
#include "json_out.h"
#include "register_fields.h"
#include "safe_stop.h"

/* TMC5130 registers and the values of its datasheet that the checks rely on. */
#define REG_GCONF 0x00
#define REG_GSTAT 0x01
#define REG_IOIN 0x04
#define REG_SW_MODE 0x34
#define REG_RAMP_STAT 0x35
#define REG_XLATCH 0x36
#define REG_CHOPCONF 0x6C
#define REG_DRV_STATUS 0x6F
#define TMC5130_VERSION 0x11u

/* The speed factors the library accepts, and the clock a factor stands for: a VMAX unit is
 * fCLK / 2^24 microsteps/s and the factor is 4096 VMAX units per microstep/s. */
#define SPEED_COMP_MIN 4420u
#define SPEED_COMP_MAX 8112u
/* 68719476736 is 2^24 * 4096, so the result is in Hz: factor 4096 gives 16777216 Hz. A larger
   factor means a slower clock: 4420 stands for about 15.55 MHz and 8112 for about 8.47 MHz, which
   is why SPEED_COMP_MAX supplies the lower MHz bound in the messages. */
#define CLOCK_OF_FACTOR(c) (68719476736.0 / (double)(c))

/* Passes over the flag edge: pan from its flag centre past the edge and back, tilt from below
 * its flag edge to above it and back. */
#define PAN_PASS 20000
/* Half of it is used to get from the edge to the start of the passes, so the edge lies in the
   middle of each pass. */
#define TILT_PASS 24800
#define PASS_SPEED 20000u
#define PATROL_SPEED 50000u
/* Seconds allowed for one step of both axes. The longest pass takes 24800 / 20000 = 1.24 s and a
   patrol swing 40000 / 50000 = 0.8 s, plus ramps, so running into this limit means that an axis
   does not come to rest. */
#define PASS_WAIT_S 30u
/* How long the sensor is watched while the pan turns one revolution after a failed homing. */
#define SWEEP_POLL_US 5000

/* The values index both check_name and the columns of diagnosis.r, so a new check needs its name
   at the same place in check_name. The order is also the order of the printed rows. */
enum check { CHECK_CONTROLLER, CHECK_GSTAT, CHECK_DRIVER, CHECK_HOMING, CHECK_FLAG, CHECK_PATROL };
static const char *const check_name[] = {"controller", "gstat", "drv_status",
                                         "homing",     "flag",  "patrol"};
/* Taken from the names and used as the size of the result rows, so a check without a name would
   write past its row. */
#define CHECK_COUNT (sizeof check_name / sizeof check_name[0])

/* Results of one run, indexed by axis (0 pan, 1 tilt) and then by check. It has to start zeroed:
   level 0 is DIAG_NOT_RUN, and print relies on that to find the checks that were never reached. */
struct diagnosis {
    struct diag_result r[2][CHECK_COUNT];
    /* Set when a controller answers nothing. One dead axis is enough to keep both from being
       homed. */
    int dead[2];
};

/* The attribute lets the compiler check the arguments against the format, which is the fifth
   parameter with its values from the sixth on. */
static void set(struct diagnosis *d, int axis, enum check c, enum diag_level l, const char *fmt,
                ...) __attribute__((format(printf, 5, 6)));
/* Stores level and text of one check, replacing what was there, so the last call for a check
   decides its row. A text longer than the field is cut and still terminated. No argument may point
   into the row being written, because vsnprintf must not read from the buffer it fills. */
static void set(struct diagnosis *d, int axis, enum check c, enum diag_level l, const char *fmt,
                ...) {
    struct diag_result *r = &d->r[axis][c];
    r->level = l;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(r->text, sizeof r->text, fmt, ap);
    va_end(ap);
}

/* The return value of the library call is not passed on. v starts at 0, so a read that stores
   nothing comes back as 0, and check_controller takes zeros in all four of its registers for no
   answer. */
static uint32_t read_reg(struct session *s, int axis, uint8_t reg) {
    uint32_t v = 0;
    mcpt_read_reg(s->axis[axis], reg, &v);
    return v;
}

/* Extracts a named field from a word already read, so several fields can come from one sample. A
   name the register table does not know gives 0, the same as a clear bit, so a misspelt name would
   silently turn a check off. */
static int64_t field(uint8_t reg, const char *name, uint32_t word) {
    const struct register_field *f = register_field_by_name(reg, name);
    return f != NULL ? register_field_get(f, word) : 0;
}

/* Tells a silent controller from one that answers with the wrong version. Only the silent one is
   marked dead; a wrong version is a fault too, but the remaining checks still run. */
static void check_controller(struct session *s, struct diagnosis *d, int a) {
    uint32_t ioin = read_reg(s, a, REG_IOIN);
    uint32_t drv = read_reg(s, a, REG_DRV_STATUS);
    uint32_t gconf = read_reg(s, a, REG_GCONF);
    uint32_t chopconf = read_reg(s, a, REG_CHOPCONF);
    uint32_t version = (uint32_t)field(REG_IOIN, "VERSION", ioin);
    /* A single register may well read 0, so all four are joined and only a zero in every one
       counts as no answer. */
    if ((ioin | drv | gconf | chopconf) == 0) {
        d->dead[a] = 1;
        set(d, a, CHECK_CONTROLLER, DIAG_FAULT,
            "failing device: no answer, every register reads 0 (requests fail or the link is "
            "dead)");
    } else if (version == TMC5130_VERSION) {
        set(d, a, CHECK_CONTROLLER, DIAG_OK, "IOIN VERSION 0x%02" PRIX32, version);
    } else {
        set(d, a, CHECK_CONTROLLER, DIAG_FAULT,
            "IOIN VERSION 0x%02" PRIX32
            ", a TMC5130 reports 0x11 (another chip, or a link that "
            "garbles answers)",
            version);
    }
}

static void check_gstat(struct session *s, struct diagnosis *d, int a) {
    /* Reading GSTAT clears its flags on the chip. */
    uint32_t g = read_reg(s, a, REG_GSTAT);
    int reset = (int)field(REG_GSTAT, "reset", g);
    int drv_err = (int)field(REG_GSTAT, "drv_err", g);
    int uv_cp = (int)field(REG_GSTAT, "uv_cp", g);
    /* The judge writes its text straight into the result row, so set is not needed here. */
    struct diag_result *r = &d->r[a][CHECK_GSTAT];
    r->level = diag_judge_gstat(reset, drv_err, uv_cp, r->text, sizeof r->text);
}

/* Adapter for diag_judge_driver_bits: the context is the DRV_STATUS word that check_driver has
   read, so all bits are judged from the same sample and not from a new read per bit. */
static int drv_status_has(const char *name, const void *word) {
    return field(REG_DRV_STATUS, name, *(const uint32_t *)word) > 0;
}

static void check_driver(struct session *s, struct diagnosis *d, int a) {
    uint32_t w = read_reg(s, a, REG_DRV_STATUS);
    /* A buffer of its own, as large as the text of a result: set then copies from it and not from
       the row it is writing. */
    char text[sizeof d->r[0][0].text];
    /* The judge leaves the text empty when no bit is set, so for DIAG_OK the stst and cs_actual
       values are shown in its place. */
    enum diag_level l = diag_judge_driver_bits(drv_status_has, &w, text, sizeof text);
    if (l == DIAG_OK)
        set(d, a, CHECK_DRIVER, l, "no fault bits (stst=%d cs_actual=%d)",
            (int)field(REG_DRV_STATUS, "stst", w), (int)field(REG_DRV_STATUS, "cs_actual", w));
    else
        set(d, a, CHECK_DRIVER, l, "%s", text);
}

/* Whether the flag covers the sensor now: RAMP_STAT shows the left input after the polarity
 * that SW_MODE sets (an active-low input reads active while the flag covers the sensor).
 * Reading RAMP_STAT clears the latch flags. */
static int sensor_covered(struct session *s, int a) {
    /* With swap_lr set, status and polarity are both taken from the right-hand bits; mixing the
       sides would give the wrong level. Example: pol_stop_l 1 and status_stop_l 1 give covered,
       while pol_stop_l 0 and status_stop_l 1 give free. */
    uint32_t mode = read_reg(s, a, REG_SW_MODE);
    uint32_t stat = read_reg(s, a, REG_RAMP_STAT);
    int swapped = (int)field(REG_SW_MODE, "swap_lr", mode);
    int active = (int)field(REG_RAMP_STAT, swapped ? "status_stop_r" : "status_stop_l", stat);
    int low_active = (int)field(REG_SW_MODE, swapped ? "pol_stop_r" : "pol_stop_l", mode);
    return low_active ? active : !active;
}

/* What the driver reported while the motor was to turn: a stall (stallGuard), or open load on
 * both phases (no motor connected). */
enum driver_sign { SIGN_NONE, SIGN_STALL, SIGN_NO_MOTOR };

/* After a failed homing: which levels the sensor showed, and on the endless axis over one
 * more revolution. seen[0] free, seen[1] covered. */
static void watch_sensor(struct session *s, int a, int seen[2], enum driver_sign *sign) {
    /* The level at rest is noted first, as it is all there is for an axis that is not endless or
       has no rotation_steps. seen comes in with the level from before homing already marked, so a
       change during homing shows too. */
    seen[sensor_covered(s, a)] = 1;
    const mcpt_dev *dev = s->axis[a];
    if (!dev->ends_joined || dev->rotation_steps == 0) return;
    /* Starts the revolution without waiting, so that the loop below can sample sensor and driver
       while the motor is to turn. */
    mcpt_move_dist(s->axis[a], (int32_t)dev->rotation_steps, dev->reset_speed);
    /* Taken from the monotonic clock, in microseconds, so setting the system time cannot stretch
       or cut the limit. */
    int64_t start = g_get_monotonic_time();
    /* Long enough for a revolution at the homing travel speed, with ramps. */
    int64_t limit =
        (int64_t)dev->rotation_steps * 1000000 / (dev->reset_speed ? dev->reset_speed : 1) +
        3000000;
    /* Tells "not started yet" from "finished": both show standstill. */
    int moved = 0;
    /* Ends on a signal or at the limit. With 51200 steps at 25600 per second the limit is 2 s for
       the turn plus 3 s for the ramps, 5 s in all; the widening to 64 bits comes before the factor
       1000000, which would overflow 32 bits. */
    while (!safe_stop_signal() && g_get_monotonic_time() - start < limit) {
        seen[sensor_covered(s, a)] = 1;
        uint32_t drv = read_reg(s, a, REG_DRV_STATUS);
        int standstill = (int)field(REG_DRV_STATUS, "stst", drv);
        /* The signs count only while the motor is to turn, not at standstill. Later samples
           overwrite earlier ones, and within one sample open load on both phases takes precedence
           over a stall. */
        if (!standstill) {
            moved = 1;
            if (field(REG_DRV_STATUS, "stallguard", drv)) *sign = SIGN_STALL;
            if (field(REG_DRV_STATUS, "ola", drv) && field(REG_DRV_STATUS, "olb", drv))
                *sign = SIGN_NO_MOTOR;
        }
        /* Standstill after a movement means the revolution is done. Without any movement the loop
           waits half a second for the start before it gives up, so the first samples do not end it
           too early. */
        if (standstill && (moved || g_get_monotonic_time() - start > 500000)) break;
        g_usleep(SWEEP_POLL_US);
    }
    /* Sent on each way out of the loop, so a signal or the limit does not leave the axis turning. */
    mcpt_move_stop(s->axis[a]);
}

/* Finds the first logged line about the measured factor, or NULL if the run had no measurement.
   check_homing clears the findings before homing, so an old measurement is not mistaken for a new
   one. */
static const char *measured_factor_line(int a) {
    for (unsigned i = 0; i < findings_count(a); i++)
        if (strstr(findings_text(a, i), "speedCompValue") != NULL) return findings_text(a, i);
    return NULL;
}

/* Searches the axis's lines for a piece of text, whatever their priority. The texts passed in are
   wording of the library's log: if that wording changes, the check quietly takes another branch. */
static int logged(int a, const char *text) {
    for (unsigned i = 0; i < findings_count(a); i++)
        if (strstr(findings_text(a, i), text) != NULL) return 1;
    return 0;
}

/* The latest line at LOG_WARNING or above logged for the axis. */
static const char *last_problem(int a) {
    /* Counts down with an unsigned index by testing before decrementing: 3 lines are visited as 2,
       1, 0, and with 0 lines the body is not entered. Syslog priorities fall with severity, so <=
       takes warnings and everything worse. */
    for (unsigned i = findings_count(a); i-- > 0;)
        if (findings_priority(a, i) <= LOG_WARNING) return findings_text(a, i);
    return "no line logged";
}

/* Homes both axes in one call, then judges each on its own. Returns nonzero if at least one is
   homed, which is what the flag check and the patrol need. A speed factor fault does not count as
   not homed: such an axis still goes through the later checks. */
static int check_homing(struct session *s, struct diagnosis *d) {
    /* Read before homing moves anything; together with the levels seen afterwards it shows whether
       the sensor changes at all. */
    int covered_before[2];
    for (int a = 0; a < 2; a++)
        covered_before[a] = sensor_covered(s, a);
    /* Has to happen before homing, so that the lines searched below all come from this run. */
    for (int a = 0; a < 2; a++)
        findings_clear(a);
    int64_t start = g_get_monotonic_time();
    mcpt_home_position(s->devs);
    double took = (double)(g_get_monotonic_time() - start) / 1e6;
    for (int a = 0; a < 2; a++) {
        const mcpt_dev *dev = s->axis[a];
        /* step_axes and the later checks go by this flag, so a failed axis is neither moved nor
           judged by them. */
        s->homed[a] = !dev->error;
        s->pending[a] = s->running[a] = 0;
        const char *line = measured_factor_line(a);
        /* Stays 0 when no number could be read, and the clock is then shown as 0.00 MHz rather
           than dividing by zero. A line with "speedCompValue: 4700" gives 4700, a clock of about
           14.62 MHz. */
        unsigned measured = 0;
        if (line != NULL) {
            const char *v = strstr(line, "speedCompValue: ");
            if (v != NULL) measured = (unsigned)strtoul(v + strlen("speedCompValue: "), NULL, 10);
        }
        if (dev->error) {
            int seen[2] = {0, 0};
            seen[covered_before[a]] = 1;
            enum driver_sign sign = SIGN_NONE;
            watch_sensor(s, a, seen, &sign);
            /* A driver shut down (overtemperature, short to ground, charge-pump undervoltage)
             * leaves the motor without current, whatever the sensor shows. */
            const uint32_t drv = read_reg(s, a, REG_DRV_STATUS);
            /* The GSTAT part comes from the earlier check_gstat, because reading the register
               there cleared its flags and a second read could miss them. DRV_STATUS is read afresh
               to catch a shutdown that came up during homing. */
            const int driver_down =
                d->r[a][CHECK_GSTAT].level == DIAG_FAULT || field(REG_DRV_STATUS, "ot", drv) > 0 ||
                field(REG_DRV_STATUS, "s2ga", drv) > 0 || field(REG_DRV_STATUS, "s2gb", drv) > 0;
            /* The first matching cause wins, from certain to vague: missing configuration, driver
               shut down, what the driver reported while turning, and last the sensor levels. A
               stopped motor also leaves the sensor at one level, so testing the sensor first would
               hide the real cause. */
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
            set(d, a, CHECK_HOMING, DIAG_FAULT, "homing failed after %.1f s: %s%s", took, why,
                dev->ends_joined ? " (watched over one revolution)" : "");
        } else if (logged(a, "Could not calculate correct speed compensation value")) {
            set(d, a, CHECK_HOMING, DIAG_FAULT,
                "clock out of range: measured speed factor %u (controller clock about %.2f MHz) "
                "outside %u..%u (%.2f..%.2f MHz); the library fell back to %" PRIu32,
                measured, measured ? CLOCK_OF_FACTOR(measured) / 1e6 : 0.0, SPEED_COMP_MIN,
                SPEED_COMP_MAX, CLOCK_OF_FACTOR(SPEED_COMP_MAX) / 1e6,
                CLOCK_OF_FACTOR(SPEED_COMP_MIN) / 1e6, dev->speed_comp);
        } else if (dev->speed_comp < SPEED_COMP_MIN || dev->speed_comp > SPEED_COMP_MAX) {
            set(d, a, CHECK_HOMING, DIAG_FAULT, "speed factor %" PRIu32 " outside %u..%u",
                dev->speed_comp, SPEED_COMP_MIN, SPEED_COMP_MAX);
        } else {
            /* Homing without its speed measurement keeps the factor it had. */
            set(d, a, CHECK_HOMING, line != NULL ? DIAG_OK : DIAG_WARNING,
                "%.1f s, speed_comp=%" PRIu32 " ratio=%.3f, controller clock about %.2f MHz%s",
                took, dev->speed_comp, (double)dev->speed_comp / 4096.0,
                CLOCK_OF_FACTOR(dev->speed_comp) / 1e6,
                line == NULL ? " (no speed measurement this run)" : "");
        }
    }
    /* One homed axis is enough to go on; the other keeps its homing fault and its later checks are
       shown as not run. */
    return s->homed[0] || s->homed[1];
}

/* Latched positions of one axis in one direction. min and max give the scatter, first and last the
   drift over the run. While count is 0 the other members hold no measurement, so a zeroed struct
   is a valid start. */
struct spread {
    int32_t min, max, first, last;
    unsigned count;
};

static void spread_add(struct spread *sp, int32_t v) {
    /* The first value sets the bounds. Starting from the zeros instead, a lone latch at 57600
       would show a spread of 57600. */
    if (sp->count == 0) sp->min = sp->max = sp->first = v;
    if (v < sp->min) sp->min = v;
    if (v > sp->max) sp->max = v;
    sp->last = v;
    sp->count++;
}

/* Moves each homed axis by its distance and waits; EXIT_OK or the failure. */
static int step_axes(struct session *s, const int32_t by[2], uint32_t speed) {
    for (int a = 0; a < 2; a++)
        if (s->homed[a] && by[a] != 0) {
            /* Both moves are started before the wait, so the axes run at the same time and share
               one time limit. */
            mcpt_move_dist(s->axis[a], by[a], speed);
            s->pending[a] = 1;
        }
    /* Only the axes that move are waited for: a failed one may stand or not. */
    int which = s->homed[0] && s->homed[1] ? AXIS_BOTH
                : s->homed[0]              ? MCPT_AXIS_PAN
                                           : MCPT_AXIS_TILT;
    /* At least one axis must be homed when this is called: with neither, the choice above would
       fall to tilt. diagnose_run ensures it by stopping when check_homing returns 0. */
    return session_wait_quiet(s, which, PASS_WAIT_S);
}

/* Crosses the flag edge in both directions, collects the position latched on each crossing and
   judges the scatter per axis. A wait that fails ends the check at once with its code and leaves
   the flag rows unwritten. */
static int check_flag(struct session *s, struct diagnosis *d, uint32_t passes) {
    /* Kept apart by direction, so that a constant offset between the edge going up and going down
       does not count as scatter. */
    struct spread up[2] = {{0}}, down[2] = {{0}};
    for (int a = 0; a < 2; a++)
        findings_clear(a);
    /* Tilt starts at its flag edge: first below it. */
    int32_t pre[2] = {0, -TILT_PASS / 2};
    int rc = step_axes(s, pre, PASS_SPEED);
    for (uint32_t i = 0; rc == EXIT_OK && i < passes; i++) {
        int32_t forth[2] = {PAN_PASS, TILT_PASS}, back[2] = {-PAN_PASS, -TILT_PASS};
        rc = step_axes(s, forth, PASS_SPEED);
        /* XLATCH is read before the axes turn back, since the next crossing may latch a new
           position over it. */
        for (int a = 0; rc == EXIT_OK && a < 2; a++)
            if (s->homed[a]) spread_add(&up[a], (int32_t)read_reg(s, a, REG_XLATCH));
        if (rc == EXIT_OK) rc = step_axes(s, back, PASS_SPEED);
        for (int a = 0; rc == EXIT_OK && a < 2; a++)
            if (s->homed[a]) spread_add(&down[a], (int32_t)read_reg(s, a, REG_XLATCH));
    }
    /* Brings tilt back to the edge: -12400 before, equal passes forth and back, +12400 now, 0 in
       sum. The patrol counts its moves from there. */
    int32_t post[2] = {0, TILT_PASS / 2};
    if (rc == EXIT_OK) rc = step_axes(s, post, PASS_SPEED);
    if (rc != EXIT_OK) return rc;

    for (int a = 0; a < 2; a++) {
        if (!s->homed[a]) continue;
        int32_t status, motion, pos;
        /* Fetches the status after the last move, for the branch that looks for an axis in error. */
        session_poll(s, a, &pos, &status, &motion);
        int32_t tol = s->axis[a]->max_pos_deviation;
        /* Widened before subtracting, as the difference of two 32-bit positions can exceed 32
           bits. */
        int64_t su = (int64_t)up[a].max - up[a].min, sd = (int64_t)down[a].max - down[a].min;
        char summary[160];
        snprintf(summary, sizeof summary,
                 "%" PRIu32 " passes each way: up %" PRId32 "..%" PRId32 ", down %" PRId32
                 "..%" PRId32 ", spread %" PRId64 " and %" PRId64 " usteps, tolerance %" PRId32,
                 passes, up[a].min, up[a].max, down[a].min, down[a].max, su, sd, tol);
        /* Asked first, because a latch that never fired leaves XLATCH unchanged: the spread would
           then be 0 and look perfect. */
        if (logged(a, "sensor triggers")) {
            set(d, a, CHECK_FLAG, DIAG_FAULT,
                "missed flag triggers: passes over the flag latched nothing (a stalled motor or "
                "a failing sensor); %s",
                summary);
        } else if (su > tol || sd > tol) {
            /* Separates drift from jitter by comparing the last latch with the first. With
               tolerance 3, latches 100, 102, 104 have spread 4 and moved 4, so steps were lost;
               100, 104, 101 also have spread 4 but moved only 1, so the edge jitters. The larger
               drift of the two directions decides. */
            int64_t moved = (int64_t)up[a].last - up[a].first;
            if (moved < 0) moved = -moved;
            int64_t moved_down = (int64_t)down[a].last - down[a].first;
            if (moved_down < 0) moved_down = -moved_down;
            if (moved_down > moved) moved = moved_down;
            set(d, a, CHECK_FLAG, DIAG_FAULT, "%s: %s",
                moved > tol ? "lost steps: the latched flag edge moved"
                            : "flag edge not repeatable (sensor edge jitter)",
                summary);
        } else if (logged(a, "position error") || logged(a, "compensation limit") ||
                   logged(a, "out of range")) {
            /* The latches agree with each other but not with where homing found the edge. */
            set(d, a, CHECK_FLAG, DIAG_FAULT,
                "lost steps: the flag edge is no longer where homing found it (%s); %s",
                last_problem(a), summary);
        } else if (status == MCPT_STATUS_ERROR || findings_problems(a) != 0) {
            set(d, a, CHECK_FLAG, DIAG_FAULT, "supervision finding: %s; %s",
                findings_problems(a) ? last_problem(a) : "axis in error", summary);
        } else {
            set(d, a, CHECK_FLAG, DIAG_OK, "%s", summary);
        }
    }
    return EXIT_OK;
}

/* Swings both axes over their flags at the faster patrol speed and asks only whether the
   supervision found anything. Findings are cleared first, so those of the flag check are not
   counted again; an axis status still in error is a fault even without a new line. */
static int check_patrol(struct session *s, struct diagnosis *d, uint32_t moves) {
    for (int a = 0; a < 2; a++)
        findings_clear(a);
    int rc = EXIT_OK;
    int32_t travelled[2] = {0, 0};
    for (uint32_t i = 0; rc == EXIT_OK && i < moves; i++) {
        /* Pan swings over both flag edges, tilt over its edge, alternating in direction. */
        int32_t sign = (i % 2 == 0) ? 1 : -1;
        /* The first move is half a swing, so the later ones are centred on the start. Pan goes to
           20000, -20000, 20000 and so on; tilt to -12400, 12400, -12400. */
        int32_t by[2] = {i == 0 ? PAN_PASS : sign * 2 * PAN_PASS,
                         i == 0 ? -TILT_PASS / 2 : -sign * TILT_PASS};
        rc = step_axes(s, by, PATROL_SPEED);
        /* Summed so that the way back fits an odd and an even number of moves. After six moves pan
           stands at -20000 and tilt at 12400, so the return is +20000 and -12400. */
        travelled[0] += by[0];
        travelled[1] += by[1];
    }
    /* Back to where homing left the axes. */
    int32_t back[2] = {-travelled[0], -travelled[1]};
    if (rc == EXIT_OK) rc = step_axes(s, back, PATROL_SPEED);
    if (rc != EXIT_OK) return rc;
    for (int a = 0; a < 2; a++) {
        if (!s->homed[a]) continue;
        int32_t status, motion, pos;
        session_poll(s, a, &pos, &status, &motion);
        if (status == MCPT_STATUS_ERROR || findings_problems(a) != 0)
            set(d, a, CHECK_PATROL, DIAG_FAULT, "%" PRIu32 " moves: %s", moves,
                findings_problems(a) ? last_problem(a)
                                     : "the axis is still in error from an earlier finding");
        else
            set(d, a, CHECK_PATROL, DIAG_OK, "%" PRIu32 " moves, no supervision finding", moves);
    }
    return EXIT_OK;
}

/* Fills in a reason for each check that was not reached, then prints the rows and the verdict.
   Only faults change the exit status; warnings alone still give EXIT_OK. */
static int print(struct session *s, struct diagnosis *d) {
    for (int a = 0; a < 2; a++)
        for (size_t c = 0; c < CHECK_COUNT; c++)
            if (d->r[a][c].level == DIAG_NOT_RUN)
                snprintf(d->r[a][c].text, sizeof d->r[a][c].text, "%s",
                         d->dead[0] || d->dead[1] ? "not run: a controller does not answer"
                                                  : "not run: the axis is not homed");
    const struct diag_result *const results[2] = {d->r[0], d->r[1]};
    int faults = diag_print_results(s, check_name, CHECK_COUNT, results);
    diag_print_verdict(s, faults);
    return faults ? EXIT_DIAGNOSE_FAULT : EXIT_OK;
}

/* Goes from reading to moving: registers first, then homing, flag edge and patrol, each stage only
   if the one before left something to test. Apart from an interruption by a signal, each way out
   goes through print, so an early end still gives a full table and a verdict. */
int diagnose_run(struct session *s, const struct command *c) {
    struct diagnosis d;
    memset(&d, 0, sizeof d);
    for (int a = 0; a < 2; a++) {
        check_controller(s, &d, a);
        /* A silent controller would only return zeros, which the next two checks would report as
           OK. */
        if (d.dead[a]) continue;
        check_gstat(s, &d, a);
        check_driver(s, &d, a);
    }
    /* Checked after the loop, so the other axis still gets its register checks. Homing addresses
       both axes at once and is left out when either is silent. */
    if (d.dead[0] || d.dead[1]) return print(s, &d);

    if (!check_homing(s, &d)) return print(s, &d);
    /* After a signal no further moves are started and no verdict is given, as the checks are
       incomplete. */
    if (safe_stop_signal()) return EXIT_SIGNAL_BASE;
    /* The order matters: the flag check ends with the axes back at their homing positions, where
       the patrol's swings have to start. */
    int rc = check_flag(s, &d, c->passes);
    if (rc == EXIT_OK) rc = check_patrol(s, &d, c->patrol);
    if (rc == EXIT_SIGNAL_BASE) return rc;
    /* A wait that failed in either check is entered in the patrol row of each homed axis, so that
       it counts as a fault and the verdict is bad. */
    if (rc != EXIT_OK) {
        for (int a = 0; a < 2; a++)
            if (s->homed[a])
                set(&d, a, CHECK_PATROL, DIAG_FAULT, "the axis did not come to rest in %u s",
                    PASS_WAIT_S);
    }
    return print(s, &d);
}
