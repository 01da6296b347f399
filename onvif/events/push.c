/* Notify to consumers on a libsoup client session. */
#include "push.h"

#include <string.h>

#include <libsoup/soup.h>

#include "soap.h"

struct OnvifPush {
    OnvifBroker *broker;
    SoupSession *session;
    guint timeout_ms;
    guint in_flight;
    GCancellable *leaving; /* cancelled when the gateway leaves */
};

typedef struct {
    OnvifPush *push;
    OnvifSubscription *subscription;
    char *consumer;
    GCancellable *cancel;
    guint timer;
} Sending;

gboolean onvif_push_address_ok(const char *address, char **why) {
    GError *error = NULL;
    GUri *uri = g_uri_parse(address, G_URI_FLAGS_NONE, &error);
    if (uri == NULL) {
        *why = g_strdup_printf("the consumer address is no URL: %s", error->message);
        g_error_free(error);
        return FALSE;
    }
    const char *scheme = g_uri_get_scheme(uri);
    gboolean ok = FALSE;
    if (g_ascii_strcasecmp(scheme, "http") != 0 && g_ascii_strcasecmp(scheme, "https") != 0)
        *why = g_strdup("the consumer address must be an http or https URL");
    else if (g_uri_get_host(uri) == NULL || g_uri_get_host(uri)[0] == '\0')
        *why = g_strdup("the consumer address has no host");
    else if (g_uri_get_userinfo(uri) != NULL)
        *why = g_strdup("the consumer address must not carry user information");
    else
        ok = TRUE;
    g_uri_unref(uri);
    return ok;
}

GBytes *onvif_push_notify_envelope(const char *consumer, const char *reference, GPtrArray *events) {
    GString *b = g_string_new(NULL);
    g_string_append(b, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<env:Envelope xmlns:env=\"" ONVIF_NS_ENV "\" xmlns:tt=\"" ONVIF_NS_TT "\""
                       ONVIF_EVENTS_XMLNS "><env:Header>"
                       "<wsa:Action>http://docs.oasis-open.org/wsn/bw-2/NotificationConsumer/Notify</wsa:Action>"
                       "<wsa:To>");
    onvif_xml_escape(b, consumer);
    g_string_append(b, "</wsa:To></env:Header><env:Body><wsnt:Notify>");
    for (guint i = 0; i < events->len; i++) {
        const OnvifEvent *e = g_ptr_array_index(events, i);
        g_string_append(b, "<wsnt:NotificationMessage><wsnt:SubscriptionReference><wsa:Address>");
        onvif_xml_escape(b, reference);
        g_string_append_printf(b, "</wsa:Address></wsnt:SubscriptionReference>%s</wsnt:NotificationMessage>",
                               e->xml);
    }
    g_string_append(b, "</wsnt:Notify></env:Body></env:Envelope>\n");
    return g_string_free_to_bytes(b);
}

static void sent(GObject *source, GAsyncResult *result, gpointer user_data) {
    Sending *s = user_data;
    SoupMessage *msg = soup_session_get_async_result_message(SOUP_SESSION(source), result);
    GError *error = NULL;
    GBytes *answer = soup_session_send_and_read_finish(SOUP_SESSION(source), result, &error);
    if (answer == NULL) {
        g_warning("Notify to %s failed: %s", s->consumer, error->message);
        g_error_free(error);
    } else {
        guint status = soup_message_get_status(msg);
        /* 3xx included: the consumer is the address it gave, not where it sends us. */
        if (status < 200 || status > 299)
            g_warning("Notify to %s answered HTTP %u; its messages are dropped", s->consumer, status);
        g_bytes_unref(answer);
    }
    if (s->timer != 0)
        g_source_remove(s->timer);
    s->push->in_flight--;
    onvif_subscription_push_done(s->subscription);
    g_object_unref(s->cancel);
    g_free(s->consumer);
    g_free(s);
}

/* The whole Notify has its time, however slowly the consumer reads or answers. */
static gboolean too_slow(gpointer user_data) {
    Sending *s = user_data;
    s->timer = 0;
    g_cancellable_cancel(s->cancel);
    return G_SOURCE_REMOVE;
}

static void leaving(GCancellable *leaving, gpointer user_data) {
    (void)leaving;
    g_cancellable_cancel(user_data);
}

static void send_batch(OnvifSubscription *subscription, const char *consumer, GPtrArray *events,
                       gpointer user_data) {
    OnvifPush *p = user_data;
    SoupMessage *msg = soup_message_new(SOUP_METHOD_POST, consumer);
    if (msg == NULL) {
        g_warning("Notify to %s: the address cannot be used", consumer);
        onvif_subscription_push_done(subscription);
        return;
    }
    soup_message_add_flags(msg, SOUP_MESSAGE_NO_REDIRECT);
    const char *reference = onvif_subscription_reference(subscription);
    GBytes *body = onvif_push_notify_envelope(consumer, reference != NULL ? reference : "", events);
    soup_message_set_request_body_from_bytes(msg, "application/soap+xml; charset=utf-8", body);
    g_bytes_unref(body);
    Sending *s = g_new0(Sending, 1);
    s->push = p;
    s->subscription = subscription;
    s->consumer = g_strdup(consumer);
    s->cancel = g_cancellable_new();
    g_cancellable_connect(p->leaving, G_CALLBACK(leaving), g_object_ref(s->cancel), g_object_unref);
    s->timer = g_timeout_add(p->timeout_ms, too_slow, s);
    p->in_flight++;
    soup_session_send_and_read_async(p->session, msg, G_PRIORITY_DEFAULT, s->cancel, sent, s);
    g_object_unref(msg);
}

OnvifPush *onvif_push_new(OnvifBroker *broker, gint64 timeout_us) {
    OnvifPush *p = g_new0(OnvifPush, 1);
    p->broker = broker;
    guint seconds = (guint)MAX(1, (timeout_us + G_USEC_PER_SEC - 1) / G_USEC_PER_SEC);
    /* No proxy from the environment: the Notify goes to the consumer's address itself. */
    p->session = soup_session_new_with_options("timeout", seconds, "idle-timeout", seconds,
                                               "proxy-resolver", NULL, "max-conns-per-host", 2,
                                               "user-agent", "pantilt-onvifd/" ONVIF_VERSION, NULL);
    p->timeout_ms = (guint)MAX(1, timeout_us / 1000);
    p->leaving = g_cancellable_new();
    onvif_broker_set_push(broker, send_batch, p);
    return p;
}

void onvif_push_free(OnvifPush *p) {
    if (p == NULL)
        return;
    onvif_broker_set_push(p->broker, NULL, NULL);
    /* The Notifies in flight end as cancelled, so that each gives its subscription back. */
    g_cancellable_cancel(p->leaving);
    while (p->in_flight > 0)
        g_main_context_iteration(NULL, TRUE);
    g_object_unref(p->session);
    g_object_unref(p->leaving);
    g_free(p);
}
