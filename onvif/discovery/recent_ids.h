/* The MessageIDs of the latest requests: SOAP-over-UDP sends a message several times, with
 * one MessageID, and a receiver takes it once. A small record, bounded in entries and in
 * time, of digests of the IDs (so that its size does not depend on the senders). */
#ifndef ONVIF_RECENT_IDS_H
#define ONVIF_RECENT_IDS_H

#include <glib.h>

G_BEGIN_DECLS

#define WSD_RECENT_IDS 64
#define WSD_RECENT_US ((gint64)10 * G_USEC_PER_SEC)

typedef struct {
    guint8 digest[32]; /* SHA-256 of the MessageID */
    gint64 at_us;      /* when it came; 0: an empty entry */
} WsdRecentId;

typedef struct {
    WsdRecentId ids[WSD_RECENT_IDS];
    guint next; /* the entry to be replaced next: the oldest */
} WsdRecentIds;

/* TRUE when @p message_id came within the last WSD_RECENT_US before @p now_us (the message is
 * a repeat, to be dropped); otherwise records it and returns FALSE. The record keeps the
 * latest WSD_RECENT_IDS IDs. */
gboolean wsd_recent_id_repeated(WsdRecentIds *recent, const char *message_id, gint64 now_us);

G_END_DECLS

#endif
