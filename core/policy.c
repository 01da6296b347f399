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

int pt_move_needs_position(const struct pt_frame *f, const struct pt_move *m) {
    /* An endless axis needs it only to tell where a relative move ends. */
    return m->kind != PT_MOVE_STOP && (!f->endless || m->kind == PT_MOVE_BY);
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
    if (m->kind == PT_MOVE_STOP) return PT_VERDICT_OK;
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
static enum pt_verdict judge_destination(const char *name, const struct pt_frame *f,
                                         const struct pt_move *m, char *msg, size_t size) {
    if (m->direction != 'p' && m->direction != 'n' && m->direction != 's')
        return refuse(PT_VERDICT_DIRECTION, msg, size, "%s direction '%c' is none of p, n or s",
                      name, m->direction);
    if (pt_frame_host_valid(f, m->position)) return PT_VERDICT_OK;
    int64_t low, high;
    pt_frame_host_range(f, &low, &high);
    if (f->endless)
        return refuse(PT_VERDICT_OUTSIDE_TRAVEL, msg, size,
                      "%s position %" PRId64 " out of range (%" PRId64 "..%" PRId64 ")", name,
                      m->position, low, high);
    return refuse(PT_VERDICT_OUTSIDE_TRAVEL, msg, size,
                  "%s position %" PRId64 " outside the travel %" PRId64 "..%" PRId64
                  " of the limited axis%s",
                  name, m->position, low, high, f->flipped ? " (mirrored)" : "");
}

static const char *rule_words(char direction) {
    return direction == 'p' ? "the rule 'p' (never lower)" : "the rule 'n' (never higher)";
}

/* A positioning move of a limited axis to a host position, the direct way: the rule handed
 * to the library names the way the target lies, so the library's choice of revolution is the
 * direct target itself. That holds while the count stands less than a revolution from it. */
static enum pt_verdict direct_to(const char *name, const struct pt_frame *f, int64_t here,
                                 int64_t target, uint32_t speed, struct pt_plan *p, char *msg,
                                 size_t size) {
    int64_t away = target - here;
    if (away >= (int64_t)f->rotation_steps || -away >= (int64_t)f->rotation_steps)
        return refuse(PT_VERDICT_OUTSIDE_TRAVEL, msg, size,
                      "%s stands at %" PRId64 ", a revolution or more from its travel: home it "
                      "before it moves",
                      name, here);
    p->call = PT_CALL_DEST;
    p->destination = pt_frame_library_destination(f, target);
    p->direction = away >= 0 ? 'p' : 'n';
    p->speed = speed;
    p->end_known = 1;
    p->end = target;
    return PT_VERDICT_OK;
}

static enum pt_verdict plan_limited(const char *name, const struct pt_frame *f,
                                    const struct pt_move *m, int64_t here, struct pt_plan *p,
                                    char *msg, size_t size) {
    int64_t low, high;
    pt_frame_host_range(f, &low, &high);
    switch (m->kind) {
        case PT_MOVE_TO:
            if ((m->direction == 'p' && m->position < here) ||
                (m->direction == 'n' && m->position > here))
                return refuse(PT_VERDICT_CROSSES_WRAP, msg, size,
                              "%s move to %" PRId64 " from %" PRId64
                              " by %s would cross a wrap that the limited axis does not have "
                              "(into its end stop)",
                              name, m->position, here, rule_words(m->direction));
            return direct_to(name, f, here, m->position, m->speed, p, msg, size);
        case PT_MOVE_BY: {
            int64_t end = here + m->distance;
            if (end < low || end > high)
                return refuse(PT_VERDICT_OUTSIDE_TRAVEL, msg, size,
                              "%s move by %" PRId32 " from %" PRId64 " would end at %" PRId64
                              ", outside the travel %" PRId64 "..%" PRId64 " of the limited axis",
                              name, m->distance, here, end, low, high);
            p->call = PT_CALL_DIST;
            p->distance = m->distance;
            p->speed = m->speed;
            p->end_known = 1;
            p->end = end;
            return PT_VERDICT_OK;
        }
        case PT_MOVE_RUN: {
            int64_t border = pt_frame_border(f, m->velocity);
            if ((m->velocity > 0 && here > border) || (m->velocity < 0 && here < border))
                return refuse(PT_VERDICT_OUTSIDE_TRAVEL, msg, size,
                              "%s stands at %" PRId64 ", beyond the border %" PRId64
                              " of its travel in the direction of the run",
                              name, here, border);
            int32_t v = m->velocity;
            uint32_t speed = v < 0 ? (uint32_t)(-(int64_t)v) : (uint32_t)v;
            enum pt_verdict r = direct_to(name, f, here, border, speed, p, msg, size);
            p->run_bounded = 1;
            return r;
        }
        case PT_MOVE_STOP:
            break;
    }
    p->call = PT_CALL_STOP;
    return PT_VERDICT_OK;
}

static enum pt_verdict plan_endless(const struct pt_frame *f, const struct pt_move *m,
                                    const struct pt_axis_state *st, struct pt_plan *p) {
    switch (m->kind) {
        case PT_MOVE_TO:
            /* The revolution of the target is the library's choice. */
            p->call = PT_CALL_DEST;
            p->destination = pt_frame_library_destination(f, m->position);
            p->direction = m->direction;
            p->speed = m->speed;
            p->end_known = 1;
            p->end = m->position;
            break;
        case PT_MOVE_BY:
            p->call = PT_CALL_DIST;
            p->distance = m->distance;
            p->speed = m->speed;
            if (st->position_known) {
                p->end_known = 1;
                p->end = pt_frame_clamp(
                    f, pt_frame_host_of_count(f, st->controller_pos) + (int64_t)m->distance);
            }
            break;
        case PT_MOVE_RUN:
            p->call = PT_CALL_CONT;
            p->velocity = m->velocity;
            break;
        case PT_MOVE_STOP:
            p->call = PT_CALL_STOP;
            break;
    }
    return PT_VERDICT_OK;
}

enum pt_verdict pt_move_plan(int axis, const struct pt_frame *f, const struct pt_move *m,
                             const struct pt_axis_state *st, struct pt_plan *plan, char *msg,
                             size_t size) {
    const char *name = pt_axis_word(axis);
    struct pt_plan p;
    memset(&p, 0, sizeof p);
    if (size > 0) msg[0] = '\0';
    if (m->kind == PT_MOVE_STOP) {
        p.call = PT_CALL_STOP;
        if (plan != NULL) *plan = p;
        return PT_VERDICT_OK;
    }
    enum pt_verdict v = judge_speed(name, m, msg, size);
    if (v != PT_VERDICT_OK) return v;
    if (f->rotation_steps == 0)
        return refuse(PT_VERDICT_NO_REVOLUTION, msg, size,
                      "%s has no revolution configured (RotationSteps)", name);
    if (m->kind == PT_MOVE_TO) {
        v = judge_destination(name, f, m, msg, size);
        if (v != PT_VERDICT_OK) return v;
    }
    int64_t low, high;
    pt_frame_host_range(f, &low, &high);
    int64_t length = f->endless ? (int64_t)f->rotation_steps : high - low;
    if (m->kind == PT_MOVE_BY) {
        /* A mirrored axis negates the distance: the most negative value has no opposite. */
        if (m->distance == INT32_MIN)
            return refuse(PT_VERDICT_DISTANCE, msg, size,
                          "%s distance %" PRId32 " out of range (-%d..%d)", name, m->distance,
                          INT32_MAX, INT32_MAX);
        if (!f->endless && high < low)
            return refuse(PT_VERDICT_OUTSIDE_TRAVEL, msg, size,
                          "%s has no travel (MaxPos %" PRId32 ")", name, f->max_pos);
    }
    if (st == NULL) return PT_VERDICT_OK;

    int recovering = !st->homed && m->kind == PT_MOVE_BY && m->recovery;
    if (!st->homed && !recovering)
        return refuse(PT_VERDICT_NOT_HOMED, msg, size,
                      "%s is not homed: the move is refused (home it first%s)", name,
                      m->kind == PT_MOVE_BY ? ", or ask for a recovery move" : "");
    if (recovering) {
        int64_t d = m->distance < 0 ? -(int64_t)m->distance : (int64_t)m->distance;
        if (d > length)
            return refuse(PT_VERDICT_DISTANCE, msg, size,
                          "%s recovery move by %" PRId32 " is longer than the %s (%" PRId64
                          " microsteps): the position is not known before homing",
                          name, m->distance, f->endless ? "revolution" : "travel", length);
        p.call = PT_CALL_DIST;
        p.distance = m->distance;
        p.speed = m->speed;
    } else if (f->endless) {
        v = plan_endless(f, m, st, &p);
    } else if (!st->position_known) {
        return refuse(PT_VERDICT_OUTSIDE_TRAVEL, msg, size,
                      "%s: the position is not known, and a limited axis moves only from a "
                      "known position",
                      name);
    } else {
        v = plan_limited(name, f, m, pt_frame_host_of_count(f, st->controller_pos), &p, msg,
                         size);
    }
    if (v == PT_VERDICT_OK && plan != NULL) *plan = p;
    return v;
}

enum pt_verdict pt_move_judge(int axis, const struct pt_frame *f, const struct pt_move *m,
                              const struct pt_axis_state *st, char *msg, size_t size) {
    return pt_move_plan(axis, f, m, st, NULL, msg, size);
}

void pt_plan_give(mcpt_dev *dev, const struct pt_plan *p) {
    switch (p->call) {
        case PT_CALL_DEST:
            mcpt_move_dest(dev, p->destination, p->speed, p->direction);
            break;
        case PT_CALL_DIST:
            mcpt_move_dist(dev, p->distance, p->speed);
            break;
        case PT_CALL_CONT:
            mcpt_move_cont(dev, p->velocity);
            break;
        case PT_CALL_STOP:
            mcpt_move_stop(dev);
            break;
    }
}
