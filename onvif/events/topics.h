/* The event topics the gateway raises and their messages: one table of topics (ONVIF's PTZ
 * topics and the supervision under the project's own namespace), the TopicSet of
 * GetEventProperties, topic filters of the ConcreteSet and Concrete dialects, and the
 * wsnt:NotificationMessage of one event, written once and shared by every subscription. */
#ifndef ONVIF_EVENTS_TOPICS_H
#define ONVIF_EVENTS_TOPICS_H

#include <glib.h>
#include <libxml/tree.h>

G_BEGIN_DECLS

#define ONVIF_NS_TEV "http://www.onvif.org/ver10/events/wsdl"
#define ONVIF_NS_WSNT "http://docs.oasis-open.org/wsn/b-2"
#define ONVIF_NS_WSTOP "http://docs.oasis-open.org/wsn/t-1"
#define ONVIF_NS_WSA "http://www.w3.org/2005/08/addressing"
#define ONVIF_NS_TNS1 "http://www.onvif.org/ver10/topics"
/* The topic namespace of the head's supervision. */
#define ONVIF_NS_PTEV "http://www.halvern.org/ns/pantilt/events"
#define ONVIF_DIALECT_CONCRETE_SET "http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet"
#define ONVIF_DIALECT_CONCRETE "http://docs.oasis-open.org/wsn/t-1/TopicExpression/Concrete"
/* The namespace declarations that every element holding topics or messages needs. */
#define ONVIF_EVENTS_XMLNS                                                                     \
    " xmlns:tev=\"" ONVIF_NS_TEV "\" xmlns:wsnt=\"" ONVIF_NS_WSNT "\" xmlns:wstop=\"" ONVIF_NS_WSTOP \
    "\" xmlns:wsa=\"" ONVIF_NS_WSA "\" xmlns:tns1=\"" ONVIF_NS_TNS1 "\" xmlns:ptev=\"" ONVIF_NS_PTEV "\""

typedef enum {
    ONVIF_TOPIC_PRESET_INVOKED,
    ONVIF_TOPIC_PRESET_REACHED,
    ONVIF_TOPIC_PRESET_ABORTED,
    ONVIF_TOPIC_PRESET_LEFT,
    ONVIF_TOPIC_MOVE_STATUS,
    ONVIF_TOPIC_FINDING,
    ONVIF_TOPIC_ERROR,
    ONVIF_TOPIC_HOMING,
    ONVIF_TOPIC_DRIVER_FAULT,
    ONVIF_TOPIC_COUNT
} OnvifTopicId;

/* A set of topics, one bit per OnvifTopicId. */
typedef guint32 OnvifTopicMask;
#define ONVIF_TOPICS_ALL ((OnvifTopicMask)((1u << ONVIF_TOPIC_COUNT) - 1u))

/* Whether ONVIF's property semantics apply: such a topic states a value that holds until it
 * changes, and a new subscription is told the present value first ("Initialized"). */
gboolean onvif_topic_is_property(OnvifTopicId topic);
/* "tns1:PTZController/PTZPresets/Reached", with the prefixes of ONVIF_EVENTS_XMLNS. */
const char *onvif_topic_path(OnvifTopicId topic);

/* The wstop:TopicSet element of GetEventProperties. */
void onvif_topics_write_set(GString *out);

typedef enum {
    ONVIF_TOPIC_FILTER_OK,
    ONVIF_TOPIC_FILTER_DIALECT,   /* a dialect other than Concrete and ConcreteSet */
    ONVIF_TOPIC_FILTER_INVALID,   /* not an expression of the dialect */
    ONVIF_TOPIC_FILTER_NO_TOPIC,  /* valid, but names no topic of this device */
} OnvifTopicFilterResult;

/* A wsnt:TopicExpression element: the topics it selects, prefixes resolved in its scope.
 * ConcreteSet: alternatives separated by "|", each a concrete path, or a path ending in
 * "//." for that topic and everything below it. */
OnvifTopicFilterResult onvif_topic_filter_parse(xmlNodePtr expression, OnvifTopicMask *out);

/* One item of a message's Source or Data. */
typedef struct {
    const char *name;
    const char *value;
} OnvifEventItem;

/* One event, written once and shared by the subscriptions that queue it. */
typedef struct {
    gint refs;
    OnvifTopicId topic;
    gint64 utc_us;
    /* <wsnt:Topic .../><wsnt:Message>...</wsnt:Message>, the inside of one
     * wsnt:NotificationMessage without its SubscriptionReference. */
    char *xml;
} OnvifEvent;

/* operation: "Initialized", "Changed" or "Deleted" for a property topic, NULL otherwise. */
OnvifEvent *onvif_event_new(OnvifTopicId topic, const char *operation, gint64 utc_us,
                            const OnvifEventItem *source, guint n_source,
                            const OnvifEventItem *data, guint n_data);
OnvifEvent *onvif_event_ref(OnvifEvent *event);
void onvif_event_unref(OnvifEvent *event);

/* xs:dateTime in UTC with milliseconds: "2027-01-03T16:45:32.123Z". */
char *onvif_events_format_time(gint64 utc_us);

G_END_DECLS

#endif
