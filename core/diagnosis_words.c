/* The words of a diagnosis, and its form on the bus. */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "internal.h"
#include "pantilt/registers.h"

static const char *const level_word[] = {"skipped", "ok", "warning", "FAULT"};
static const char *const check_name[PT_CHECK_COUNT] = {
    "controller", "gstat", "drv_status", "homing", "flag", "patrol", "supervision"};

const char *pt_diag_check_name(enum pt_diag_check c) {
    return (unsigned)c < PT_CHECK_COUNT ? check_name[c] : "";
}

const char *pt_diag_level_word(enum pt_diag_level l) {
    return (unsigned)l <= PT_DIAG_FAULT ? level_word[l] : "";
}

enum pt_diag_level pt_diag_level_of_word(const char *word) {
    for (unsigned l = 0; l <= PT_DIAG_FAULT; l++)
        if (strcmp(word, level_word[l]) == 0) return (enum pt_diag_level)l;
    return PT_DIAG_NOT_RUN;
}

static const char *const check_words[PT_CHECK_COUNT] = {
    "whether the controller answers on its link",
    "the driver's global flags (reset, driver error, charge pump)",
    "the driver's status bits (temperature, shorts, open load)",
    "homing onto the reference flag",
    "the repeatability of the flag edge",
    "a patrol of moves under supervision",
    "the supervision of position and flag passes",
};

const char *pt_diag_check_words(enum pt_diag_check c) {
    return (unsigned)c < PT_CHECK_COUNT ? check_words[c] : "";
}

enum pt_diag_level pt_diag_worst(const struct pt_diagnosis *d) {
    enum pt_diag_level worst = PT_DIAG_NOT_RUN;
    for (int a = 0; a < 2; a++)
        for (unsigned c = 0; c < PT_CHECK_COUNT; c++)
            if ((d->checks & PT_DIAG_BIT(c)) && d->r[a][c].level > worst) worst = d->r[a][c].level;
    return worst;
}

void pt_diag_verdict_words(const struct pt_diagnosis *d, char *text, size_t size) {
    unsigned count[PT_DIAG_FAULT + 1] = {0};
    for (int a = 0; a < 2; a++)
        for (unsigned c = 0; c < PT_CHECK_COUNT; c++)
            if (d->checks & PT_DIAG_BIT(c)) count[d->r[a][c].level]++;
    unsigned faults = count[PT_DIAG_FAULT], warnings = count[PT_DIAG_WARNING];
    if (faults == 0 && warnings == 0) {
        snprintf(text, size, "%s", count[PT_DIAG_OK] > 0 ? "every check passes" : "no check ran");
        return;
    }
    char f[32] = "", w[32] = "";
    if (faults > 0) snprintf(f, sizeof f, "%u fault%s", faults, faults == 1 ? "" : "s");
    if (warnings > 0) snprintf(w, sizeof w, "%u warning%s", warnings, warnings == 1 ? "" : "s");
    snprintf(text, size, "%s%s%s: see the failing checks", f, faults > 0 && warnings > 0 ? " and " : "", w);
}

void pt_diag_init(struct pt_diagnosis *d, unsigned checks) {
    memset(d, 0, sizeof *d);
    d->checks = checks;
}

void pt_diag_set(struct pt_diagnosis *d, int axis, enum pt_diag_check c, enum pt_diag_level l,
                 const char *fmt, ...) {
    struct pt_diag_result *r = &d->r[axis][c];
    r->level = l;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(r->text, sizeof r->text, fmt, ap);
    va_end(ap);
}

enum pt_diag_level pt_diag_judge_gstat(int reset, int drv_err, int uv_cp, char *text, size_t size) {
    if (drv_err || uv_cp) {
        snprintf(text, size, "%s%s%s",
                 drv_err ? "driver error: the driver shut down (overtemperature or short)" : "",
                 drv_err && uv_cp ? "; " : "", uv_cp ? "undervoltage of the charge pump" : "");
        return PT_DIAG_FAULT;
    }
    snprintf(text, size, "reset=%d drv_err=0 uv_cp=0%s", reset,
             reset ? " (reset or power-up since GSTAT was last read)" : "");
    return PT_DIAG_OK;
}

