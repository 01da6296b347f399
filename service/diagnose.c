/* Diagnose(): what each controller answers and what the supervision knows, as a dictionary.
 * Reading GSTAT clears its reset and error flags in the controller, as a diagnosis should:
 * the next diagnosis shows only what happened since. */
#include "diagnose.h"
#include "poll.h"
#include "registers.h"

static void add_bit(GVariantBuilder *b, const char *key, guint32 word, guint32 bit) {
    g_variant_builder_add(b, "{sv}", key, g_variant_new_boolean((word & bit) != 0));
}

static GVariant *diagnose_axis(struct pantiltd *d, unsigned a) {
    mcpt_dev *dev = d->devs[a];
    const struct axis_view *v = &d->view[a];
    uint32_t ioin = 0, gstat = 0, drv = 0;
    mcpt_read_reg(dev, REG_IOIN, &ioin);
    mcpt_read_reg(dev, REG_GSTAT, &gstat);
    mcpt_read_reg(dev, REG_DRV_STATUS, &drv);
    guint32 version = (ioin >> IOIN_VERSION_SHIFT) & IOIN_VERSION_MASK;

    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", "IOIN", g_variant_new_uint32(ioin));
    g_variant_builder_add(&b, "{sv}", "VERSION", g_variant_new_uint32(version));
    g_variant_builder_add(&b, "{sv}", "ControllerAnswers",
                          g_variant_new_boolean(version == TMC5130_VERSION));
    g_variant_builder_add(&b, "{sv}", "GSTAT", g_variant_new_uint32(gstat));
    add_bit(&b, "GSTAT.reset", gstat, GSTAT_RESET);
    add_bit(&b, "GSTAT.drv_err", gstat, GSTAT_DRV_ERR);
    add_bit(&b, "GSTAT.uv_cp", gstat, GSTAT_UV_CP);
    g_variant_builder_add(&b, "{sv}", "DRV_STATUS", g_variant_new_uint32(drv));
    add_bit(&b, "DRV_STATUS.ot", drv, DRV_STATUS_OT);
    add_bit(&b, "DRV_STATUS.otpw", drv, DRV_STATUS_OTPW);
    add_bit(&b, "DRV_STATUS.s2ga", drv, DRV_STATUS_S2GA);
    add_bit(&b, "DRV_STATUS.s2gb", drv, DRV_STATUS_S2GB);
    add_bit(&b, "DRV_STATUS.ola", drv, DRV_STATUS_OLA);
    add_bit(&b, "DRV_STATUS.olb", drv, DRV_STATUS_OLB);
    add_bit(&b, "DRV_STATUS.stallGuard", drv, DRV_STATUS_STALLGUARD);
    add_bit(&b, "DRV_STATUS.stst", drv, DRV_STATUS_STST);
    g_variant_builder_add(&b, "{sv}", "Homed", g_variant_new_boolean(d->homed[a]));
    g_variant_builder_add(&b, "{sv}", "SpeedFactor",
                          g_variant_new_double((double)dev->speed_comp / 4096.0));
    g_variant_builder_add(&b, "{sv}", "SpeedComp", g_variant_new_uint32(dev->speed_comp));
    g_variant_builder_add(&b, "{sv}", "Error", g_variant_new_boolean(v->error));
    g_variant_builder_add(&b, "{sv}", "ErrorReason", g_variant_new_string(v->reason));
    g_variant_builder_add(&b, "{sv}", "Position", g_variant_new_int32(v->position));
    g_variant_builder_add(&b, "{sv}", "Moving", g_variant_new_boolean(v->moving));
    g_variant_builder_add(&b, "{sv}", "Current", g_variant_new_uint32(dev->current));
    return g_variant_builder_end(&b);
}

GVariant *pantiltd_diagnose(struct pantiltd *d) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    for (unsigned a = 0; a < PANTILTD_AXES; ++a)
        g_variant_builder_add(&b, "{sv}", pantiltd_axis_words[a], diagnose_axis(d, a));
    const struct poll_figures *f = &d->figures;
    g_variant_builder_add(&b, "{sv}", "State", g_variant_new_string(pantiltd_state_name(d->state)));
    g_variant_builder_add(&b, "{sv}", "PollRate", g_variant_new_uint32(d->opt.rate_hz));
    g_variant_builder_add(&b, "{sv}", "Polls", g_variant_new_uint64(f->polls));
    g_variant_builder_add(&b, "{sv}", "PollLateMaxUs", g_variant_new_int64(f->late_max_us));
    g_variant_builder_add(&b, "{sv}", "PollsLateByAPeriod", g_variant_new_uint64(f->late_polls));
    g_variant_builder_add(&b, "{sv}", "UtcTime", g_variant_new_int64(d->utc_us));
    return g_variant_builder_end(&b);
}
