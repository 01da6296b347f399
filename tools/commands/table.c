/* The command table: each command's name, grammar, handler, needs and help, read by the
 * one-shot invocation, the shell and the help alike. */
#include <stdio.h>
#include <string.h>

#include "commands/commands.h"
#include "grammar/grammars.h"
#include "commands/help.h"
#include "output/plot.h"

/* Handler of the plot row in the table below. It takes the trace and output names from the parsed
   command and leaves the drawing to plot_run, whose result becomes the exit status. The row
   carries CMD_ALONE and no CMD_NEEDS_KEYFILE, so a key file is an extra here, not a requirement. */
int command_plot(struct session *s, const struct command *c) {
    /* s->inv is tested before it is read, so a session without an invocation is accepted. The path
       goes on only when keyfile_given is set; otherwise plot_run gets NULL, whatever keyfile_path
       holds. */
    return plot_run(c->plot_trace, c->plot_out,
                    s->inv != NULL && s->inv->keyfile_given ? s->inv->keyfile_path : NULL);
}

/* Takes a session and a command only because every handler in the table has this signature;
   neither is read, so help works without a head or a key file. */
int command_help(struct session *s, const struct command *c) {
    (void)s;
    (void)c;
    help_print(stdout);
    return EXIT_OK;
}

/* One row per command, filled by position: name, grammar, handler, flags joined with | (0 for
   none), usage, one-line summary, details. The order must match struct command_def, since
   neighbouring strings could be swapped without a compile error. Details are "" where there is
   nothing to add, not NULL, and otherwise end each line with \n. Numbers in the texts are plain
   words: the 0x11 under diagnose, for example, repeats TMC5130_VERSION of the check and has to be
   changed by hand along with it. */
