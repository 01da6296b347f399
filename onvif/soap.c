/* Reading requests and writing answers. */
#include "soap.h"

#include <stdarg.h>
#include <string.h>

#include <libxml/parser.h>

void onvif_fault_set(OnvifFault *fault, const char *code, const char *subcode,
                     const char *subsubcode, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    g_free(fault->reason);
    fault->code = code;
    fault->subcode = subcode;
    fault->subsubcode = subsubcode;
    fault->reason = g_strdup_vprintf(format, ap);
    va_end(ap);
}

void onvif_fault_clear(OnvifFault *fault) {
    g_free(fault->reason);
    memset(fault, 0, sizeof *fault);
}

guint onvif_fault_http_status(const OnvifFault *fault) {
    return strcmp(fault->code, "env:Receiver") == 0 ? 500 : 400;
}

/* A DOCTYPE stops the parser at once: its internal subset is never read, so no entity is
 * ever declared, let alone expanded. */
static void refuse_doctype(void *ctx, const xmlChar *name, const xmlChar *external_id,
                           const xmlChar *system_id) {
    (void)name;
    (void)external_id;
    (void)system_id;
    xmlParserCtxtPtr parser = ctx;
    *(gboolean *)parser->_private = TRUE;
    xmlStopParser(parser);
}

static gboolean is_element(xmlNodePtr n, const char *ns, const char *name) {
    return n != NULL && n->type == XML_ELEMENT_NODE && n->ns != NULL &&
           strcmp((const char *)n->ns->href, ns) == 0 && strcmp((const char *)n->name, name) == 0;
}

static xmlNodePtr first_element(xmlNodePtr n) {
    for (; n != NULL; n = n->next)
        if (n->type == XML_ELEMENT_NODE)
            return n;
    return NULL;
}

static void xml_quiet(void *ctx, const char *msg, ...) {
    (void)ctx;
    (void)msg;
}

gboolean onvif_envelope_parse(const char *data, gsize length, OnvifEnvelope *env,
                              OnvifFault *fault) {
    memset(env, 0, sizeof *env);
    if (length > G_MAXINT) {
        onvif_fault_set(fault, "env:Sender", "ter:WellFormed", NULL, "request too large");
        return FALSE;
    }
    /* Errors that libxml2 raises outside the parser's context (an input that its encoding
     * cannot convert) would go to stderr, one line per request: the fault answers them. */
    xmlSetGenericErrorFunc(NULL, xml_quiet);
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (ctxt == NULL) {
        onvif_fault_set(fault, "env:Receiver", "ter:Action", NULL, "out of memory");
        return FALSE;
    }
    gboolean doctype = FALSE;
    ctxt->_private = &doctype;
    ctxt->sax->internalSubset = refuse_doctype;
    /* No XML_PARSE_NOENT, XML_PARSE_DTDLOAD or XML_PARSE_DTDATTR: entities stay unexpanded
     * and no DTD is read; no network; errors are answered, not printed. */
    int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    xmlDocPtr doc = xmlCtxtReadMemory(ctxt, data, (int)length, "request.xml", NULL, options);
    gboolean well_formed = ctxt->wellFormed && doc != NULL;
    xmlFreeParserCtxt(ctxt);
    if (doctype || (doc != NULL && (doc->intSubset != NULL || doc->extSubset != NULL))) {
        xmlFreeDoc(doc);
        onvif_fault_set(fault, "env:Sender", "ter:WellFormed", NULL,
                        "a document type declaration is not allowed in SOAP");
        return FALSE;
    }
    if (!well_formed) {
        xmlFreeDoc(doc);
        onvif_fault_set(fault, "env:Sender", "ter:WellFormed", NULL, "the request is not well-formed XML");
        return FALSE;
    }
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (root == NULL || strcmp((const char *)root->name, "Envelope") != 0) {
        xmlFreeDoc(doc);
        onvif_fault_set(fault, "env:Sender", "ter:TagMismatch", NULL, "the request is no SOAP envelope");
        return FALSE;
    }
    if (!is_element(root, ONVIF_NS_ENV, "Envelope")) {
        xmlFreeDoc(doc);
        onvif_fault_set(fault, "env:VersionMismatch", NULL, NULL,
                        "only SOAP 1.2 envelopes (" ONVIF_NS_ENV ") are served");
        return FALSE;
    }
    xmlNodePtr n = first_element(root->children);
    if (is_element(n, ONVIF_NS_ENV, "Header")) {
        env->header = n;
        n = first_element(n->next);
    }
    if (!is_element(n, ONVIF_NS_ENV, "Body") || first_element(n->children) == NULL) {
        xmlFreeDoc(doc);
        memset(env, 0, sizeof *env);
        onvif_fault_set(fault, "env:Sender", "ter:InvalidArgs", NULL, "the envelope has no operation in its Body");
        return FALSE;
    }
    env->operation = first_element(n->children);
    env->doc = doc;
    return TRUE;
}

