/* The command line: global options (getopt_long, stopping at the first command as POSIX asks),
 * then commands, each read by the grammar of its record in the command table. */
#define _GNU_SOURCE
#include <getopt.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "grammar/number.h"
#include "grammar/parser.h"
#include "head/head.h"
#include "output/json_out.h"
#include "output/plot.h"

static int fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* Returns EXIT_USAGE so that a caller can report and leave in one statement. */
static int fail(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "pantilt: ");
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
    return EXIT_USAGE;
}

/* A help request in the tokens from index first: "help [COMMAND]" as the first command, or
 * -h/--help anywhere among the commands (for the command word before it, if any). */
static int find_help(int argc, char **argv, int first, struct invocation *inv) {
    if (first < argc && strcmp(argv[first], "help") == 0) {
        inv->help = 1;
        if (first + 1 < argc) {
            /* The word after help must be a known command; words beyond it are not looked at. */
            if (command_find(argv[first + 1]) == NULL)
                return fail("help: unknown command '%s'", argv[first + 1]);
            inv->help_command = argv[first + 1];
        }
        return EXIT_OK;
    }
    const char *word = NULL;
    /* Scans the raw words before a grammar has run, so help is shown even when the commands around
       it are malformed. The last command word seen before -h is the one explained. */
    for (int i = first; i < argc; i++) {
        if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
            inv->help = 1;
            inv->help_command = word;
            return EXIT_OK;
        }
        if (command_find(argv[i]) != NULL) word = argv[i];
    }
    return EXIT_OK;
}

/* The checks of a command against the options and its place in the line. */
static int admit(const struct parser *p, const struct invocation *inv, const struct command *c) {
    /* Runs after the grammar has consumed the arguments and before inv->count is raised, and the
       CMD_ALONE test relies on both. */
    unsigned f = c->def->flags;
    if (inv->service && (f & CMD_NO_SERVICE))
        return parser_fail(p,
                           "has no meaning through pantiltd: run it without --service while the "
                           "service is stopped");
    if ((f & CMD_TEXT_ONLY) && inv->json)
        return parser_fail(p, "prints text only: leave out --json");
    if ((f & CMD_NOT_IN_SHELL) && inv->in_shell) return parser_fail(p, "already in the shell");
    /* A non-zero count means a command came before this one, and a remaining word means that
       something follows it. */
    if ((f & CMD_ALONE) && (inv->count != 0 || parser_peek(p) != NULL))
        return parser_fail(p, "draws a trace on its own: give it as the only command");
    if ((f & CMD_ALONE) && !plot_available())
        return parser_fail(p, "this pantilt was built without PLplot");
    return EXIT_OK;
}

/* The commands from p->next to the end. */
static int parse_commands(struct parser *p, struct invocation *inv) {
    /* Each command uses up at least its own word, so one slot per remaining word is enough and the
       array never has to grow. The extra slot keeps the size above zero when no words remain, as
       on an empty shell line. */
    inv->commands = calloc((size_t)(p->argc - p->next) + 1, sizeof *inv->commands);
    if (inv->commands == NULL) return fail("out of memory");
    while (parser_peek(p) != NULL) {
        struct command *c = &inv->commands[inv->count];
        const char *w = parser_take(p);
        memset(c, 0, sizeof *c);
        c->word = w;
        /* The default for a grammar that reads no axis or finds none given. */
        c->axis = AXIS_BOTH;
        c->def = command_find(w);
        /* Cleared during the lookup, so that the previous command's word is not still in p when an
           unknown one is reported. */
        p->word = NULL;
        if (c->def == NULL) return parser_fail(p, "unknown command '%s'", w);
        p->word = w;
        int rc = c->def->grammar(p, c);
        if (rc == EXIT_OK) rc = admit(p, inv, c);
        if (rc != EXIT_OK) return rc;
        /* Raised only once the command has passed, so a refused command is never counted. */
        inv->count++;
    }
    return EXIT_OK;
}

