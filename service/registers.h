/* Controller registers and bits that the service reads for its diagnosis (TMC5130 names). */
#ifndef PANTILTD_REGISTERS_H
#define PANTILTD_REGISTERS_H

#define REG_GSTAT 0x01
#define REG_IOIN 0x04
#define REG_XACTUAL 0x21
#define REG_VACTUAL 0x22
#define REG_XTARGET 0x2D
#define REG_DRV_STATUS 0x6F

/* IOIN bits 31..24: the chip version. */
#define IOIN_VERSION_SHIFT 24
#define IOIN_VERSION_MASK 0xFFu
#define TMC5130_VERSION 0x11u

/* GSTAT: set after a reset, driver shut down (overtemperature, short), charge-pump undervoltage. */
#define GSTAT_RESET (1u << 0)
#define GSTAT_DRV_ERR (1u << 1)
#define GSTAT_UV_CP (1u << 2)

/* DRV_STATUS fault and state bits. */
#define DRV_STATUS_STALLGUARD (1u << 24)
#define DRV_STATUS_OT (1u << 25)
#define DRV_STATUS_OTPW (1u << 26)
#define DRV_STATUS_S2GA (1u << 27)
#define DRV_STATUS_S2GB (1u << 28)
#define DRV_STATUS_OLA (1u << 29)
#define DRV_STATUS_OLB (1u << 30)
#define DRV_STATUS_STST (1u << 31)

#endif
