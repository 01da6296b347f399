/* Stand-in for the platform's GPIO library: simulated lines, inspectable and breakable. */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "ugpio/ugpio.h"
#include "ugpio/ugpio_sim.h"

/* Holds only the line number and whether the claim has ended. Levels live in lines[], which is how
   they outlast close and free. */
struct ugpio {
    unsigned int gpio;
    int released;
};

static struct ugpio_sim_line lines[UGPIO_SIM_LINES];
/* One handle per line, in static storage: a line is claimed at most once at a time, and a
 * handle the caller keeps for the life of the process is never a leak. */
static struct ugpio handles[UGPIO_SIM_LINES];
/* The errno value each operation is to fail with, indexed by ugpio_sim_op; 0 lets it succeed. */
static int fault[UGPIO_SIM_OP_COUNT];
/* Stuck level of a broken line, -1 for a sound one; 0 after a reset means sound. */
static int broken_plus_one[UGPIO_SIM_LINES];
/* Changes with every level that may have changed, so that watchers can skip a look. */
static unsigned long generation;

#define CALL_LOG_SIZE 256
#define CALL_TEXT 64
static char call_log[CALL_LOG_SIZE][CALL_TEXT];
static size_t call_count;

static const struct {
    const char *name;
    unsigned int gpio;
} named_lines[] = {
    {"pan_motor_enable", 201},
    {"tilt_motor_enable", 202},
};

/* Keeps the first 256 calls and only counts later ones. snprintf cuts text to 63 characters plus
   the terminator. */
static void log_call(const char *fmt, unsigned int gpio, int arg, int with_arg) {
    if (call_count < CALL_LOG_SIZE) {
        if (with_arg)
            snprintf(call_log[call_count], CALL_TEXT, "%s %u %d", fmt, gpio, arg);
        else
            snprintf(call_log[call_count], CALL_TEXT, "%s %u", fmt, gpio);
    }
    call_count++;
}

/* Sets errno only when a fault is injected, so a passing check leaves it alone. */
static int failing(enum ugpio_sim_op op) {
    if (fault[op] == 0) return 0;
    errno = fault[op];
    return 1;
}

/* The range check must come first, since gpio indexes both arrays. A new claim keeps the line's
   last level and driven mark, so claiming alone does not change what a motor sees. */
static ugpio_t *claim(unsigned int gpio) {
    if (gpio >= UGPIO_SIM_LINES) {
        errno = EINVAL;
        return NULL;
    }
    if (lines[gpio].requested) {
        errno = EBUSY;
        return NULL;
    }
    ugpio_t *h = &handles[gpio];
    h->gpio = gpio;
    h->released = 0;
    lines[gpio].requested = 1;
    lines[gpio].request_count++;
    return h;
}

/* Callers test this before failing(), so a dead handle gives EBADF even when another fault is
   injected, and NULL is caught before h->gpio is used as an index. */
static int usable(const ugpio_t *h) {
    if (h == NULL || h->released) {
        errno = EBADF;
        return 0;
    }
    return 1;
}

ugpio_t *ugpio_request(unsigned int gpio, unsigned int flags) {
    /* Logged before any check, so refused calls appear in the log too. */
    log_call("request", gpio, (int)flags, 1);
    if (failing(UGPIO_SIM_REQUEST)) return NULL;
    return claim(gpio);
}

ugpio_t *ugpio_request_one_named(const char *name, unsigned int flags) {
    int gpio = ugpio_sim_named_line(name);
    /* Written here rather than through log_call because the entry holds a name, as in
       "request_named pan_motor_enable 0". An injected fault is reported ahead of ENOENT for an
       unknown name. */
    if (call_count < CALL_LOG_SIZE)
        snprintf(call_log[call_count], CALL_TEXT, "request_named %s %u", name ? name : "(null)",
                 flags);
    call_count++;
    if (failing(UGPIO_SIM_REQUEST_NAMED)) return NULL;
    if (gpio < 0) {
        errno = ENOENT;
        return NULL;
    }
    return claim((unsigned int)gpio);
}

int ugpio_full_open(ugpio_t *h) {
    log_call("full_open", h ? h->gpio : 0, 0, 0);
    if (!usable(h) || failing(UGPIO_SIM_FULL_OPEN)) return -1;
    lines[h->gpio].open = 1;
    return 0;
}

int ugpio_open(ugpio_t *h) {
    log_call("open", h ? h->gpio : 0, 0, 0);
    if (!usable(h) || failing(UGPIO_SIM_OPEN)) return -1;
    lines[h->gpio].open = 1;
    return 0;
}

