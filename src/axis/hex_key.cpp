/*
 * Parses a key-file string as base 16, using the end pointer to tell a stored zero from text
 * without a number.
 */
#include "axis/hex_key.h"

namespace mcpt {

int read_hex_key(GKeyFile *keyfile, const char *group, const char *key, uint32_t *value) {
    GError *error = nullptr;
    gchar *text = g_key_file_get_string(keyfile, group, key, &error);
    if (error != nullptr) {
        g_clear_error(&error);
        g_free(text);
        return 0;
    }
    gchar *end = text;
    const gint64 parsed = g_ascii_strtoll(text, &end, 16);
    const bool found = end != text;
    // Negative input wraps: "-1" is stored as 0xFFFFFFFF.
    if (found) *value = static_cast<uint32_t>(static_cast<guint64>(parsed));
    g_free(text);
    return found ? 1 : 0;
}

}  // namespace mcpt
