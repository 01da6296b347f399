#include "findings.h"

#include <string.h>
#include <syslog.h>

#include "pantilt/advice.h"
#include "pantilt/log_tap.h"

void pantiltd_finding(struct pantiltd *d, unsigned axis, const char *kind, const char *text) {
    if (d->findings_count == PANTILTD_FINDINGS_KEPT) {
        memmove(&d->findings[0], &d->findings[1],
                sizeof d->findings[0] * (PANTILTD_FINDINGS_KEPT - 1));
        d->findings_count--;
    }
    struct pantiltd_finding *f = &d->findings[d->findings_count++];
    f->utc_us = g_get_real_time();
    f->axis = axis;
    g_strlcpy(f->kind, kind, sizeof f->kind);
    g_strlcpy(f->text, text, sizeof f->text);
    if (d->head_object != NULL)
        pan_tilt_head_emit_finding(d->head_object, pantiltd_axis_words[axis], f->kind, f->text,
                                   f->utc_us);
}

void pantiltd_findings_collect(struct pantiltd *d, unsigned axis) {
    unsigned long total = pt_findings_total((int)axis);
    unsigned long added = total - d->findings_seen[axis];
    d->findings_seen[axis] = total;
    unsigned count = pt_findings_count((int)axis);
    unsigned first = added < count ? count - (unsigned)added : 0;
    for (unsigned i = first; i < count; i++) {
        char line[PT_FINDING_TEXT];
        if (pt_findings_get((int)axis, i, line, sizeof line) > LOG_WARNING) continue;
        pantiltd_finding(d, axis, pt_finding_kind_of_line(line), line);
    }
}

GVariant *pantiltd_recent_findings(const struct pantiltd *d) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(xsss)"));
    for (unsigned i = 0; i < d->findings_count; i++) {
        const struct pantiltd_finding *f = &d->findings[i];
        g_variant_builder_add(&b, "(xsss)", f->utc_us, pantiltd_axis_words[f->axis], f->kind,
                              f->text);
    }
    return g_variant_builder_end(&b);
}
