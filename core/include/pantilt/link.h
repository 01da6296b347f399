/* Whether a controller answers: one test for the tool's start, the diagnosis and the service. */
#ifndef PANTILT_CORE_LINK_H
#define PANTILT_CORE_LINK_H

#include <stddef.h>
#include <stdint.h>

#include <mcpt.h>

#ifdef __cplusplus
extern "C" {
#endif

enum pt_link {
    PT_LINK_OK,        /**< a TMC5130 answers (IOIN VERSION 0x11) */
    PT_LINK_DEAD,      /**< every register read 0: failing requests or a dead link */
    PT_LINK_WRONG_CHIP /**< answers, with another version: another chip or a garbling link */
};

struct pt_link_report {
    enum pt_link link;
    uint32_t ioin, drv_status, gconf, chopconf;
    uint32_t version; /**< IOIN VERSION */
};

/**
 * @brief Reads IOIN, DRV_STATUS, GCONF and CHOPCONF (none of which clears anything) and judges
 * the link. A controller that answers never reads 0 in all four: IOIN carries the version in
 * its top byte, DRV_STATUS standstill or a current.
 */
enum pt_link pt_link_check(mcpt_dev *dev, struct pt_link_report *out);

/**
 * @brief Whether the controller does not answer, as pt_link_check judges it (every one of its
 * four registers reads 0), mostly in one read: DRV_STATUS first, and the other three only when
 * it reads 0. An answering controller shows standstill or a current there, so a poll of a
 * head that answers costs one read. Gives DRV_STATUS in drv_status (0 for a dead link).
 */
int pt_link_dead(mcpt_dev *dev, uint32_t *drv_status);

/** @brief The driver's fault bits of DRV_STATUS: ot, otpw, s2ga, s2gb (open load, which the
 * chip shows only while the motor moves slowly, is an indication and left out). */
uint32_t pt_driver_faults(uint32_t drv_status);

/** @brief The names of the fault bits set in faults ("ot, otpw"), "" for none; names that do
 * not fit in size (at least 1) are left out whole. */
void pt_driver_fault_names(uint32_t faults, char *out, size_t size);

#ifdef __cplusplus
}
#endif

#endif
