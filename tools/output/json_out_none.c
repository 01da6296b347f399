/* Built without json-glib: no machine-readable output (--json is refused before use). */
#include "output/json_out.h"

#include <stddef.h>

/* Callers can ask this before they start any output. */
int json_out_available(void) {
    return 0;
}

/* The NULL handle can be passed to the other functions here, since none of them looks at it. */
struct json_out *json_out_begin(const char *command) {
    (void)command;
    return NULL;
}

void json_out_object(struct json_out *j, const char *name) {
    (void)j;
    (void)name;
}

void json_out_array(struct json_out *j, const char *name) {
    (void)j;
    (void)name;
}

void json_out_close(struct json_out *j) {
    (void)j;
}

void json_out_item(struct json_out *j, const char *text) {
    (void)j;
    (void)text;
}

void json_out_int(struct json_out *j, const char *name, int64_t value) {
    (void)j;
    (void)name;
    (void)value;
}

void json_out_double(struct json_out *j, const char *name, double value) {
    (void)j;
    (void)name;
    (void)value;
}

void json_out_string(struct json_out *j, const char *name, const char *value) {
    (void)j;
    (void)name;
    (void)value;
}

void json_out_bool(struct json_out *j, const char *name, int value) {
    (void)j;
    (void)name;
    (void)value;
}

/* json_out_begin allocated nothing, so there is nothing to print or release. */
void json_out_finish(struct json_out *j) {
    (void)j;
}
