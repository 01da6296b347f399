/*
 * Turns the words of a command line, or of one line typed in the shell, into an invocation:
 * settings plus an array of commands. Both entry points look for a help request first and then
 * hand the remaining tokens to parse_commands, which calls parse_command once per command word.
 * The take_ and optional_ helpers share a cursor over argv and move it past what they accept, so
 * an optional argument that does not fit is left to be read as the next command. The first error
 * prints one message and ends the parse with EXIT_USAGE. Parsed commands keep pointers into argv,
 * which must outlive them.
 */
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "command.h"
#include "findings.h"
#include "head.h"
#include "json_out.h"
#include "plot.h"
#include "number.h"
#include "register_fields.h"
#include "register_names.h"

/* The cursor next moves forward only; no token is ever given back. word is NULL while global
   options are read, so their messages carry no command name. */
struct parser {
    int argc;
    char **argv;
    int next;         /* index of the next unread token */
    const char *word; /* command being parsed */
};

/* Looks without consuming, and gives NULL at the end of the tokens. Callers advance next
   themselves once they accept the token. */
static const char *peek(const struct parser *p) {
    return p->next < p->argc ? p->argv[p->next] : NULL;
}

/* Reports a bad command line; the message names the command being parsed. */
static int fail(const struct parser *p, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* The result is EXIT_USAGE in every case, so a caller can report and leave in one return
   statement. */
static int fail(const struct parser *p, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "pantilt: ");
    if (p->word != NULL) fprintf(stderr, "%s: ", p->word);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
    return EXIT_USAGE;
}

/* Returns -2 for a word that is no axis and for NULL. That value must stay different from both
   axis numbers and from AXIS_BOTH, since callers test for it. */
static int axis_from_word(const char *t, int allow_both) {
    if (t == NULL) return -2;
    if (strcmp(t, "pan") == 0) return MCPT_AXIS_PAN;
    if (strcmp(t, "tilt") == 0) return MCPT_AXIS_TILT;
    if (allow_both && strcmp(t, "both") == 0) return AXIS_BOTH;
    return -2;
}

/* Exactly one axis is required here, so "both" is refused like any other wrong word. The token is
   consumed only when it is accepted. */
static int take_axis(struct parser *p, int *axis) {
    const char *t = peek(p);
    if (t == NULL) return fail(p, "missing axis (pan or tilt)");
    *axis = axis_from_word(t, 0);
    if (*axis == -2) return fail(p, "'%s' is not an axis (pan or tilt)", t);
    p->next++;
    return EXIT_OK;
}

/* An axis where one may stand; absent means both axes. */
static void optional_axis(struct parser *p, int *axis) {
    int a = axis_from_word(peek(p), 1);
    *axis = AXIS_BOTH;
    /* A word that is no axis stays unread: in "stop home", stop applies to both axes and home
       becomes the next command. */
    if (a != -2) {
        *axis = a;
        p->next++;
    }
}

/* Requires a number within min..max, both ends included. what names the value in the messages, and
   the token is consumed only on success. */
static int take_number(struct parser *p, const char *what, int64_t min, int64_t max,
                       int64_t *value) {
    const char *t = peek(p);
    if (t == NULL) return fail(p, "missing %s", what);
    enum number_result r = number_parse(t, value);
    if (r == NUMBER_MALFORMED) return fail(p, "'%s' is not a number (%s)", t, what);
    /* The too-large result is tested first, so the value is compared with the limits only when the
       number could be represented. */
    if (r == NUMBER_TOO_LARGE || *value < min || *value > max)
        return fail(p, "%s %s out of range (%" PRId64 "..%" PRId64 ")", what, t, min, max);
    p->next++;
    return EXIT_OK;
}

/* A number where one may stand: taken when the next token starts like a number. */
static int optional_number(struct parser *p, const char *what, int64_t min, int64_t max,
                           int64_t *value, int *present) {
    /* Without a number, value keeps the default the caller put there. A token that looks like a
       number but is malformed or out of range is an error, not the start of the next command. */
    const char *t = peek(p);
    *present = t != NULL && number_looks_like(t);
    return *present ? take_number(p, what, min, max, value) : EXIT_OK;
}

