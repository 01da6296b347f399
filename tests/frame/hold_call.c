/* A raw D-Bus client that stays on the bus: calls one method of pantiltd, prints the reply as
 * gdbus does ("()" or the error), and keeps its connection for a while before it leaves, as a
 * client holding a continuous move does. gdbus itself leaves the bus at once, which ends the
 * move it started.
 * Usage: hold_call ADDRESS PATH INTERFACE.METHOD ARGS HOLD_MS (ARGS: a GVariant tuple text) */
#include <gio/gio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: hold_call ADDRESS PATH INTERFACE.METHOD ARGS HOLD_MS\n");
        return 2;
    }
    GError *error = NULL;
    GDBusConnection *c = g_dbus_connection_new_for_address_sync(
        argv[1],
        G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION,
        NULL, NULL, &error);
    if (c == NULL) {
        fprintf(stderr, "hold_call: %s\n", error->message);
        return 2;
    }
    const char *dot = strrchr(argv[3], '.');
    GVariant *args = g_variant_parse(NULL, argv[4], NULL, NULL, &error);
    if (dot == NULL || args == NULL) {
        fprintf(stderr, "hold_call: bad method or arguments\n");
        return 2;
    }
    gchar *iface = g_strndup(argv[3], (gsize)(dot - argv[3]));
    GVariant *r = g_dbus_connection_call_sync(c, "org.halvern.PanTilt1", argv[2], iface, dot + 1,
                                              args, NULL, G_DBUS_CALL_FLAGS_NONE, 10000, NULL,
                                              &error);
    g_free(iface);
    if (r == NULL) {
        printf("Error: %s\n", error->message);
        g_error_free(error);
    } else {
        gchar *text = g_variant_print(r, TRUE);
        printf("%s\n", text);
        g_free(text);
        g_variant_unref(r);
    }
    fflush(stdout);
    /* The connection stays open: the move it started goes on meanwhile. */
    g_usleep((gulong)strtoul(argv[5], NULL, 10) * 1000);
    g_object_unref(c);
    return 0;
}
