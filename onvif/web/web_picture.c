/* The camera's picture on the page: the configured snapshot URI fetched by the gateway (so
 * that the page's Content-Security-Policy holds), never a URI a request names. One fetch is
 * in flight for all pages, its image kept for a second; only an image of a known type and at
 * most WEB_PICTURE_MAX bytes is passed on. */
#include "web_picture.h"

#include <string.h>

#include "web_internal.h"

#define WEB_PICTURE_MAX ((gsize)2 * 1024 * 1024)
#define WEB_PICTURE_TIMEOUT_MS 2000
#define WEB_PICTURE_KEEP_US ((gint64)G_USEC_PER_SEC)

static const char *const image_types[] = {"image/jpeg", "image/png", "image/webp"};

struct fetch;

struct WebPicture {
    char *uri;            /* NULL: no usable snapshot URI */
    SoupSession *session;
    GBytes *image;        /* the last one, with its type and time */
    char *type;
    gint64 at_us;
    struct fetch *fetch;  /* in flight, or NULL */
    GPtrArray *waiting;   /* SoupServerMessage, paused until the fetch ends */
};

struct fetch {
    WebPicture *picture;  /* NULL once the page stopped */
    SoupMessage *msg;
    GCancellable *cancel;
    guint timer;
    gsize received;
    char *failure;        /* why the image cannot be had */
};

gboolean web_picture_uri_usable(const char *uri) {
    if (uri == NULL) return FALSE;
    GUri *u = g_uri_parse(uri, G_URI_FLAGS_NONE, NULL);
    if (u == NULL) return FALSE;
    const char *scheme = g_uri_get_scheme(u), *host = g_uri_get_host(u);
    gboolean ok = (g_ascii_strcasecmp(scheme, "http") == 0 || g_ascii_strcasecmp(scheme, "https") == 0) &&
                  host != NULL && host[0] != '\0' && strcmp(host, "0.0.0.0") != 0 &&
                  strcmp(host, "::") != 0;
    g_uri_unref(u);
    return ok;
}

WebPicture *web_picture_new(const char *snapshot_uri) {
    WebPicture *p = g_new0(WebPicture, 1);
    p->uri = web_picture_uri_usable(snapshot_uri) ? g_strdup(snapshot_uri) : NULL;
    p->waiting = g_ptr_array_new();
    return p;
}

gboolean web_picture_available(const WebPicture *p) {
    return p->uri != NULL;
}

static void answer(SoupServerMessage *msg, const WebPicture *p, const char *failure) {
    if (failure != NULL) {
        char *text = g_strdup_printf("the camera's picture cannot be had: %s", failure);
        web_reply_error(msg, SOUP_STATUS_BAD_GATEWAY, text);
        g_free(text);
        return;
    }
    gsize length = 0;
    const char *data = g_bytes_get_data(p->image, &length);
    web_reply(msg, SOUP_STATUS_OK, p->type, data, length);
}

static void fetch_free(struct fetch *f) {
    g_clear_handle_id(&f->timer, g_source_remove);
    g_clear_object(&f->msg);
    g_clear_object(&f->cancel);
    g_free(f->failure);
    g_free(f);
}

static void fail_fetch(struct fetch *f, const char *why) {
    if (f->failure == NULL) f->failure = g_strdup(why);
    g_cancellable_cancel(f->cancel);
}

static gboolean fetch_expired(gpointer data) {
    struct fetch *f = data;
    f->timer = 0;
    fail_fetch(f, "no answer within 2 s");
    return G_SOURCE_REMOVE;
}

/* Before the body: a refusal, a type that is no image, or a length above the limit end it. */
static void got_headers(SoupMessage *msg, gpointer data) {
    struct fetch *f = data;
    guint status = soup_message_get_status(msg);
    SoupMessageHeaders *h = soup_message_get_response_headers(msg);
    const char *type = soup_message_headers_get_content_type(h, NULL);
    gboolean image = FALSE;
    for (size_t i = 0; type != NULL && i < G_N_ELEMENTS(image_types); i++)
        image = image || g_ascii_strcasecmp(type, image_types[i]) == 0;
    if (status != SOUP_STATUS_OK) {
        char *why = g_strdup_printf("the camera answered %u", status);
        fail_fetch(f, why);
        g_free(why);
    } else if (!image) {
        fail_fetch(f, "the camera's answer is not a JPEG, PNG or WebP image");
    } else if (soup_message_headers_get_encoding(h) == SOUP_ENCODING_CONTENT_LENGTH &&
               soup_message_headers_get_content_length(h) > (goffset)WEB_PICTURE_MAX) {
        fail_fetch(f, "the image is larger than 2 MiB");
    }
}

