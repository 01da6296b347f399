#include "intent.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

static const struct {
    const char *word;
    enum pt_move_kind kind;
    int recovery;
    const char *keys[4]; /* the keys it takes besides "kind" */
} kinds[] = {
    {"absolute", PT_MOVE_TO, 0, {"position", "speed", "direction", NULL}},
    {"relative", PT_MOVE_BY, 0, {"distance", "speed", NULL, NULL}},
    {"recovery", PT_MOVE_BY, 1, {"distance", "speed", NULL, NULL}},
    {"continuous", PT_MOVE_RUN, 0, {"velocity", NULL, NULL, NULL}},
    {"stop", PT_MOVE_STOP, 0, {NULL, NULL, NULL, NULL}},
};

static int fail(char *msg, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
static int fail(char *msg, size_t size, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, size, fmt, ap);
    va_end(ap);
    return -1;
}

static int takes(unsigned k, const char *key) {
    for (unsigned i = 0; i < G_N_ELEMENTS(kinds[k].keys) && kinds[k].keys[i] != NULL; ++i)
        if (strcmp(kinds[k].keys[i], key) == 0) return 1;
    return 0;
}

/* The value of key with its type, or NULL; *wrong when it is there with another type. */
static GVariant *typed(GVariant *dict, const char *key, const char *type, int *wrong) {
    GVariant *v = g_variant_lookup_value(dict, key, NULL);
    if (v == NULL) return NULL;
    if (!g_variant_is_of_type(v, G_VARIANT_TYPE(type))) {
        *wrong = 1;
        g_variant_unref(v);
        return NULL;
    }
    return v;
}

int pantiltd_intent_parse(GVariant *dict, struct pt_move *m, char *msg, size_t size) {
    memset(m, 0, sizeof *m);
    m->direction = 's';
    m->speed = PT_SPEED_DEFAULT;
    if (size > 0) msg[0] = '\0';
    if (g_variant_n_children(dict) == 0) return 0;
    const char *word = NULL;
    if (!g_variant_lookup(dict, "kind", "&s", &word))
        return fail(msg, size, "an intent needs \"kind\" (a string)");
    unsigned k = 0;
    while (k < G_N_ELEMENTS(kinds) && strcmp(kinds[k].word, word) != 0)
        ++k;
    if (k == G_N_ELEMENTS(kinds)) {
        gchar *shown = g_strescape(word, NULL);
        fail(msg, size,
             "kind \"%.40s\" is none of absolute, relative, continuous, recovery or stop", shown);
        g_free(shown);
        return -1;
    }
    m->kind = kinds[k].kind;
    m->recovery = kinds[k].recovery;

    GVariantIter it;
    const char *key;
    GVariant *value;
    g_variant_iter_init(&it, dict);
    while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
        g_variant_unref(value);
        if (strcmp(key, "kind") != 0 && !takes(k, key)) {
            gchar *shown = g_strescape(key, NULL);
            fail(msg, size, "key \"%.40s\" does not belong to a %s intent", shown, word);
            g_free(shown);
            return -1;
        }
    }

    int wrong = 0;
    GVariant *v;
    if ((v = typed(dict, "position", "i", &wrong)) != NULL) {
        m->position = g_variant_get_int32(v);
        g_variant_unref(v);
    } else if (m->kind == PT_MOVE_TO) {
        return fail(msg, size, "an absolute intent needs \"position\" (i)%s",
                    wrong ? ", not another type" : "");
    }
    if ((v = typed(dict, "distance", "i", &wrong)) != NULL) {
        m->distance = g_variant_get_int32(v);
        g_variant_unref(v);
    } else if (m->kind == PT_MOVE_BY) {
        return fail(msg, size, "a %s intent needs \"distance\" (i)%s", word,
                    wrong ? ", not another type" : "");
    }
    if ((v = typed(dict, "velocity", "i", &wrong)) != NULL) {
        m->velocity = g_variant_get_int32(v);
        g_variant_unref(v);
    } else if (m->kind == PT_MOVE_RUN) {
        return fail(msg, size, "a continuous intent needs \"velocity\" (i)%s",
                    wrong ? ", not another type" : "");
    }
    if ((v = typed(dict, "speed", "u", &wrong)) != NULL) {
        m->speed = g_variant_get_uint32(v);
        g_variant_unref(v);
    }
    if (wrong) return fail(msg, size, "\"speed\" is an unsigned number (u)");
    if ((v = typed(dict, "direction", "s", &wrong)) != NULL) {
        char dir = 's';
        enum pt_verdict r = pt_direction_parse(g_variant_get_string(v, NULL), &dir, msg, size);
        g_variant_unref(v);
        if (r != PT_VERDICT_OK) return -1;
        m->direction = dir;
    }
    if (wrong) return fail(msg, size, "\"direction\" is a string (s)");
    return 1;
}
