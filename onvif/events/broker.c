/* Subscriptions, their queues, their waiting pulls and their ends. */
#include "broker.h"

#include <string.h>

typedef struct {
    guint limit;
    guint timer;
    OnvifPullDone done;
    gpointer user_data;
} Pull;

struct OnvifSubscription {
    gint refs;
    OnvifBroker *broker;
    char *id;
    char *user;
    OnvifTopicMask topics;
    gint64 termination_us;
    guint expiry;
    char *consumer; /* NULL: a pull point */
    char *reference;
    GQueue queue;   /* OnvifEvent* */
    Pull *pull;     /* a PullMessages waiting */
    gboolean pushing, ended;
};

struct OnvifBroker {
    OnvifBrokerLimits limits;
    OnvifBrokerSnapshot snapshot;
    gpointer snapshot_data;
    OnvifPushSend push;
    gpointer push_data;
    GHashTable *by_id; /* id -> OnvifSubscription* (the broker's reference) */
};

static void subscription_unref(OnvifSubscription *s) {
    if (s == NULL || --s->refs > 0)
        return;
    g_queue_clear_full(&s->queue, (GDestroyNotify)onvif_event_unref);
    g_free(s->id);
    g_free(s->user);
    g_free(s->consumer);
    g_free(s->reference);
    g_free(s);
}

OnvifBroker *onvif_broker_new(const OnvifBrokerLimits *limits, OnvifBrokerSnapshot snapshot,
                              gpointer snapshot_data) {
    OnvifBroker *b = g_new0(OnvifBroker, 1);
    b->limits = *limits;
    b->snapshot = snapshot;
    b->snapshot_data = snapshot_data;
    b->by_id = g_hash_table_new(g_str_hash, g_str_equal);
    return b;
}

static GPtrArray *take(OnvifSubscription *s, guint limit) {
    GPtrArray *out = g_ptr_array_new();
    while (out->len < limit && !g_queue_is_empty(&s->queue))
        g_ptr_array_add(out, g_queue_pop_head(&s->queue));
    return out;
}

/* Ends the waiting pull, with what the queue holds (nothing when gone). */
static void pull_answer(OnvifSubscription *s, gboolean gone) {
    Pull *p = s->pull;
    if (p == NULL)
        return;
    s->pull = NULL;
    if (p->timer != 0)
        g_source_remove(p->timer);
    GPtrArray *messages = gone ? NULL : take(s, p->limit);
    p->done(messages, gone, p->user_data);
    if (messages != NULL)
        g_ptr_array_free(messages, TRUE);
    g_free(p);
}

/* The subscription leaves the broker: no more events, its pull answered, its id forgotten. */
static void subscription_end(OnvifSubscription *s, const char *why) {
    if (s->ended)
        return;
    s->ended = TRUE;
    g_message("event subscription %s of %s ended: %s", s->id, s->user[0] != '\0' ? s->user : "anonymous", why);
    if (s->expiry != 0)
        g_source_remove(s->expiry);
    s->expiry = 0;
    pull_answer(s, TRUE);
    g_hash_table_remove(s->broker->by_id, s->id);
    subscription_unref(s);
}

void onvif_broker_free(OnvifBroker *b) {
    if (b == NULL)
        return;
    GList *all = g_hash_table_get_values(b->by_id);
    for (GList *l = all; l != NULL; l = l->next)
        subscription_end(l->data, "the gateway leaves");
    g_list_free(all);
    g_hash_table_unref(b->by_id);
    g_free(b);
}

static gboolean expired(gpointer user_data) {
    OnvifSubscription *s = user_data;
    /* A timer can fire a little early or late: go by the clock the time was given in. */
    gint64 left = s->termination_us - g_get_real_time();
    if (left > 1000) {
        s->expiry = g_timeout_add((guint)MIN(left / 1000 + 1, G_MAXUINT), expired, s);
        return G_SOURCE_REMOVE;
    }
    s->expiry = 0;
    subscription_end(s, "its termination time passed");
    return G_SOURCE_REMOVE;
}

static void arm_expiry(OnvifSubscription *s) {
    if (s->expiry != 0)
        g_source_remove(s->expiry);
    gint64 left = s->termination_us - g_get_real_time();
    s->expiry = g_timeout_add((guint)CLAMP(left / 1000 + 1, 0, G_MAXUINT), expired, s);
}

gint64 onvif_broker_clamp_termination(const OnvifBroker *b, gint64 now_us, gint64 termination_us) {
    return CLAMP(termination_us, now_us + G_USEC_PER_SEC, now_us + b->limits.max_termination_us);
}

static void send_next_push(OnvifSubscription *s);

static void enqueue(OnvifSubscription *s, OnvifEvent *e) {
    g_queue_push_tail(&s->queue, onvif_event_ref(e));
    while (g_queue_get_length(&s->queue) > s->broker->limits.queue_limit)
        onvif_event_unref(g_queue_pop_head(&s->queue));
    if (s->consumer != NULL)
        send_next_push(s);
    else if (s->pull != NULL)
        pull_answer(s, FALSE);
}

/* The property topics' present state, "Initialized", as ONVIF asks of a new subscription. */
static void queue_snapshot(OnvifSubscription *s) {
    if (s->broker->snapshot == NULL)
        return;
    GPtrArray *events = g_ptr_array_new_with_free_func((GDestroyNotify)onvif_event_unref);
    s->broker->snapshot(events, s->broker->snapshot_data);
    for (guint i = 0; i < events->len; i++) {
        OnvifEvent *e = g_ptr_array_index(events, i);
        if (s->topics & (1u << e->topic))
            enqueue(s, e);
    }
    g_ptr_array_free(events, TRUE);
}