static void got_body_data(SoupMessage *msg, guint size, gpointer data) {
    (void)msg;
    struct fetch *f = data;
    f->received += size;
    if (f->received > WEB_PICTURE_MAX) fail_fetch(f, "the image is larger than 2 MiB");
}

static void fetched(GObject *src, GAsyncResult *res, gpointer data) {
    struct fetch *f = data;
    GError *error = NULL;
    GBytes *body = soup_session_send_and_read_finish(SOUP_SESSION(src), res, &error);
    WebPicture *p = f->picture;
    if (p == NULL) { /* the page stopped */
        if (body != NULL) g_bytes_unref(body);
        g_clear_error(&error);
        fetch_free(f);
        return;
    }
    p->fetch = NULL;
    if (body != NULL && f->failure == NULL) {
        const char *type = soup_message_headers_get_content_type(soup_message_get_response_headers(f->msg), NULL);
        if (g_bytes_get_size(body) > WEB_PICTURE_MAX) {
            f->failure = g_strdup("the image is larger than 2 MiB");
        } else {
            g_clear_pointer(&p->image, g_bytes_unref);
            p->image = g_bytes_ref(body);
            g_free(p->type);
            p->type = g_strdup(type);
            p->at_us = g_get_monotonic_time();
        }
    } else if (f->failure == NULL) {
        f->failure = g_strdup(error != NULL ? error->message : "no answer");
    }
    if (body != NULL) g_bytes_unref(body);
    g_clear_error(&error);
    for (guint i = 0; i < p->waiting->len; i++) {
        SoupServerMessage *msg = g_ptr_array_index(p->waiting, i);
        answer(msg, p, f->failure);
        soup_server_message_unpause(msg);
        g_object_unref(msg);
    }
    g_ptr_array_set_size(p->waiting, 0);
    if (f->failure != NULL) g_message("web: snapshot: %s", f->failure);
    fetch_free(f);
}

static void start_fetch(WebPicture *p) {
    if (p->session == NULL) {
        p->session = soup_session_new_with_options("user-agent", "pantilt-onvifd", "max-conns", 2, NULL);
        soup_session_set_timeout(p->session, WEB_PICTURE_TIMEOUT_MS / 1000);
    }
    struct fetch *f = g_new0(struct fetch, 1);
    f->picture = p;
    f->msg = soup_message_new(SOUP_METHOD_GET, p->uri);
    f->cancel = g_cancellable_new();
    /* the configured URI only: a redirect would make the gateway fetch what the camera names */
    soup_message_set_flags(f->msg, SOUP_MESSAGE_NO_REDIRECT);
    soup_message_headers_replace(soup_message_get_request_headers(f->msg), "Accept",
                                 "image/jpeg, image/png, image/webp");
    g_signal_connect(f->msg, "got-headers", G_CALLBACK(got_headers), f);
    g_signal_connect(f->msg, "got-body-data", G_CALLBACK(got_body_data), f);
    f->timer = g_timeout_add(WEB_PICTURE_TIMEOUT_MS, fetch_expired, f);
    p->fetch = f;
    soup_session_send_and_read_async(p->session, f->msg, G_PRIORITY_DEFAULT, f->cancel, fetched, f);
}

void web_handle_snapshot(PantiltWeb *web, SoupServerMessage *msg) {
    if (web_require(web, msg, ONVIF_ACCESS_READ_MEDIA, FALSE) == NULL) return;
    WebPicture *p = web->picture;
    if (p->uri == NULL) {
        web_reply_error(msg, SOUP_STATUS_NOT_FOUND, "no snapshot URI is configured ([Media] SnapshotUri)");
        return;
    }
    if (p->image != NULL && p->fetch == NULL && g_get_monotonic_time() - p->at_us < WEB_PICTURE_KEEP_US) {
        answer(msg, p, NULL);
        return;
    }
    soup_server_message_pause(msg);
    g_ptr_array_add(p->waiting, g_object_ref(msg));
    if (p->fetch == NULL) start_fetch(p);
}

void web_picture_free(WebPicture *p) {
    if (p == NULL) return;
    if (p->fetch != NULL) {
        /* its end finds no picture and only frees itself */
        p->fetch->picture = NULL;
        g_clear_handle_id(&p->fetch->timer, g_source_remove);
        g_cancellable_cancel(p->fetch->cancel);
    }
    for (guint i = 0; i < p->waiting->len; i++) {
        SoupServerMessage *msg = g_ptr_array_index(p->waiting, i);
        web_reply_error(msg, SOUP_STATUS_SERVICE_UNAVAILABLE, "the page is stopping");
        soup_server_message_unpause(msg);
        g_object_unref(msg);
    }
    g_ptr_array_free(p->waiting, TRUE);
    g_clear_object(&p->session);
    g_clear_pointer(&p->image, g_bytes_unref);
    g_free(p->type);
    g_free(p->uri);
    g_free(p);
}
