/* The public header as a strict C99 client sees it: declarations, types, macros, and the
 * exported data reached through the shared library. Returns nonzero on the first mismatch. */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "mcpt.h"

/* Redeclarations with the documented types: any difference is a compile error. */
int mcpt_init(mcpt_dev ***devs);
int mcpt_setup(mcpt_dev *dev, GKeyFile *keyfile);
int mcpt_set_power_modes(mcpt_dev *dev, int32_t modes);
int mcpt_get_power_modes(mcpt_dev *dev, int32_t *modes);
int mcpt_read_reg(mcpt_dev *dev, int reg, uint32_t *value);
int mcpt_write_reg(mcpt_dev *dev, int reg, uint32_t value);
int mcpt_home_position(mcpt_dev **devs);
int mcpt_move_dist(mcpt_dev *dev, int32_t distance, uint32_t speed);
int mcpt_move_dest(mcpt_dev *dev, uint32_t destination, uint32_t speed, int direction);
int mcpt_move_cont(mcpt_dev *dev, int32_t speed);
int mcpt_move_stop(mcpt_dev *dev);
int mcpt_get_pos(mcpt_dev *dev, int32_t *pos);
int mcpt_get_stat(mcpt_dev *dev, int32_t *status, int32_t *motion);
extern mcpt_dev *mcpt_devs[3];
extern reg_setting initial_config[27];
extern reg_setting pan_cfg[8];
extern reg_setting tilt_cfg[8];

#define CHECK(cond, tag) typedef char check_##tag[(cond) ? 1 : -1]
CHECK(MCPT_POWER_DEFAULT == 1, power_default);
CHECK(MCPT_POWER_MAX == 8, power_max);
CHECK(MCPT_ERR_FAILED == -5, err_failed);
CHECK(sizeof(reg_setting) == 8, reg_setting_size);
CHECK(sizeof(((reg_setting *)0)->reg) == 1, reg_size);
CHECK(offsetof(reg_setting, value) == 4, value_offset);
/* After the name pointer, the 19 remaining fields are consecutive 4-byte words; on the 32-bit
 * target the whole record is 21 words. */
CHECK(offsetof(mcpt_dev, fd) == offsetof(mcpt_dev, name) + sizeof(const char *), fd_after_name);
CHECK(offsetof(mcpt_dev, power_modes) == offsetof(mcpt_dev, fd) + 18 * 4, words_after_name);
CHECK(sizeof(const char *) != 4 || sizeof(mcpt_dev) == 84, record_size);

static int failures;

static void expect(int ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "header_c99: %s\n", what);
        failures++;
    }
}

int main(void) {
    mcpt_dev record;
    int32_t modes = 77;

    expect(mcpt_devs[0] != NULL && mcpt_devs[1] != NULL && mcpt_devs[0] != mcpt_devs[1],
           "mcpt_devs holds two records");
    expect(mcpt_devs[2] == NULL, "mcpt_devs ends with NULL");
    expect(initial_config[0].reg == 0x00 && initial_config[0].value == 0x4184,
           "initial_config starts with GCONF");
    expect(initial_config[26].reg == 255 && initial_config[26].value == -1,
           "initial_config ends with register 255");

    /* A rejected mode writes nothing, so a record that reaches no device will do. */
    record = *mcpt_devs[0];
    record.power_modes = 3;
    expect(mcpt_set_power_modes(&record, 2) == MCPT_ERR_FAILED, "mode 2 is rejected");
    expect(mcpt_get_power_modes(&record, &modes) == 0 && modes == 3, "modes read back");

    return failures == 0 ? 0 : 1;
}