int ugpio_direction_output(ugpio_t *h, int value) {
    log_call("direction_output", h ? h->gpio : 0, value, 1);
    if (!usable(h) || failing(UGPIO_SIM_DIRECTION_OUTPUT)) return -1;
    lines[h->gpio].is_output = 1;
    /* Any nonzero value counts as 1. Unlike ugpio_set_value, this call does not need the line to
       be open. */
    lines[h->gpio].value = value != 0;
    lines[h->gpio].driven = 1;
    generation++;
    return 0;
}

int ugpio_set_value(ugpio_t *h, int value) {
    log_call("set_value", h ? h->gpio : 0, value, 1);
    if (!usable(h) || failing(UGPIO_SIM_SET_VALUE)) return -1;
    /* Setting a level needs a prior ugpio_full_open or ugpio_open; a claim alone gives EBADF. */
    if (!lines[h->gpio].open) {
        errno = EBADF;
        return -1;
    }
    lines[h->gpio].value = value != 0;
    lines[h->gpio].driven = 1;
    generation++;
    return 0;
}

void ugpio_close(ugpio_t *h) {
    log_call("close", h ? h->gpio : 0, 0, 0);
    if (usable(h)) lines[h->gpio].open = 0;
}

void ugpio_free(ugpio_t *h) {
    log_call("free", h ? h->gpio : 0, 0, 0);
    if (h == NULL) return;
    /* A second free is logged but changes nothing, so free_count counts real releases. value and
       driven stay, and with them the level. */
    if (!h->released) {
        lines[h->gpio].requested = 0;
        lines[h->gpio].open = 0;
        lines[h->gpio].free_count++;
        h->released = 1;
    }
}

void ugpio_sim_reset(void) {
    memset(lines, 0, sizeof lines);
    /* Marking the handles released makes pointers from before the reset fail in usable(). */
    for (size_t i = 0; i < UGPIO_SIM_LINES; i++)
        handles[i].released = 1;
    memset(fault, 0, sizeof fault);
    memset(broken_plus_one, 0, sizeof broken_plus_one);
    call_count = 0;
    /* Counted up, not zeroed: a watcher holding an older number must see a change. */
    generation++;
}

int ugpio_sim_line_state(unsigned int gpio, struct ugpio_sim_line *out) {
    if (gpio >= UGPIO_SIM_LINES || out == NULL) return -1;
    *out = lines[gpio];
    return 0;
}

int ugpio_sim_named_line(const char *name) {
    if (name == NULL) return -1;
    for (size_t i = 0; i < sizeof named_lines / sizeof named_lines[0]; i++)
        if (strcmp(name, named_lines[i].name) == 0) return (int)named_lines[i].gpio;
    return -1;
}

void ugpio_sim_fail(enum ugpio_sim_op op, int err) {
    /* The unsigned cast lets one comparison reject negative values as well. */
    if ((unsigned)op < UGPIO_SIM_OP_COUNT) fault[op] = err;
}

size_t ugpio_sim_call_count(void) {
    /* call_count keeps rising past the log's size: after 300 calls this gives 256, the entries
       that ugpio_sim_call can return. */
    return call_count < CALL_LOG_SIZE ? call_count : CALL_LOG_SIZE;
}

const char *ugpio_sim_call(size_t index) {
    return index < ugpio_sim_call_count() ? call_log[index] : NULL;
}

static int is_named(unsigned int gpio) {
    for (size_t i = 0; i < sizeof named_lines / sizeof named_lines[0]; i++)
        if (named_lines[i].gpio == gpio) return 1;
    return 0;
}

int ugpio_sim_enable_level(unsigned int gpio) {
    return is_named(gpio) ? 0 : 1;
}

int ugpio_sim_level(unsigned int gpio) {
    if (gpio >= UGPIO_SIM_LINES) return -1;
    /* A broken line hides what is driven, but lines[] still records it, so mending brings the last
       driven level back. */
    if (broken_plus_one[gpio] != 0) return broken_plus_one[gpio] - 1;
    if (lines[gpio].driven) return lines[gpio].value;
    /* Idle: named lines are pulled up (their active-low enable off), the rest read 0. */
    return is_named(gpio) ? 1 : 0;
}

int ugpio_sim_enabling(unsigned int gpio) {
    if (gpio >= UGPIO_SIM_LINES) return 0;
    return ugpio_sim_level(gpio) == ugpio_sim_enable_level(gpio);
}

void ugpio_sim_break_line(unsigned int gpio, int level) {
    if (gpio >= UGPIO_SIM_LINES) return;
    /* Stores 0 for mended, 1 for stuck at 0 and 2 for stuck at 1, so the memset in ugpio_sim_reset
       mends all lines. */
    broken_plus_one[gpio] = level < 0 ? 0 : (level != 0) + 1;
    generation++;
}

unsigned long ugpio_sim_generation(void) {
    return generation;
}
