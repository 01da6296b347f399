/* Machine-readable output: one JSON object per line on stdout, written with json-glib (the
 * escaping and number formats are the library's). Built without json-glib, json_out_available
 * is 0 and --json is refused on the command line. */
#ifndef PANTILT_JSON_OUT_H
#define PANTILT_JSON_OUT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct json_out;

int json_out_available(void);

/* A new object holding "command": command. */
struct json_out *json_out_begin(const char *command);
/* Members of the object being written; an object member opens a nested object that
 * json_out_close ends, an array member an array of strings filled by json_out_item. */
void json_out_object(struct json_out *j, const char *name);
void json_out_array(struct json_out *j, const char *name);
void json_out_close(struct json_out *j);
void json_out_item(struct json_out *j, const char *text);
void json_out_int(struct json_out *j, const char *name, int64_t value);
void json_out_double(struct json_out *j, const char *name, double value);
void json_out_string(struct json_out *j, const char *name, const char *value);
void json_out_bool(struct json_out *j, const char *name, int value);
/* Ends the object, prints it as one line and releases j. */
void json_out_finish(struct json_out *j);

#ifdef __cplusplus
}
#endif

#endif
