/* The diagnosis of a head: what each controller reports, homing, the repeatability of the flag
 * edge and a patrol under supervision, each judged ok, warning or fault. The tool runs the
 * whole commissioning check on the device; the service, which owns the head while it runs,
 * serves a snapshot (the register checks and its own homing and supervision state) as
 * Diagnose(), in the form pt_diag_to_variant gives, and the tool shows it with the same words. */
#ifndef PANTILT_CORE_DIAGNOSIS_H
#define PANTILT_CORE_DIAGNOSIS_H

#include <stdint.h>

#include <glib.h>
#include <mcpt.h>

#ifdef __cplusplus
extern "C" {
#endif

enum pt_diag_level { PT_DIAG_NOT_RUN, PT_DIAG_OK, PT_DIAG_WARNING, PT_DIAG_FAULT };

enum pt_diag_check {
    PT_CHECK_CONTROLLER,
    PT_CHECK_GSTAT,
    PT_CHECK_DRIVER,
    PT_CHECK_HOMING,
    PT_CHECK_FLAG,
    PT_CHECK_PATROL,
    PT_CHECK_SUPERVISION,
    PT_CHECK_COUNT
};

#define PT_DIAG_BIT(c) (1u << (c))
/** The checks of the commissioning run. */
#define PT_DIAG_COMMISSIONING                                                                   \
    (PT_DIAG_BIT(PT_CHECK_CONTROLLER) | PT_DIAG_BIT(PT_CHECK_GSTAT) |                           \
     PT_DIAG_BIT(PT_CHECK_DRIVER) | PT_DIAG_BIT(PT_CHECK_HOMING) | PT_DIAG_BIT(PT_CHECK_FLAG) | \
     PT_DIAG_BIT(PT_CHECK_PATROL))
/** The checks of a snapshot by the owner of a running head. */
#define PT_DIAG_SNAPSHOT                                              \
    (PT_DIAG_BIT(PT_CHECK_CONTROLLER) | PT_DIAG_BIT(PT_CHECK_GSTAT) | \
     PT_DIAG_BIT(PT_CHECK_DRIVER) | PT_DIAG_BIT(PT_CHECK_HOMING) |    \
     PT_DIAG_BIT(PT_CHECK_SUPERVISION))

#define PT_DIAG_TEXT 320

struct pt_diag_result {
    enum pt_diag_level level;
    char text[PT_DIAG_TEXT];
};

struct pt_diagnosis {
    unsigned checks; /**< PT_DIAG_BIT set of the checks in the report, in enum order */
    struct pt_diag_result r[2][PT_CHECK_COUNT];
    int dead[2]; /**< the controller does not answer */
};

/** Flag passes each way and patrol moves when none are given, and the most. */
#define PT_DIAG_PASSES_DEFAULT 5u
#define PT_DIAG_PATROL_DEFAULT 6u
#define PT_DIAG_COUNT_MAX 100u

/** @brief "controller", "gstat", "drv_status", "homing", "flag", "patrol", "supervision". */
const char *pt_diag_check_name(enum pt_diag_check c);
/** @brief "skipped", "ok", "warning", "FAULT". */
const char *pt_diag_level_word(enum pt_diag_level l);
/** @brief The level of a word of pt_diag_level_word, or PT_DIAG_NOT_RUN. */
enum pt_diag_level pt_diag_level_of_word(const char *word);
/** @brief What a check looks at, in words: "whether the controller answers", ... */
const char *pt_diag_check_words(enum pt_diag_check c);
/** @brief The worst level among the checks of the report (PT_DIAG_NOT_RUN when none ran). */
enum pt_diag_level pt_diag_worst(const struct pt_diagnosis *d);
/** @brief The verdict in words: "every check passes", or the faults and warnings counted
 * ("1 fault and 2 warnings: see the failing checks"). */
void pt_diag_verdict_words(const struct pt_diagnosis *d, char *text, size_t size);

void pt_diag_init(struct pt_diagnosis *d, unsigned checks);
/** @brief Sets one result (printf-style text). */
void pt_diag_set(struct pt_diagnosis *d, int axis, enum pt_diag_check c, enum pt_diag_level l,
                 const char *fmt, ...) __attribute__((format(printf, 5, 6)));

/** @brief The register checks of an axis: the controller answers (pt_link_check), GSTAT (reading
 * it clears its flags in the controller: the next diagnosis shows what happened since) and the
 * DRV_STATUS fault bits. Marks a dead controller in d->dead. */
void pt_diag_registers(struct pt_diagnosis *d, int axis, mcpt_dev *dev);

/** @brief A snapshot's homing and supervision checks from what the owner of the head knows;
 * owner names it in the text ("pantiltd"). */
void pt_diag_owner_state(struct pt_diagnosis *d, int axis, const mcpt_dev *dev, int homed,
                         int error, const char *reason, const char *owner);

/** How the commissioning run waits, so that the host's polls (and its trace) carry the
 * supervision and a signal cuts it short. */
struct pt_diag_host {
    void *ctx;
    /** Waits until the axes (PT_AXIS_BOTH or one) are at rest, after the run gave the axes
     * marked in moved[] a move: 0, or nonzero when they are not within timeout_s or a signal
     * came. */
    int (*wait)(void *ctx, int which, const int moved[2], unsigned timeout_s);
    /** One poll of position, then status and motion. */
    void (*poll)(void *ctx, int axis, int32_t *pos, int32_t *status, int32_t *motion);
    /** Nonzero once the run must end (a signal). */
    int (*interrupted)(void *ctx);
};

/**
 * @brief The commissioning run: register checks, homing (which moves the head), the flag passes
 * and the patrol. homed[] receives the homing outcome of each axis.
 * @return 0 with d complete, or the wait's code when host->interrupted() ended the run.
 */
int pt_diag_commission(struct pt_diagnosis *d, mcpt_dev **devs, mcpt_dev *const axis[2],
                       const struct pt_diag_host *host, unsigned passes, unsigned patrol,
                       int homed[2]);

/** @brief Gives the checks that did not run their reason; returns the number of faults. */
int pt_diag_finish(struct pt_diagnosis *d);
int pt_diag_faults(const struct pt_diagnosis *d);

/** @brief One axis's results as "Checks", type a(sss): (check, result word, detail) in the
 * order of the report; a floating reference. */
GVariant *pt_diag_to_variant(const struct pt_diagnosis *d, int axis);
/** @brief Reads pt_diag_to_variant's value back into d (which pt_diag_init(d, 0) started);
 * 0, or -1 for a value of another type. */
int pt_diag_from_variant(struct pt_diagnosis *d, int axis, GVariant *checks);

#ifdef __cplusplus
}
#endif

#endif
