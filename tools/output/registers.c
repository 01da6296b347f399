/*
 * Scans the whole field table and prints the matches in table order, without ending the line.
 */
#include "output/registers.h"

#include <inttypes.h>

#include "pantilt/registers.h"

void register_fields_print(FILE *out, uint8_t reg, uint32_t word) {
    unsigned count;
    const struct pt_field *f = pt_fields(&count);
    for (unsigned i = 0; i < count; i++)
        if (f[i].reg == reg) fprintf(out, " %s=%" PRId64, f[i].name, pt_field_get(&f[i], word));
}
