/* Whether a controller answers: one test for the tool's start, the diagnosis and the service. */
#ifndef PANTILT_CORE_LINK_H
#define PANTILT_CORE_LINK_H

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

#ifdef __cplusplus
}
#endif

#endif
