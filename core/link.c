#include "pantilt/link.h"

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
