/* The floor of the gateway's figures: a minimal libsoup server that answers each SOAP request
 * with a stored answer, chosen by the request's path and the name of the first element of its
 * Body, and does nothing else. libsoup listens itself (keeping connections between requests).
 *
 * onvif_floor DIRECTORY
 * DIRECTORY holds SERVICE_OPERATION.xml answers ("ptz_service_GetStatus.xml"). Prints the
 * port it listens on (127.0.0.1), then serves until killed.
 */
#include <stdio.h>
#include <string.h>

#include <libsoup/soup.h>

static GHashTable *answers; /* "SERVICE_OPERATION" -> GBytes */

/* The local name of the first element after the Body's start tag. */
static char *operation_of(const char *body, gsize length) {
    const char *b = g_strstr_len(body, (gssize)length, "Body>");
    if (b == NULL)
        return NULL;
    const char *end = body + length;
    const char *p = memchr(b, '<', (size_t)(end - b));
    if (p == NULL)
        return NULL;
    p++;
    const char *q = p;
    while (q < end && *q != ' ' && *q != '>' && *q != '/')
        q++;
    const char *colon = memchr(p, ':', (size_t)(q - p));
    if (colon != NULL)
        p = colon + 1;
    return g_strndup(p, (gsize)(q - p));
}

static void handler(SoupServer *server, SoupServerMessage *msg, const char *path, GHashTable *query,
                    gpointer data) {
    (void)server;
    (void)query;
    (void)data;
    SoupMessageBody *body = soup_server_message_get_request_body(msg);
    GBytes *request = soup_message_body_flatten(body);
    gsize n = 0;
    const char *text = g_bytes_get_data(request, &n);
    char *op = text != NULL ? operation_of(text, n) : NULL;
    const char *service = strrchr(path, '/');
    char *key = g_strdup_printf("%s_%s", service != NULL ? service + 1 : path, op != NULL ? op : "");
    GBytes *answer = g_hash_table_lookup(answers, key);
    if (answer == NULL) {
        soup_server_message_set_status(msg, 500, NULL);
    } else {
        gsize len = 0;
        const char *a = g_bytes_get_data(answer, &len);
        soup_server_message_set_status(msg, 200, NULL);
        soup_server_message_set_response(msg, "application/soap+xml; charset=utf-8",
                                         SOUP_MEMORY_STATIC, a, len);
    }
    g_free(key);
    g_free(op);
    g_bytes_unref(request);
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: onvif_floor DIRECTORY\n");
        return 2;
    }
    answers = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, (GDestroyNotify)g_bytes_unref);
    GDir *dir = g_dir_open(argv[1], 0, NULL);
    if (dir == NULL) {
        fprintf(stderr, "onvif_floor: cannot read %s\n", argv[1]);
        return 1;
    }
    for (const char *name; (name = g_dir_read_name(dir)) != NULL;) {
        if (!g_str_has_suffix(name, ".xml"))
            continue;
        char *file = g_build_filename(argv[1], name, NULL);
        char *contents = NULL;
        gsize len = 0;
        if (g_file_get_contents(file, &contents, &len, NULL))
            g_hash_table_insert(answers, g_strndup(name, strlen(name) - 4),
                                g_bytes_new_take(contents, len));
        g_free(file);
    }
    g_dir_close(dir);
    SoupServer *server = soup_server_new("server-header", "floor ", NULL);
    soup_server_add_handler(server, "/onvif", handler, NULL, NULL);
    GError *error = NULL;
    if (!soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
        fprintf(stderr, "onvif_floor: %s\n", error->message);
        return 1;
    }
    GSList *uris = soup_server_get_uris(server);
    printf("%d\n", g_uri_get_port(uris->data));
    fflush(stdout);
    g_slist_free_full(uris, (GDestroyNotify)g_uri_unref);
    GMainLoop *loop = g_main_loop_new(NULL, FALSE);
    g_main_loop_run(loop);
    return 0;
}
