/* The finding kinds, their advice, and the rule that gives a library's line its kind. */
#include "pantilt/advice.h"

#include <string.h>

static const struct pt_advice table[] = {
    {PT_FINDING_LOST_STEPS, "lost steps: the position is not trusted; home to clear", PT_ACTION_HOME},
    {PT_FINDING_MISSED_TRIGGERS,
     "missed flag triggers: the reference flag was not seen where it should be, so the position "
     "is not trusted; home to clear",
     PT_ACTION_HOME},
    {PT_FINDING_DRIVER_FAULT,
     "driver fault: the motor driver reports overtemperature, a short or an open load; run the "
     "diagnosis to see which",
     PT_ACTION_DIAGNOSE},
    {PT_FINDING_LINK,
     "the controller's link: while it does not answer, moves are refused; check its cable and "
     "power, then run the diagnosis",
     PT_ACTION_DIAGNOSE},
    {PT_FINDING_HOMING, "homing: the axis has no trusted reference until a homing run succeeds; home to clear",
     PT_ACTION_HOME},
    {PT_FINDING_OTHER, "the supervision reported a problem; run the diagnosis for details",
     PT_ACTION_DIAGNOSE},
};

const struct pt_advice *pt_finding_advice_table(size_t *count) {
    *count = sizeof table / sizeof table[0];
    return table;
}

const struct pt_advice *pt_finding_advice(const char *kind) {
    size_t n = sizeof table / sizeof table[0];
    for (size_t i = 0; kind != NULL && i < n; i++)
        if (strcmp(table[i].kind, kind) == 0) return &table[i];
    return &table[n - 1];
}

const char *pt_advice_action_word(enum pt_advice_action action) {
    switch (action) {
    case PT_ACTION_HOME: return "home";
    case PT_ACTION_DIAGNOSE: return "diagnose";
    case PT_ACTION_NONE: break;
    }
    return "none";
}

const char *pt_finding_kind_of_line(const char *text) {
    if (text == NULL) return PT_FINDING_OTHER;
    /* A latched flag edge away from the learned one: the axis lost (or gained) steps. */
    if (strstr(text, "position error") != NULL || strstr(text, "compensation limit") != NULL ||
        strstr(text, "init pos") != NULL || strstr(text, "init neg") != NULL)
        return PT_FINDING_LOST_STEPS;
    if (strstr(text, "sensor triggers") != NULL) return PT_FINDING_MISSED_TRIGGERS;
    if (strstr(text, "driver") != NULL || strstr(text, "Driver") != NULL) return PT_FINDING_DRIVER_FAULT;
    /* pantiltd's words for a controller that does not answer */
    if (strstr(text, "does not answer") != NULL) return PT_FINDING_LINK;
    if (strstr(text, "RESET") != NULL || strstr(text, "Reset") != NULL ||
        strstr(text, "speed compensation") != NULL || strstr(text, "homing failed") != NULL)
        return PT_FINDING_HOMING;
    return PT_FINDING_OTHER;
}
