/* The event service's operations: the PullPoint and Basic Notification interfaces of
 * WS-BaseNotification as ONVIF profiles them. A subscription is addressed by the path of its
 * reference (ONVIF_SUBSCRIPTION_PATH + id) and is used only by the user who made it. */
#include <string.h>

#include "events.h"
#include "operations.h"
#include "push.h"
#include "values.h"

/* PullMessages: the longest wait and the most messages per answer. */
#define MAX_PULL_TIMEOUT_US ((gint64)60 * G_USEC_PER_SEC)
#define MAX_MESSAGE_LIMIT 100
/* A subscription without InitialTerminationTime. */
#define DEFAULT_TERMINATION_US ((gint64)60 * G_USEC_PER_SEC)

static OnvifBroker *broker_of(OnvifCall *call) {
    return onvif_events_broker(call->gateway->events);
}

/* Without the event service (the fuzzer's gateway, tests of other parts) its subscription
 * operations are refused, not run on nothing. */
static gboolean running(OnvifCall *call) {
    if (call->gateway->events != NULL)
        return TRUE;
    onvif_call_fail(call, "env:Receiver", "ter:Action", NULL, "the event service is not running");
    return FALSE;
}

static const char *user_of(const OnvifCall *call) {
    return call->user != NULL ? call->user : "";
}

void onvif_events_get_service_capabilities(OnvifCall *call) {
    const OnvifConfig *c = call->gateway->config;
    g_string_append_printf(call->body,
        "<tev:GetServiceCapabilitiesResponse" ONVIF_EVENTS_XMLNS "><tev:Capabilities "
        "WSSubscriptionPolicySupport=\"false\" WSPausableSubscriptionManagerInterfaceSupport=\"false\" "
        "MaxNotificationProducers=\"%u\" MaxPullPoints=\"%u\" PersistentNotificationStorage=\"false\"/>"
        "</tev:GetServiceCapabilitiesResponse>",
        c->events_max_push, c->events_max_subscriptions);
    onvif_call_return(call);
}

void onvif_events_get_event_properties(OnvifCall *call) {
    GString *b = call->body;
    g_string_append(b, "<tev:GetEventPropertiesResponse" ONVIF_EVENTS_XMLNS ">"
                       "<tev:TopicNamespaceLocation>http://www.onvif.org/onvif/ver10/topics/topicns.xml"
                       "</tev:TopicNamespaceLocation>"
                       "<wsnt:FixedTopicSet>true</wsnt:FixedTopicSet>");
    onvif_topics_write_set(b);
    g_string_append(b, "<wsnt:TopicExpressionDialect>" ONVIF_DIALECT_CONCRETE "</wsnt:TopicExpressionDialect>"
                       "<wsnt:TopicExpressionDialect>" ONVIF_DIALECT_CONCRETE_SET "</wsnt:TopicExpressionDialect>"
                       "<tev:MessageContentFilterDialect></tev:MessageContentFilterDialect>"
                       "<tev:MessageContentSchemaLocation>http://www.onvif.org/onvif/ver10/schema/onvif.xsd"
                       "</tev:MessageContentSchemaLocation>"
                       "</tev:GetEventPropertiesResponse>");
    onvif_call_return(call);
}

/* ---- Request arguments ---- */

