/* The gateway's request path without HTTP: one input is an Authorization header value, a
 * newline, and a SOAP request. The request goes through the credentials check (both schemes)
 * and then through parsing and dispatch at the level its first byte picks, to a head that is
 * never reachable. Every answer must be a complete SOAP envelope with an HTTP status. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libxml/parser.h>

#include "auth/auth.h"
#include "operations.h"

static OnvifGateway gateway;
static OnvifAuth *auth;
static int calls_open;
static char *scratch;

/* The scratch directory goes with the process. */
static void remove_scratch(void)
{
    GDir *dir = g_dir_open(scratch, 0, NULL);
    const char *name;
    while (dir != NULL && (name = g_dir_read_name(dir)) != NULL) {
        char *path = g_build_filename(scratch, name, NULL);
        (void)unlink(path);
        g_free(path);
    }
    if (dir != NULL)
        g_dir_close(dir);
    (void)rmdir(scratch);
}

static char *write_file(const char *dir, const char *name, const char *text)
{
    char *path = g_build_filename(dir, name, NULL);
    if (!g_file_set_contents(path, text, -1, NULL) || chmod(path, 0600) != 0)
        abort();
    return path;
}

static void quiet(void *ctx, const char *msg, ...)
{
    (void)ctx;
    (void)msg;
}

static void setup(void)
{
    xmlInitParser();
    xmlSetGenericErrorFunc(NULL, quiet);
    g_log_set_always_fatal(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL);
    const char *base = g_file_test("/dev/shm", G_FILE_TEST_IS_DIR) ? "/dev/shm" : g_get_tmp_dir();
    char *tmpl = g_build_filename(base, "fuzz-onvif-XXXXXX", NULL);
    char *dir = g_mkdtemp(tmpl);
    if (dir == NULL)
        abort();
    scratch = dir;
    atexit(remove_scratch);
    char *users = write_file(dir, "users",
                             "[User admin]\nLevel=Administrator\nPassword=admin\n"
                             "[User op]\nLevel=Operator\nPassword=op\n"
                             "[User viewer]\nLevel=User\nPassword=viewer\n");
    char *state = g_build_filename(dir, "state", NULL);
    char *conf_text = g_strdup_printf("[Security]\nUsersFile=%s\n[PTZ]\nStateFile=%s\n"
                                      "MaxPresets=8\n", users, state);
    char *conf = write_file(dir, "onvif.conf", conf_text);
    GError *error = NULL;
    gateway.config = onvif_config_load(conf, &error);
    gateway.state = gateway.config != NULL ? onvif_state_load(state, gateway.config->max_presets, &error) : NULL;
    gateway.head = onvif_head_new(NULL, &error);
    auth = onvif_auth_new(users, &error);
    if (gateway.config == NULL || gateway.state == NULL || gateway.head == NULL || auth == NULL) {
        fprintf(stderr, "fuzz_onvif: %s\n", error != NULL ? error->message : "setup failed");
        abort();
    }
    g_free(conf_text);
    g_free(conf);
    g_free(state);
    g_free(users);
}

static void finished(OnvifCall *call, gpointer user_data)
{
    (void)user_data;
    guint status = 0;
    GBytes *answer = onvif_call_response(call, &status);
    gsize size = 0;
    const char *data = g_bytes_get_data(answer, &size);
    if (status < 200 || status > 599 || size == 0 ||
        g_strstr_len(data, (gssize)size, "Envelope>") == NULL)
        abort();
    g_bytes_unref(answer);
    onvif_call_free(call);
    calls_open--;
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static gboolean ready;
    if (!ready) {
        setup();
        ready = TRUE;
    }
    if (size < 1)
        return 0;
    OnvifLevel level = (OnvifLevel)(data[0] & 3);
    const char *rest = (const char *)data + 1;
    size_t rest_len = size - 1;
    const char *newline = memchr(rest, '\n', rest_len);
    char *authorization = newline != NULL && newline > rest
                              ? g_strndup(rest, (gsize)(newline - rest))
                              : NULL;
    const char *body = newline != NULL ? newline + 1 : rest;
    size_t body_len = rest_len - (size_t)(body - rest);

    /* The credentials, as the server checks them before dispatch. */
    OnvifEnvelope env;
    OnvifFault fault = {0};
    if (onvif_envelope_parse(body, body_len, &env, &fault)) {
        OnvifLevel checked;
        OnvifAuthResult r = onvif_auth_check(auth, env.header, "POST", "/onvif/ptz_service",
                                             authorization, g_get_real_time(), &checked);
        if (r != ONVIF_AUTH_OK && checked != ONVIF_LEVEL_ANONYMOUS)
            abort();
        if (r == ONVIF_AUTH_FAILED && onvif_auth_failed_scheme(auth) == ONVIF_AUTH_SCHEME_NONE)
            abort();
        onvif_envelope_clear(&env);
    }
    onvif_fault_clear(&fault);
    if (data[0] & 4) {
        char *challenge = onvif_auth_digest_challenge(auth, (data[0] & 8) != 0);
        g_free(challenge);
    }
    g_free(authorization);

    /* Parsing and dispatch; the unreachable head answers from the main context. */
    calls_open++;
    onvif_dispatch(&gateway, body, body_len, level, "http://127.0.0.1:8080", finished, NULL);
    for (int i = 0; i < 100 && calls_open > 0; i++)
        g_main_context_iteration(NULL, FALSE);
    if (calls_open != 0)
        abort();
    onvif_gateway_cancel_continuous(&gateway);
    return 0;
}
