/*
 * Holds the help texts and prints them: the full usage, the help of one command, the version and a
 * short hint. One table describes the commands; the full usage walks it in order, while the help
 * of one command and the test for a known command look a word up in it. The option list is a
 * single string shared by both kinds of help. Nothing here changes state, so the functions can be
 * called in any order.
 */
#include <stdio.h>
#include <string.h>

#include "command.h"

#ifndef PANTILT_VERSION
/* Must be a string literal, since version_print joins it to its format at compile time; for the
   same reason it must not contain a percent sign. */
#define PANTILT_VERSION "unknown"
#endif

/* One command of the grammar: its synopsis and summary for the overview, and the details that
 * 'help COMMAND' and 'COMMAND --help' add. The overview and the man page come from this table. */
struct command_help {
    /* The bare command word, compared exactly and with case: "stop" is found, "Stop" is not. */
    const char *name;
    /* Starts with the command word, because the help of one command puts it straight after "Usage:
       pantilt [OPTION]...". Its length decides the layout in usage_print. */
    const char *synopsis;
    /* Written without a final full stop: usage_print_command adds one, usage_print does not. */
    const char *summary;
    /* Whole lines, each with its own line feed, as the option list follows after one blank line. A
       command with nothing to add has "" and not NULL, since the first character is read without a
       NULL check. */
    const char *details;
};

/* The order here is the order in the printed command list. An entry stays whatever the build
   includes: plot is listed, and counts as known, even without PLplot. */
static const struct command_help commands[] = {
    {"home", "home", "home both axes (pan to 0, tilt to 57600)",
     "Drives both axes onto their reference flags and measures their speed (up to about\n"
     "13 s). Prints per axis the outcome, the speed factor (speed_comp, 4096 = 1.0) and its\n"
     "ratio, the homing time, and for a failed axis what the library logged. Moves need a\n"
     "successful homing of their axis in the same session.\n"},
    {"move", "move AXIS by DIST [SPEED] | move AXIS to POS [p|n|s] [SPEED]",
     "move by a distance, or to a position in the revolution",
     "DIST and POS are microsteps, or degrees with the suffix deg (90deg); SPEED is\n"
     "microsteps/s or degrees/s (30deg). 'to' takes p (never lowers the position), n (never\n"
     "raises it) or s (default, the shorter way). Refused (exit 6) on an axis not homed.\n"},
    {"run", "run AXIS SPEED", "run at a signed speed until stopped",
     "SPEED is signed microsteps/s or degrees/s. The motor does not stop by itself: the tool\n"
     "stops it when the commands end or a signal arrives. Refused on an axis not homed.\n"},
    {"stop", "stop [AXIS]", "ramp down to standstill", ""},
    {"wait", "wait [AXIS] [TIMEOUT]", "wait until the axes stand still",
     "TIMEOUT in seconds (default 30). A time-out ends the commands with exit 5; the axes\n"
     "the tool set moving are then stopped.\n"},
    {"watch", "watch SECONDS", "print both axes every 100 ms",
     "With --json one JSON object per sample (JSON Lines).\n"},
    {"pos", "pos [AXIS]", "print the position", "In degrees with --deg.\n"},
    {"stat", "stat [AXIS]", "print status (ok/error) and motion, and why",
     "For an axis in error the finding behind it (lost steps with the deviation, missed\n"
     "flag triggers, a failed homing); for an axis not homed in this session, that it is not.\n"},
    {"power", "power AXIS [default|max]", "choose the motor current, or show it", ""},
    {"read", "read AXIS REG[.FIELD]", "read a controller register, decoded by its fields",
     "REG is a name such as DRV_STATUS or a number 0..255 of a register the TMC5130 has.\n"
     "Reading RAMP_STAT clears its latch flags, which the position poll uses.\n"},
    {"write", "write AXIS REG[.FIELD] VALUE", "write a controller register or one field",
     "A field is changed by read-modify-write; a write-only register takes whole words only.\n"},
    {"regs", "regs [AXIS]", "dump the readable registers with their fields", ""},
    {"diagnose", "diagnose [passes N] [patrol M]",
     "check the head: controllers, homing, flag edge, patrol",
     "Per axis: the controller answers (IOIN VERSION 0x11), GSTAT, DRV_STATUS faults, homing\n"
     "with a speed factor in the accepted range, the spread of the flag edge latched over N\n"
     "passes each way (default 5) against the tolerance, and a patrol of M moves over the\n"
     "flag (default 6) without a finding. Prints a table and a verdict; exit 0 good, 7 bad.\n"},
    {"plot", "plot TRACE -o FILE.svg|FILE.png", "draw a trace of --trace or of the simulated head",
     "Draws each axis's position against time, with moves, flag latches and findings marked.\n"
     "Needs no head and no key file. Built only with PLplot.\n"},
    {"demo", "demo", "home, patrol over both flags, check the result", "Prints text only.\n"},
    {"shell", "shell", "read commands line by line from standard input",
     "One session for many lines: each line has the grammar of the command line; an error\n"
     "ends the line, not the session. With a terminal, line editing and history. 'quit' or\n"
     "end of input ends it; the exit status is that of the last failed line, 0 if none.\n"},
    {"help", "help [COMMAND]", "show this help, or the help of one command", ""},
};

