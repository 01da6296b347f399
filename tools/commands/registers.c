/* read, write, regs: the controller's registers by name, decoded by their fields. */
#include <inttypes.h>
#include <stdio.h>

#include "commands/commands.h"
#include "commands/each_axis.h"
#include "output/json_out.h"
#include "output/registers.h"

/* A register missing from the map is named by its number, so 0x5 becomes the key "0x05", and its
   "fields" object stays empty. The raw value and the decimal are written in either case. */
static void json_register(struct session *s, uint8_t reg, uint32_t value) {
    const struct pt_register *r = pt_register_by_number(reg);
    char code[8];
    snprintf(code, sizeof code, "0x%02X", reg);
    json_out_object(s->j, r != NULL ? r->name : code);
    json_out_int(s->j, "number", reg);
    json_out_int(s->j, "value", value);
    json_out_int(s->j, "decimal", pt_register_decimal(r, value));
    json_out_object(s->j, "fields");
    unsigned count;
    const struct pt_field *f = pt_fields(&count);
    for (unsigned i = 0; r != NULL && i < count; i++)
        if (f[i].reg == reg) json_out_int(s->j, f[i].name, pt_field_get(&f[i], value));
    json_out_close(s->j);
    json_out_close(s->j);
}

/* arrow tells the direction: "=" for a value read, "<-" for one written. It appears only in the
   text form, as JSON looks the same for both. */
static void print_register(struct session *s, int axis, uint8_t reg, uint32_t value,
                           const char *arrow) {
    const struct pt_register *r = pt_register_by_number(reg);
    if (s->j != NULL) {
        json_register(s, reg, value);
        return;
    }
    /* The name brings its own blank, so a register without one leaves no double space. The value
       is shown raw in hexadecimal and then as pt_register_decimal reads it. */
    printf("%s 0x%02X %s%s%s 0x%08" PRIX32 " (%" PRId64 ")", pt_axis_word(axis), reg,
           r != NULL ? r->name : "", r != NULL ? " " : "", arrow, value,
           pt_register_decimal(r, value));
    if (r != NULL) register_fields_print(stdout, reg, value);
    putchar('\n');
}

/* Relies on the field's register being in the map, since the name is taken from r without a test.
   A field added to the field table therefore needs its register there too. In JSON the key is
   register and field joined by a dot, cut to 63 characters if longer. */
static void print_field(struct session *s, int axis, const struct pt_field *f, uint32_t word) {
    const struct pt_register *r = pt_register_by_number(f->reg);
    if (s->j != NULL) {
        char name[64];
        snprintf(name, sizeof name, "%s.%s", r->name, f->name);
        json_out_int(s->j, name, pt_field_get(f, word));
        return;
    }
    printf("%s 0x%02X %s.%s = %" PRId64 "\n", pt_axis_word(axis), f->reg, r->name, f->name,
           pt_field_get(f, word));
}

/* The whole register is read even when one field is wanted, and the field is then taken out of
   that word. */
static int read_step(struct session *s, const struct command *c, int a) {
    uint32_t value = 0;
    int rc = session_ops(s)->read_reg(&s->head, a, c->reg, &value);
    if (rc != EXIT_OK) return rc;
    if (c->field != NULL)
        print_field(s, a, c->field, value);
    else
        print_register(s, a, c->reg, value, "=");
    return EXIT_OK;
}

int command_read(struct session *s, const struct command *c) {
    return each_axis(s, c, read_step, 0);
}

/* Without a field the value goes out as the full register word and nothing is read first. With
   one, a failed read ends the step before anything is written. */
static int write_step(struct session *s, const struct command *c, int a) {
    uint32_t value = c->value;
    if (c->field != NULL) {
        /* Read-modify-write: the other fields keep what the controller holds. */
        uint32_t word = 0;
        int rc = session_ops(s)->read_reg(&s->head, a, c->reg, &word);
        if (rc != EXIT_OK) return rc;
        /* For a field in bits 4 to 7, a held word of 0x12345678 and a new value of 0xA would give
           0x123456A8. */
        value = pt_field_put(c->field, word, c->value);
    }
    int rc = session_ops(s)->write_reg(&s->head, a, c->reg, value);
    if (rc != EXIT_OK) return rc;
    /* A ramp register written by hand may set the motor moving. */
    if (pt_register_may_move(c->reg)) s->pending[a] = s->running[a] = 1;
    /* Shows the complete word that was sent, also when only a field was given. It is not read back
       from the controller. */
    print_register(s, a, c->reg, value, "<-");
    return EXIT_OK;
}

int command_write(struct session *s, const struct command *c) {
    return each_axis(s, c, write_step, 0);
}

/* Prints each register as soon as it is read, in the order of the map. A failed read ends the dump
   for this axis, and what was printed before it stands. */
static int regs_step(struct session *s, const struct command *c, int a) {
    (void)c;
    unsigned count;
    const struct pt_register *map = pt_register_map(&count);
    for (unsigned i = 0; i < count; i++) {
        /* Tested before the read, so a register not marked for the dump is not accessed at all. */
        if (!map[i].dumped) continue;
        uint32_t value = 0;
        int rc = session_ops(s)->read_reg(&s->head, a, map[i].number, &value);
        if (rc != EXIT_OK) return rc;
        print_register(s, a, map[i].number, value, "=");
    }
    return EXIT_OK;
}

int command_regs(struct session *s, const struct command *c) {
    return each_axis(s, c, regs_step, 0);
}
