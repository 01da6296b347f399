/* A tool built without GIO: no --service, and no bus to find the service on. */
#include "command.h"
#include "head.h"

int head_service_available(void) {
    return 0;
}

int head_service_open(struct session *s, const char *address, struct invocation *inv) {
    (void)s;
    (void)address;
    (void)inv;
    return EXIT_NO_DEVICE;
}

void head_service_close(struct session *s) {
    (void)s;
}

int head_service_present(void) {
    return 0;
}

int head_service_diagnose(struct session *s) {
    (void)s;
    return EXIT_NO_DEVICE;
}

int head_service_error_code(GError *error, const char *what) {
    (void)what;
    g_error_free(error);
    return EXIT_NO_DEVICE;
}
