/* The topic table, its TopicSet, topic filters and event messages. */
#include "topics.h"

#include <string.h>

#include "soap.h"

typedef struct {
    const char *name, *type;
} ItemDescription;

typedef struct {
    const char *path; /* prefix:Root/Child/Leaf */
    gboolean property;
    ItemDescription source[2];
    ItemDescription data[3];
} Topic;

/* The PTZ topics give the PTZ configuration as their source, as ONVIF does; the
 * supervision's topics give the axis. */
static const Topic topics[ONVIF_TOPIC_COUNT] = {
    [ONVIF_TOPIC_PRESET_INVOKED] = {"tns1:PTZController/PTZPresets/Invoked", FALSE,
        {{"PTZConfigurationToken", "tt:ReferenceToken"}},
        {{"PresetToken", "tt:ReferenceToken"}, {"PresetName", "tt:Name"}}},
    [ONVIF_TOPIC_PRESET_REACHED] = {"tns1:PTZController/PTZPresets/Reached", FALSE,
        {{"PTZConfigurationToken", "tt:ReferenceToken"}},
        {{"PresetToken", "tt:ReferenceToken"}, {"PresetName", "tt:Name"}}},
    [ONVIF_TOPIC_PRESET_ABORTED] = {"tns1:PTZController/PTZPresets/Aborted", FALSE,
        {{"PTZConfigurationToken", "tt:ReferenceToken"}},
        {{"PresetToken", "tt:ReferenceToken"}, {"PresetName", "tt:Name"}}},
    [ONVIF_TOPIC_PRESET_LEFT] = {"tns1:PTZController/PTZPresets/Left", FALSE,
        {{"PTZConfigurationToken", "tt:ReferenceToken"}},
        {{"PresetToken", "tt:ReferenceToken"}, {"PresetName", "tt:Name"}}},
    [ONVIF_TOPIC_MOVE_STATUS] = {"tns1:PTZController/MoveStatus", TRUE,
        {{"PTZConfigurationToken", "tt:ReferenceToken"}},
        {{"PanTilt", "tt:MoveStatus"}}},
    [ONVIF_TOPIC_FINDING] = {"ptev:Supervision/Finding", FALSE,
        {{"Axis", "xs:string"}},
        {{"Kind", "xs:string"}, {"Text", "xs:string"}}},
    [ONVIF_TOPIC_ERROR] = {"ptev:Supervision/Error", TRUE,
        {{"Axis", "xs:string"}},
        {{"State", "xs:boolean"}, {"Reason", "xs:string"}}},
    [ONVIF_TOPIC_HOMING] = {"ptev:Supervision/Homing", TRUE,
        {{NULL, NULL}},
        {{"State", "xs:string"}, {"Reason", "xs:string"}}},
    [ONVIF_TOPIC_DRIVER_FAULT] = {"ptev:Supervision/DriverFault", FALSE,
        {{"Axis", "xs:string"}},
        {{"Text", "xs:string"}}},
};

gboolean onvif_topic_is_property(OnvifTopicId topic) {
    return topics[topic].property;
}

const char *onvif_topic_path(OnvifTopicId topic) {
    return topics[topic].path;
}

static void write_items(GString *out, const char *element, const ItemDescription *items, guint n) {
    if (n == 0 || items[0].name == NULL)
        return;
    g_string_append_printf(out, "<tt:%s>", element);
    for (guint i = 0; i < n && items[i].name != NULL; i++)
        g_string_append_printf(out, "<tt:SimpleItemDescription Name=\"%s\" Type=\"%s\"/>",
                               items[i].name, items[i].type);
    g_string_append_printf(out, "</tt:%s>", element);
}

/* Topics sorted by path: the set is written as one tree, opening and closing the levels
 * where neighbouring paths part. */