void onvif_envelope_clear(OnvifEnvelope *env) {
    if (env->doc != NULL)
        xmlFreeDoc(env->doc);
    memset(env, 0, sizeof *env);
}

xmlNodePtr onvif_child(xmlNodePtr node, const char *ns, const char *name) {
    if (node == NULL)
        return NULL;
    for (xmlNodePtr c = node->children; c != NULL; c = c->next)
        if (is_element(c, ns, name))
            return c;
    return NULL;
}

char *onvif_child_text(xmlNodePtr node, const char *ns, const char *name) {
    xmlNodePtr c = onvif_child(node, ns, name);
    if (c == NULL)
        return NULL;
    xmlChar *t = xmlNodeGetContent(c);
    char *r = g_strdup(t != NULL ? (const char *)t : "");
    xmlFree(t);
    return r;
}

char *onvif_attribute(xmlNodePtr node, const char *name) {
    xmlChar *v = xmlGetNoNsProp(node, (const xmlChar *)name);
    if (v == NULL)
        return NULL;
    char *r = g_strdup((const char *)v);
    xmlFree(v);
    return r;
}

void onvif_xml_escape(GString *out, const char *text) {
    const char *p = text;
    while (*p != '\0') {
        gunichar c = g_utf8_get_char_validated(p, -1);
        if (c == (gunichar)-1 || c == (gunichar)-2) {
            g_string_append(out, "\xEF\xBF\xBD");
            p++;
            continue;
        }
        const char *next = g_utf8_next_char(p);
        switch (c) {
        case '&': g_string_append(out, "&amp;"); break;
        case '<': g_string_append(out, "&lt;"); break;
        case '>': g_string_append(out, "&gt;"); break;
        case '"': g_string_append(out, "&quot;"); break;
        case '\'': g_string_append(out, "&apos;"); break;
        default:
            if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0xFFFE || c == 0xFFFF)
                g_string_append(out, "\xEF\xBF\xBD");
            else
                g_string_append_len(out, p, next - p);
        }
        p = next;
    }
}

#define ENVELOPE_OPEN                                                                      \
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"                                         \
    "<env:Envelope xmlns:env=\"" ONVIF_NS_ENV "\" xmlns:tds=\"" ONVIF_NS_TDS                \
    "\" xmlns:trt=\"" ONVIF_NS_TRT "\" xmlns:tptz=\"" ONVIF_NS_TPTZ "\" xmlns:tt=\"" ONVIF_NS_TT \
    "\" xmlns:ter=\"" ONVIF_NS_TER "\"><env:Body>"
#define ENVELOPE_CLOSE "</env:Body></env:Envelope>\n"

GBytes *onvif_envelope_response(const char *body) {
    GString *s = g_string_sized_new(strlen(body) + 512);
    g_string_append(s, ENVELOPE_OPEN);
    g_string_append(s, body);
    g_string_append(s, ENVELOPE_CLOSE);
    return g_string_free_to_bytes(s);
}

GBytes *onvif_envelope_fault(const OnvifFault *f) {
    GString *s = g_string_new(ENVELOPE_OPEN);
    g_string_append_printf(s, "<env:Fault><env:Code><env:Value>%s</env:Value>", f->code);
    if (f->subcode != NULL) {
        g_string_append_printf(s, "<env:Subcode><env:Value>%s</env:Value>", f->subcode);
        if (f->subsubcode != NULL)
            g_string_append_printf(s, "<env:Subcode><env:Value>%s</env:Value></env:Subcode>",
                                   f->subsubcode);
        g_string_append(s, "</env:Subcode>");
    }
    g_string_append(s, "</env:Code><env:Reason><env:Text xml:lang=\"en\">");
    onvif_xml_escape(s, f->reason != NULL ? f->reason : "");
    g_string_append(s, "</env:Text></env:Reason></env:Fault>" ENVELOPE_CLOSE);
    return g_string_free_to_bytes(s);
}
