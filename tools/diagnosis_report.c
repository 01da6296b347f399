/* The words of a diagnosis and its table. */
#include "diagnosis_report.h"

#include <stdio.h>
#include <string.h>

#include "json_out.h"

/* Indexed by enum diag_level, so the order must follow it. These words are also the "result"
   values of the JSON output. */
static const char *const level_word[] = {"skipped", "ok", "warning", "FAULT"};

/* Only drv_err and uv_cp make a fault; a reset alone stays DIAG_OK and is just mentioned, since
   each power-up sets it. With both fault bits set, the two phrases are joined by "; ". */
enum diag_level diag_judge_gstat(int reset, int drv_err, int uv_cp, char *text, size_t size) {
    if (drv_err || uv_cp) {
        snprintf(text, size, "%s%s%s",
                 drv_err ? "driver error: the driver shut down (overtemperature or short)" : "",
                 drv_err && uv_cp ? "; " : "", uv_cp ? "undervoltage of the charge pump" : "");
        return DIAG_FAULT;
    }
    /* The zeros can be written as fixed text because this point is reached only with both bits
       clear. */
    snprintf(text, size, "reset=%d drv_err=0 uv_cp=0%s", reset,
             reset ? " (reset or power-up since GSTAT was last read)" : "");
    return DIAG_OK;
}

enum diag_level diag_judge_driver_bits(int (*has)(const char *field, const void *ctx),
                                       const void *ctx, char *text, size_t size) {
    /* A shutdown (overtemperature, short to ground) stops the motor; the others only warn.
     * How the chip lifts a shutdown is said once after the list. */
    static const char cool_down[] =
        "ot lifts once the chip cools below the pre-warning level (otpw)";
    static const char cycle_driver[] =
        "a short latches until the driver is disabled (TOFF 0 or the enable line) and enabled "
        "again";
    /* The row order is the order of the words in the text. Rows that share a clear hint have to
       stay next to each other, because the loop below compares a hint only with the one stored
       last. */
    static const struct {
        const char *field;
        enum diag_level level;
        const char *meaning;
        const char *clear;
    } bits[] = {
        {"ot", DIAG_FAULT, "overtemperature shutdown", cool_down},
        {"s2ga", DIAG_FAULT, "short to ground on phase A", cycle_driver},
        {"s2gb", DIAG_FAULT, "short to ground on phase B", cycle_driver},
        {"otpw", DIAG_WARNING, "overtemperature pre-warning", NULL},
        {"ola", DIAG_WARNING, "open load on phase A (motor unplugged or a broken wire)", NULL},
        {"olb", DIAG_WARNING, "open load on phase B (motor unplugged or a broken wire)", NULL},
    };
    enum { nbits = sizeof bits / sizeof bits[0] };
    enum diag_level worst = DIAG_OK;
    /* Each row adds at most one hint, so nbits places are enough. */
    const char *hints[nbits];
    size_t nhints = 0;
    if (size > 0) text[0] = '\0';
    for (size_t i = 0; i < nbits; i++) {
        if (!has(bits[i].field, ctx)) continue;
        size_t n = strlen(text);
        /* Appends at the current end. A cut text still ends within size, so size - n stays at
           least 1 and later phrases are dropped without overrunning the buffer. */
        snprintf(text + n, size - n, "%s%s", n ? "; " : "", bits[i].meaning);
        /* Relies on enum diag_level rising with severity. */
        if (bits[i].level > worst) worst = bits[i].level;
        /* Compares pointers, not contents: s2ga and s2gb both point to cycle_driver, so with both
           set the hint is stored once. */
        if (bits[i].clear != NULL && (nhints == 0 || hints[nhints - 1] != bits[i].clear))
            hints[nhints++] = bits[i].clear;
    }
    /* The hints follow after all the findings. With s2ga and s2gb set the text names phase A, then
       phase B, then once how a short is cleared. */
    for (size_t i = 0; i < nhints; i++) {
        size_t n = strlen(text);
        snprintf(text + n, size - n, "; %s", hints[i]);
    }
    return worst;
}

int diag_print_results(struct session *s, const char *const check_names[], size_t checks,
                       const struct diag_result *const results[2]) {
    /* Counted ahead of the output, so JSON and table return the same number. Warnings and skipped
       checks do not count. */
    int faults = 0;
    for (int a = 0; a < 2; a++)
        for (size_t c = 0; c < checks; c++)
            faults += results[a][c].level == DIAG_FAULT;
    /* The JSON is nested by axis, then by check, with "result" and "detail" inside. Each object
       opened here is closed again, so the verdict members land beside the axes and not within one. */
    if (s->j != NULL) {
        for (int a = 0; a < 2; a++) {
            json_out_object(s->j, axis_word(a));
            for (size_t c = 0; c < checks; c++) {
                json_out_object(s->j, check_names[c]);
                json_out_string(s->j, "result", level_word[results[a][c].level]);
                json_out_string(s->j, "detail", results[a][c].text);
                json_out_close(s->j);
            }
            json_out_close(s->j);
        }
    } else {
        printf("%-5s %-11s %-8s %s\n", "axis", "check", "result", "detail");
        for (int a = 0; a < 2; a++)
            for (size_t c = 0; c < checks; c++)
                printf("%-5s %-11s %-8s %s\n", axis_word(a), check_names[c],
                       level_word[results[a][c].level], results[a][c].text);
    }
    return faults;
}

/* Belongs after diag_print_results and takes the number it returned. In JSON "faults" is written
   even when it is 0; the text line names the number only when there are faults. */
void diag_print_verdict(struct session *s, int faults) {
    if (s->j != NULL) {
        json_out_string(s->j, "verdict", faults ? "bad" : "good");
        json_out_int(s->j, "faults", faults);
        return;
    }
    printf("verdict: %s", faults ? "bad" : "good");
    if (faults) printf(" (%d faults)", faults);
    putchar('\n');
}
