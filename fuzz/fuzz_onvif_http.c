/* The HTTP front's strict reading: one input is a request head (up to its empty line) or,
 * after a first byte of 0, a chunk-size line. A head that is served comes back rewritten as
 * CRLF-ended lines without framing fields; a chunk size that is taken has at most 8 digits. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "http/http_head.h"

static int has_field(const char *text, const char *name)
{
    size_t n = strlen(name);
    for (const char *p = strstr(text, "\r\n"); p != NULL; p = strstr(p + 2, "\r\n"))
        if (g_ascii_strncasecmp(p + 2, name, n) == 0)
            return 1;
    return 0;
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 0 && data[0] == 0) {
        guint64 chunk = 0;
        if (onvif_http_chunk_size((const char *)data + 1, size - 1, &chunk) && chunk > 0xFFFFFFFFu)
            abort();
        return 0;
    }
    OnvifHttpHead head;
    onvif_http_head_parse((const char *)data, size, &head);
    if (head.status == 0) {
        const GString *r = head.rewritten;
        /* every line ends in CRLF, and CR and LF stand nowhere else */
        if (r->len < 2 || r->str[r->len - 2] != '\r' || r->str[r->len - 1] != '\n')
            abort();
        for (gsize i = 0; i < r->len; i++)
            if ((r->str[i] == '\n' && (i == 0 || r->str[i - 1] != '\r')) ||
                (r->str[i] == '\r' && (i + 1 == r->len || r->str[i + 1] != '\n')) || r->str[i] == '\0')
                abort();
        if (has_field(r->str, "Content-Length:") || has_field(r->str, "Transfer-Encoding:") ||
            has_field(r->str, "Expect:"))
            abort();
        if (head.body == ONVIF_HTTP_BODY_LENGTH && head.length >= 1000000000000000000ull)
            abort();
    } else if (head.status != 400 && head.status != 414 && head.status != 417 &&
               head.status != 431 && head.status != 501 && head.status != 505) {
        abort();
    }
    onvif_http_head_clear(&head);
    return 0;
}