void onvif_topics_write_set(GString *out) {
    g_string_append(out, "<wstop:TopicSet xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">");
    char **open = NULL; /* the levels open now */
    guint n_open = 0;
    for (int t = 0; t < ONVIF_TOPIC_COUNT; t++) {
        const Topic *topic = &topics[t];
        const char *colon = strchr(topic->path, ':');
        char *prefix = g_strndup(topic->path, (gsize)(colon - topic->path));
        char **levels = g_strsplit(colon + 1, "/", -1);
        guint n = g_strv_length(levels);
        guint common = 0;
        char *prefixed[8];
        for (guint i = 0; i < n && i < 8; i++)
            prefixed[i] = g_strdup_printf("%s:%s", prefix, levels[i]);
        while (common < n_open && common < n - 1 && strcmp(open[common], prefixed[common]) == 0)
            common++;
        while (n_open > common) {
            n_open--;
            g_string_append_printf(out, "</%s>", open[n_open]);
            g_free(open[n_open]);
        }
        open = g_renew(char *, open, n);
        for (guint i = common; i + 1 < n; i++) {
            g_string_append_printf(out, "<%s>", prefixed[i]);
            open[n_open++] = g_strdup(prefixed[i]);
        }
        g_string_append_printf(out, "<%s wstop:topic=\"true\"><tt:MessageDescription IsProperty=\"%s\">",
                               prefixed[n - 1], topic->property ? "true" : "false");
        write_items(out, "Source", topic->source, G_N_ELEMENTS(topic->source));
        write_items(out, "Data", topic->data, G_N_ELEMENTS(topic->data));
        g_string_append_printf(out, "</tt:MessageDescription></%s>", prefixed[n - 1]);
        for (guint i = 0; i < n && i < 8; i++)
            g_free(prefixed[i]);
        g_strfreev(levels);
        g_free(prefix);
    }
    while (n_open > 0) {
        n_open--;
        g_string_append_printf(out, "</%s>", open[n_open]);
        g_free(open[n_open]);
    }
    g_free(open);
    g_string_append(out, "</wstop:TopicSet>");
}

/* A topic's path with its prefix replaced by its namespace: "{ns}Root/Child". */
static char *expanded_path(const char *path) {
    const char *colon = strchr(path, ':');
    const char *ns = strncmp(path, "tns1:", 5) == 0 ? ONVIF_NS_TNS1 : ONVIF_NS_PTEV;
    return g_strdup_printf("{%s}%s", ns, colon + 1);
}

static gboolean is_ncname_path(const char *p) {
    if (*p == '\0')
        return FALSE;
    for (const char *c = p; *c != '\0'; c++)
        if (!g_ascii_isalnum(*c) && *c != '_' && *c != '-' && *c != '.' && *c != '/')
            return FALSE;
    return strstr(p, "//") == NULL && p[0] != '/' && p[strlen(p) - 1] != '/';
}

/* One alternative: QName-prefixed path, optionally ending in "//." (ConcreteSet only). */
static OnvifTopicFilterResult match_one(xmlNodePtr node, const char *alt, gboolean set,
                                        OnvifTopicMask *mask) {
    char *a = g_strstrip(g_strdup(alt));
    gboolean subtree = FALSE;
    gsize len = strlen(a);
    if (set && len > 3 && strcmp(a + len - 3, "//.") == 0) {
        subtree = TRUE;
        a[len - 3] = '\0';
    }
    char *colon = strchr(a, ':');
    OnvifTopicFilterResult r = ONVIF_TOPIC_FILTER_INVALID;
    if (colon != NULL && colon != a && is_ncname_path(colon + 1)) {
        *colon = '\0';
        xmlNsPtr ns = xmlSearchNs(node->doc, node, (const xmlChar *)a);
        if (ns != NULL && ns->href != NULL) {
            char *want = g_strdup_printf("{%s}%s", (const char *)ns->href, colon + 1);
            gsize want_len = strlen(want);
            r = ONVIF_TOPIC_FILTER_OK;
            for (int t = 0; t < ONVIF_TOPIC_COUNT; t++) {
                char *have = expanded_path(topics[t].path);
                if (strcmp(have, want) == 0 ||
                    (subtree && strncmp(have, want, want_len) == 0 && have[want_len] == '/'))
                    *mask |= 1u << t;
                g_free(have);
            }
            g_free(want);
        }
    }
    g_free(a);
    return r;
}

OnvifTopicFilterResult onvif_topic_filter_parse(xmlNodePtr expression, OnvifTopicMask *out) {
    *out = 0;
    char *dialect = onvif_attribute(expression, "Dialect");
    gboolean set;
    if (dialect != NULL && strcmp(g_strstrip(dialect), ONVIF_DIALECT_CONCRETE_SET) == 0)
        set = TRUE;
    else if (dialect != NULL && strcmp(dialect, ONVIF_DIALECT_CONCRETE) == 0)
        set = FALSE;
    else {
        g_free(dialect);
        return ONVIF_TOPIC_FILTER_DIALECT;
    }
    g_free(dialect);
    xmlChar *text = xmlNodeGetContent(expression);
    char **alts = g_strsplit(text != NULL ? (const char *)text : "", "|", -1);
    xmlFree(text);
    OnvifTopicFilterResult r = ONVIF_TOPIC_FILTER_OK;
    guint n = g_strv_length(alts);
    if (n == 0 || (!set && n > 1))
        r = ONVIF_TOPIC_FILTER_INVALID;
    for (guint i = 0; r == ONVIF_TOPIC_FILTER_OK && i < n; i++)
        r = match_one(expression, alts[i], set, out);
    g_strfreev(alts);
    if (r == ONVIF_TOPIC_FILTER_OK && *out == 0)
        r = ONVIF_TOPIC_FILTER_NO_TOPIC;
    return r;
}

char *onvif_events_format_time(gint64 utc_us) {
    GDateTime *t = g_date_time_new_from_unix_utc(utc_us / G_USEC_PER_SEC);
    if (t == NULL)
        return g_strdup("1970-01-01T00:00:00.000Z");
    char *s = g_date_time_format(t, "%Y-%m-%dT%H:%M:%S");
    char *r = g_strdup_printf("%s.%03dZ", s, (int)((utc_us % G_USEC_PER_SEC) / 1000));
    g_free(s);
    g_date_time_unref(t);
    return r;
}

static void write_simple_items(GString *out, const char *element, const OnvifEventItem *items,
                               guint n) {
    if (n == 0)
        return;
    g_string_append_printf(out, "<tt:%s>", element);
    for (guint i = 0; i < n; i++) {
        g_string_append_printf(out, "<tt:SimpleItem Name=\"%s\" Value=\"", items[i].name);
        onvif_xml_escape(out, items[i].value != NULL ? items[i].value : "");
        g_string_append(out, "\"/>");
    }
    g_string_append_printf(out, "</tt:%s>", element);
}

OnvifEvent *onvif_event_new(OnvifTopicId topic, const char *operation, gint64 utc_us,
                            const OnvifEventItem *source, guint n_source,
                            const OnvifEventItem *data, guint n_data) {
    OnvifEvent *e = g_new0(OnvifEvent, 1);
    e->refs = 1;
    e->topic = topic;
    e->utc_us = utc_us;
    GString *b = g_string_new(NULL);
    char *time = onvif_events_format_time(utc_us);
    g_string_append_printf(b, "<wsnt:Topic Dialect=\"" ONVIF_DIALECT_CONCRETE_SET "\">%s</wsnt:Topic>"
                              "<wsnt:Message><tt:Message UtcTime=\"%s\"",
                           topics[topic].path, time);
    if (operation != NULL)
        g_string_append_printf(b, " PropertyOperation=\"%s\"", operation);
    g_string_append(b, ">");
    write_simple_items(b, "Source", source, n_source);
    write_simple_items(b, "Data", data, n_data);
    g_string_append(b, "</tt:Message></wsnt:Message>");
    g_free(time);
    e->xml = g_string_free(b, FALSE);
    return e;
}

OnvifEvent *onvif_event_ref(OnvifEvent *e) {
    g_atomic_int_inc(&e->refs);
    return e;
}

void onvif_event_unref(OnvifEvent *e) {
    if (e != NULL && g_atomic_int_dec_and_test(&e->refs)) {
        g_free(e->xml);
        g_free(e);
    }
}
