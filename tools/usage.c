#include <stdio.h>

#include "command.h"

void usage_print(FILE *out) {
    fprintf(out,
            "Usage: pantilt [-c KEYFILE] [-v] COMMAND [ARGS]... [COMMAND [ARGS]...]...\n"
            "Home, move, watch and inspect a pan/tilt head through /dev/pantilt.\n"
            "\n"
            "One invocation is one session: the axes are configured from KEYFILE (which sets\n"
            "the position counters to 0), then the commands run in the order given. Homing and\n"
            "the learned flag positions last only as long as the session, and homing loads\n"
            "the ramp tables: an axis that has not been homed in the session does not move.\n"
            "\n"
            "Options:\n"
            "  -c, --config KEYFILE  configure both axes from KEYFILE; without it only stop,\n"
            "                        wait, stat, read, write and regs are available\n"
            "  -v, --verbose         also show the library's information messages\n"
            "  -q, --quiet           show none of the library's messages\n"
            "  -h, --help            show this help\n"
            "\n"
            "Commands (AXIS is pan or tilt; [AXIS] may also be both, and absent means both):\n"
            "  home                          home both axes (pan to 0, tilt to 57600)\n"
            "  move AXIS by DIST [SPEED]     move by DIST microsteps\n"
            "  move AXIS to POS [p|n|s] [SPEED]\n"
            "                                move to POS within one revolution: p never lowers\n"
            "                                the position, n never raises it, s (default) takes\n"
            "                                the shorter way\n"
            "  run AXIS SPEED                run at a signed SPEED until stopped\n"
            "  stop [AXIS]                   ramp down to standstill\n"
            "  wait [AXIS] [TIMEOUT]         wait until the axes stand still (default %u s)\n"
            "  watch SECONDS                 print both axes every 100 ms\n"
            "  pos [AXIS]                    print the position\n"
            "  stat [AXIS]                   print status (ok/error) and motion\n"
            "  power AXIS [default|max]      choose the motor current, or show it\n"
            "  read AXIS REG                 read a controller register\n"
            "  write AXIS REG VALUE          write a controller register\n"
            "  regs [AXIS]                   dump the readable controller registers\n"
            "  demo                          home, patrol over both flags, check the result\n"
            "\n"
            "Numbers are decimal or 0x hexadecimal. SPEED is in microsteps/s, 1..%u\n"
            "(default %u). REG is a register name such as XACTUAL or DRV_STATUS, or a number\n"
            "0..255. Reading RAMP_STAT clears its latch flags, which the position poll uses to\n"
            "check the flag position.\n"
            "\n"
            "Exit status: 0 success, 1 bad command line, 2 no device or a controller that does\n"
            "not answer, 3 homing failed,\n"
            "4 key file unreadable or incomplete, or an axis failed to configure,\n"
            "5 a command did not succeed (wait timed out, demo check failed),\n"
            "6 a move on an axis not homed in this session, 128+N ended by signal N\n"
            "(130 SIGINT, 143 SIGTERM, 129 SIGHUP) after stopping both axes.\n",
            WAIT_DEFAULT_S, SPEED_MAX, SPEED_DEFAULT);
}

void usage_hint(void) {
    fprintf(stderr, "Try 'pantilt --help' for more information.\n");
}