/* A number of microsteps, or of degrees with the suffix "deg" (converted later). */
static int take_amount(struct parser *p, const char *what, int64_t min, int64_t max, int64_t *value,
                       double *degrees, int *in_degrees) {
    /* min and max apply to microsteps only. For an amount in degrees, value is left as the caller
       set it and the number goes to degrees, so the caller must record in_degrees to know which of
       the two counts. */
    const char *t = peek(p);
    *in_degrees = t != NULL && number_is_degrees(t);
    if (!*in_degrees) return take_number(p, what, min, max, value);
    enum number_result r = number_parse_degrees(t, degrees);
    if (r == NUMBER_MALFORMED) return fail(p, "'%s' is not a number of degrees (%s)", t, what);
    if (r == NUMBER_TOO_LARGE) return fail(p, "%s %s out of range", what, t);
    p->next++;
    return EXIT_OK;
}

/* The speed is optional: in "move pan by 100 home" the word home does not look like a number, so
   the default speed is used and home is parsed next. With a speed in degrees, speed still holds
   the default and DEG_SPEED marks speed_deg as the one that counts. */
static int take_speed(struct parser *p, struct command *c) {
    int64_t v = SPEED_DEFAULT;
    const char *t = peek(p);
    int rc = EXIT_OK;
    if (t != NULL && number_looks_like(t)) {
        int in_degrees;
        rc = take_amount(p, "speed", 1, SPEED_MAX, &v, &c->speed_deg, &in_degrees);
        if (in_degrees) c->deg |= DEG_SPEED;
    }
    c->speed = (uint32_t)v;
    return rc;
}

/* A register by name or number, or REG.FIELD by name; need is ACCESS_R or ACCESS_W. */
static int take_register(struct parser *p, struct command *c, unsigned need) {
    const char *t = peek(p);
    if (t == NULL) return fail(p, "missing register (name or number)");
    /* A NULL field means the whole register word; the write command chooses its value range by
       this. */
    c->field = NULL;
    if (number_looks_like(t)) {
        int64_t v;
        /* A register given by number must exist in the register table, but its access is not
           checked. This is the way round the read-only and write-only refusals that the messages
           below offer. take_number has already consumed the token. */
        int rc = take_number(p, "register", 0, 255, &v);
        if (rc != EXIT_OK) return rc;
        if (register_of_code((uint8_t)v) == NULL)
            return fail(p, "0x%02X is not a register of the TMC5130", (unsigned)v);
        c->reg = (uint8_t)v;
        return EXIT_OK;
    }
    char name[32];
    const char *dot = strchr(t, '.');
    /* Only the part before the first dot is the register name. It may have at most 31 characters,
       because the copy needs room for its terminator. */
    size_t n = dot != NULL ? (size_t)(dot - t) : strlen(t);
    if (n >= sizeof name) return fail(p, "'%s' is not a register name (try a number)", t);
    memcpy(name, t, n);
    name[n] = '\0';
    const struct register_name *r = register_by_name(name);
    if (r == NULL) return fail(p, "'%s' is not a register name (try a number)", name);
    if (dot != NULL) {
        /* The field is looked up within this register, so the same field name may occur in several
           registers. */
        c->field = register_field_by_name(r->number, dot + 1);
        if (c->field == NULL) return fail(p, "%s has no field '%s'", r->name, dot + 1);
        /* A field is changed by reading the word and writing it back. */
        if (need == ACCESS_W && (r->access & ACCESS_R) == 0)
            return fail(p,
                        "%s is write-only: a field cannot be changed without reading the "
                        "word (write the whole word)",
                        r->name);
    }
    /* Reached for names only. For a field to be written, read access was already required above,
       and write access is required here as well. */
    if ((r->access & need) == 0)
        return fail(p,
                    need == ACCESS_R ? "%s is write-only (give its number to read it anyway)"
                                     : "%s is read-only (give its number to write it anyway)",
                    r->name);
    c->reg = r->number;
    p->next++;
    return EXIT_OK;
}

