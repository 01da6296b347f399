/* Hashes, random bytes and comparisons that both schemes use. */
#include "internal.h"

#include <errno.h>
#include <string.h>
#include <sys/random.h>

guint64 onvif_hashes_computed;

gboolean onvif_random_bytes(void *buffer, size_t size)
{
    guint8 *p = buffer;
    while (size > 0) {
        ssize_t n = getrandom(p, size, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return FALSE;
        }
        p += n;
        size -= (size_t)n;
    }
    return TRUE;
}

gboolean onvif_equal_secret(const void *a, size_t a_len, const void *b, size_t b_len)
{
    if (a_len != b_len)
        return FALSE;
    const volatile guint8 *x = a;
    const volatile guint8 *y = b;
    guint8 diff = 0;
    for (size_t i = 0; i < a_len; i++)
        diff |= (guint8)(x[i] ^ y[i]);
    return diff == 0;
}

static gboolean base64_char(char c)
{
    return g_ascii_isalnum(c) || c == '+' || c == '/';
}

guint8 *onvif_base64_decode_strict(const char *text, gsize *len_out)
{
    size_t len = strlen(text);
    if (len == 0 || len % 4 != 0)
        return NULL;
    size_t pad = 0;
    if (text[len - 1] == '=')
        pad = text[len - 2] == '=' ? 2 : 1;
    for (size_t i = 0; i < len - pad; i++)
        if (!base64_char(text[i]))
            return NULL;
    guint8 *out = g_base64_decode(text, len_out);
    if (*len_out != len / 4 * 3 - pad) {
        g_free(out);
        return NULL;
    }
    return out;
}

char *onvif_password_digest(const guint8 *nonce, gsize nonce_len, const char *created,
                            const char *password)
{
    onvif_hashes_computed++;
    GChecksum *sha1 = g_checksum_new(G_CHECKSUM_SHA1);
    g_checksum_update(sha1, nonce, (gssize)nonce_len);
    g_checksum_update(sha1, (const guchar *)created, (gssize)strlen(created));
    g_checksum_update(sha1, (const guchar *)password, (gssize)strlen(password));
    guint8 digest[20];
    gsize digest_len = sizeof digest;
    g_checksum_get_digest(sha1, digest, &digest_len);
    g_checksum_free(sha1);
    return g_base64_encode(digest, digest_len);
}

char *onvif_digest_hash(DigestAlgorithm algorithm, const char *text)
{
    onvif_hashes_computed++;
    return g_compute_checksum_for_string(algorithm == DIGEST_SHA256 ? G_CHECKSUM_SHA256
                                                                    : G_CHECKSUM_MD5,
                                         text, -1);
}

char *onvif_digest_ha1(DigestAlgorithm algorithm, const char *name, const char *realm,
                       const char *password)
{
    char *a1 = g_strconcat(name, ":", realm, ":", password, NULL);
    char *ha1 = onvif_digest_hash(algorithm, a1);
    memset(a1, 0, strlen(a1));
    g_free(a1);
    return ha1;
}

char *onvif_digest_response(DigestAlgorithm algorithm, const char *ha1, const char *nonce,
                            const char *nc, const char *cnonce, const char *qop,
                            const char *method, const char *uri)
{
    char *a2 = g_strconcat(method, ":", uri, NULL);
    char *ha2 = onvif_digest_hash(algorithm, a2);
    char *kd = g_strconcat(ha1, ":", nonce, ":", nc, ":", cnonce, ":", qop, ":", ha2, NULL);
    char *response = onvif_digest_hash(algorithm, kd);
    g_free(a2);
    g_free(ha2);
    g_free(kd);
    return response;
}
