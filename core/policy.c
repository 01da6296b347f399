#include "pantilt/policy.h"

#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "pantilt/registers.h"

double pt_speed_ratio(uint32_t speed_comp) {
    return (double)speed_comp / (double)PT_SPEED_COMP_ONE;
}

double pt_clock_of_speed_comp(uint32_t speed_comp) {
    /* 2^24 * 4096 */
    return speed_comp != 0 ? 68719476736.0 / (double)speed_comp : 0.0;
}

const char *pt_verdict_error_name(enum pt_verdict v) {
    if (v == PT_VERDICT_OK) return NULL;
    return v == PT_VERDICT_NOT_HOMED ? "NotHomed" : "InvalidArgument";
}

enum pt_verdict pt_direction_parse(const char *text, char *dir, char *msg, size_t size) {
    if (text[0] == '\0' || strcmp(text, "s") == 0) {
        *dir = 's';
        return PT_VERDICT_OK;
    }
    if (strcmp(text, "p") == 0 || strcmp(text, "n") == 0) {
        *dir = text[0];
        return PT_VERDICT_OK;
    }
    gchar *shown = g_strescape(text, NULL);
    snprintf(msg, size, "direction \"%.40s\" is none of \"p\", \"n\", \"s\" or \"\"", shown);
    g_free(shown);
    return PT_VERDICT_DIRECTION;
}

int32_t pt_move_read_position(mcpt_dev *dev) {
    uint32_t x = 0;
    mcpt_read_reg(dev, PT_REG_XACTUAL, &x);
    return (int32_t)x;
}

/* The highest controller position a limited axis takes: MaxPos, within one revolution. */
static int64_t travel_high(const struct pt_axis_geometry *g) {
    int64_t high = g->max_pos;
    if (high > (int64_t)g->rotation_steps - 1) high = (int64_t)g->rotation_steps - 1;
    return high;
}

static uint32_t to_controller(const struct pt_axis_geometry *g, uint32_t host) {
    return g->flipped ? (uint32_t)g->max_pos - host : host;
}

static int64_t to_host(const struct pt_axis_geometry *g, int64_t controller) {
    return g->flipped ? (int64_t)g->max_pos - controller : controller;
}

int pt_move_needs_position(const struct pt_axis_geometry *g, const struct pt_move *m) {
    return !g->endless && (m->kind == PT_MOVE_TO || m->kind == PT_MOVE_BY);
}

static enum pt_verdict refuse(enum pt_verdict v, char *msg, size_t size, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
static enum pt_verdict refuse(enum pt_verdict v, char *msg, size_t size, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, size, fmt, ap);
    va_end(ap);
    return v;
}

static enum pt_verdict judge_speed(const char *name, const struct pt_move *m, char *msg,
                                   size_t size) {
    if (m->kind == PT_MOVE_RUN) {
        if (m->velocity == 0)
            return refuse(PT_VERDICT_SPEED, msg, size,
                          "%s speed 0 changes nothing (stop the axis instead)", name);
        int64_t magnitude = m->velocity < 0 ? -(int64_t)m->velocity : (int64_t)m->velocity;
        if (magnitude > (int64_t)PT_SPEED_MAX)
            return refuse(PT_VERDICT_SPEED, msg, size,
                          "%s speed %" PRId32 " out of range (-%u..%u microsteps/s, not 0)", name,
                          m->velocity, PT_SPEED_MAX, PT_SPEED_MAX);
        return PT_VERDICT_OK;
    }
    if (m->speed < 1 || m->speed > PT_SPEED_MAX)
        return refuse(PT_VERDICT_SPEED, msg, size,
                      "%s speed %" PRIu32 " out of range (1..%u microsteps/s)", name, m->speed,
                      PT_SPEED_MAX);
    return PT_VERDICT_OK;
}

/* The destination within what the axis takes, before the position is known. */
static enum pt_verdict judge_destination(const char *name, const struct pt_axis_geometry *g,
                                         const struct pt_move *m, char *msg, size_t size) {
    if (m->direction != 'p' && m->direction != 'n' && m->direction != 's')
        return refuse(PT_VERDICT_DIRECTION, msg, size, "%s direction '%c' is none of p, n or s",
                      name, m->direction);
    uint32_t c = to_controller(g, m->position);
    if (g->endless) {
        if (c < g->rotation_steps) return PT_VERDICT_OK;
        if (g->flipped)
            return refuse(
                PT_VERDICT_OUTSIDE_TRAVEL, msg, size,
                "%s position %" PRIu32 " out of range (%" PRId64 "..%" PRId32 ", mirrored)", name,
                m->position, (int64_t)g->max_pos - g->rotation_steps + 1, g->max_pos);
        return refuse(PT_VERDICT_OUTSIDE_TRAVEL, msg, size,
                      "%s position %" PRIu32 " out of range (0..%" PRIu32 ")", name, m->position,
                      g->rotation_steps - 1u);
    }
    int64_t high = travel_high(g);
    if ((int64_t)c <= high && high >= 0) return PT_VERDICT_OK;
    int64_t low_host = to_host(g, g->flipped ? high : 0),
            high_host = to_host(g, g->flipped ? 0 : high);
    return refuse(PT_VERDICT_OUTSIDE_TRAVEL, msg, size,
                  "%s position %" PRIu32 " outside the travel %" PRId64 "..%" PRId64
                  " of the limited axis%s",
                  name, m->position, low_host, high_host, g->flipped ? " (mirrored)" : "");
}

