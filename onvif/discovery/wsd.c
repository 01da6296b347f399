/* WS-Discovery messages over SOAP 1.2. */
#include "wsd.h"

#include <string.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#define NS_SOAP "http://www.w3.org/2003/05/soap-envelope"
#define NS_DN "http://www.onvif.org/ver10/network/wsdl"
#define NS_TDS "http://www.onvif.org/ver10/device/wsdl"
#define MESSAGE_ID_MAX 256

typedef struct {
    const char *discovery; /* namespace */
    const char *addressing;
    const char *multicast_to;
    const char *anonymous;
    const char *default_rule;
} WsdNames;

static const WsdNames names[] = {
    [WSD_2005] = {"http://schemas.xmlsoap.org/ws/2005/04/discovery",
                  "http://schemas.xmlsoap.org/ws/2004/08/addressing",
                  "urn:schemas-xmlsoap-org:ws:2005:04:discovery",
                  "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous",
                  "http://schemas.xmlsoap.org/ws/2005/04/discovery/rfc3986"},
    [WSD_2009] = {"http://docs.oasis-open.org/ws-dd/ns/discovery/2009/01",
                  "http://www.w3.org/2005/08/addressing",
                  "urn:docs-oasis-open-org:ws-dd:ns:discovery:2009:01",
                  "http://www.w3.org/2005/08/addressing/anonymous",
                  "http://docs.oasis-open.org/ws-dd/ns/discovery/2009/01/rfc3986"},
};

char *wsd_new_message_id(void)
{
    char *uuid = g_uuid_string_random();
    char *id = g_strconcat("urn:uuid:", uuid, NULL);
    g_free(uuid);
    return id;
}

void wsd_request_clear(WsdRequest *request)
{
    g_free(request->message_id);
    request->message_id = NULL;
}

static gboolean is_element(xmlNodePtr node, const char *ns, const char *name)
{
    return node != NULL && node->type == XML_ELEMENT_NODE && node->ns != NULL &&
           strcmp((const char *)node->ns->href, ns) == 0 &&
           strcmp((const char *)node->name, name) == 0;
}

static xmlNodePtr first_element(xmlNodePtr node)
{
    while (node != NULL && node->type != XML_ELEMENT_NODE)
        node = node->next;
    return node;
}

static xmlNodePtr child(xmlNodePtr parent, const char *ns, const char *name)
{
    for (xmlNodePtr c = parent->children; c != NULL; c = c->next)
        if (is_element(c, ns, name))
            return c;
    return NULL;
}

static char *text_of(xmlNodePtr node)
{
    xmlChar *t = xmlNodeGetContent(node);
    char *out = g_strdup(t != NULL ? g_strstrip((char *)t) : "");
    xmlFree(t);
    return out;
}

/* --- matching ---------------------------------------------------------------------------- */

/* RFC 3986 matching as WS-Discovery defines it: scheme and authority equal without regard
 * to case, and the probe's path segments a prefix of the device's. */
static gboolean uri_prefix_matches(const char *probe, const char *device)
{
    const char *p_colon = strchr(probe, ':');
    const char *d_colon = strchr(device, ':');
    if (p_colon == NULL || d_colon == NULL || p_colon - probe != d_colon - device ||
        g_ascii_strncasecmp(probe, device, (gsize)(p_colon - probe)) != 0)
        return FALSE;
    const char *p = p_colon + 1, *d = d_colon + 1;
    if (g_str_has_prefix(p, "//") != g_str_has_prefix(d, "//"))
        return FALSE;
    if (g_str_has_prefix(p, "//")) {
        p += 2;
        d += 2;
        size_t pa = strcspn(p, "/?#"), da = strcspn(d, "/?#");
        if (pa != da || g_ascii_strncasecmp(p, d, pa) != 0)
            return FALSE;
        p += pa;
        d += da;
    }
    if (strpbrk(p, "?#") != NULL)
        return FALSE;
    char **ps = g_strsplit(p, "/", -1);
    char **ds = g_strsplit(d, "/", -1);
    gboolean match = TRUE;
    guint j = 0;
    for (guint i = 0; ps[i] != NULL && match; i++) {
        if (ps[i][0] == '\0')
            continue;
        if (strcmp(ps[i], ".") == 0 || strcmp(ps[i], "..") == 0) {
            match = FALSE;
            break;
        }
        while (ds[j] != NULL && ds[j][0] == '\0')
            j++;
        match = ds[j] != NULL && strcmp(ps[i], ds[j]) == 0;
        if (ds[j] != NULL)
            j++;
    }
    g_strfreev(ps);
    g_strfreev(ds);
    return match;
}