/* Taken from the array itself, so a new entry is counted without a change here and the table needs
   no end marker. */
#define COMMAND_COUNT (sizeof commands / sizeof commands[0])

/* Returns a pointer into the static table, which the caller must not free, or NULL when the word
   is NULL or matches no name. */
static const struct command_help *find(const char *word) {
    /* The NULL test stands in the loop condition so that strcmp is never handed a NULL word. */
    for (size_t i = 0; word != NULL && i < COMMAND_COUNT; i++)
        if (strcmp(commands[i].name, word) == 0) return &commands[i];
    return NULL;
}

/* Answers from the help table alone, so a command without an entry there is unknown to the callers
   of this function. */
int command_known(const char *word) {
    return find(word) != NULL;
}

/* Passed as a %s argument and not as a format, so a percent sign added here would print as it
   stands. */
static const char options[] =
    "Options:\n"
    "  -c, --config KEYFILE  configure both axes from KEYFILE; without it only stop,\n"
    "                        wait, stat, read, write, regs and plot are available\n"
    "      --json            print one JSON object per command (JSON Lines for watch)\n"
    "      --deg             print positions in degrees\n"
    "      --trace FILE      write every poll to FILE as CSV (time, axis, position,\n"
    "                        status, motion, latch seen)\n"
    "      --service         drive the head through pantiltd over D-Bus (the system\n"
    "                        bus) instead of opening the device; the service reads its\n"
    "                        own key file, so -c, --trace and demo are refused\n"
    "      --bus-address ADDR  with --service: the bus at ADDR instead of the system bus\n"
    "  -v, --verbose         also show the library's information messages\n"
    "  -q, --quiet           show none of the library's messages (errors and warnings\n"
    "                        are shown by default)\n"
    "  -h, --help            show this help (after a command: the command's help)\n"
    "  -V, --version         show the version\n";

/* The numbers are written out by hand and do not follow the EXIT_ constants; a changed code has to
   be changed here too. For signals the sum is 128 plus the number: SIGINT is 2, which gives 130. */
static const char exit_status[] =
    "Exit status:\n"
    "  0    success\n"
    "  1    bad command line (nothing was touched)\n"
    "  2    no device, or a controller that does not answer; pantiltd holds the head\n"
    "       (without --service) or cannot be reached (with it)\n"
    "  3    homing failed\n"
    "  4    key file unreadable or incomplete, or an axis failed to configure\n"
    "  5    a command did not succeed (wait timed out, demo check failed)\n"
    "  6    a move on an axis not homed in this session\n"
    "  7    diagnose found a fault\n"
    "  128+N  ended by signal N (130 SIGINT, 143 SIGTERM, 129 SIGHUP, 141 SIGPIPE),\n"
    "       after stopping\n"
    "       every axis and waiting a few seconds for standstill\n";