/* Starting at 256 keeps these values apart from the option letters; option_text and the error
   cases below use that border to tell the two kinds apart. */
enum { OPT_JSON = 256, OPT_DEG, OPT_TRACE, OPT_SERVICE, OPT_BUS_ADDRESS };

/* An entry whose last member is a letter shares the switch case of the short option. The all-zero
   entry ends the table for getopt_long. */
static const struct option long_options[] = {
    {"config", required_argument, NULL, 'c'},
    {"json", no_argument, NULL, OPT_JSON},
    {"deg", no_argument, NULL, OPT_DEG},
    {"trace", required_argument, NULL, OPT_TRACE},
    {"service", no_argument, NULL, OPT_SERVICE},
    {"bus-address", required_argument, NULL, OPT_BUS_ADDRESS},
    {"verbose", no_argument, NULL, 'v'},
    {"quiet", no_argument, NULL, 'q'},
    {"help", no_argument, NULL, 'h'},
    {"version", no_argument, NULL, 'V'},
    {NULL, 0, NULL, 0},
};

/* The option getopt_long just reported, as the user typed it: a long option is the last token
 * it read (up to any "="); a short one is its letter. */
static const char *option_text(int argc, char **argv, char *buf, size_t size) {
    const char *t = optind >= 1 && optind - 1 < argc ? argv[optind - 1] : "";
    /* Besides words that start with two dashes, this takes the optopt values that are not a
       letter: 0 for an unknown long option, and 256 or more for one from the table. */
    if (strncmp(t, "--", 2) == 0 || optopt == 0 || optopt >= 256) {
        /* Cuts off the value, so --json=1 is reported as --json. */
        const char *eq = strchr(t, '=');
        snprintf(buf, size, "%.*s", eq != NULL ? (int)(eq - t) : (int)strlen(t), t);
    } else {
        snprintf(buf, size, "-%c", optopt);
    }
    return buf;
}

/* Relies on the slot starting as NULL, which the memset in invocation_parse provides. It stores
   the pointer, not a copy, so argv must outlive the invocation. */
static int set_once(const char **slot, const char *value, const char *twice) {
    if (*slot != NULL) return fail("%s", twice);
    *slot = value;
    return EXIT_OK;
}

static int parse_options(int argc, char **argv, struct invocation *inv) {
    /* '+': options end at the first command, as POSIX asks (a command's "-100" stays an
     * argument); ':': a missing argument is told apart from an unknown option. */
    opterr = 0;
    /* In glibc, 0 makes getopt_long start afresh and read the leading '+' of the option string
       again, so this function can run more than once in a process. */
    optind = 0;
    for (;;) {
        int o = getopt_long(argc, argv, "+:c:vqhV", long_options, NULL);
        if (o == -1) break;
        char name[64];
        int rc = EXIT_OK;
        switch (o) {
            case 'c':
                rc = set_once(&inv->keyfile_path, optarg, "-c given twice (--config)");
                inv->keyfile_given = 1;
                break;
            case 'v':
                /* Both -v and -q simply assign, so the last one given wins. */
                inv->verbosity = VERBOSITY_VERBOSE;
                break;
            case 'q':
                inv->verbosity = VERBOSITY_QUIET;
                break;
            /* Only noted here: parsing goes on, so a bad option after -h is still an error. */
            case 'h':
                inv->help = 1;
                break;
            case 'V':
                inv->version = 1;
                break;
            case OPT_JSON:
                /* Refused while parsing, before a command has run. */
                if (!json_out_available())
                    return fail("--json: this pantilt was built without json-glib");
                inv->json = 1;
                break;
            case OPT_DEG:
                inv->deg = 1;
                break;
            case OPT_TRACE:
                rc = set_once(&inv->trace_path, optarg, "--trace given twice");
                break;
            case OPT_SERVICE:
                if (!head_service_available())
                    return fail("--service: this pantilt was built without GIO");
                inv->service = 1;
                break;
            case OPT_BUS_ADDRESS:
                rc = set_once(&inv->bus_address, optarg, "--bus-address given twice");
                break;
            case ':':
                return fail("%s needs %s", option_text(argc, argv, name, sizeof name),
                            optopt == 'c'               ? "a key file"
                            : optopt == OPT_TRACE       ? "a file"
                            : optopt == OPT_BUS_ADDRESS ? "a D-Bus address"
                                                        : "an argument");
            default:
                /* A known option lands here when it was given a value it does not take, as in
                   --json=1. The test for 0 has to come first, because strchr would find the
                   terminating zero and treat an unknown long option as a known one. */
                if (optopt != 0 && (optopt >= 256 || strchr("cvqhV", optopt) != NULL))
                    return fail("option '%s' takes no argument",
                                option_text(argc, argv, name, sizeof name));
                return fail("unknown option '%s'", option_text(argc, argv, name, sizeof name));
        }
        if (rc != EXIT_OK) return rc;
    }
    return EXIT_OK;
}

