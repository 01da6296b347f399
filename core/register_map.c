/*
 * Describes the driver's registers in one constant table and finds entries by name, by number or
 * by a code whose top bit is ignored. Each entry also says how the register may be accessed and
 * whether its value is signed, which pt_register_decimal uses to turn a raw word into a number.
 * Lookups scan the table from the start and return pointers into it, so callers never free them,
 * and NULL means there is no such register.
 */
#include "pantilt/registers.h"

#include <stddef.h>
#include <strings.h>

/* The dump leaves out write-only registers (they read back nothing useful), the encoder
 * registers (the head has no encoder) and GSTAT (reading it clears its reset flags). */
static const struct pt_register map[] = {
    {"GCONF", 0x00, PT_ACCESS_RW, 0, 1, 17},
    {"GSTAT", 0x01, PT_ACCESS_R | PT_ACCESS_CLEARS, 0, 0, 3},
    {"IFCNT", 0x02, PT_ACCESS_R, 0, 0, 8},
    {"SLAVECONF", 0x03, PT_ACCESS_W, 0, 0, 12},
    {"IOIN", 0x04, PT_ACCESS_R, 0, 1, 32},
    {"X_COMPARE", 0x05, PT_ACCESS_W, 32, 0, 32},
    {"IHOLD_IRUN", 0x10, PT_ACCESS_W, 0, 0, 20},
    {"TPOWERDOWN", 0x11, PT_ACCESS_W, 0, 0, 8},
    {"TSTEP", 0x12, PT_ACCESS_R, 0, 1, 20},
    {"TPWMTHRS", 0x13, PT_ACCESS_W, 0, 0, 20},
    {"TCOOLTHRS", 0x14, PT_ACCESS_W, 0, 0, 20},
    {"THIGH", 0x15, PT_ACCESS_W, 0, 0, 20},
    {"RAMPMODE", 0x20, PT_ACCESS_RW, 0, 1, 2},
    {"XACTUAL", 0x21, PT_ACCESS_RW, 32, 1, 32},
    {"VACTUAL", 0x22, PT_ACCESS_R, 24, 1, 24},
    {"VSTART", 0x23, PT_ACCESS_W, 0, 0, 18},
    {"A1", 0x24, PT_ACCESS_W, 0, 0, 16},
    {"V1", 0x25, PT_ACCESS_W, 0, 0, 20},
    {"AMAX", 0x26, PT_ACCESS_W, 0, 0, 16},
    {"VMAX", 0x27, PT_ACCESS_W, 0, 0, 23},
    {"DMAX", 0x28, PT_ACCESS_W, 0, 0, 16},
    {"D1", 0x2A, PT_ACCESS_W, 0, 0, 16},
    {"VSTOP", 0x2B, PT_ACCESS_W, 0, 0, 18},
    {"TZEROWAIT", 0x2C, PT_ACCESS_W, 0, 0, 16},
    {"XTARGET", 0x2D, PT_ACCESS_RW, 32, 1, 32},
    {"VDCMIN", 0x33, PT_ACCESS_W, 0, 0, 23},
    {"SW_MODE", 0x34, PT_ACCESS_RW, 0, 1, 12},
    {"RAMP_STAT", 0x35, PT_ACCESS_R | PT_ACCESS_CLEARS, 0, 1, 14},
    {"XLATCH", 0x36, PT_ACCESS_R, 32, 1, 32},
    {"ENCMODE", 0x38, PT_ACCESS_RW, 0, 0, 11},
    {"X_ENC", 0x39, PT_ACCESS_RW, 32, 0, 32},
    {"ENC_CONST", 0x3A, PT_ACCESS_W, 0, 0, 32},
    {"ENC_STATUS", 0x3B, PT_ACCESS_R | PT_ACCESS_CLEARS, 0, 0, 1},
    {"ENC_LATCH", 0x3C, PT_ACCESS_R, 32, 0, 32},
    {"MSLUT0", 0x60, PT_ACCESS_W, 0, 0, 32},
    {"MSLUT1", 0x61, PT_ACCESS_W, 0, 0, 32},
    {"MSLUT2", 0x62, PT_ACCESS_W, 0, 0, 32},
    {"MSLUT3", 0x63, PT_ACCESS_W, 0, 0, 32},
    {"MSLUT4", 0x64, PT_ACCESS_W, 0, 0, 32},
    {"MSLUT5", 0x65, PT_ACCESS_W, 0, 0, 32},
    {"MSLUT6", 0x66, PT_ACCESS_W, 0, 0, 32},
    {"MSLUT7", 0x67, PT_ACCESS_W, 0, 0, 32},
    {"MSLUTSEL", 0x68, PT_ACCESS_W, 0, 0, 32},
    {"MSLUTSTART", 0x69, PT_ACCESS_W, 0, 0, 24},
    {"MSCNT", 0x6A, PT_ACCESS_R, 0, 1, 10},
    {"MSCURACT", 0x6B, PT_ACCESS_R, 0, 1, 25},
    {"CHOPCONF", 0x6C, PT_ACCESS_RW, 0, 1, 31},
    {"COOLCONF", 0x6D, PT_ACCESS_W, 0, 0, 25},
    {"DCCTRL", 0x6E, PT_ACCESS_W, 0, 0, 24},
    {"DRV_STATUS", 0x6F, PT_ACCESS_R, 0, 1, 32},
    {"PWMCONF", 0x70, PT_ACCESS_W, 0, 0, 22},
    {"PWM_SCALE", 0x71, PT_ACCESS_R, 0, 1, 8},
    {"ENCM_CTRL", 0x72, PT_ACCESS_W, 0, 0, 2},
    {"LOST_STEPS", 0x73, PT_ACCESS_R, 0, 1, 20},
};