enum pt_diag_level pt_diag_judge_driver_bits(uint32_t drv_status, char *text, size_t size) {
    /* A shutdown (overtemperature, short to ground) stops the motor; the others only warn.
     * How the chip lifts a shutdown is said once after the list. */
    static const char cool_down[] =
        "ot lifts once the chip cools below the pre-warning level (otpw)";
    static const char cycle_driver[] =
        "a short latches until the driver is disabled (TOFF 0 or the enable line) and enabled "
        "again";
    static const struct {
        const char *field;
        enum pt_diag_level level;
        const char *meaning;
        const char *clear;
    } bits[] = {
        {"ot", PT_DIAG_FAULT, "overtemperature shutdown", cool_down},
        {"s2ga", PT_DIAG_FAULT, "short to ground on phase A", cycle_driver},
        {"s2gb", PT_DIAG_FAULT, "short to ground on phase B", cycle_driver},
        {"otpw", PT_DIAG_WARNING, "overtemperature pre-warning", NULL},
        {"ola", PT_DIAG_WARNING, "open load on phase A (motor unplugged or a broken wire)", NULL},
        {"olb", PT_DIAG_WARNING, "open load on phase B (motor unplugged or a broken wire)", NULL},
    };
    enum { nbits = sizeof bits / sizeof bits[0] };
    enum pt_diag_level worst = PT_DIAG_OK;
    const char *hints[nbits] = {NULL};
    size_t nhints = 0;
    if (size > 0) text[0] = '\0';
    for (size_t i = 0; i < nbits; i++) {
        if (pt_field_value(PT_REG_DRV_STATUS, bits[i].field, drv_status) == 0) continue;
        size_t n = strlen(text);
        snprintf(text + n, size - n, "%s%s", n ? "; " : "", bits[i].meaning);
        if (bits[i].level > worst) worst = bits[i].level;
        if (bits[i].clear != NULL && (nhints == 0 || hints[nhints - 1] != bits[i].clear))
            hints[nhints++] = bits[i].clear;
    }
    for (size_t i = 0; i < nhints; i++) {
        size_t n = strlen(text);
        snprintf(text + n, size - n, "; %s", hints[i]);
    }
    return worst;
}

int pt_diag_faults(const struct pt_diagnosis *d) {
    int faults = 0;
    for (int a = 0; a < 2; a++)
        for (unsigned c = 0; c < PT_CHECK_COUNT; c++)
            faults += (d->checks & PT_DIAG_BIT(c)) && d->r[a][c].level == PT_DIAG_FAULT;
    return faults;
}

int pt_diag_finish(struct pt_diagnosis *d) {
    for (int a = 0; a < 2; a++)
        for (unsigned c = 0; c < PT_CHECK_COUNT; c++)
            if (d->r[a][c].level == PT_DIAG_NOT_RUN && d->r[a][c].text[0] == '\0')
                snprintf(d->r[a][c].text, sizeof d->r[a][c].text, "%s",
                         d->dead[0] || d->dead[1] ? "not run: a controller does not answer"
                                                  : "not run: the axis is not homed");
    return pt_diag_faults(d);
}

GVariant *pt_diag_to_variant(const struct pt_diagnosis *d, int axis) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(sss)"));
    for (unsigned c = 0; c < PT_CHECK_COUNT; c++) {
        if (!(d->checks & PT_DIAG_BIT(c))) continue;
        const struct pt_diag_result *r = &d->r[axis][c];
        g_variant_builder_add(&b, "(sss)", check_name[c], pt_diag_level_word(r->level), r->text);
    }
    return g_variant_builder_end(&b);
}

int pt_diag_from_variant(struct pt_diagnosis *d, int axis, GVariant *checks) {
    if (checks == NULL || !g_variant_is_of_type(checks, G_VARIANT_TYPE("a(sss)"))) return -1;
    GVariantIter it;
    const char *name, *level, *text;
    g_variant_iter_init(&it, checks);
    while (g_variant_iter_next(&it, "(&s&s&s)", &name, &level, &text)) {
        for (unsigned c = 0; c < PT_CHECK_COUNT; c++) {
            if (strcmp(name, check_name[c]) != 0) continue;
            d->checks |= PT_DIAG_BIT(c);
            d->r[axis][c].level = pt_diag_level_of_word(level);
            snprintf(d->r[axis][c].text, sizeof d->r[axis][c].text, "%s", text);
        }
    }
    return 0;
}