static const struct command_def table[] = {
    {"home", grammar_none, command_home, CMD_NEEDS_KEYFILE, "home",
     "home both axes (pan to 0, tilt to 57600)",
     "Drives both axes onto their reference flags and measures their speed (up to about\n"
     "13 s). Prints per axis the outcome, the speed factor (speed_comp, 4096 = 1.0) and its\n"
     "ratio, the homing time, and for a failed axis what the library logged. Moves need a\n"
     "successful homing of their axis in the same session.\n"},
    {"move", grammar_move, command_move, CMD_NEEDS_KEYFILE | CMD_MOVES,
     "move AXIS by DIST [SPEED] [recover] | move AXIS to POS [p|n|s] [SPEED]",
     "move by a distance, or to a position",
     "DIST and POS are microsteps, or degrees with the suffix deg (90deg); SPEED is\n"
     "microsteps/s or degrees/s (30deg). 'to' takes p (never lowers the position), n (never\n"
     "raises it) or s (default, the shorter way). An endless axis takes positions within one\n"
     "revolution; a limited axis takes its travel 0..MaxPos only: a destination outside it, a\n"
     "direction that would cross a wrap, or a distance that would end outside it is refused\n"
     "(exit 1) before anything moves. Refused (exit 6) on an axis not homed, except a move by\n"
     "a distance given with 'recover' (for example to take the tilt off its end stop before\n"
     "homing), which may be as long as the travel.\n"},
    {"run", grammar_run, command_run, CMD_NEEDS_KEYFILE | CMD_MOVES, "run AXIS SPEED",
     "run at a signed speed until stopped",
     "SPEED is signed microsteps/s or degrees/s. The motor does not stop by itself: the tool\n"
     "stops it when the commands end or a signal arrives. Refused on an axis not homed.\n"},
    {"stop", grammar_optional_axis, command_stop, 0, "stop [AXIS]", "ramp down to standstill", ""},
    {"wait", grammar_wait, command_wait, 0, "wait [AXIS] [TIMEOUT]",
     "wait until the axes stand still",
     "TIMEOUT in seconds (default 30). A time-out ends the commands with exit 5; the axes\n"
     "the tool set moving are then stopped.\n"},
    {"watch", grammar_watch, command_watch, CMD_NEEDS_KEYFILE | CMD_OWN_JSON, "watch SECONDS",
     "print both axes every 100 ms", "With --json one JSON object per sample (JSON Lines).\n"},
    {"pos", grammar_optional_axis, command_pos, CMD_NEEDS_KEYFILE, "pos [AXIS]",
     "print the position", "In degrees with --deg.\n"},
    {"stat", grammar_optional_axis, command_stat, 0, "stat [AXIS]",
     "print status (ok/error) and motion, and why",
     "For an axis in error the finding behind it (lost steps with the deviation, missed\n"
     "flag triggers, a failed homing); for an axis not homed in this session, that it is not.\n"},
    {"power", grammar_power, command_power, CMD_NEEDS_KEYFILE, "power AXIS [default|max]",
     "choose the motor current, or show it", ""},
    {"read", grammar_read, command_read, 0, "read AXIS REG[.FIELD]",
     "read a controller register, decoded by its fields",
     "REG is a name such as DRV_STATUS or a number 0..255 of a register the TMC5130 has.\n"
     "Reading RAMP_STAT clears its latch flags, which the position poll uses.\n"},
    {"write", grammar_write, command_write, 0, "write AXIS REG[.FIELD] VALUE",
     "write a controller register or one field",
     "A field is changed by read-modify-write; a write-only register takes whole words only.\n"},
    {"regs", grammar_optional_axis, command_regs, 0, "regs [AXIS]",
     "dump the readable registers with their fields", ""},
    {"diagnose", grammar_diagnose, command_diagnose, CMD_NEEDS_KEYFILE,
     "diagnose [passes N] [patrol M]", "check the head: controllers, homing, flag edge, patrol",
     "Per axis: the controller answers (IOIN VERSION 0x11), GSTAT, DRV_STATUS faults, homing\n"
     "with a speed factor in the accepted range, the spread of the flag edge latched over N\n"
     "passes each way (default 5) against the tolerance, and a patrol of M moves over the\n"
     "flag (default 6) without a finding. Prints a table and a verdict; exit 0 good, 7 bad.\n"
     "Through --service, pantiltd's diagnosis of the running head (controllers, homing and\n"
     "supervision; no moves of its own).\n"},
    {"plot", grammar_plot, command_plot, CMD_ALONE, "plot TRACE -o FILE.svg|FILE.png",
     "draw a trace of --trace or of the simulated head",
     "Draws each axis's position against time, with moves, flag latches and findings marked.\n"
     "Needs no head and no key file. Built only with PLplot.\n"},
    {"demo", grammar_none, command_demo, CMD_NEEDS_KEYFILE | CMD_NO_SERVICE | CMD_TEXT_ONLY, "demo",
     "home, patrol over both flags, check the result", "Prints text only.\n"},
    {"shell", grammar_none, command_shell, CMD_NOT_IN_SHELL | CMD_OWN_JSON, "shell",
     "read commands line by line from standard input",
     "One session for many lines: each line has the grammar of the command line; an error\n"
     "ends the line, not the session, and so does Ctrl-C, after stopping what the line set\n"
     "moving (homing stays). With a terminal, line editing and history. 'quit' or end of\n"
     "input ends it; the exit status is that of the last failed line, 0 if none.\n"},
    {"help", grammar_none, command_help, 0, "help [COMMAND]",
     "show this help, or the help of one command", ""},
};

/* Counts the rows at compile time, so a new row needs no other change. It works only on the array
   itself; applied to the pointer that command_table returns, the division would give a wrong
   count. */
#define TABLE_SIZE (sizeof table / sizeof table[0])

/* Gives read access to the whole table for callers that list it. count is written without a test,
   so it must not be NULL. */
const struct command_def *command_table(unsigned *count) {
    *count = (unsigned)TABLE_SIZE;
    /* The array is static and constant: the pointer stays valid for the whole run and must not be
       freed. */
    return table;
}

/* Looks a command up by its full name, case included: "move" finds its row, while "Move" and "mov"
   give NULL. Names have to be unique, as the first match wins and a later duplicate could not be
   reached. */
const struct command_def *command_find(const char *word) {
    /* The NULL test sits in the loop condition, so a missing word skips the loop and strcmp is not
       called with it. */
    for (size_t i = 0; word != NULL && i < TABLE_SIZE; i++)
        if (strcmp(table[i].name, word) == 0) return &table[i];
    /* Reached for an unknown word as well as for a NULL one; callers cannot tell the two apart. */
    return NULL;
}
