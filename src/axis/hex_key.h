// Hexadecimal key-file values, such as the IHOLD_IRUN words of the motor currents.
#pragma once

#include <glib.h>

#include <cstdint>

namespace mcpt {

// Reads group.key as text and parses a leading hexadecimal number (white space, a sign and a
// 0x prefix allowed, anything after the number ignored). Returns 1 and stores the low 32 bits
// in *value when a number was found; 0 otherwise, with *value untouched.
int read_hex_key(GKeyFile *keyfile, const char *group, const char *key, uint32_t *value);

}  // namespace mcpt
