/* Strict reading of request heads and chunk sizes. */
#include "http_head.h"

#include <string.h>

static gboolean is_tchar(guchar c) {
    return g_ascii_isalnum(c) || (c != '\0' && strchr("!#$%&'*+-.^_`|~", c) != NULL);
}

/* Field values: visible characters, obs-text, space and tab; no other control character (a
 * bare CR or LF among them). */
static gboolean is_value_char(guchar c) {
    return c == '\t' || (c >= 0x20 && c != 0x7f);
}

static gboolean is_ows(guchar c) {
    return c == ' ' || c == '\t';
}

gboolean onvif_http_field_valid(const char *line, gsize length) {
    gsize i = 0;
    while (i < length && is_tchar((guchar)line[i]))
        i++;
    if (i == 0 || i == length || line[i] != ':')
        return FALSE;
    for (i++; i < length; i++)
        if (!is_value_char((guchar)line[i]))
            return FALSE;
    return TRUE;
}

gboolean onvif_http_chunk_size(const char *line, gsize length, guint64 *size) {
    guint64 v = 0;
    gsize i = 0;
    for (; i < length && g_ascii_isxdigit(line[i]); i++) {
        if (i == ONVIF_HTTP_MAX_CHUNK_DIGITS)
            return FALSE;
        v = v * 16 + (guint64)g_ascii_xdigit_value(line[i]);
    }
    if (i == 0)
        return FALSE;
    /* chunk-ext: BWS ";" name [ "=" value ], read as visible characters after the ";" */
    while (i < length && is_ows((guchar)line[i]))
        i++;
    if (i < length) {
        if (line[i] != ';')
            return FALSE;
        for (; i < length; i++)
            if (!is_value_char((guchar)line[i]))
                return FALSE;
    }
    *size = v;
    return TRUE;
}

static void refuse(OnvifHttpHead *head, guint status, const char *why) {
    if (head->status == 0) {
        head->status = status;
        head->why = why;
    }
}

static gboolean name_is(const char *line, gsize name_length, const char *name) {
    return strlen(name) == name_length && g_ascii_strncasecmp(line, name, name_length) == 0;
}

/* The request line: method SP request-target SP HTTP-version. */
static void parse_request_line(const char *line, gsize length, OnvifHttpHead *head) {
    if (length > ONVIF_HTTP_MAX_LINE) {
        refuse(head, 414, "request line too long");
        return;
    }
    gsize i = 0;
    while (i < length && is_tchar((guchar)line[i]))
        i++;
    if (i == 0 || i == length || line[i] != ' ') {
        refuse(head, 400, "malformed request line");
        return;
    }
    gsize target = ++i;
    while (i < length && line[i] > 0x20 && line[i] != 0x7f)
        i++;
    if (i == target || i == length || line[i] != ' ') {
        refuse(head, 400, "malformed request line");
        return;
    }
    const char *version = line + i + 1;
    gsize vlen = length - i - 1;
    if (vlen != 8 || strncmp(version, "HTTP/", 5) != 0 || !g_ascii_isdigit(version[5]) ||
        version[6] != '.' || !g_ascii_isdigit(version[7])) {
        refuse(head, 400, "malformed request line");
        return;
    }
    if (strncmp(version, "HTTP/1.1", 8) != 0 && strncmp(version, "HTTP/1.0", 8) != 0)
        refuse(head, 505, "only HTTP/1.0 and HTTP/1.1 are served");
}