gboolean wsd_scope_matches(const char *rule, WsdVersion version, const char *probe_scope,
                           const char *device_scope)
{
    const char *ns = names[version].discovery;
    if (rule == NULL)
        rule = names[version].default_rule;
    size_t ns_len = strlen(ns);
    if (strncmp(rule, ns, ns_len) != 0 || rule[ns_len] != '/')
        return FALSE;
    const char *name = rule + ns_len + 1;
    if (strcmp(name, "rfc3986") == 0 || strcmp(name, "rfc2396") == 0)
        return uri_prefix_matches(probe_scope, device_scope);
    if (strcmp(name, "strcmp0") == 0)
        return strcmp(probe_scope, device_scope) == 0;
    return FALSE;
}

/* Every QName asked for is one of the device's types. */
static gboolean types_match(xmlNodePtr types)
{
    if (types == NULL)
        return TRUE;
    char *text = text_of(types);
    char **qnames = g_strsplit_set(text, " \t\r\n", -1);
    gboolean match = TRUE;
    for (char **q = qnames; *q != NULL && match; q++) {
        if (**q == '\0')
            continue;
        char *colon = strchr(*q, ':');
        const char *local = colon != NULL ? colon + 1 : *q;
        if (colon != NULL)
            *colon = '\0';
        xmlNsPtr ns = xmlSearchNs(types->doc, types,
                                  colon != NULL ? (const xmlChar *)*q : NULL);
        match = ns != NULL &&
                ((strcmp((const char *)ns->href, NS_DN) == 0 &&
                  strcmp(local, "NetworkVideoTransmitter") == 0) ||
                 (strcmp((const char *)ns->href, NS_TDS) == 0 && strcmp(local, "Device") == 0));
    }
    g_strfreev(qnames);
    g_free(text);
    return match;
}

/* Every scope asked for matches one of the device's. */
static gboolean scopes_match(xmlNodePtr scopes, WsdVersion version, char *const *device_scopes)
{
    if (scopes == NULL)
        return TRUE;
    xmlChar *rule = xmlGetNoNsProp(scopes, (const xmlChar *)"MatchBy");
    char *text = text_of(scopes);
    char **wanted = g_strsplit_set(text, " \t\r\n", -1);
    gboolean match = TRUE;
    for (char **w = wanted; *w != NULL && match; w++) {
        if (**w == '\0')
            continue;
        match = FALSE;
        for (char *const *s = device_scopes; *s != NULL && !match; s++)
            match = wsd_scope_matches((const char *)rule, version, *w, *s);
    }
    g_strfreev(wanted);
    g_free(text);
    xmlFree(rule);
    return match;
}

/* --- reading ------------------------------------------------------------------------------- */

static gboolean read_envelope(xmlDocPtr doc, const WsdDevice *device, char *const *device_scopes,
                              WsdRequest *request)
{
    xmlNodePtr env = xmlDocGetRootElement(doc);
    if (!is_element(env, NS_SOAP, "Envelope"))
        return FALSE;
    xmlNodePtr header = child(env, NS_SOAP, "Header");
    xmlNodePtr body = child(env, NS_SOAP, "Body");
    if (header == NULL || body == NULL)
        return FALSE;
    xmlNodePtr op = first_element(body->children);
    if (op == NULL || op->ns == NULL)
        return FALSE;
    const char *ns = (const char *)op->ns->href;
    if (strcmp(ns, names[WSD_2005].discovery) == 0)
        request->version = WSD_2005;
    else if (strcmp(ns, names[WSD_2009].discovery) == 0)
        request->version = WSD_2009;
    else
        return FALSE;
    const WsdNames *n = &names[request->version];
    xmlNodePtr id = child(header, n->addressing, "MessageID");
    if (id == NULL)
        return FALSE;
    request->message_id = text_of(id);
    if (request->message_id[0] == '\0' || strlen(request->message_id) > MESSAGE_ID_MAX)
        return FALSE;
    if (is_element(op, n->discovery, "Probe")) {
        request->kind = WSD_PROBE;
        request->matches = types_match(child(op, n->discovery, "Types")) &&
                           scopes_match(child(op, n->discovery, "Scopes"), request->version,
                                        device_scopes);
        return TRUE;
    }
    if (is_element(op, n->discovery, "Resolve")) {
        request->kind = WSD_RESOLVE;
        xmlNodePtr epr = child(op, n->addressing, "EndpointReference");
        xmlNodePtr address = epr != NULL ? child(epr, n->addressing, "Address") : NULL;
        char *wanted = address != NULL ? text_of(address) : NULL;
        request->matches = wanted != NULL && strcmp(wanted, device->endpoint) == 0;
        g_free(wanted);
        return TRUE;
    }
    return FALSE;
}

static void xml_quiet(void *ctx, const char *msg, ...)
{
    (void)ctx;
    (void)msg;
}

