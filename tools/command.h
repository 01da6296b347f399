/* One invocation of the tool: options, then a sequence of commands run in order on one head. */
#ifndef PANTILT_COMMAND_H
#define PANTILT_COMMAND_H

#include <stdint.h>
#include <stdio.h>

#include <mcpt.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Exit codes. */
enum {
    EXIT_OK = 0,
    EXIT_USAGE = 1,     /* bad command line: nothing was touched */
    EXIT_NO_DEVICE = 2, /* "/dev/pantilt" could not be opened */
    EXIT_HOMING = 3,    /* homing failed */
    EXIT_CONFIG = 4,    /* the key file could not be loaded, or an axis failed to configure */
    EXIT_FAILED = 5,    /* a command did not achieve its end (wait timed out, demo check failed) */
    EXIT_NOT_HOMED = 6, /* a move on an axis not homed in this session */
    EXIT_DIAGNOSE_FAULT = 7, /* diagnose found a fault */
    /* Ended by a signal: 128 + the signal number, after the axes were stopped. */
    EXIT_SIGNAL_BASE = 128
};

/* Every axis of the head; a command without an axis argument addresses both. */
#define AXIS_BOTH (-1)

/* Largest speed in microsteps/s: the library scales speeds by its speed factor as a 32-bit
 * product, and 8112/4096 is the largest factor it accepts. */
#define SPEED_FACTOR_MAX 8112u
#define SPEED_MAX (UINT32_MAX / SPEED_FACTOR_MAX)
/* Speed of a move given without one. */
#define SPEED_DEFAULT 50000u
/* Diagnose: flag passes each way and patrol moves when none are given, and the most. */
#define DIAGNOSE_PASSES_DEFAULT 5u
#define DIAGNOSE_PATROL_DEFAULT 6u
#define DIAGNOSE_COUNT_MAX 100u
/* Time a wait allows when none is given, in seconds. */
#define WAIT_DEFAULT_S 30u
/* Longest wait or watch, in seconds. */
#define DURATION_MAX_S 86400u

enum command_kind {
    CMD_HOME,
    CMD_MOVE_BY,
    CMD_MOVE_TO,
    CMD_RUN,
    CMD_STOP,
    CMD_WAIT,
    CMD_WATCH,
    CMD_POS,
    CMD_STAT,
    CMD_POWER_SET,
    CMD_POWER_SHOW,
    CMD_READ,
    CMD_WRITE,
    CMD_REGS,
    CMD_DEMO,
    CMD_SHELL,
    CMD_DIAGNOSE,
    CMD_PLOT
};

struct command {
    enum command_kind kind;
    const char *word;                   /* the command word as typed, for messages */
    int axis;                           /* MCPT_AXIS_PAN, MCPT_AXIS_TILT or AXIS_BOTH */
    int32_t distance;                   /* move by */
    uint32_t position;                  /* move to, in the host's coordinates */
    char direction;                     /* move to: 'p', 'n', or 's' for the shorter way */
    uint32_t speed;                     /* moves, in microsteps/s */
    int32_t velocity;                   /* run, signed microsteps/s */
    uint32_t seconds;                   /* wait timeout, watch duration */
    int32_t power_mode;                 /* MCPT_POWER_DEFAULT or MCPT_POWER_MAX */
    uint8_t reg;                        /* read, write */
    const struct register_field *field; /* read, write REG.FIELD; NULL for the whole word */
    uint32_t value;                     /* write */
    const char *plot_trace;             /* plot: the trace to draw */
    const char *plot_out;               /* plot: the file to write */
    uint32_t passes;                    /* diagnose: flag passes each way */
    uint32_t patrol;                    /* diagnose: moves of the patrol */
    unsigned deg;      /* DEG_AMOUNT, DEG_SPEED: given in degrees, converted once the key file
                          gives the revolution */
    double amount_deg; /* move by / move to, in degrees */
    double speed_deg;  /* move speed or run velocity, in degrees/s */
};

enum { DEG_AMOUNT = 1, DEG_SPEED = 2 };

struct invocation {
    const char *keyfile_path; /* -c, or NULL */
    int verbosity;            /* enum verbosity: -q, default, -v */
    int help;                 /* -h or --help anywhere, or the command help */
    const char *help_command; /* help for this command only, or NULL for the whole help */
    int version;              /* -V or --version */
    int in_shell;             /* a line of the shell: no shell inside */
    const char *trace_path;   /* --trace FILE, or NULL */
    int json;                 /* --json: one JSON object per command */
    int deg;                  /* --deg: positions printed in degrees */
    int service;              /* --service: through pantiltd over D-Bus */
    const char *bus_address;  /* --bus-address ADDR, or NULL for the system bus */
    struct command *commands;
    unsigned count;
};

/* Parses the whole command line without touching anything. On an error prints a message to
 * stderr and returns EXIT_USAGE; inv->commands must then still be released with
 * invocation_free. */
int invocation_parse(int argc, char **argv, struct invocation *inv);
void invocation_free(struct invocation *inv);
/* Parses one line of the shell (argv[0] is its first word) with the session's options. */
int invocation_parse_line(int argc, char **argv, const struct invocation *session,
                          struct invocation *line);
/* True for a command word of the grammar. */
int command_known(const char *word);

/* Checks commands that depend on the head's geometry against the loaded key file (only
 * reads it). Prints a message and returns EXIT_USAGE for a destination outside the
 * revolution, EXIT_CONFIG when the key file lacks the geometry to judge it. */
int invocation_check_keyfile(struct invocation *inv, GKeyFile *keyfile);
/* Converts the degree amounts of one command with the axis's microsteps per revolution, and
 * checks the results against the ranges of microsteps. EXIT_USAGE with a message. */
int command_convert_degrees(struct command *c, uint32_t rotation_steps);

void usage_print(FILE *out);
/* The help of one command; the word must be known. */
void usage_print_command(FILE *out, const char *word);
void version_print(FILE *out);
void usage_hint(void);

#ifdef __cplusplus
}
#endif

#endif
