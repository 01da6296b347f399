/* The tool's exit status, shared by every part of it. */
#ifndef PANTILT_EXIT_STATUS_H
#define PANTILT_EXIT_STATUS_H

enum {
    EXIT_OK = 0,
    EXIT_USAGE = 1,     /* bad command line, or a move the policy refuses: nothing was touched */
    EXIT_NO_DEVICE = 2, /* "/dev/pantilt" cannot be opened, a controller does not answer, or
                           the service cannot be reached */
    EXIT_HOMING = 3,    /* homing failed */
    EXIT_CONFIG = 4,    /* the key file could not be loaded, or an axis failed to configure */
    EXIT_FAILED = 5,    /* a command did not achieve its end (wait timed out, demo check failed,
                           output could not be written) */
    EXIT_NOT_HOMED = 6, /* a move on an axis not homed */
    EXIT_DIAGNOSE_FAULT = 7, /* diagnose found a fault */
    EXIT_IN_USE = 8,         /* another program holds the head */
    /* Ended by a signal: 128 + the signal number, after the axes were stopped. */
    EXIT_SIGNAL_BASE = 128
};

#endif