/* Goes through the options, then help and version, then the rules between options, and only then
   the commands. Clearing inv first leaves commands NULL, so invocation_free works after every
   return, early errors included. */
int invocation_parse(int argc, char **argv, struct invocation *inv) {
    memset(inv, 0, sizeof *inv);
    inv->verbosity = VERBOSITY_DEFAULT;
    int rc = parse_options(argc, argv, inv);
    if (rc != EXIT_OK) return rc;
    /* The '+' in the option string stopped getopt_long at the first word that is not an option,
       and optind is its index. */
    int first = optind;
    /* Asking for help or the version shows it and runs nothing. */
    if (inv->help || inv->version) return EXIT_OK;
    /* Comes before the checks below, so help is shown even for a combination of options that they
       would refuse. */
    rc = find_help(argc, argv, first, inv);
    if (rc != EXIT_OK || inv->help) return rc;

    if (first >= argc) return fail("no command given");
    if (inv->bus_address != NULL && !inv->service) return fail("--bus-address is for --service");
    if (inv->service && inv->keyfile_given)
        return fail("--service: pantiltd reads its own key file: leave out -c");
    if (inv->service && inv->trace_path != NULL)
        return fail(
            "--service: pantiltd polls the head itself: --trace works without "
            "--service only");
    /* Filled in after parsing, since set_once would take a path already present for a second -c.
       keyfile_given still tells the default from a path the user gave. */
    if (inv->keyfile_path == NULL) inv->keyfile_path = PT_DEFAULT_KEYFILE;
    struct parser p = {argc, argv, first, NULL, inv};
    return parse_commands(&p, inv);
}

/* Copies the session's options into a cleared record, with the strings shared rather than
   duplicated, so the session must outlive the line. trace_path is not passed on and stays NULL. */
int invocation_parse_line(int argc, char **argv, const struct invocation *session,
                          struct invocation *line) {
    memset(line, 0, sizeof *line);
    line->keyfile_path = session->keyfile_path;
    line->keyfile_given = session->keyfile_given;
    line->verbosity = session->verbosity;
    line->json = session->json;
    line->deg = session->deg;
    line->service = session->service;
    line->bus_address = session->bus_address;
    line->in_shell = 1;
    /* Starts at index 0 because argv[0] is already a command word here, not the program's name. */
    int rc = find_help(argc, argv, 0, line);
    if (rc != EXIT_OK || line->help) return rc;
    struct parser p = {argc, argv, 0, NULL, line};
    /* Gives a mistyped option its own message. A word such as -5 looks like a number, so it goes
       on to parse_commands and is looked up as a command there. */
    if (parser_peek(&p) != NULL && parser_peek(&p)[0] == '-' && !number_looks_like(parser_peek(&p)))
        return fail("options are given on the command line, not in the shell");
    return parse_commands(&p, line);
}

/* Frees the array alone, as the words and paths set during parsing point into argv or to
   constants. Resetting the pointer and the count makes a second call harmless. */
void invocation_free(struct invocation *inv) {
    free(inv->commands);
    inv->commands = NULL;
    inv->count = 0;
}
