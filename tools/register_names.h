/* TMC5130 register map by datasheet name, for raw access and the register dump. */
#ifndef PANTILT_REGISTER_NAMES_H
#define PANTILT_REGISTER_NAMES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum register_access {
    ACCESS_R = 1,     /* readable */
    ACCESS_W = 2,     /* writable */
    ACCESS_RW = 3,    /* both */
    ACCESS_CLEARS = 4 /* reading clears flags in the controller */
};

struct register_name {
    const char *name;
    uint8_t number;
    unsigned access;    /* enum register_access bits */
    unsigned sign_bits; /* width of a two's-complement value, 0 for an unsigned one */
    int dumped;         /* part of the register dump */
    unsigned width;     /* bits the register holds, from bit 0 */
};

/* The entry for a name (case-insensitive), or NULL. */
const struct register_name *register_by_name(const char *name);
/* The entry for a register number, or NULL for a number the map does not name. */
const struct register_name *register_by_number(uint8_t number);
/* The register a request code addresses: the controller decodes the low 7 bits (the driver
 * answers a read of XACTUAL's code with bit 7 set, 0xA1, with the position). NULL for a code
 * whose register the chip does not have. */
const struct register_name *register_of_code(uint8_t code);
/* The whole map in address order; *count receives its length. */
const struct register_name *register_map(unsigned *count);

/* True for the ramp registers whose write may set the motor moving (RAMPMODE..XTARGET). */
int register_may_move(uint8_t number);

/* The value as a signed number when the register holds one (sign-extended from its width). */
int64_t register_decimal(const struct register_name *reg, uint32_t value);

#ifdef __cplusplus
}
#endif

#endif
