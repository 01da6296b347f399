/* HTTP/1.1 request framing, read strictly (RFC 9112): the request line and header fields of a
 * request head, and the size lines of a chunked body. What it refuses never reaches libsoup. */
#ifndef ONVIF_HTTP_HEAD_H
#define ONVIF_HTTP_HEAD_H

#include <glib.h>

G_BEGIN_DECLS

/* A request line or header field longer than this, more fields than this, or a head longer
 * than this is refused (414 for the request line, 431 for the fields). */
#define ONVIF_HTTP_MAX_LINE 8192
#define ONVIF_HTTP_MAX_FIELDS 64
#define ONVIF_HTTP_MAX_HEAD 32768
/* A chunk-size line (size and extensions), and the most hex digits of a size. */
#define ONVIF_HTTP_MAX_CHUNK_LINE 256
#define ONVIF_HTTP_MAX_CHUNK_DIGITS 8

typedef enum { ONVIF_HTTP_BODY_NONE, ONVIF_HTTP_BODY_LENGTH, ONVIF_HTTP_BODY_CHUNKED } OnvifHttpBody;

typedef struct {
    guint status;        /* 0: served; else the refusal's status (400, 414, 417, 431, 501, 505) */
    const char *why;     /* the refusal in words */
    OnvifHttpBody body;
    guint64 length;      /* the Content-Length */
    gboolean expect_continue;
    /* The head as libsoup reads it: the request line and every field but Content-Length,
     * Transfer-Encoding and Expect, each line ending in CRLF, without the closing empty line
     * (the body's length goes after it once the body is in). */
    GString *rewritten;
} OnvifHttpHead;

/* Parses a request head: data holds it up to and including the empty line that ends it
 * (leading empty lines are skipped). */
void onvif_http_head_parse(const char *data, gsize length, OnvifHttpHead *head);
void onvif_http_head_clear(OnvifHttpHead *head);

/* A chunk-size line without its CRLF: 1 to ONVIF_HTTP_MAX_CHUNK_DIGITS hex digits, then
 * optional ";"-extensions of visible characters. FALSE for anything else ("0x10", "-1",
 * " 10", a size of more digits). */
gboolean onvif_http_chunk_size(const char *line, gsize length, guint64 *size);

/* A header or trailer field line without its CRLF: "name: value" with a token name, no white
 * space before the colon, and no control character in the value. */
gboolean onvif_http_field_valid(const char *line, gsize length);

G_END_DECLS

#endif
