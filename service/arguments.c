/* The power mode word of SetPower. */
#include "arguments.h"

#include <glib.h>
#include <stdio.h>
#include <string.h>

#include "mcpt.h"

int pantiltd_check_power(const char *text, int32_t *modes, char *msg, size_t size) {
    if (strcmp(text, "default") == 0) {
        *modes = MCPT_POWER_DEFAULT;
        return 1;
    }
    if (strcmp(text, "max") == 0) {
        *modes = MCPT_POWER_MAX;
        return 1;
    }
    /* Escaping keeps control characters out of the message, which shows at most 40 characters of
       the word. The escaped copy must be freed here; *modes stays untouched on refusal. */
    gchar *shown = g_strescape(text, NULL);
    snprintf(msg, size, "power mode \"%.40s\" is neither \"default\" nor \"max\"", shown);
    g_free(shown);
    return 0;
}
