/* A tool built without GIO: no --service. */
#include "head/head.h"

int head_service_available(void) {
    return 0;
}

int head_service_open(struct head *h, const char *address) {
    (void)h;
    (void)address;
    return EXIT_NO_DEVICE;
}

void head_service_frame(struct head *h, int axis, struct pt_frame *f) {
    (void)h;
    pt_frame_defaults(axis, f);
}

void head_service_close(struct head *h) {
    (void)h;
}

int head_service_diagnose(struct head *h, struct pt_diagnosis *d, struct head_service_figures *f) {
    (void)h;
    (void)d;
    (void)f;
    return EXIT_NO_DEVICE;
}

int head_service_error_code(GError *error, const char *what) {
    (void)what;
    g_error_free(error);
    return EXIT_NO_DEVICE;
}

const struct head_ops head_service = {0};
