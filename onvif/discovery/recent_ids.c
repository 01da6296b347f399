#include "recent_ids.h"

#include <string.h>

static void digest_of(const char *message_id, guint8 out[32])
{
    gsize len = 32;
    GChecksum *sha = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(sha, (const guchar *)message_id, -1);
    g_checksum_get_digest(sha, out, &len);
    g_checksum_free(sha);
}

gboolean wsd_recent_id_repeated(WsdRecentIds *recent, const char *message_id, gint64 now_us)
{
    guint8 digest[32];
    digest_of(message_id, digest);
    for (guint i = 0; i < WSD_RECENT_IDS; i++) {
        const WsdRecentId *r = &recent->ids[i];
        if (r->at_us != 0 && now_us - r->at_us < WSD_RECENT_US &&
            memcmp(r->digest, digest, sizeof digest) == 0)
            return TRUE;
    }
    WsdRecentId *slot = &recent->ids[recent->next];
    memcpy(slot->digest, digest, sizeof digest);
    slot->at_us = now_us > 0 ? now_us : 1;
    recent->next = (recent->next + 1) % WSD_RECENT_IDS;
    return FALSE;
}
