/* TMC5130 register fields by datasheet name: decoding register words and changing one field. */
#ifndef PANTILT_REGISTER_FIELDS_H
#define PANTILT_REGISTER_FIELDS_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

struct register_field {
    uint8_t reg; /* register number */
    const char *name;
    uint8_t shift;     /* lowest bit */
    uint8_t bits;      /* width */
    uint8_t is_signed; /* a two's-complement value */
};

/* The whole table, grouped by register in address order; *count receives its length. */
const struct register_field *register_fields(unsigned *count);
/* The field of a register by name (case-insensitive), or NULL. */
const struct register_field *register_field_by_name(uint8_t reg, const char *name);

uint32_t register_field_mask(const struct register_field *f);
/* The field's value in a register word (sign-extended for a signed field). */
int64_t register_field_get(const struct register_field *f, uint32_t word);
/* The word with the field replaced by value (taken modulo the field width). */
uint32_t register_field_put(const struct register_field *f, uint32_t word, uint32_t value);
/* Largest value the field takes (unsigned), and the range of a signed one. */
int64_t register_field_min(const struct register_field *f);
int64_t register_field_max(const struct register_field *f);

/* Prints " name=value" for every field of the register (nothing for one without fields). */
void register_fields_print(FILE *out, uint8_t reg, uint32_t word);

#ifdef __cplusplus
}
#endif

#endif