static guint count_of(OnvifBroker *b, const char *user, gboolean push_only) {
    guint n = 0;
    GHashTableIter it;
    gpointer value;
    g_hash_table_iter_init(&it, b->by_id);
    while (g_hash_table_iter_next(&it, NULL, &value)) {
        const OnvifSubscription *s = value;
        if ((user == NULL || strcmp(s->user, user) == 0) && (!push_only || s->consumer != NULL))
            n++;
    }
    return n;
}

OnvifBrokerResult onvif_broker_subscribe(OnvifBroker *b, const char *user, OnvifTopicMask topics,
                                         gint64 termination_us, const char *consumer,
                                         const char *xaddr_base, OnvifSubscription **out) {
    *out = NULL;
    if (g_hash_table_size(b->by_id) >= b->limits.max_subscriptions)
        return ONVIF_BROKER_FULL;
    if (count_of(b, user, FALSE) >= b->limits.max_per_user)
        return ONVIF_BROKER_USER_FULL;
    if (consumer != NULL && count_of(b, NULL, TRUE) >= b->limits.max_push)
        return ONVIF_BROKER_PUSH_FULL;
    OnvifSubscription *s = g_new0(OnvifSubscription, 1);
    s->refs = 1;
    s->broker = b;
    /* The id is the subscription's address: random, so that it cannot be guessed. */
    char *uuid = g_uuid_string_random();
    GString *id = g_string_new(NULL);
    for (const char *c = uuid; *c != '\0'; c++)
        if (*c != '-')
            g_string_append_c(id, *c);
    g_free(uuid);
    s->id = g_string_free(id, FALSE);
    s->user = g_strdup(user);
    s->topics = topics;
    s->termination_us = termination_us;
    s->consumer = g_strdup(consumer);
    s->reference = g_strconcat(xaddr_base, ONVIF_SUBSCRIPTION_PATH, s->id, NULL);
    g_queue_init(&s->queue);
    g_hash_table_insert(b->by_id, s->id, s);
    arm_expiry(s);
    g_message("event subscription %s of %s: %s", s->id, user[0] != '\0' ? user : "anonymous",
              consumer != NULL ? consumer : "pull point");
    queue_snapshot(s);
    *out = s;
    return ONVIF_BROKER_OK;
}

OnvifSubscription *onvif_broker_find(OnvifBroker *b, const char *id, const char *user) {
    OnvifSubscription *s = id != NULL ? g_hash_table_lookup(b->by_id, id) : NULL;
    if (s == NULL || strcmp(s->user, user) != 0)
        return NULL;
    return s;
}

const char *onvif_subscription_id(const OnvifSubscription *s) {
    return s->id;
}

gint64 onvif_subscription_termination(const OnvifSubscription *s) {
    return s->termination_us;
}

void onvif_subscription_renew(OnvifSubscription *s, gint64 termination_us) {
    s->termination_us = termination_us;
    arm_expiry(s);
}

void onvif_subscription_unsubscribe(OnvifSubscription *s) {
    subscription_end(s, "unsubscribed");
}

void onvif_subscription_synchronize(OnvifSubscription *s) {
    queue_snapshot(s);
}

static gboolean pull_timeout(gpointer user_data) {
    OnvifSubscription *s = user_data;
    s->pull->timer = 0;
    pull_answer(s, FALSE);
    return G_SOURCE_REMOVE;
}

void onvif_subscription_pull(OnvifSubscription *s, guint limit, gint64 timeout_us,
                             OnvifPullDone done, gpointer user_data) {
    pull_answer(s, FALSE);
    Pull *p = g_new0(Pull, 1);
    p->limit = limit;
    p->done = done;
    p->user_data = user_data;
    s->pull = p;
    if (!g_queue_is_empty(&s->queue) || timeout_us <= 0) {
        pull_answer(s, FALSE);
        return;
    }
    p->timer = g_timeout_add((guint)MIN((timeout_us + 999) / 1000, G_MAXUINT), pull_timeout, s);
}

void onvif_broker_publish(OnvifBroker *b, OnvifEvent *e) {
    GList *all = g_hash_table_get_values(b->by_id);
    for (GList *l = all; l != NULL; l = l->next) {
        OnvifSubscription *s = l->data;
        if (s->topics & (1u << e->topic))
            enqueue(s, e);
    }
    g_list_free(all);
}

void onvif_broker_set_push(OnvifBroker *b, OnvifPushSend send, gpointer user_data) {
    b->push = send;
    b->push_data = user_data;
}

/* One Notify at a time per consumer, with every message queued until then. */
static void send_next_push(OnvifSubscription *s) {
    if (s->pushing || s->ended || g_queue_is_empty(&s->queue) || s->broker->push == NULL)
        return;
    s->pushing = TRUE;
    s->refs++;
    GPtrArray *batch = take(s, s->broker->limits.queue_limit);
    g_ptr_array_set_free_func(batch, (GDestroyNotify)onvif_event_unref);
    s->broker->push(s, s->consumer, batch, s->broker->push_data);
    g_ptr_array_unref(batch);
}

void onvif_subscription_push_done(OnvifSubscription *s) {
    s->pushing = FALSE;
    send_next_push(s);
    subscription_unref(s);
}

guint onvif_broker_count(const OnvifBroker *b) {
    return g_hash_table_size(b->by_id);
}

const char *onvif_subscription_reference(const OnvifSubscription *s) {
    return s->reference;
}