void onvif_http_head_parse(const char *data, gsize length, OnvifHttpHead *head) {
    memset(head, 0, sizeof *head);
    head->rewritten = g_string_sized_new(length + 32);
    const char *p = data, *end = data + length;
    while (end - p >= 2 && p[0] == '\r' && p[1] == '\n')
        p += 2;
    guint fields = 0, lengths = 0, codings = 0, hosts = 0;
    gboolean http10 = FALSE, first = TRUE;
    const char *coding = NULL;
    gsize coding_length = 0;
    while (p < end) {
        const char *eol = g_strstr_len(p, end - p, "\r\n");
        if (eol == NULL) {
            refuse(head, 400, "a head line does not end in CRLF");
            break;
        }
        gsize n = (gsize)(eol - p);
        if (n == 0)
            break; /* the end of the head */
        if (first) {
            parse_request_line(p, n, head);
            http10 = n >= 8 && strncmp(eol - 8, "HTTP/1.0", 8) == 0;
            g_string_append_len(head->rewritten, p, (gssize)n + 2);
            first = FALSE;
            p = eol + 2;
            continue;
        }
        if (++fields > ONVIF_HTTP_MAX_FIELDS) {
            refuse(head, 431, "too many header fields");
            break;
        }
        if (n > ONVIF_HTTP_MAX_LINE) {
            refuse(head, 431, "header field too long");
            break;
        }
        if (is_ows((guchar)p[0])) {
            refuse(head, 400, "folded header field");
            break;
        }
        if (!onvif_http_field_valid(p, n)) {
            refuse(head, 400, "malformed header field");
            break;
        }
        gsize name = (gsize)((const char *)memchr(p, ':', n) - p);
        const char *value = p + name + 1, *vend = eol;
        while (value < vend && is_ows((guchar)*value))
            value++;
        while (vend > value && is_ows((guchar)vend[-1]))
            vend--;
        gsize vlen = (gsize)(vend - value);
        gboolean keep = TRUE;
        if (name_is(p, name, "Content-Length")) {
            keep = FALSE;
            lengths++;
            guint64 v = 0;
            gsize i = 0;
            for (; i < vlen && g_ascii_isdigit(value[i]) && i < 18; i++)
                v = v * 10 + (guint64)(value[i] - '0');
            if (vlen == 0 || i != vlen)
                refuse(head, 400, "malformed Content-Length");
            head->length = v;
        } else if (name_is(p, name, "Transfer-Encoding")) {
            keep = FALSE;
            codings++;
            coding = value;
            coding_length = vlen;
        } else if (name_is(p, name, "Expect")) {
            keep = FALSE;
            if (vlen == 12 && g_ascii_strncasecmp(value, "100-continue", 12) == 0)
                head->expect_continue = TRUE;
            else
                refuse(head, 417, "only 100-continue is understood in Expect");
        } else if (name_is(p, name, "Host")) {
            hosts++;
        }
        if (keep)
            g_string_append_len(head->rewritten, p, (gssize)n + 2);
        p = eol + 2;
    }
    if (first)
        refuse(head, 400, "empty request");
    if (head->status != 0)
        return;
    if (lengths > 1)
        refuse(head, 400, "more than one Content-Length");
    else if (codings > 0 && http10)
        refuse(head, 400, "Transfer-Encoding in an HTTP/1.0 request");
    else if (codings > 0 && lengths > 0)
        refuse(head, 400, "both Content-Length and Transfer-Encoding");
    else if (codings > 1 || (codings == 1 && (coding_length != 7 ||
                                              g_ascii_strncasecmp(coding, "chunked", 7) != 0)))
        refuse(head, 501, "chunked is the only transfer coding served");
    else if (!http10 && hosts != 1)
        refuse(head, 400, "an HTTP/1.1 request has exactly one Host");
    if (head->status != 0)
        return;
    head->body = codings == 1 ? ONVIF_HTTP_BODY_CHUNKED
                 : lengths == 1 ? ONVIF_HTTP_BODY_LENGTH
                                : ONVIF_HTTP_BODY_NONE;
    if (http10)
        head->expect_continue = FALSE;
}

void onvif_http_head_clear(OnvifHttpHead *head) {
    if (head->rewritten != NULL)
        g_string_free(head->rewritten, TRUE);
    memset(head, 0, sizeof *head);
}