static int parse_move(struct parser *p, struct command *c) {
    int rc = take_axis(p, &c->axis);
    if (rc != EXIT_OK) return rc;
    const char *how = peek(p);
    if (how == NULL) return fail(p, "missing 'by' or 'to'");
    /* The word is consumed before it is recognised; this does no harm because an unknown one ends
       the parse. */
    p->next++;
    int64_t v = 0;
    int in_degrees = 0;
    if (strcmp(how, "by") == 0) {
        c->kind = CMD_MOVE_BY;
        /* The range is symmetric and leaves out INT32_MIN, so a distance can be negated without
           overflowing int32_t. */
        rc = take_amount(p, "distance", -INT32_MAX, INT32_MAX, &v, &c->amount_deg, &in_degrees);
        c->distance = (int32_t)v;
    } else if (strcmp(how, "to") == 0) {
        c->kind = CMD_MOVE_TO;
        rc = take_amount(p, "position", 0, UINT32_MAX, &v, &c->amount_deg, &in_degrees);
        c->position = (uint32_t)v;
        /* Direction 's' applies unless a single letter p, n or s follows the position. */
        c->direction = 's';
        const char *d = peek(p);
        /* The length test keeps words like "pos" out: in "move pan to 100 pos" it is the next
           command, not direction p. The test for an empty token is needed because strchr also
           finds the terminating null of "pns". */
        if (rc == EXIT_OK && d != NULL && d[0] != '\0' && d[1] == '\0' && strchr("pns", d[0])) {
            c->direction = d[0];
            p->next++;
        }
    } else {
        return fail(p, "'%s' is neither 'by' nor 'to'", how);
    }
    /* Distance or position and speed have separate bits, so one may be in degrees and the other in
       microsteps. */
    if (in_degrees) c->deg |= DEG_AMOUNT;
    /* The speed comes last, after the direction if there is one: "move pan to 100 p 500". */
    return rc != EXIT_OK ? rc : take_speed(p, c);
}

static int parse_power(struct parser *p, struct command *c) {
    int rc = take_axis(p, &c->axis);
    if (rc != EXIT_OK) return rc;
    const char *m = peek(p);
    /* Showing is the default. A following word other than "default" or "max" is not an error but
       is left as the next command. */
    c->kind = CMD_POWER_SHOW;
    if (m != NULL && strcmp(m, "default") == 0) {
        c->kind = CMD_POWER_SET;
        c->power_mode = MCPT_POWER_DEFAULT;
        p->next++;
    } else if (m != NULL && strcmp(m, "max") == 0) {
        c->kind = CMD_POWER_SET;
        c->power_mode = MCPT_POWER_MAX;
        p->next++;
    }
    return EXIT_OK;
}

/* Commands that need the axes configured from a key file. */
static int needs_keyfile(enum command_kind k) {
    /* A kind not listed falls to the default and is accepted without a key file, so a new command
       that relies on configured axes must be added here. */
    switch (k) {
        case CMD_HOME:
        case CMD_MOVE_BY:
        case CMD_MOVE_TO:
        case CMD_RUN:
        case CMD_WATCH:
        case CMD_POS:
        case CMD_POWER_SET:
        case CMD_POWER_SHOW:
        case CMD_DEMO:
        case CMD_DIAGNOSE:
            return 1;
        default:
            return 0;
    }
}

