/*
 * Turns the words after a command into the fields of its struct command, moving p->next past what
 * it uses. Optional words are looked at with parser_peek and consumed only when they match, so
 * whatever does not match is left to be read as the next command. Numbers are range-checked as
 * int64_t before they are narrowed into the record. Amounts given in degrees are only flagged in
 * c->deg here, and invocation_check converts them later.
 */
#include <stdint.h>
#include <string.h>

#include "grammar/grammars.h"
#include "pantilt/diagnosis.h"
#include "pantilt/policy.h"

int grammar_none(struct parser *p, struct command *c) {
    (void)p;
    (void)c;
    return EXIT_OK;
}

int grammar_optional_axis(struct parser *p, struct command *c) {
    take_optional_axis(p, &c->axis);
    return EXIT_OK;
}

/* Reads the axis, then by or to with an amount, an optional direction after to, the speed, and
   last an optional recover. The order is fixed. */
int grammar_move(struct parser *p, struct command *c) {
    int rc = take_axis(p, &c->axis);
    if (rc != EXIT_OK) return rc;
    const char *how = parser_peek(p);
    if (how == NULL) return parser_fail(p, "missing 'by' or 'to'");
    p->next++;
    int64_t v = 0;
    int in_degrees = 0;
    if (strcmp(how, "by") == 0) {
        c->kind = CMD_MOVE_BY;
        /* Leaves out INT32_MIN, so that the negated distance also fits in 32 bits. */
        rc = take_amount(p, "distance", -INT32_MAX, INT32_MAX, &v, &c->amount_deg, &in_degrees);
        c->distance = (int32_t)v;
    } else if (strcmp(how, "to") == 0) {
        c->kind = CMD_MOVE_TO;
        rc = take_amount(p, "position", 0, UINT32_MAX, &v, &c->amount_deg, &in_degrees);
        c->position = (uint32_t)v;
        c->direction = 's';
        const char *d = parser_peek(p);
        /* Only a one-letter word counts as a direction, so a longer word starting with p, n or s
           stays unread. The test for an empty word is needed because strchr also finds the
           terminating zero. */
        if (rc == EXIT_OK && d != NULL && d[0] != '\0' && d[1] == '\0' && strchr("pns", d[0])) {
            c->direction = d[0];
            p->next++;
        }
    } else {
        return parser_fail(p, "'%s' is neither 'by' nor 'to'", how);
    }
    if (in_degrees) c->deg |= DEG_AMOUNT;
    if (rc == EXIT_OK) rc = take_speed(p, c);
    /* A recovery move, asked for by name: a relative move before homing. */
    const char *r = parser_peek(p);
    if (rc == EXIT_OK && r != NULL && strcmp(r, "recover") == 0) {
        if (c->kind != CMD_MOVE_BY)
            return parser_fail(p, "only a move by a distance can be a recovery move");
        c->recovery = 1;
        p->next++;
    }
    return rc;
}

int grammar_run(struct parser *p, struct command *c) {
    c->kind = CMD_RUN;
    int rc = take_axis(p, &c->axis);
    int in_degrees = 0;
    int64_t v = 0;
    if (rc == EXIT_OK)
        rc = take_amount(p, "speed", -(int64_t)PT_SPEED_MAX, PT_SPEED_MAX, &v, &c->speed_deg,
                         &in_degrees);
    if (in_degrees) c->deg |= DEG_SPEED;
    /* Tests the value in the unit that was typed, since v does not hold a speed given in degrees. */
    if (rc == EXIT_OK && (in_degrees ? c->speed_deg == 0.0 : v == 0))
        return parser_fail(p, "speed 0 changes nothing (use 'stop')");
    c->velocity = (int32_t)v;
    return rc;
}

int grammar_wait(struct parser *p, struct command *c) {
    int present;
    /* Holds the default for a wait without a timeout. */
    int64_t v = WAIT_DEFAULT_S;
    take_optional_axis(p, &c->axis);
    int rc = take_optional_number(p, "timeout", 0, DURATION_MAX_S, &v, &present);
    c->seconds = (uint32_t)v;
    return rc;
}

int grammar_watch(struct parser *p, struct command *c) {
    int64_t v = 0;
    int rc = take_number(p, "seconds", 0, DURATION_MAX_S, &v);
    c->seconds = (uint32_t)v;
    return rc;
}

int grammar_power(struct parser *p, struct command *c) {
    int rc = take_axis(p, &c->axis);
    if (rc != EXIT_OK) return rc;
    const char *m = parser_peek(p);
    /* Showing the mode is the default form; only the words default and max turn the command into a
       setting. */
    c->kind = CMD_POWER_SHOW;
    if (m != NULL && strcmp(m, "default") == 0) {
        c->kind = CMD_POWER_SET;
        c->power_mode = MCPT_POWER_DEFAULT;
        p->next++;
    } else if (m != NULL && strcmp(m, "max") == 0) {
        c->kind = CMD_POWER_SET;
        c->power_mode = MCPT_POWER_MAX;
        p->next++;
    }
    return EXIT_OK;
}

/* The access flag tells take_register what the command will do with the register; grammar_write
   passes PT_ACCESS_W instead. */
int grammar_read(struct parser *p, struct command *c) {
    int rc = take_axis(p, &c->axis);
    return rc == EXIT_OK ? take_register(p, c, PT_ACCESS_R) : rc;
}

int grammar_write(struct parser *p, struct command *c) {
    int64_t v = 0;
    int rc = take_axis(p, &c->axis);
    if (rc == EXIT_OK) rc = take_register(p, c, PT_ACCESS_W);
    if (rc == EXIT_OK && c->field != NULL)
        rc = take_number(p, c->field->name, pt_field_min(c->field), pt_field_max(c->field), &v);
    else if (rc == EXIT_OK)
        rc = take_number(p, "value", INT32_MIN, UINT32_MAX, &v);
    /* The bare value may be written signed or unsigned, from INT32_MIN to UINT32_MAX. Keeping the
       low 32 bits gives the register word: -1 becomes 0xFFFFFFFF, the same as 4294967295. */
    c->value = (uint32_t)(v & 0xFFFFFFFF);
    return rc;
}

int grammar_plot(struct parser *p, struct command *c) {
    if (parser_peek(p) == NULL) return parser_fail(p, "missing trace file");
    c->plot_trace = parser_take(p);
    if (parser_peek(p) == NULL || strcmp(parser_peek(p), "-o") != 0)
        return parser_fail(p, "missing -o FILE");
    p->next++;
    if (parser_peek(p) == NULL) return parser_fail(p, "-o needs a file (.svg or .png)");
    c->plot_out = parser_take(p);
    return EXIT_OK;
}

int grammar_diagnose(struct parser *p, struct command *c) {
    int rc = EXIT_OK;
    int64_t v = 0;
    c->passes = PT_DIAG_PASSES_DEFAULT;
    c->patrol = PT_DIAG_PATROL_DEFAULT;
    /* The two keywords may come in either order or be left out, and a repeated one overrides the
       earlier count. Another word ends the loop unread. */
    for (const char *t; rc == EXIT_OK && (t = parser_peek(p)) != NULL;) {
        int is_passes = strcmp(t, "passes") == 0;
        if (!is_passes && strcmp(t, "patrol") != 0) break;
        p->next++;
        /* At least one pass is required, while a patrol of 0 moves is allowed. */
        rc = take_number(p, t, is_passes ? 1 : 0, PT_DIAG_COUNT_MAX, &v);
        if (is_passes)
            c->passes = (uint32_t)v;
        else
            c->patrol = (uint32_t)v;
    }
    return rc;
}
