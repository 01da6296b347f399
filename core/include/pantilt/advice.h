/* What a finding of the supervision means and what clears it: one table of the finding kinds
 * that pantiltd files (its Finding signal and RecentFindings), each with a plain sentence and
 * the action that clears it, for every front end that shows findings. The kind of a library's
 * line is judged here too, once. */
#ifndef PANTILT_CORE_ADVICE_H
#define PANTILT_CORE_ADVICE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PT_FINDING_LOST_STEPS "lost-steps"
#define PT_FINDING_MISSED_TRIGGERS "missed-triggers"
#define PT_FINDING_DRIVER_FAULT "driver-fault"
#define PT_FINDING_LINK "link"
#define PT_FINDING_HOMING "homing"
#define PT_FINDING_OTHER "other"

enum pt_advice_action { PT_ACTION_NONE, PT_ACTION_HOME, PT_ACTION_DIAGNOSE };

struct pt_advice {
    const char *kind;     /**< as pantiltd names it */
    const char *sentence; /**< what it means and what clears it, in plain words */
    enum pt_advice_action action;
};

/** @brief The advice for a kind; the advice of "other" for a kind not in the table (never NULL). */
const struct pt_advice *pt_finding_advice(const char *kind);
/** @brief The table: every kind there is, with its advice. */
const struct pt_advice *pt_finding_advice_table(size_t *count);
/** @brief "none", "home", "diagnose". */
const char *pt_advice_action_word(enum pt_advice_action action);
/** @brief The kind of a line of the library (or of pantiltd's words for an axis in error):
 * one of the table's kinds, "other" when no rule names it. */
const char *pt_finding_kind_of_line(const char *text);

#ifdef __cplusplus
}
#endif

#endif