/* The Filter's topics (all without a filter); FALSE with the fault sent. */
static gboolean read_filter(OnvifCall *call, const char *filter_ns, OnvifTopicMask *topics) {
    *topics = ONVIF_TOPICS_ALL;
    xmlNodePtr filter = onvif_child(call->op, filter_ns, "Filter");
    if (filter == NULL)
        return TRUE;
    if (onvif_child(filter, ONVIF_NS_WSNT, "MessageContent") != NULL) {
        onvif_call_fail(call, "env:Sender", "ter:InvalidArgVal", "ter:InvalidMessageContentExpression",
                        "message content filters are not supported");
        return FALSE;
    }
    OnvifTopicMask any = 0;
    gboolean seen = FALSE;
    for (xmlNodePtr c = filter->children; c != NULL; c = c->next) {
        if (c->type != XML_ELEMENT_NODE || c->ns == NULL || strcmp((const char *)c->name, "TopicExpression") != 0 ||
            strcmp((const char *)c->ns->href, ONVIF_NS_WSNT) != 0)
            continue;
        seen = TRUE;
        OnvifTopicMask mask = 0;
        switch (onvif_topic_filter_parse(c, &mask)) {
        case ONVIF_TOPIC_FILTER_OK:
            any |= mask;
            break;
        case ONVIF_TOPIC_FILTER_DIALECT:
            onvif_call_fail(call, "env:Sender", "ter:InvalidArgVal", "ter:TopicExpressionDialectUnknown",
                            "topic expressions are read in the Concrete and ConcreteSet dialects");
            return FALSE;
        case ONVIF_TOPIC_FILTER_INVALID:
            onvif_call_fail(call, "env:Sender", "ter:InvalidArgVal", "ter:InvalidTopicExpression",
                            "the topic expression cannot be read");
            return FALSE;
        case ONVIF_TOPIC_FILTER_NO_TOPIC:
            onvif_call_fail(call, "env:Sender", "ter:InvalidArgVal", "ter:TopicNotSupported",
                            "the topic expression names no topic of this device");
            return FALSE;
        }
    }
    if (seen)
        *topics = any;
    return TRUE;
}

/* An AbsoluteOrRelativeTimeType: xs:dateTime or xs:duration from now. */
static gboolean parse_time(const char *text, gint64 now, gint64 *out) {
    gint64 us = 0;
    if (text[0] == 'P' || (text[0] == '-' && text[1] == 'P')) {
        if (!onvif_parse_duration(text, &us) || us <= 0)
            return FALSE;
        *out = now + MIN(us, (gint64)366 * 24 * 3600 * G_USEC_PER_SEC);
        return TRUE;
    }
    GDateTime *t = g_date_time_new_from_iso8601(text, NULL);
    if (t == NULL)
        return FALSE;
    *out = g_date_time_to_unix(t) * G_USEC_PER_SEC + g_date_time_get_microsecond(t);
    g_date_time_unref(t);
    return TRUE;
}

/* The termination time asked for in element (of namespace ns): absent or empty, the default;
 * a time already past, or unreadable, is refused. */
static gboolean read_termination(OnvifCall *call, const char *ns, const char *element, gint64 now,
                                 gint64 *out) {
    char *text = onvif_child_text(call->op, ns, element);
    gint64 t = now + DEFAULT_TERMINATION_US;
    gboolean ok = TRUE;
    if (text != NULL && g_strstrip(text)[0] != '\0')
        ok = parse_time(text, now, &t) && t > now;
    if (ok)
        *out = onvif_broker_clamp_termination(broker_of(call), now, t);
    else /* the call ends here: nothing of it is used after */
        onvif_call_fail(call, "env:Sender", "ter:InvalidArgVal", "ter:UnacceptableTerminationTime",
                        "%s \"%s\" is no time to come (an xs:dateTime or a positive xs:duration)",
                        element, text);
    g_free(text);
    return ok;
}

static gboolean refused(OnvifCall *call, OnvifBrokerResult r) {
    const OnvifConfig *c = call->gateway->config;
    switch (r) {
    case ONVIF_BROKER_OK:
        return FALSE;
    case ONVIF_BROKER_FULL:
        onvif_call_fail(call, "env:Receiver", "ter:Action", "ter:TooManySubscriptions",
                        "all %u event subscriptions are in use", c->events_max_subscriptions);
        break;
    case ONVIF_BROKER_USER_FULL:
        onvif_call_fail(call, "env:Receiver", "ter:Action", "ter:TooManySubscriptions",
                        "this user has all of its %u event subscriptions in use", c->events_max_per_user);
        break;
    case ONVIF_BROKER_PUSH_FULL:
        onvif_call_fail(call, "env:Receiver", "ter:Action", "ter:TooManySubscriptions",
                        "all %u notification subscriptions are in use", c->events_max_push);
        break;
    }
    return TRUE;
}

