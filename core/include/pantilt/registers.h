/* TMC5130 register map by datasheet name, with the fields of each register: for raw access,
 * the register dump, the link check and the diagnosis. The library's own register map
 * (src/controller/registers.h) is its source; a test ties the two together. */
#ifndef PANTILT_CORE_REGISTERS_H
#define PANTILT_CORE_REGISTERS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Registers that programs around the library address by number. */
enum pt_reg {
    PT_REG_GCONF = 0x00,
    PT_REG_GSTAT = 0x01,
    PT_REG_IOIN = 0x04,
    PT_REG_RAMPMODE = 0x20,
    PT_REG_XACTUAL = 0x21,
    PT_REG_VACTUAL = 0x22,
    PT_REG_VMAX = 0x27,
    PT_REG_XTARGET = 0x2D,
    PT_REG_SW_MODE = 0x34,
    PT_REG_RAMP_STAT = 0x35,
    PT_REG_XLATCH = 0x36,
    PT_REG_CHOPCONF = 0x6C,
    PT_REG_DRV_STATUS = 0x6F
};

/** IOIN VERSION of a TMC5130. */
#define PT_TMC5130_VERSION 0x11u

enum pt_register_access {
    PT_ACCESS_R = 1,     /**< readable */
    PT_ACCESS_W = 2,     /**< writable */
    PT_ACCESS_RW = 3,    /**< both */
    PT_ACCESS_CLEARS = 4 /**< reading clears flags in the controller */
};

struct pt_register {
    const char *name;
    uint8_t number;
    unsigned access;    /**< enum pt_register_access bits */
    unsigned sign_bits; /**< width of a two's-complement value, 0 for an unsigned one */
    int dumped;         /**< part of the register dump */
    unsigned width;     /**< bits the register holds, from bit 0 */
};

/** @brief The entry for a name (case-insensitive), or NULL. */
const struct pt_register *pt_register_by_name(const char *name);
/** @brief The entry for a register number, or NULL for a number the map does not name. */
const struct pt_register *pt_register_by_number(uint8_t number);
/** @brief The register a request code addresses: the controller decodes the low 7 bits (the
 * driver answers a read of XACTUAL's code with bit 7 set, 0xA1, with the position). NULL for a
 * code whose register the chip does not have. */
const struct pt_register *pt_register_of_code(uint8_t code);
/** @brief The whole map in address order; *count receives its length. */
const struct pt_register *pt_register_map(unsigned *count);
/** @brief True for the ramp registers whose write may set the motor moving (RAMPMODE..XTARGET). */
int pt_register_may_move(uint8_t number);
/** @brief The value as a signed number when the register holds one (sign-extended). */
int64_t pt_register_decimal(const struct pt_register *reg, uint32_t value);

struct pt_field {
    uint8_t reg; /**< register number */
    const char *name;
    uint8_t shift;     /**< lowest bit */
    uint8_t bits;      /**< width */
    uint8_t is_signed; /**< a two's-complement value */
};

/** @brief The whole field table, grouped by register in address order. */
const struct pt_field *pt_fields(unsigned *count);
/** @brief The field of a register by name (case-insensitive), or NULL. */
const struct pt_field *pt_field_by_name(uint8_t reg, const char *name);
uint32_t pt_field_mask(const struct pt_field *f);
/** @brief The field's value in a register word (sign-extended for a signed field). */
int64_t pt_field_get(const struct pt_field *f, uint32_t word);
/** @brief The word with the field replaced by value (taken modulo the field width). */
uint32_t pt_field_put(const struct pt_field *f, uint32_t word, uint32_t value);
/** @brief Range of values the field takes. */
int64_t pt_field_min(const struct pt_field *f);
int64_t pt_field_max(const struct pt_field *f);
/** @brief A field of a word by register and field name; 0 for a field the table lacks. */
int64_t pt_field_value(uint8_t reg, const char *name, uint32_t word);

#ifdef __cplusplus
}
#endif

#endif