#define MAP_SIZE (sizeof map / sizeof map[0])

const struct pt_register *pt_register_by_name(const char *name) {
    for (size_t i = 0; i < MAP_SIZE; i++)
        if (strcasecmp(map[i].name, name) == 0) return &map[i];
    return NULL;
}

const struct pt_register *pt_register_of_code(uint8_t code) {
    /* Only the low seven bits number a register, so 0x6C and 0xEC both find CHOPCONF. */
    return pt_register_by_number(code & 0x7Fu);
}

const struct pt_register *pt_register_by_number(uint8_t number) {
    /* The numbers have gaps, 0x29 for one, so the number cannot serve as an index into the table. */
    for (size_t i = 0; i < MAP_SIZE; i++)
        if (map[i].number == number) return &map[i];
    return NULL;
}

const struct pt_register *pt_register_map(unsigned *count) {
    *count = (unsigned)MAP_SIZE;
    return map;
}

int64_t pt_register_decimal(const struct pt_register *reg, uint32_t value) {
    /* A register without a sign width, or no register at all, gives the word as an unsigned
       number. That lets the result of a failed lookup be passed straight in. */
    if (reg == NULL || reg->sign_bits == 0 || reg->sign_bits > 32) return (int64_t)value;
    /* A shift by 32 would be undefined, hence the separate case for full-width registers such as
       XACTUAL. */
    uint32_t mask = reg->sign_bits == 32 ? 0xFFFFFFFFu : (1u << reg->sign_bits) - 1u;
    uint32_t sign = 1u << (reg->sign_bits - 1u);
    int64_t v = (int64_t)(value & mask);
    /* Bits above the sign width are dropped before the sign is applied. VACTUAL has 24 bits:
       0xFFFFFF gives 16777215 - 16777215 - 1 = -1, and 0x800000 gives -8388608. */
    return (value & sign) ? v - (int64_t)mask - 1 : v;
}

/* Goes by the number range alone, both ends included, without asking the table: read-only VACTUAL
   (0x22) counts as well. The top bit must already be cleared, since 0x27 gives 1 but 0xA7 gives 0. */
int pt_register_may_move(uint8_t number) {
    return number >= 0x20 && number <= 0x2D;
}
