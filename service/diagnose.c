/* Diagnose(): the core's snapshot of each axis (the controller answers, GSTAT, DRV_STATUS,
 * homing and supervision, judged as the tool judges them), what the service knows of the
 * axis, and the poll loop's figures. Reading GSTAT clears its flags in the controller, as a
 * diagnosis should: the next diagnosis shows only what happened since. */
#include "diagnose.h"

#include "pantilt/diagnosis.h"
#include "pantilt/policy.h"
#include "poll.h"

static void run_checks(struct pantiltd *d, unsigned a, struct pt_diagnosis *diag) {
    const struct axis_view *v = &d->view[a];
    pt_diag_registers(diag, (int)a, d->devs[a]);
    pt_diag_owner_state(diag, (int)a, d->devs[a], d->homed[a], v->error, v->reason, "pantiltd");
}

static GVariant *axis_entry(struct pantiltd *d, unsigned a, const struct pt_diagnosis *diag) {
    mcpt_dev *dev = d->devs[a];
    const struct axis_view *v = &d->view[a];

    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", "Checks", pt_diag_to_variant(diag, (int)a));
    g_variant_builder_add(&b, "{sv}", "Homed", g_variant_new_boolean(d->homed[a]));
    g_variant_builder_add(&b, "{sv}", "SpeedFactor",
                          g_variant_new_double(pt_speed_ratio(dev->speed_comp)));
    g_variant_builder_add(&b, "{sv}", "SpeedComp", g_variant_new_uint32(dev->speed_comp));
    g_variant_builder_add(&b, "{sv}", "Error", g_variant_new_boolean(v->error));
    g_variant_builder_add(&b, "{sv}", "ErrorReason", g_variant_new_string(v->reason));
    g_variant_builder_add(&b, "{sv}", "Position", g_variant_new_int32(v->position));
    g_variant_builder_add(&b, "{sv}", "Moving", g_variant_new_boolean(v->moving));
    g_variant_builder_add(&b, "{sv}", "Current", g_variant_new_uint32(dev->current));
    return g_variant_builder_end(&b);
}

GVariant *pantiltd_diagnose(struct pantiltd *d) {
    struct pt_diagnosis diag;
    pt_diag_init(&diag, PT_DIAG_SNAPSHOT);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    for (unsigned a = 0; a < PANTILTD_AXES; ++a)
        run_checks(d, a, &diag);
    pt_diag_finish(&diag);
    for (unsigned a = 0; a < PANTILTD_AXES; ++a)
        g_variant_builder_add(&b, "{sv}", pantiltd_axis_words[a], axis_entry(d, a, &diag));
    const struct poll_figures *f = &d->figures;
    g_variant_builder_add(&b, "{sv}", "State", g_variant_new_string(pantiltd_state_name(d->state)));
    g_variant_builder_add(&b, "{sv}", "PollRate", g_variant_new_uint32(d->opt.rate_hz));
    g_variant_builder_add(&b, "{sv}", "PollRestRate", g_variant_new_uint32(d->opt.rest_rate_hz));
    g_variant_builder_add(&b, "{sv}", "PollPeriodUs", g_variant_new_int64(f->period_us));
    g_variant_builder_add(&b, "{sv}", "Polls", g_variant_new_uint64(f->polls));
    g_variant_builder_add(&b, "{sv}", "PollLateMaxUs", g_variant_new_int64(f->late_max_us));
    g_variant_builder_add(&b, "{sv}", "PollsLateByAPeriod", g_variant_new_uint64(f->late_polls));
    g_variant_builder_add(&b, "{sv}", "UtcTime", g_variant_new_int64(d->utc_us));
    return g_variant_builder_end(&b);
}
