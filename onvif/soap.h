/* SOAP 1.2 envelopes: the safe reading of a request and the writing of answers and faults. */
#ifndef ONVIF_SOAP_H
#define ONVIF_SOAP_H

#include <glib.h>
#include <libxml/tree.h>

G_BEGIN_DECLS

#define ONVIF_NS_ENV "http://www.w3.org/2003/05/soap-envelope"
#define ONVIF_NS_SOAP11 "http://schemas.xmlsoap.org/soap/envelope/"
#define ONVIF_NS_TDS "http://www.onvif.org/ver10/device/wsdl"
#define ONVIF_NS_TRT "http://www.onvif.org/ver10/media/wsdl"
#define ONVIF_NS_TPTZ "http://www.onvif.org/ver20/ptz/wsdl"
#define ONVIF_NS_TT "http://www.onvif.org/ver10/schema"
#define ONVIF_NS_TR2 "http://www.onvif.org/ver20/media/wsdl"
#define ONVIF_NS_TER "http://www.onvif.org/ver10/error"

/* A fault: code (env:Sender, env:Receiver, env:VersionMismatch), up to two subcodes in the
 * ter: namespace, and the reason in words. */
typedef struct {
    const char *code;
    const char *subcode;
    const char *subsubcode;
    char *reason;
} OnvifFault;

void onvif_fault_set(OnvifFault *fault, const char *code, const char *subcode,
                     const char *subsubcode, const char *format, ...) G_GNUC_PRINTF(5, 6);
void onvif_fault_clear(OnvifFault *fault);
/* 400 for env:Sender and env:VersionMismatch, 500 for env:Receiver. */
guint onvif_fault_http_status(const OnvifFault *fault);

typedef struct {
    xmlDocPtr doc;
    xmlNodePtr header;    /* env:Header, or NULL */
    xmlNodePtr operation; /* the first element of env:Body */
} OnvifEnvelope;

/* Parses a request without network access, DTD loading or entity expansion; a document with
 * a DOCTYPE is refused. FALSE with the fault set when it is not a SOAP 1.2 request. */
gboolean onvif_envelope_parse(const char *data, gsize length, OnvifEnvelope *envelope,
                              OnvifFault *fault);
void onvif_envelope_clear(OnvifEnvelope *envelope);

/* The first element child of node with this namespace and local name, or NULL. */
xmlNodePtr onvif_child(xmlNodePtr node, const char *ns, const char *name);
/* Its text content (NULL when the element is absent); g_free it. */
char *onvif_child_text(xmlNodePtr node, const char *ns, const char *name);
/* The attribute without namespace (NULL when absent); g_free it. */
char *onvif_attribute(xmlNodePtr node, const char *name);

/* Appends text escaped for XML content or attributes; invalid UTF-8 and control characters
 * become U+FFFD. */
void onvif_xml_escape(GString *out, const char *text);

/* A whole response envelope around body (already XML). */
GBytes *onvif_envelope_response(const char *body);
GBytes *onvif_envelope_fault(const OnvifFault *fault);

G_END_DECLS

#endif
