/* A register word decoded by its fields, as text. */
#ifndef PANTILT_OUTPUT_REGISTERS_H
#define PANTILT_OUTPUT_REGISTERS_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Prints " name=value" for every field of the register (nothing for one without fields). */
void register_fields_print(FILE *out, uint8_t reg, uint32_t word);

#ifdef __cplusplus
}
#endif

#endif