/* The controller target the library chooses for a destination: within the revolution that
 * holds the position, one revolution up or down as the direction rule asks (mirrored axes
 * run the other way round; exactly half a revolution goes the direct way). */
static int64_t library_target(const struct pt_axis_geometry *g, uint32_t c, char direction,
                              int32_t x) {
    int64_t r = g->rotation_steps;
    int64_t pos = ((int64_t)x % r + r) % r;
    int64_t base = (int64_t)x - pos;
    char rule = direction;
    if (g->flipped && rule == 'p')
        rule = 'n';
    else if (g->flipped && rule == 'n')
        rule = 'p';
    int64_t dest = c;
    if (rule == 'p' && dest < pos) return base + dest + r;
    if (rule == 'n' && pos < dest) return base + dest - r;
    if (rule == 's') {
        int64_t half = r / 2;
        if (pos < dest && dest - pos > half) return base + dest - r;
        if (pos >= dest && pos - dest > half) return base + dest + r;
    }
    return base + dest;
}

static const char *rule_words(char direction) {
    return direction == 'p'   ? "the rule 'p' (never lower)"
           : direction == 'n' ? "the rule 'n' (never higher)"
                              : "the shorter way";
}

enum pt_verdict pt_move_judge(int axis, const struct pt_axis_geometry *g, const struct pt_move *m,
                              const struct pt_axis_state *st, char *msg, size_t size) {
    const char *name = pt_axis_word(axis);
    if (size > 0) msg[0] = '\0';
    enum pt_verdict v = judge_speed(name, m, msg, size);
    if (v != PT_VERDICT_OK) return v;
    if (g->rotation_steps == 0)
        return refuse(PT_VERDICT_NO_REVOLUTION, msg, size,
                      "%s has no revolution configured (RotationSteps)", name);
    if (m->kind == PT_MOVE_TO) {
        v = judge_destination(name, g, m, msg, size);
        if (v != PT_VERDICT_OK) return v;
    }
    int64_t high = g->endless ? (int64_t)g->rotation_steps : travel_high(g);
    if (m->kind == PT_MOVE_BY) {
        /* A mirrored axis negates the distance: the most negative value has no opposite. */
        if (m->distance == INT32_MIN)
            return refuse(PT_VERDICT_DISTANCE, msg, size,
                          "%s distance %" PRId32 " out of range (-%d..%d)", name, m->distance,
                          INT32_MAX, INT32_MAX);
        if (!g->endless && high < 0)
            return refuse(PT_VERDICT_OUTSIDE_TRAVEL, msg, size,
                          "%s has no travel (MaxPos %" PRId32 ")", name, g->max_pos);
    }
    if (st == NULL) return PT_VERDICT_OK;

    int recovering = !st->homed && m->kind == PT_MOVE_BY && m->recovery;
    if (!st->homed && !recovering)
        return refuse(PT_VERDICT_NOT_HOMED, msg, size,
                      "%s is not homed: the move is refused (home it first%s)", name,
                      m->kind == PT_MOVE_BY ? ", or ask for a recovery move" : "");
    if (recovering) {
        int64_t d = m->distance < 0 ? -(int64_t)m->distance : (int64_t)m->distance;
        if (d > high)
            return refuse(PT_VERDICT_DISTANCE, msg, size,
                          "%s recovery move by %" PRId32 " is longer than the %s (%" PRId64
                          " microsteps): the position is not known before homing",
                          name, m->distance, g->endless ? "revolution" : "travel", high);
        return PT_VERDICT_OK;
    }
    if (!st->position_known || !pt_move_needs_position(g, m)) return PT_VERDICT_OK;

    int64_t x = st->controller_pos;
    if (m->kind == PT_MOVE_BY) {
        int64_t end = x + (g->flipped ? -(int64_t)m->distance : (int64_t)m->distance);
        if (end >= 0 && end <= high) return PT_VERDICT_OK;
        return refuse(PT_VERDICT_OUTSIDE_TRAVEL, msg, size,
                      "%s move by %" PRId32 " from %" PRId64 " would end at %" PRId64
                      ", outside the travel %" PRId64 "..%" PRId64 " of the limited axis",
                      name, m->distance, to_host(g, x), to_host(g, end),
                      g->flipped ? to_host(g, high) : 0, g->flipped ? to_host(g, 0) : high);
    }
    int64_t target =
        library_target(g, to_controller(g, m->position), m->direction, st->controller_pos);
    if (target >= 0 && target <= high) return PT_VERDICT_OK;
    return refuse(PT_VERDICT_CROSSES_WRAP, msg, size,
                  "%s move to %" PRIu32 " from %" PRId64
                  " by %s would cross a wrap that the "
                  "limited axis does not have (into its end stop)",
                  name, m->position, to_host(g, x), rule_words(m->direction));
}