static void write_reference_and_times(OnvifCall *call, const OnvifSubscription *s, gint64 now,
                                      const char *ref_prefix) {
    char *cur = onvif_events_format_time(now);
    char *term = onvif_events_format_time(onvif_subscription_termination(s));
    g_string_append_printf(call->body, "<%s:SubscriptionReference><wsa:Address>", ref_prefix);
    onvif_xml_escape(call->body, onvif_subscription_reference(s));
    g_string_append_printf(call->body, "</wsa:Address></%s:SubscriptionReference>"
                                       "<wsnt:CurrentTime>%s</wsnt:CurrentTime>"
                                       "<wsnt:TerminationTime>%s</wsnt:TerminationTime>",
                           ref_prefix, cur, term);
    g_free(cur);
    g_free(term);
}

void onvif_events_create_pull_point_subscription(OnvifCall *call) {
    if (!running(call))
        return;
    gint64 now = g_get_real_time(), termination = 0;
    OnvifTopicMask topics = 0;
    if (!read_filter(call, ONVIF_NS_TEV, &topics) ||
        !read_termination(call, ONVIF_NS_TEV, "InitialTerminationTime", now, &termination))
        return;
    OnvifSubscription *s = NULL;
    if (refused(call, onvif_broker_subscribe(broker_of(call), user_of(call), topics, termination,
                                             NULL, call->xaddr_base, &s)))
        return;
    g_string_append(call->body, "<tev:CreatePullPointSubscriptionResponse" ONVIF_EVENTS_XMLNS ">");
    write_reference_and_times(call, s, now, "tev");
    g_string_append(call->body, "</tev:CreatePullPointSubscriptionResponse>");
    onvif_call_return(call);
}

void onvif_events_subscribe(OnvifCall *call) {
    if (!running(call))
        return;
    xmlNodePtr consumer = onvif_child(call->op, ONVIF_NS_WSNT, "ConsumerReference");
    char *address = consumer != NULL ? onvif_child_text(consumer, ONVIF_NS_WSA, "Address") : NULL;
    if (address == NULL) {
        onvif_call_fail(call, "env:Sender", "ter:InvalidArgs", NULL,
                        "ConsumerReference with its wsa:Address is missing");
        return;
    }
    g_strstrip(address);
    char *why = NULL;
    gint64 now = g_get_real_time(), termination = 0;
    OnvifTopicMask topics = 0;
    if (!onvif_push_address_ok(address, &why)) {
        onvif_call_fail(call, "env:Sender", "ter:InvalidArgVal", "ter:InvalidConsumerReference", "%s", why);
    } else if (read_filter(call, ONVIF_NS_WSNT, &topics) &&
               read_termination(call, ONVIF_NS_WSNT, "InitialTerminationTime", now, &termination)) {
        OnvifSubscription *s = NULL;
        if (!refused(call, onvif_broker_subscribe(broker_of(call), user_of(call), topics, termination,
                                                  address, call->xaddr_base, &s))) {
            g_string_append(call->body, "<wsnt:SubscribeResponse" ONVIF_EVENTS_XMLNS ">");
            write_reference_and_times(call, s, now, "wsnt");
            g_string_append(call->body, "</wsnt:SubscribeResponse>");
            onvif_call_return(call);
        }
    }
    g_free(why);
    g_free(address);
}

/* The subscription the request is addressed to; FALSE with the fault sent. */
static OnvifSubscription *addressed(OnvifCall *call) {
    const char *path = call->path != NULL ? call->path : "";
    const char *id = g_str_has_prefix(path, ONVIF_SUBSCRIPTION_PATH) ? path + strlen(ONVIF_SUBSCRIPTION_PATH) : NULL;
    OnvifSubscription *s = onvif_broker_find(broker_of(call), id, user_of(call));
    if (s == NULL)
        onvif_call_fail(call, "env:Sender", "ter:InvalidArgVal", "ter:ResourceUnknown",
                        "%s is no event subscription of this user (ended, or never made)", path);
    return s;
}

