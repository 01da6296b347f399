/*
 * Names the bit fields inside a driver chip's registers and converts between a field's value and
 * the 32-bit register word that holds it. A caller finds a row by register number and name, then
 * hands it to the functions that read, replace or bound the value. Reading and replacing both go
 * through pt_field_mask, so they agree on which bits belong to a field. The table is constant and
 * no state is kept between calls.
 */
#include "pantilt/registers.h"

#include <stddef.h>
#include <strings.h>

/* Field positions from the datasheet as [high:low] bits; flag bits are one bit wide. */
#define FIELD(reg, name, high, low) \
    { reg, name, low, (high) - (low) + 1, 0 }
/* Differs from FIELD only in the last value, which makes pt_field_get and the limits treat the top
   bit as a sign. For sgt, [22:16] becomes shift 16 and width 22 - 16 + 1 = 7. */
#define SIGNED(reg, name, high, low) \
    { reg, name, low, (high) - (low) + 1, 1 }
#define BIT(reg, name, bit) \
    { reg, name, bit, 1, 0 }

/* Lookups match register number and name, so row order matters only to callers that walk the table
   through pt_fields. Bits without a row, such as bit 4 of COOLCONF, have no name here but survive
   pt_field_put. */
static const struct pt_field fields[] = {
    /* GCONF */
    BIT(0x00, "I_scale_analog", 0),
    BIT(0x00, "internal_Rsense", 1),
    BIT(0x00, "en_pwm_mode", 2),
    BIT(0x00, "enc_commutation", 3),
    BIT(0x00, "shaft", 4),
    BIT(0x00, "diag0_error", 5),
    BIT(0x00, "diag0_otpw", 6),
    BIT(0x00, "diag0_stall", 7),
    BIT(0x00, "diag1_stall", 8),
    BIT(0x00, "diag1_index", 9),
    BIT(0x00, "diag1_onstate", 10),
    BIT(0x00, "diag1_steps_skipped", 11),
    BIT(0x00, "diag0_int_pushpull", 12),
    BIT(0x00, "diag1_poscomp_pushpull", 13),
    BIT(0x00, "small_hysteresis", 14),
    BIT(0x00, "stop_enable", 15),
    BIT(0x00, "direct_mode", 16),
    /* GSTAT */
    BIT(0x01, "reset", 0),
    BIT(0x01, "drv_err", 1),
    BIT(0x01, "uv_cp", 2),
    /* IOIN */
    BIT(0x04, "REFL_STEP", 0),
    BIT(0x04, "REFR_DIR", 1),
    BIT(0x04, "ENCB_DCEN_CFG4", 2),
    BIT(0x04, "ENCA_DCIN_CFG5", 3),
    BIT(0x04, "DRV_ENN_CFG6", 4),
    BIT(0x04, "ENC_N_DCO", 5),
    BIT(0x04, "SD_MODE", 6),
    BIT(0x04, "SWCOMP_IN", 7),
    FIELD(0x04, "VERSION", 31, 24),
    /* IHOLD_IRUN */
    FIELD(0x10, "IHOLD", 4, 0),
    FIELD(0x10, "IRUN", 12, 8),
    FIELD(0x10, "IHOLDDELAY", 19, 16),
    /* SW_MODE */
    BIT(0x34, "stop_l_enable", 0),
    BIT(0x34, "stop_r_enable", 1),
    BIT(0x34, "pol_stop_l", 2),
    BIT(0x34, "pol_stop_r", 3),
    BIT(0x34, "swap_lr", 4),
    BIT(0x34, "latch_l_active", 5),
    BIT(0x34, "latch_l_inactive", 6),
    BIT(0x34, "latch_r_active", 7),
    BIT(0x34, "latch_r_inactive", 8),
    BIT(0x34, "en_latch_encoder", 9),
    BIT(0x34, "sg_stop", 10),
    BIT(0x34, "en_softstop", 11),
    /* RAMP_STAT */
    BIT(0x35, "status_stop_l", 0),
    BIT(0x35, "status_stop_r", 1),
    BIT(0x35, "status_latch_l", 2),
    BIT(0x35, "status_latch_r", 3),
    BIT(0x35, "event_stop_l", 4),
    BIT(0x35, "event_stop_r", 5),
    BIT(0x35, "event_stop_sg", 6),
    BIT(0x35, "event_pos_reached", 7),
    BIT(0x35, "velocity_reached", 8),
    BIT(0x35, "position_reached", 9),
    BIT(0x35, "vzero", 10),
    BIT(0x35, "t_zerowait_active", 11),
    BIT(0x35, "second_move", 12),
    BIT(0x35, "status_sg", 13),
    /* MSLUTSTART */
    FIELD(0x69, "START_SIN", 7, 0),
    FIELD(0x69, "START_SIN90", 23, 16),
    /* MSCURACT */
    SIGNED(0x6B, "CUR_A", 8, 0),
    SIGNED(0x6B, "CUR_B", 24, 16),
    /* CHOPCONF */
    FIELD(0x6C, "toff", 3, 0),
    FIELD(0x6C, "hstrt", 6, 4),
    FIELD(0x6C, "hend", 10, 7),
    BIT(0x6C, "fd3", 11),
    BIT(0x6C, "disfdcc", 12),
    BIT(0x6C, "rndtf", 13),
    BIT(0x6C, "chm", 14),
    FIELD(0x6C, "tbl", 16, 15),
    BIT(0x6C, "vsense", 17),
    BIT(0x6C, "vhighfs", 18),
    BIT(0x6C, "vhighchm", 19),
    FIELD(0x6C, "sync", 23, 20),
    FIELD(0x6C, "mres", 27, 24),
    BIT(0x6C, "intpol", 28),
    BIT(0x6C, "dedge", 29),
    BIT(0x6C, "diss2g", 30),
    /* COOLCONF */
    FIELD(0x6D, "semin", 3, 0),
    FIELD(0x6D, "seup", 6, 5),
    FIELD(0x6D, "semax", 11, 8),
    FIELD(0x6D, "sedn", 14, 13),
    BIT(0x6D, "seimin", 15),
    SIGNED(0x6D, "sgt", 22, 16),
    BIT(0x6D, "sfilt", 24),
    /* DCCTRL */
    FIELD(0x6E, "DC_TIME", 9, 0),
    FIELD(0x6E, "DC_SG", 23, 16),
    /* DRV_STATUS: the state bits first, as a technician reads them */
    BIT(0x6F, "stst", 31),
    BIT(0x6F, "ot", 25),
    BIT(0x6F, "otpw", 26),
    BIT(0x6F, "s2ga", 27),
    BIT(0x6F, "s2gb", 28),
    BIT(0x6F, "ola", 29),
    BIT(0x6F, "olb", 30),
    FIELD(0x6F, "cs_actual", 20, 16),
    BIT(0x6F, "stallguard", 24),
    BIT(0x6F, "fsactive", 15),
    FIELD(0x6F, "sg_result", 9, 0),
    /* PWMCONF */
    FIELD(0x70, "PWM_AMPL", 7, 0),
    FIELD(0x70, "PWM_GRAD", 15, 8),
    FIELD(0x70, "pwm_freq", 17, 16),
    BIT(0x70, "pwm_autoscale", 18),
    BIT(0x70, "pwm_symmetric", 19),
    FIELD(0x70, "freewheel", 21, 20),
    /* ENCM_CTRL */
    BIT(0x72, "inv", 0),
    BIT(0x72, "maxspeed", 1),
};