/* The stream is the caller's choice, so help that was asked for can go to standard output. */
void usage_print(FILE *out) {
    fprintf(out,
            "Usage: pantilt [OPTION]... COMMAND [ARGS]... [COMMAND [ARGS]...]...\n"
            "Home, move, watch, diagnose and inspect a pan/tilt head through /dev/pantilt.\n"
            "\n"
            "One invocation is one session: the axes are configured from KEYFILE (which sets\n"
            "the position counters to 0), then the commands run in the order given; 'shell'\n"
            "keeps one session for many command lines. Homing and the learned flag positions\n"
            "last only as long as the session: an axis not homed in it does not move. The\n"
            "device is always /dev/pantilt (the library opens it itself).\n"
            "\n"
            "%s"
            "\n"
            "Commands:\n",
            options);
    /* As the option list: a short synopsis and its summary on one line, a long one above it. */
    for (size_t i = 0; i < COMMAND_COUNT; i++) {
        /* The summary starts after 2 + 30 + 1 = 33 columns in both layouts. The 28 characters of
           "write AXIS REG[.FIELD] VALUE" are padded to 30 and share a line with the summary. The
           30 of "diagnose [passes N] [patrol M]" are no longer below the limit, so that synopsis
           gets its own line and an empty string is padded in its place below. */
        if (strlen(commands[i].synopsis) < 30)
            fprintf(out, "  %-30s %s\n", commands[i].synopsis, commands[i].summary);
        else
            fprintf(out, "  %s\n  %-30s %s\n", commands[i].synopsis, "", commands[i].summary);
    }
    fprintf(out,
            "\n"
            "AXIS is pan or tilt; [AXIS] may also be both, and absent means both.\n");
    /* The arguments follow the order of the conversions: the two speed limits for the %u pair,
       then the exit status text for %s. Taking the limits from the constants keeps the printed
       range in step with them. */
    fprintf(out,
            "\n"
            "Units:\n"
            "  Numbers are decimal or 0x hexadecimal. Positions and distances are\n"
            "  microsteps, speeds microsteps/s (1..%u, default %u); with the suffix\n"
            "  deg they are degrees (degrees/s), converted with the axis's RotationSteps.\n"
            "\n"
            "Signals:\n"
            "  SIGINT, SIGTERM, SIGHUP and SIGPIPE (the reader of the output went away) stop\n"
            "  every axis once the library call in progress\n"
            "  has returned (a homing runs to its end), wait up to 5 s for standstill (a\n"
            "  second signal skips the wait), and end with 128 + the signal number.\n"
            "\n"
            "%s"
            "\n"
            "Try 'pantilt help COMMAND' or 'pantilt COMMAND --help' for one command.\n",
            SPEED_MAX, SPEED_DEFAULT, exit_status);
}

/* For "stop" this prints the usage line with "stop [AXIS]", then "ramp down to standstill." and
   the options. */
void usage_print_command(FILE *out, const char *word) {
    const struct command_help *h = find(word);
    if (h == NULL) {
        /* Reached for a NULL word as well as an unknown one, so help without a command name gives
           the full text. */
        usage_print(out);
        return;
    }
    fprintf(out, "Usage: pantilt [OPTION]... %s\n%s.\n", h->synopsis, h->summary);
    /* With empty details the paragraph is left out together with its blank line, so no double gap
       appears before the options. */
    if (h->details[0] != '\0') fprintf(out, "\n%s", h->details);
    fprintf(out, "\n%s", options);
}

/* The three yes/no words are chosen at compile time and fill the %s conversions in the order json,
   line editing, plot. The first two carry a trailing comma and the last has none, because it ends
   the argument list; a feature added at the end has to move that comma. */
void version_print(FILE *out) {
    fprintf(out,
            "pantilt " PANTILT_VERSION
            "\n"
            "Host tool of the pan/tilt head motor control library (libmotorcontrol_pan_tilt_"
            "halvern).\n"
            "Features: json %s, line editing %s, plot %s.\n",
#ifdef PANTILT_HAVE_JSON
            "yes",
#else
            "no",
#endif
#ifdef PANTILT_HAVE_LIBEDIT
            "yes",
#else
            "no",
#endif
#ifdef PANTILT_HAVE_PLPLOT
            "yes"
#else
            "no"
#endif
    );
}

/* Goes to standard error, so it does not mix with output that is being piped or parsed. */
void usage_hint(void) {
    fprintf(stderr, "Try 'pantilt --help' for more information.\n");
}