static void pulled(GPtrArray *messages, gboolean gone, gpointer user_data) {
    OnvifCall *call = user_data;
    if (gone) {
        onvif_call_fail(call, "env:Sender", "ter:InvalidArgVal", "ter:ResourceUnknown",
                        "the event subscription ended while the pull waited");
        return;
    }
    gint64 now = g_get_real_time();
    /* The subscription is alive: it is found again for its termination time. */
    OnvifSubscription *s = addressed(call);
    if (s == NULL) {
        for (guint i = 0; i < messages->len; i++)
            onvif_event_unref(g_ptr_array_index(messages, i));
        return;
    }
    char *cur = onvif_events_format_time(now);
    char *term = onvif_events_format_time(onvif_subscription_termination(s));
    g_string_append_printf(call->body, "<tev:PullMessagesResponse xmlns:tt=\"" ONVIF_NS_TT "\"" ONVIF_EVENTS_XMLNS ">"
                                       "<tev:CurrentTime>%s</tev:CurrentTime>"
                                       "<tev:TerminationTime>%s</tev:TerminationTime>",
                           cur, term);
    for (guint i = 0; i < messages->len; i++) {
        OnvifEvent *e = g_ptr_array_index(messages, i);
        g_string_append_printf(call->body, "<wsnt:NotificationMessage>%s</wsnt:NotificationMessage>", e->xml);
        onvif_event_unref(e);
    }
    g_string_append(call->body, "</tev:PullMessagesResponse>");
    g_free(cur);
    g_free(term);
    onvif_call_return(call);
}

void onvif_events_pull_messages(OnvifCall *call) {
    if (!running(call))
        return;
    char *timeout = onvif_child_text(call->op, ONVIF_NS_TEV, "Timeout");
    char *limit = onvif_child_text(call->op, ONVIF_NS_TEV, "MessageLimit");
    gint64 timeout_us = 0;
    guint64 n = 0;
    gboolean ok = FALSE;
    if (timeout == NULL || limit == NULL)
        onvif_call_fail(call, "env:Sender", "ter:InvalidArgs", NULL, "Timeout and MessageLimit are required");
    else if (!onvif_parse_duration(g_strstrip(timeout), &timeout_us) || timeout_us < 0)
        onvif_call_fail(call, "env:Sender", "ter:InvalidArgVal", NULL,
                        "Timeout \"%s\" is no duration such as PT5S", timeout);
    else if (!g_ascii_string_to_unsigned(g_strstrip(limit), 10, 1, G_MAXINT32, &n, NULL))
        onvif_call_fail(call, "env:Sender", "ter:InvalidArgVal", NULL,
                        "MessageLimit \"%s\" is no whole number from 1", limit);
    else
        ok = TRUE;
    g_free(timeout);
    g_free(limit);
    if (!ok)
        return;
    OnvifSubscription *s = addressed(call);
    if (s == NULL)
        return;
    /* Longer waits and larger answers are cut to the device's own limits, as ONVIF allows. */
    onvif_subscription_pull(s, (guint)MIN(n, MAX_MESSAGE_LIMIT), MIN(timeout_us, MAX_PULL_TIMEOUT_US),
                            pulled, call);
}

void onvif_events_renew(OnvifCall *call) {
    if (!running(call))
        return;
    OnvifSubscription *s = addressed(call);
    gint64 now = g_get_real_time(), termination = 0;
    if (s == NULL || !read_termination(call, ONVIF_NS_WSNT, "TerminationTime", now, &termination))
        return;
    onvif_subscription_renew(s, termination);
    char *cur = onvif_events_format_time(now);
    char *term = onvif_events_format_time(termination);
    g_string_append_printf(call->body, "<wsnt:RenewResponse" ONVIF_EVENTS_XMLNS ">"
                                       "<wsnt:TerminationTime>%s</wsnt:TerminationTime>"
                                       "<wsnt:CurrentTime>%s</wsnt:CurrentTime></wsnt:RenewResponse>",
                           term, cur);
    g_free(cur);
    g_free(term);
    onvif_call_return(call);
}

void onvif_events_unsubscribe(OnvifCall *call) {
    if (!running(call))
        return;
    OnvifSubscription *s = addressed(call);
    if (s == NULL)
        return;
    onvif_subscription_unsubscribe(s);
    g_string_append(call->body, "<wsnt:UnsubscribeResponse" ONVIF_EVENTS_XMLNS "/>");
    onvif_call_return(call);
}

void onvif_events_set_synchronization_point(OnvifCall *call) {
    if (!running(call))
        return;
    OnvifSubscription *s = addressed(call);
    if (s == NULL)
        return;
    onvif_subscription_synchronize(s);
    g_string_append(call->body, "<tev:SetSynchronizationPointResponse" ONVIF_EVENTS_XMLNS "/>");
    onvif_call_return(call);
}
