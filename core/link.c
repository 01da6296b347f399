#include "pantilt/link.h"

#include <stdio.h>
#include <string.h>

#include "pantilt/registers.h"

enum pt_link pt_link_check(mcpt_dev *dev, struct pt_link_report *out) {
    struct pt_link_report c;
    memset(&c, 0, sizeof c);
    mcpt_read_reg(dev, PT_REG_IOIN, &c.ioin);
    mcpt_read_reg(dev, PT_REG_DRV_STATUS, &c.drv_status);
    mcpt_read_reg(dev, PT_REG_GCONF, &c.gconf);
    mcpt_read_reg(dev, PT_REG_CHOPCONF, &c.chopconf);
    c.version = (uint32_t)pt_field_value(PT_REG_IOIN, "VERSION", c.ioin);
    if ((c.ioin | c.drv_status | c.gconf | c.chopconf) == 0)
        c.link = PT_LINK_DEAD;
    else
        c.link = c.version == PT_TMC5130_VERSION ? PT_LINK_OK : PT_LINK_WRONG_CHIP;
    if (out != NULL) *out = c;
    return c.link;
}

int pt_link_dead(mcpt_dev *dev, uint32_t *drv_status) {
    uint32_t status = 0;
    mcpt_read_reg(dev, PT_REG_DRV_STATUS, &status);
    *drv_status = status;
    if (status != 0) return 0;
    struct pt_link_report c;
    return pt_link_check(dev, &c) == PT_LINK_DEAD;
}

/* In the order of their bits. */
static const char *const fault_bits[] = {"ot", "otpw", "s2ga", "s2gb"};

/* The fault bits by the field table, looked up once: the poll asks at every read. */
static uint32_t fault_mask(void) {
    static uint32_t mask;
    static int known;
    if (!known) {
        for (size_t i = 0; i < sizeof fault_bits / sizeof fault_bits[0]; i++) {
            const struct pt_field *f = pt_field_by_name(PT_REG_DRV_STATUS, fault_bits[i]);
            if (f != NULL) mask |= pt_field_mask(f);
        }
        known = 1;
    }
    return mask;
}

uint32_t pt_driver_faults(uint32_t drv_status) {
    return drv_status & fault_mask();
}

void pt_driver_fault_names(uint32_t faults, char *out, size_t size) {
    size_t used = 0;
    out[0] = '\0';
    for (size_t i = 0; i < sizeof fault_bits / sizeof fault_bits[0]; i++) {
        const struct pt_field *f = pt_field_by_name(PT_REG_DRV_STATUS, fault_bits[i]);
        if (f == NULL || (faults & pt_field_mask(f)) == 0) continue;
        int n = snprintf(out + used, size - used, "%s%s", used > 0 ? ", " : "", fault_bits[i]);
        if (n < 0 || (size_t)n >= size - used) {
            out[used] = '\0'; /* whole names only */
            return;
        }
        used += (size_t)n;
    }
}