static int parse_command(struct parser *p, struct command *c) {
    /* Takes the command word without checking for the end, so the caller must have seen a token
       with peek. */
    const char *w = p->argv[p->next++];
    int64_t v = 0;
    int present;
    int rc = EXIT_OK;
    /* Clearing first matters because the degree bits are only ever added with |=, and because
       fields a command does not use must read as zero or NULL. */
    memset(c, 0, sizeof *c);
    c->word = w;
    c->axis = AXIS_BOTH;
    p->word = w;

    if (strcmp(w, "home") == 0) {
        c->kind = CMD_HOME;
    } else if (strcmp(w, "move") == 0) {
        rc = parse_move(p, c);
    } else if (strcmp(w, "run") == 0) {
        c->kind = CMD_RUN;
        rc = take_axis(p, &c->axis);
        int in_degrees = 0;
        if (rc == EXIT_OK)
            rc = take_amount(p, "speed", -(int64_t)SPEED_MAX, SPEED_MAX, &v, &c->speed_deg,
                             &in_degrees);
        if (in_degrees) c->deg |= DEG_SPEED;
        /* Zero has to be tested in the unit that was given: with degrees v is still 0 from its
           initialisation, so testing v alone would refuse every speed in degrees. */
        if (rc == EXIT_OK && (in_degrees ? c->speed_deg == 0.0 : v == 0))
            return fail(p, "speed 0 changes nothing (use 'stop')");
        c->velocity = (int32_t)v;
    } else if (strcmp(w, "stop") == 0) {
        c->kind = CMD_STOP;
        optional_axis(p, &c->axis);
    } else if (strcmp(w, "wait") == 0) {
        c->kind = CMD_WAIT;
        optional_axis(p, &c->axis);
        /* Set before the call, because optional_number leaves v alone when no timeout is given. In
           "wait pan home" the default applies and home is the next command. */
        v = WAIT_DEFAULT_S;
        rc = optional_number(p, "timeout", 0, DURATION_MAX_S, &v, &present);
        c->seconds = (uint32_t)v;
    } else if (strcmp(w, "watch") == 0) {
        c->kind = CMD_WATCH;
        rc = take_number(p, "seconds", 0, DURATION_MAX_S, &v);
        c->seconds = (uint32_t)v;
    } else if (strcmp(w, "pos") == 0) {
        c->kind = CMD_POS;
        optional_axis(p, &c->axis);
    } else if (strcmp(w, "stat") == 0) {
        c->kind = CMD_STAT;
        optional_axis(p, &c->axis);
    } else if (strcmp(w, "power") == 0) {
        rc = parse_power(p, c);
    } else if (strcmp(w, "read") == 0) {
        c->kind = CMD_READ;
        rc = take_axis(p, &c->axis);
        if (rc == EXIT_OK) rc = take_register(p, c, ACCESS_R);
    } else if (strcmp(w, "write") == 0) {
        c->kind = CMD_WRITE;
        rc = take_axis(p, &c->axis);
        if (rc == EXIT_OK) rc = take_register(p, c, ACCESS_W);
        /* A field takes its own limits. A whole word may be written as signed or unsigned, hence
           the range from INT32_MIN to UINT32_MAX. */
        if (rc == EXIT_OK && c->field != NULL)
            rc = take_number(p, c->field->name, register_field_min(c->field),
                             register_field_max(c->field), &v);
        else if (rc == EXIT_OK)
            rc = take_number(p, "value", INT32_MIN, UINT32_MAX, &v);
        /* Keeps the low 32 bits, so -1 and 4294967295 both give 0xFFFFFFFF. */
        c->value = (uint32_t)(v & 0xFFFFFFFF);
    } else if (strcmp(w, "regs") == 0) {
        c->kind = CMD_REGS;
        optional_axis(p, &c->axis);
    } else if (strcmp(w, "demo") == 0) {
        c->kind = CMD_DEMO;
    } else if (strcmp(w, "shell") == 0) {
        c->kind = CMD_SHELL;
    } else if (strcmp(w, "plot") == 0) {
        c->kind = CMD_PLOT;
        if (peek(p) == NULL) return fail(p, "missing trace file");
        /* The file name is taken as it stands, even if it begins with a dash. The order is fixed:
           trace file, then -o, then the output file. */
        c->plot_trace = p->argv[p->next++];
        if (peek(p) == NULL || strcmp(peek(p), "-o") != 0) return fail(p, "missing -o FILE");
        p->next++;
        if (peek(p) == NULL) return fail(p, "-o needs a file (.svg or .png)");
        c->plot_out = p->argv[p->next++];
    } else if (strcmp(w, "diagnose") == 0) {
        c->kind = CMD_DIAGNOSE;
        c->passes = DIAGNOSE_PASSES_DEFAULT;
        c->patrol = DIAGNOSE_PATROL_DEFAULT;
        /* Reads "passes N" and "patrol N" in either order; a repeated one overrides the earlier
           value. The first other word ends the loop and is left as the next command. */
        for (const char *t; rc == EXIT_OK && (t = peek(p)) != NULL;) {
            int is_passes = strcmp(t, "passes") == 0;
            if (!is_passes && strcmp(t, "patrol") != 0) break;
            p->next++;
            /* At least one pass is required, while patrol may be 0. The keyword itself serves as
               the name of the value in messages. */
            rc = take_number(p, t, is_passes ? 1 : 0, DIAGNOSE_COUNT_MAX, &v);
            if (is_passes)
                c->passes = (uint32_t)v;
            else
                c->patrol = (uint32_t)v;
        }
    } else {
        /* Cleared so that the message does not begin with the unknown word as if it were a
           command. */
        p->word = NULL;
        return fail(p, "unknown command '%s'", w);
    }
    return rc;
}

