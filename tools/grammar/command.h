/* One invocation of the tool: global options, then a sequence of commands run in order on one
 * head. Each command is a record of the command table (commands/table.c): its name, its
 * grammar, its handler and its help; the one-shot invocation, the shell and the help all read
 * that table. */
#ifndef PANTILT_COMMAND_H
#define PANTILT_COMMAND_H

#include <stdint.h>

#include <glib.h>

#include "exit_status.h"
#include "pantilt/head.h"
#include "pantilt/policy.h"
#include "pantilt/registers.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Every axis of the head; a command without an axis argument addresses both. */
#define AXIS_BOTH PT_AXIS_BOTH
/* Time a wait allows when none is given, and the longest wait or watch, in seconds. */
#define WAIT_DEFAULT_S 30u
#define DURATION_MAX_S 86400u

struct session;
struct parser;
struct command;

/* What a command needs and allows (flags of its record). */
enum command_flag {
    CMD_NEEDS_KEYFILE = 1 << 0, /* the axes must be configured (direct mode) */
    CMD_NO_SERVICE = 1 << 1,    /* has no meaning through pantiltd */
    CMD_TEXT_ONLY = 1 << 2,     /* prints text only: refused with --json */
    CMD_ALONE = 1 << 3,         /* the only command, and it needs no head */
    CMD_NOT_IN_SHELL = 1 << 4,  /* not a line of the shell */
    CMD_OWN_JSON = 1 << 5,      /* prints its own JSON objects (watch) or none */
    CMD_MOVES = 1 << 6          /* judged by the move policy */
};

struct command_def {
    const char *name;
    /* Reads the command's arguments after its word; EXIT_USAGE after a message. */
    int (*grammar)(struct parser *p, struct command *c);
    /* Runs it; EXIT_OK to go on with the next command. */
    int (*run)(struct session *s, const struct command *c);
    unsigned flags;
    const char *synopsis;
    const char *summary;
    const char *details;
};

/* The command table, in the order of the help. */
const struct command_def *command_table(unsigned *count);
/* The record of a command word, or NULL. */
const struct command_def *command_find(const char *word);

enum command_kind { CMD_OTHER, CMD_MOVE_BY, CMD_MOVE_TO, CMD_RUN, CMD_POWER_SET, CMD_POWER_SHOW };

enum { DEG_AMOUNT = 1, DEG_SPEED = 2 };

struct command {
    const struct command_def *def;
    enum command_kind kind;       /* the form of a command with several */
    const char *word;             /* the command word as typed, for messages */
    int axis;                     /* MCPT_AXIS_PAN, MCPT_AXIS_TILT or AXIS_BOTH */
    int32_t distance;             /* move by */
    uint32_t position;            /* move to, in the host's coordinates */
    char direction;               /* move to: 'p', 'n', or 's' for the shorter way */
    int recovery;                 /* move by ... recover: allowed before homing */
    uint32_t speed;               /* moves, in microsteps/s */
    int32_t velocity;             /* run, signed microsteps/s */
    uint32_t seconds;             /* wait timeout, watch duration */
    int32_t power_mode;           /* MCPT_POWER_DEFAULT or MCPT_POWER_MAX */
    uint8_t reg;                  /* read, write */
    const struct pt_field *field; /* read, write REG.FIELD; NULL for the whole word */
    uint32_t value;               /* write */
    const char *plot_trace;       /* plot: the trace to draw */
    const char *plot_out;         /* plot: the file to write */
    uint32_t passes;              /* diagnose: flag passes each way */
    uint32_t patrol;              /* diagnose: moves of the patrol */
    unsigned deg;      /* DEG_AMOUNT, DEG_SPEED: given in degrees, converted once the key file
                          gives the revolution */
    double amount_deg; /* move by / move to, in degrees */
    double speed_deg;  /* move speed or run velocity, in degrees/s */
};

struct invocation {
    const char *keyfile_path; /* -c, or the default key file */
    int keyfile_given;        /* -c was given */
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

enum verbosity {
    VERBOSITY_QUIET = 0,   /* -q: nothing of the library's log */
    VERBOSITY_DEFAULT = 1, /* LOG_ERR and LOG_WARNING */
    VERBOSITY_VERBOSE = 2  /* -v: also LOG_INFO */
};

/* Parses the whole command line without touching anything. On an error prints a message to
 * stderr and returns EXIT_USAGE; inv must then still be released with invocation_free. */
int invocation_parse(int argc, char **argv, struct invocation *inv);
void invocation_free(struct invocation *inv);
/* Parses one line of the shell (argv[0] is its first word) with the session's options. */
int invocation_parse_line(int argc, char **argv, const struct invocation *session,
                          struct invocation *line);

/* Checks the commands against the head's frame (per axis) before it is touched: converts
 * degrees in the axis frame (a position about ZeroPosition, a distance or speed by the
 * revolution), and with judge_moves judges every move by the move policy as far as it goes
 * without the head's position and homing. EXIT_USAGE with the policy's message, EXIT_CONFIG
 * when an axis a command needs has no revolution. */
int invocation_check(struct invocation *inv, const struct pt_frame frame[2], int judge_moves);
/* The frame of both axes from the key file (an axis without RotationSteps gets 0): EXIT_OK,
 * or EXIT_CONFIG with a message when its zero or degree range is not valid. */
int invocation_frame(GKeyFile *kf, struct pt_frame frame[2]);
/* The move policy's form of a move command (move by, move to, run). */
struct pt_move command_policy_move(const struct command *c);

#ifdef __cplusplus
}
#endif

#endif
