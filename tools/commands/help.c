/*
 * Writes the help, the version and the usage hint as plain text to a stream. The list of commands
 * is read from the command table at run time, so a command added there appears in the help without
 * a change here, while the options and exit codes are fixed text kept by hand. The option text is
 * shared by the full help and the help of a single command, and an unknown command word falls back
 * to the full help. Nothing here keeps state, so the functions can be called in any order.
 */
#include <stdio.h>
#include <string.h>

#include "grammar/command.h"
#include "commands/help.h"
#include "pantilt/policy.h"
#include "pantilt/safe_exit.h"

#ifndef PANTILT_VERSION
/* Stands in when the build defines no version. Whatever the build supplies must be a string
   literal, because version_print joins it to its neighbours at compile time. */
#define PANTILT_VERSION "unknown"
#endif

/* PT_DEFAULT_KEYFILE is joined in at compile time and so has to be a string literal. The text is
   printed through %s, so a percent sign in it needs no doubling. */
static const char options[] =
    "Options:\n"
    "  -c, --config=KEYFILE  configure both axes from KEYFILE (default\n"
    "                        " PT_DEFAULT_KEYFILE
    "); stop, wait, stat, read, write\n"
    "                        and regs without -c leave the axes unconfigured\n"
    "      --json            print one JSON object per command (JSON Lines for watch)\n"
    "      --deg             print positions in degrees\n"
    "      --trace=FILE      write every poll to FILE as CSV (time, axis, position,\n"
    "                        status, motion, latch seen)\n"
    "      --service         drive the head through pantiltd over D-Bus (the system\n"
    "                        bus) instead of opening the device; the service reads its\n"
    "                        own key file, so -c, --trace and demo are refused\n"
    "      --bus-address=ADDR  with --service: the bus at ADDR instead of the system bus\n"
    "  -v, --verbose         also show the library's information messages\n"
    "  -q, --quiet           show none of the library's messages (errors and warnings\n"
    "                        are shown by default)\n"
    "  -h, --help            show this help (after a command: the command's help)\n"
    "  -V, --version         show the version\n"
    "Short options may be bundled (-vq: the last one counts); '--' ends the options.\n";

/* Kept by hand beside the EXIT_ constants, so a changed or added code needs its line here too. The
   signal rows follow from 128 plus the number: SIGINT is 2 and gives 130, SIGTERM is 15 and gives
   143. */
static const char exit_status[] =
    "Exit status:\n"
    "  0    success\n"
    "  1    bad command line (nothing was touched)\n"
    "  2    no device, or a controller that does not answer; with --service,\n"
    "       pantiltd cannot be reached\n"
    "  3    homing failed\n"
    "  4    key file unreadable or incomplete, or an axis failed to configure\n"
    "  5    a command did not succeed (wait timed out, demo check failed)\n"
    "  6    a move on an axis not homed in this session\n"
    "  7    diagnose found a fault\n"
    "  8    the head is in use: another program (pantiltd, another pantilt) holds it\n"
    "  128+N  ended by signal N (130 SIGINT, 143 SIGTERM, 129 SIGHUP, 131 SIGQUIT,\n"
    "       141 SIGPIPE), after stopping\n"
    "       every axis and waiting a few seconds for standstill\n";

/* The usage text and the closing text are themselves format strings: a literal percent sign in
   them must be doubled, and the arguments must keep the order of their placeholders. */
void help_print(FILE *out) {
    fprintf(out,
            "Usage: pantilt [OPTION]... COMMAND [ARGS]... [COMMAND [ARGS]...]...\n"
            "Home, move, watch, diagnose and inspect a pan/tilt head through /dev/pantilt.\n"
            "\n"
            "One invocation is one session: the axes are configured from KEYFILE (which sets\n"
            "the position counters to 0), then the commands run in the order given; 'shell'\n"
            "keeps one session for many command lines. Homing and the learned flag positions\n"
            "last only as long as the session: an axis not homed in it does not move. The\n"
            "device is always /dev/pantilt; the tool holds it locked (flock) while it runs, so\n"
            "a second program driving the head is refused before it writes a register.\n"
            "\n"
            "%s"
            "\n"
            "Commands:\n",
            options);
    /* As the option list: a short synopsis and its summary on one line, a long one above it. */
    unsigned count;
    const struct command_def *commands = command_table(&count);
    for (unsigned i = 0; i < count; i++) {
        /* The limit and the width in both formats belong together. A synopsis of 12 characters is
           padded with 18 blanks to 30. One of 30 or more gets its own line, and the empty string
           padded to 30 puts its summary in the same column as the others. Changing one of the
           three numbers alone breaks the alignment. */
        if (strlen(commands[i].synopsis) < 30)
            fprintf(out, "  %-30s %s\n", commands[i].synopsis, commands[i].summary);
        else
            fprintf(out, "  %s\n  %-30s %s\n", commands[i].synopsis, "", commands[i].summary);
    }
    fprintf(out,
            "\n"
            "AXIS is pan or tilt; [AXIS] may also be both, and absent means both.\n");
    /* The speed limits are filled in from the constants, so the text follows them when they
       change. Both are printed with %u and have to be unsigned. */
    fprintf(out,
            "\n"
            "Units:\n"
            "  Numbers are decimal or 0x hexadecimal. Positions and distances are\n"
            "  microsteps, speeds microsteps/s (1..%u, default %u); with the suffix\n"
            "  deg they are degrees (degrees/s), converted with the axis's RotationSteps.\n"
            "\n"
            "Signals:\n"
            "  SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGPIPE (the reader of the output went\n"
            "  away) stop every axis once the library call in progress has returned (a\n"
            "  homing runs to its end), wait up to 5 s for standstill (a second signal skips\n"
            "  the wait), and end with 128 + the signal number. In the shell, SIGINT (Ctrl-C)\n"
            "  ends the line instead: what it set moving is stopped and the session goes on.\n"
            "\n"
            "%s"
            "\n"
            "Try 'pantilt help COMMAND' or 'pantilt COMMAND --help' for one command.\n",
            PT_SPEED_MAX, PT_SPEED_DEFAULT, exit_status);
}

/* The format adds the full stop after the summary, so summaries in the table are written without
   one. The option text closes the help of each command, since options apply to the whole
   invocation. */
void help_print_command(FILE *out, const char *word) {
    const struct command_def *h = command_find(word);
    if (h == NULL) {
        help_print(out);
        return;
    }
    fprintf(out, "Usage: pantilt [OPTION]... %s\n%s.\n", h->synopsis, h->summary);
    /* details has to point to a string even for a command with nothing to add, because its first
       character is read without a test for NULL. An empty string leaves out the block together
       with its blank line. */
    if (h->details[0] != '\0') fprintf(out, "\n%s", h->details);
    fprintf(out, "\n%s", options);
}

/* The features are settled at compile time: each #ifdef supplies one argument, in the order json,
   line editing, plot. The last pair has no comma because it ends the argument list, so a new
   feature needs a comma there as well as its own %s. */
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

void help_hint(void) {
    fprintf(stderr, "Try 'pantilt --help' for more information.\n");
}