/* A help request in the tokens from index first: "help [COMMAND]" as the first command, or
 * -h/--help anywhere (for the command word before it, if any). */
static int find_help(int argc, char **argv, int first, struct invocation *inv) {
    /* "help" counts only as the first token, while the options below are found at any position.
       help_command stays NULL when no command is named. */
    if (first < argc && strcmp(argv[first], "help") == 0) {
        inv->help = 1;
        if (first + 1 < argc) {
            if (!command_known(argv[first + 1])) {
                fprintf(stderr, "pantilt: help: unknown command '%s'\n", argv[first + 1]);
                return EXIT_USAGE;
            }
            inv->help_command = argv[first + 1];
        }
        return EXIT_OK;
    }
    const char *word = NULL;
    for (int i = first; i < argc; i++) {
        /* The nearest command word before the option is the one explained: "home stop -h" gives
           the help of stop. */
        if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
            inv->help = 1;
            inv->help_command = word;
            return EXIT_OK;
        }
        /* The value of -c is a file name, not a command word. */
        if (strcmp(argv[i], "-c") == 0 || strcmp(argv[i], "--config") == 0)
            i++;
        else if (command_known(argv[i]))
            word = argv[i];
    }
    return EXIT_OK;
}

/* The commands from p->next to the end. */
static int parse_commands(struct parser *p, struct invocation *inv) {
    /* One slot for each remaining token is enough, because every command consumes at least its own
       word. The array belongs to inv and is released by invocation_free, also after a failed
       parse. */
    inv->commands = calloc((size_t)(p->argc - p->next), sizeof *inv->commands);
    if (inv->commands == NULL) return fail(p, "out of memory");
    while (peek(p) != NULL) {
        struct command *c = &inv->commands[inv->count];
        int rc = parse_command(p, c);
        if (rc != EXIT_OK) return rc;
        if (inv->service && (c->kind == CMD_DEMO))
            return fail(p,
                        "has no meaning through pantiltd: run it without --service while "
                        "the service is stopped");
        /* Through the service no key file is needed here, so the test is skipped for it. */
        if (needs_keyfile(c->kind) && inv->keyfile_path == NULL && !inv->service)
            return fail(p, "needs a key file (-c FILE): without one the axes are not configured");
        if (c->kind == CMD_DEMO && inv->json) return fail(p, "prints text only: leave out --json");
        if (c->kind == CMD_SHELL && inv->in_shell) return fail(p, "already in the shell");
        /* A count above zero means a command came before plot, and an unread token means something
           follows it. */
        if (c->kind == CMD_PLOT && (inv->count != 0 || peek(p) != NULL))
            return fail(p, "draws a trace on its own: give it as the only command");
        if (c->kind == CMD_PLOT && !plot_available())
            return fail(p, "this pantilt was built without PLplot");
        /* Counted only after the checks, so count never includes a refused command. */
        inv->count++;
    }
    return EXIT_OK;
}

