/* Basic Notification's push: each batch of a subscription's messages as one wsnt:Notify
 * POSTed to the consumer's address, and only there: redirects are not followed, every
 * Notify has a time limit, and one Notify at a time goes to a consumer. */
#ifndef ONVIF_EVENTS_PUSH_H
#define ONVIF_EVENTS_PUSH_H

#include "broker.h"

G_BEGIN_DECLS

typedef struct OnvifPush OnvifPush;

/* Pushes the broker's push subscriptions; a Notify has timeout_us from start to answer. */
OnvifPush *onvif_push_new(OnvifBroker *broker, gint64 timeout_us);
/* Cancels the Notifies in flight and waits for their ends. */
void onvif_push_free(OnvifPush *push);

/* A consumer address that may be used: an absolute http or https URL with a host and no user
 * information; FALSE with the reason otherwise. */
gboolean onvif_push_address_ok(const char *address, char **why);

/* The body of one Notify (for tests): the messages with their subscription's address. */
GBytes *onvif_push_notify_envelope(const char *consumer, const char *reference, GPtrArray *events);

G_END_DECLS

#endif
