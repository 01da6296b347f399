/*
 * Builds one JSON object in memory with a JsonBuilder and prints it as a single line at the end.
 * json_out_begin opens the outer object, the member functions add to whatever level is open, and
 * json_out_finish closes what is left, prints and frees everything. Nothing reaches stdout before
 * that last call.
 */
#include "output/json_out.h"

#include <json-glib/json-glib.h>
#include <stdio.h>

struct json_out {
    JsonBuilder *builder;
    /* Nesting: 1 for each open object or array, to tell arrays from objects when closing. */
    unsigned char is_array[16];
    /* Counts the levels open inside the outer object, which itself is not counted: 0 means members
       go straight into it. */
    unsigned depth;
};

int json_out_available(void) {
    return 1;
}

struct json_out *json_out_begin(const char *command) {
    struct json_out *j = g_new0(struct json_out, 1);
    j->builder = json_builder_new();
    json_builder_begin_object(j->builder);
    json_out_string(j, "command", command);
    return j;
}

static void open_level(struct json_out *j, int array) {
    if (j->depth < sizeof j->is_array) j->is_array[j->depth] = (unsigned char)array;
    j->depth++;
}

void json_out_object(struct json_out *j, const char *name) {
    json_builder_set_member_name(j->builder, name);
    json_builder_begin_object(j->builder);
    open_level(j, 0);
}

void json_out_array(struct json_out *j, const char *name) {
    json_builder_set_member_name(j->builder, name);
    json_builder_begin_array(j->builder);
    open_level(j, 1);
}

/* At depth 0 the call is ignored, so a surplus close cannot end the outer object; json_out_finish
   does that. */
void json_out_close(struct json_out *j) {
    if (j->depth == 0) return;
    j->depth--;
    if (j->depth < sizeof j->is_array && j->is_array[j->depth])
        json_builder_end_array(j->builder);
    else
        json_builder_end_object(j->builder);
}

/* Sets no member name, so it belongs inside an array opened by json_out_array. */
void json_out_item(struct json_out *j, const char *text) {
    json_builder_add_string_value(j->builder, text);
}

void json_out_int(struct json_out *j, const char *name, int64_t value) {
    json_builder_set_member_name(j->builder, name);
    json_builder_add_int_value(j->builder, value);
}

void json_out_double(struct json_out *j, const char *name, double value) {
    json_builder_set_member_name(j->builder, name);
    json_builder_add_double_value(j->builder, value);
}

void json_out_string(struct json_out *j, const char *name, const char *value) {
    json_builder_set_member_name(j->builder, name);
    json_builder_add_string_value(j->builder, value);
}

void json_out_bool(struct json_out *j, const char *name, int value) {
    json_builder_set_member_name(j->builder, name);
    json_builder_add_boolean_value(j->builder, value != 0);
}

void json_out_finish(struct json_out *j) {
    /* Levels the caller left open are closed here, since the root is complete only once each begin
       has its end. */
    while (j->depth > 0)
        json_out_close(j);
    json_builder_end_object(j->builder);
    /* The root comes with its own reference, released below separately from the builder's. */
    JsonNode *root = json_builder_get_root(j->builder);
    JsonGenerator *gen = json_generator_new();
    json_generator_set_root(gen, root);
    gchar *text = json_generator_to_data(gen, NULL);
    printf("%s\n", text);
    g_free(text);
    g_object_unref(gen);
    json_node_unref(root);
    g_object_unref(j->builder);
    g_free(j);
}
