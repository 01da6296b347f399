/* Subscriptions to the gateway's events: PullPoint subscriptions, whose messages wait in a
 * queue of their own until the client pulls them (a PullMessages waits for the first one up to
 * its timeout, without holding up the main loop), and Basic Notification subscriptions, whose
 * messages are pushed to the consumer's address. Each subscription belongs to the user who
 * made it, ends by itself at its termination time, and is counted against the caps in all and
 * per user. */
#ifndef ONVIF_EVENTS_BROKER_H
#define ONVIF_EVENTS_BROKER_H

#include <glib.h>

#include "topics.h"

G_BEGIN_DECLS

typedef struct OnvifBroker OnvifBroker;
typedef struct OnvifSubscription OnvifSubscription;

typedef struct {
    guint max_subscriptions;          /* in all */
    guint max_per_user;               /* per user name ("" for anonymous) */
    guint max_push;                   /* Basic Notification subscriptions in all */
    guint queue_limit;                /* messages a pull point keeps; older ones are dropped */
    gint64 max_termination_us;        /* the longest a subscription lives without a Renew */
    gint64 push_timeout_us;           /* a Notify to a consumer has this long */
} OnvifBrokerLimits;

/* Writes the property events' present state, "Initialized" (a new subscription, a
 * synchronization point): one event per property topic and source, appended to out. */
typedef void (*OnvifBrokerSnapshot)(GPtrArray *out, gpointer user_data);

OnvifBroker *onvif_broker_new(const OnvifBrokerLimits *limits, OnvifBrokerSnapshot snapshot,
                              gpointer snapshot_data);
/* Ends every subscription; waiting PullMessages are answered. */
void onvif_broker_free(OnvifBroker *broker);

typedef enum {
    ONVIF_BROKER_OK,
    ONVIF_BROKER_FULL,       /* the cap in all is reached */
    ONVIF_BROKER_USER_FULL,  /* the user's cap is reached */
    ONVIF_BROKER_PUSH_FULL,  /* the cap of push subscriptions is reached */
} OnvifBrokerResult;

/* A new subscription of user to topics, ending at termination_us (real time, already within
 * the limits). consumer NULL: a pull point; else the address Notify is posted to. Its
 * reference address is made from xaddr_base, where its creator reached the gateway. */
OnvifBrokerResult onvif_broker_subscribe(OnvifBroker *broker, const char *user, OnvifTopicMask topics,
                                         gint64 termination_us, const char *consumer,
                                         const char *xaddr_base, OnvifSubscription **out);
/* The subscription of this id, when user may use it (its owner); NULL otherwise. */
OnvifSubscription *onvif_broker_find(OnvifBroker *broker, const char *id, const char *user);
const char *onvif_subscription_id(const OnvifSubscription *subscription);
gint64 onvif_subscription_termination(const OnvifSubscription *subscription);
/* Clamps termination_us into the limits, counted from now_us. */
gint64 onvif_broker_clamp_termination(const OnvifBroker *broker, gint64 now_us, gint64 termination_us);
void onvif_subscription_renew(OnvifSubscription *subscription, gint64 termination_us);
void onvif_subscription_unsubscribe(OnvifSubscription *subscription);
/* The property events' present state again (SetSynchronizationPoint). */
void onvif_subscription_synchronize(OnvifSubscription *subscription);

/* A waiting PullMessages gets its messages: taken (each a referenced OnvifEvent, the caller
 * unrefs them) with the subscription still alive, or gone (the subscription ended while it
 * waited: messages is NULL). */
typedef void (*OnvifPullDone)(GPtrArray *messages, gboolean gone, gpointer user_data);
/* Up to limit messages at once when any wait, else the first ones to come within
 * timeout_us; done may run before this returns. A second pull of the same subscription
 * answers the first one, empty. */
void onvif_subscription_pull(OnvifSubscription *subscription, guint limit, gint64 timeout_us,
                             OnvifPullDone done, gpointer user_data);

/* Queues the event on every subscription whose topics hold it (a pull point's queue, or the
 * push consumer's). */
void onvif_broker_publish(OnvifBroker *broker, OnvifEvent *event);

/* For the push side: the consumer's address, and the messages pushed so far. */
typedef void (*OnvifPushSend)(OnvifSubscription *subscription, const char *consumer,
                              GPtrArray *events, gpointer user_data);
void onvif_broker_set_push(OnvifBroker *broker, OnvifPushSend send, gpointer user_data);
/* The push side is done with the batch it was given; the next one may go. */
void onvif_subscription_push_done(OnvifSubscription *subscription);
/* The subscription's reference address as its creator was given it (push messages name it). */
const char *onvif_subscription_reference(const OnvifSubscription *subscription);
/* The number of live subscriptions (tests, logs). */
guint onvif_broker_count(const OnvifBroker *broker);

#define ONVIF_EVENTS_PATH "/onvif/events_service"
#define ONVIF_SUBSCRIPTION_PATH "/onvif/events_service/subscription/"

G_END_DECLS

#endif