#define FIELD_COUNT (sizeof fields / sizeof fields[0])

const struct pt_field *pt_fields(unsigned *count) {
    *count = (unsigned)FIELD_COUNT;
    return fields;
}

/* The case of the name is ignored. The result points into the constant table and is not to be
   freed; an unknown pair gives NULL, to be tested before the row is used. */
const struct pt_field *pt_field_by_name(uint8_t reg, const char *name) {
    for (size_t i = 0; i < FIELD_COUNT; i++)
        if (fields[i].reg == reg && strcasecmp(fields[i].name, name) == 0) return &fields[i];
    return NULL;
}

uint32_t pt_field_mask(const struct pt_field *f) {
    /* Shifting a 32-bit 1 by 32 is undefined in C, so a full-width field gets its mask directly.
       For IRUN, 5 bits at shift 8, low is 0x1F and the result 0x1F00. */
    uint32_t low = f->bits >= 32 ? 0xFFFFFFFFu : (1u << f->bits) - 1u;
    return low << f->shift;
}

int64_t pt_field_get(const struct pt_field *f, uint32_t word) {
    uint32_t v = (word & pt_field_mask(f)) >> f->shift;
    /* A set top bit means a negative two's complement number, so 2 to the power of the width is
       taken off. CUR_A has 9 bits: 0x1FF reads as 511 - 512 = -1, while 0x0FF stays 255. */
    if (f->is_signed && f->bits < 32 && (v & (1u << (f->bits - 1u))) != 0)
        return (int64_t)v - ((int64_t)1 << f->bits);
    return (int64_t)v;
}

uint32_t pt_field_put(const struct pt_field *f, uint32_t word, uint32_t value) {
    uint32_t mask = pt_field_mask(f);
    /* The value is cut to the field, not clamped: 33 put into the 5-bit IRUN leaves 1, so range
       checks against pt_field_min and pt_field_max belong before this call. A negative value works
       as its two's complement: -1 in sgt sets 0x7F0000. */
    return (word & ~mask) | ((value << f->shift) & mask);
}

int64_t pt_field_min(const struct pt_field *f) {
    return f->is_signed ? -((int64_t)1 << (f->bits - 1u)) : 0;
}

int64_t pt_field_max(const struct pt_field *f) {
    /* The 64-bit 1 keeps the shift valid for a 32-bit field too. Seven signed bits, as in sgt,
       give 63 here and -64 in pt_field_min; five unsigned bits give 31. */
    return f->is_signed ? ((int64_t)1 << (f->bits - 1u)) - 1 : ((int64_t)1 << f->bits) - 1;
}

int64_t pt_field_value(uint8_t reg, const char *name, uint32_t word) {
    const struct pt_field *f = pt_field_by_name(reg, name);
    /* An unknown field gives 0, just like a field that holds 0; pt_field_by_name tells the two
       apart. */
    return f != NULL ? pt_field_get(f, word) : 0;
}