gboolean wsd_read_request(const char *data, gsize len, const WsdDevice *device,
                          char *const *device_scopes, WsdRequest *request)
{
    memset(request, 0, sizeof *request);
    if (len == 0 || len > G_MAXINT)
        return FALSE;
    /* Errors raised outside the parser's context (an encoding that cannot convert the
     * datagram) would go to stderr, one line per datagram. */
    xmlSetGenericErrorFunc(NULL, xml_quiet);
    xmlDocPtr doc = xmlReadMemory(data, (int)len, NULL, NULL,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == NULL)
        return FALSE;
    gboolean ok = doc->intSubset == NULL && doc->extSubset == NULL &&
                  read_envelope(doc, device, device_scopes, request);
    xmlFreeDoc(doc);
    if (!ok)
        wsd_request_clear(request);
    return ok;
}

/* --- writing ------------------------------------------------------------------------------- */

static char *envelope(WsdDevice *device, WsdVersion version, const char *action,
                      const char *to, const char *relates_to, const char *body)
{
    const WsdNames *n = &names[version];
    char *id = wsd_new_message_id();
    char *relates = NULL;
    if (relates_to != NULL) {
        char *escaped = g_markup_escape_text(relates_to, -1);
        relates = g_strdup_printf("<a:RelatesTo>%s</a:RelatesTo>", escaped);
        g_free(escaped);
    }
    device->message_number++;
    char *xml = g_strdup_printf(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
        "<s:Envelope xmlns:s=\"" NS_SOAP "\" xmlns:a=\"%s\" xmlns:d=\"%s\" xmlns:dn=\"" NS_DN
        "\" xmlns:tds=\"" NS_TDS "\">"
        "<s:Header><a:MessageID>%s</a:MessageID>%s<a:To>%s</a:To><a:Action>%s/%s</a:Action>"
        "<d:AppSequence InstanceId=\"%" G_GUINT64_FORMAT "\" MessageNumber=\"%" G_GUINT64_FORMAT
        "\"/></s:Header><s:Body>%s</s:Body></s:Envelope>",
        n->addressing, n->discovery, id, relates != NULL ? relates : "", to, n->discovery, action,
        device->instance_id, device->message_number, body);
    g_free(id);
    g_free(relates);
    return xml;
}

/* EndpointReference, Types, Scopes, XAddrs and MetadataVersion of the device. */
static char *device_description(const WsdDevice *device, gboolean with_types)
{
    char *endpoint = g_markup_escape_text(device->endpoint, -1);
    char *scopes = g_markup_escape_text(device->scopes, -1);
    char *xaddrs = g_markup_escape_text(device->xaddrs, -1);
    char *out = g_strdup_printf(
        "<a:EndpointReference><a:Address>%s</a:Address></a:EndpointReference>"
        "%s%s%s<d:Scopes>%s</d:Scopes><d:XAddrs>%s</d:XAddrs>"
        "<d:MetadataVersion>%u</d:MetadataVersion>",
        endpoint, with_types ? "<d:Types>" : "", with_types ? device->types : "",
        with_types ? "</d:Types>" : "", scopes, xaddrs, device->metadata_version);
    g_free(endpoint);
    g_free(scopes);
    g_free(xaddrs);
    return out;
}

char *wsd_hello(WsdDevice *device)
{
    char *desc = device_description(device, TRUE);
    char *body = g_strdup_printf("<d:Hello>%s</d:Hello>", desc);
    char *xml = envelope(device, WSD_2005, "Hello", names[WSD_2005].multicast_to, NULL, body);
    g_free(desc);
    g_free(body);
    return xml;
}

char *wsd_bye(WsdDevice *device)
{
    char *endpoint = g_markup_escape_text(device->endpoint, -1);
    char *body = g_strdup_printf(
        "<d:Bye><a:EndpointReference><a:Address>%s</a:Address></a:EndpointReference></d:Bye>",
        endpoint);
    char *xml = envelope(device, WSD_2005, "Bye", names[WSD_2005].multicast_to, NULL, body);
    g_free(endpoint);
    g_free(body);
    return xml;
}

static char *matches(WsdDevice *device, const WsdRequest *request, const char *what)
{
    char *desc = device_description(device, TRUE);
    char *body = g_strdup_printf("<d:%sMatches><d:%sMatch>%s</d:%sMatch></d:%sMatches>", what,
                                 what, desc, what, what);
    char *action = g_strconcat(what, "Matches", NULL);
    char *xml = envelope(device, request->version, action, names[request->version].anonymous,
                         request->message_id, body);
    g_free(action);
    g_free(desc);
    g_free(body);
    return xml;
}

char *wsd_probe_matches(WsdDevice *device, const WsdRequest *request)
{
    return matches(device, request, "Probe");
}

char *wsd_resolve_matches(WsdDevice *device, const WsdRequest *request)
{
    return matches(device, request, "Resolve");
}