int invocation_parse(int argc, char **argv, struct invocation *inv) {
    /* Reading starts at index 1, after the program name. */
    struct parser p = {argc, argv, 1, NULL};
    /* Cleared before the first return, so invocation_free can be called whatever the result. */
    memset(inv, 0, sizeof *inv);
    inv->verbosity = VERBOSITY_DEFAULT;

    /* Asking for help anywhere shows it and runs nothing. */
    int rc = find_help(argc, argv, 1, inv);
    /* Help is settled before the options are read, so a wrong option elsewhere on the line does
       not get in its way. */
    if (rc != EXIT_OK || inv->help) return rc;

    /* Options must stand before the first command. A token such as "-5" looks like a number and
       ends the loop, to be refused later as an unknown command. */
    for (const char *t; (t = peek(&p)) != NULL && t[0] == '-' && !number_looks_like(t);) {
        p.next++;
        if (strcmp(t, "-v") == 0 || strcmp(t, "--verbose") == 0) {
            inv->verbosity = VERBOSITY_VERBOSE;
        } else if (strcmp(t, "-V") == 0 || strcmp(t, "--version") == 0) {
            inv->version = 1;
            /* Returns at once: no command is required, and tokens after the option are not looked
               at. */
            return EXIT_OK;
        } else if (strcmp(t, "--json") == 0) {
            if (!json_out_available())
                return fail(&p, "--json: this pantilt was built without json-glib");
            inv->json = 1;
        } else if (strcmp(t, "--deg") == 0) {
            inv->deg = 1;
        } else if (strcmp(t, "--trace") == 0) {
            if (inv->trace_path != NULL) return fail(&p, "%s given twice", t);
            if (peek(&p) == NULL) return fail(&p, "%s needs a file", t);
            inv->trace_path = p.argv[p.next++];
        } else if (strcmp(t, "--service") == 0) {
            if (!head_service_available())
                return fail(&p, "--service: this pantilt was built without GIO");
            inv->service = 1;
        } else if (strcmp(t, "--bus-address") == 0) {
            if (inv->bus_address != NULL) return fail(&p, "%s given twice", t);
            if (peek(&p) == NULL) return fail(&p, "%s needs a D-Bus address", t);
            inv->bus_address = p.argv[p.next++];
        } else if (strcmp(t, "-q") == 0 || strcmp(t, "--quiet") == 0) {
            inv->verbosity = VERBOSITY_QUIET;
        } else if (strcmp(t, "-c") == 0 || strcmp(t, "--config") == 0) {
            if (inv->keyfile_path != NULL) return fail(&p, "%s given twice", t);
            if (peek(&p) == NULL) return fail(&p, "%s needs a key file", t);
            inv->keyfile_path = p.argv[p.next++];
        } else {
            return fail(&p, "unknown option '%s'", t);
        }
    }
    if (peek(&p) == NULL) return fail(&p, "no command given");
    /* Combinations are judged after the loop, so the order in which the options were given does
       not matter. */
    if (inv->bus_address != NULL && !inv->service)
        return fail(&p, "--bus-address is for --service");
    if (inv->service && inv->keyfile_path != NULL)
        return fail(&p, "--service: pantiltd reads its own key file: leave out -c");
    if (inv->service && inv->trace_path != NULL)
        return fail(&p,
                    "--service: pantiltd polls the head itself: --trace works without "
                    "--service only");
    if (inv->deg && inv->keyfile_path == NULL && !inv->service)
        return fail(&p, "--deg needs a key file (-c FILE): it gives the microsteps per revolution");
    return parse_commands(&p, inv);
}

/* Parses one shell line with the settings of the session. Here argv[0] is already the first
   command word, so reading starts at 0. The paths and the bus address are shared with the session,
   not copied, so they must outlive the line. */
int invocation_parse_line(int argc, char **argv, const struct invocation *session,
                          struct invocation *line) {
    struct parser p = {argc, argv, 0, NULL};
    memset(line, 0, sizeof *line);
    line->keyfile_path = session->keyfile_path;
    line->verbosity = session->verbosity;
    line->json = session->json;
    line->deg = session->deg;
    line->service = session->service;
    line->bus_address = session->bus_address;
    /* Makes parse_commands refuse a second shell inside this one. */
    line->in_shell = 1;
    int rc = find_help(argc, argv, 0, line);
    if (rc != EXIT_OK || line->help) return rc;
    /* Only a leading option is caught here; later tokens are judged by the command that reads
       them. */
    if (peek(&p) != NULL && peek(&p)[0] == '-' && !number_looks_like(peek(&p)))
        return fail(&p, "options are given on the command line, not in the shell");
    return parse_commands(&p, line);
}

/* Frees the command array only, since the strings belong to argv. The pointer and count are reset,
   so a second call frees nothing. */
void invocation_free(struct invocation *inv) {
    free(inv->commands);
    inv->commands = NULL;
    inv->count = 0;
}
