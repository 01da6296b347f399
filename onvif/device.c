/* The Device service. */
#include <string.h>
#include <unistd.h>

#include "discovery/discovery.h"
#include "events/topics.h"
#include "operations.h"

/* Answers requests about the device itself, and the capability requests of the Media and PTZ
   services. Each handler appends its response as XML text to call->body and finishes with
   onvif_call_return; an unknown capability category ends in onvif_call_fail instead. The content
   comes from the gateway's configuration, the system clock and the host name, with service
   addresses built on call->xaddr_base. The capability writers are shared between handlers, so
   GetServices and a service's own GetServiceCapabilities give the same answer. */
#define ONVIF_VERSION_MAJOR 2
#define ONVIF_VERSION_MINOR 60

/* The body is assembled as raw text, so configured strings, scopes and the host name go through
   here: a bare & or < in one of them would break the XML. */
static void append_escaped(GString *b, const char *text) {
    onvif_xml_escape(b, text);
}

/* element becomes both the opening and the closing tag and is not escaped, so it must be a plain
   element name. The numbers are not padded: five past nine gives Hour 9 and Minute 5. */
static void write_date_time(GString *b, const char *element, GDateTime *t) {
    g_string_append_printf(b,
                           "<tt:%s><tt:Time><tt:Hour>%d</tt:Hour><tt:Minute>%d</tt:Minute>"
                           "<tt:Second>%d</tt:Second></tt:Time><tt:Date><tt:Year>%d</tt:Year>"
                           "<tt:Month>%d</tt:Month><tt:Day>%d</tt:Day></tt:Date></tt:%s>",
                           element, g_date_time_get_hour(t), g_date_time_get_minute(t),
                           g_date_time_get_second(t), g_date_time_get_year(t),
                           g_date_time_get_month(t), g_date_time_get_day_of_month(t), element);
}

void onvif_device_get_system_date_and_time(OnvifCall *call) {
    /* One reading serves both elements below, so they cannot differ by a second. Local time equals
       UTC because the zone is given as UTC0. */
    GDateTime *now = g_date_time_new_now_utc();
    GString *b = call->body;
    g_string_append(b, "<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime>"
                       "<tt:DateTimeType>NTP</tt:DateTimeType>"
                       "<tt:DaylightSavings>false</tt:DaylightSavings>"
                       "<tt:TimeZone><tt:TZ>UTC0</tt:TZ></tt:TimeZone>");
    write_date_time(b, "UTCDateTime", now);
    write_date_time(b, "LocalDateTime", now);
    g_string_append(b, "</tds:SystemDateAndTime></tds:GetSystemDateAndTimeResponse>");
    g_date_time_unref(now);
    onvif_call_return(call);
}

/* The arguments must keep the order of the placeholders: address, DiscoveryBye, major, minor.
   DiscoveryBye follows the discovery setting, since a Bye is sent only by a running discovery. */
static void write_device_capabilities(OnvifCall *call) {
    GString *b = call->body;
    g_string_append_printf(b,
        "<tt:Device><tt:XAddr>%s/onvif/device_service</tt:XAddr>"
        "<tt:Network><tt:IPFilter>false</tt:IPFilter><tt:ZeroConfiguration>false</tt:ZeroConfiguration>"
        "<tt:IPVersion6>true</tt:IPVersion6><tt:DynDNS>false</tt:DynDNS></tt:Network>"
        "<tt:System><tt:DiscoveryResolve>false</tt:DiscoveryResolve><tt:DiscoveryBye>%s</tt:DiscoveryBye>"
        "<tt:RemoteDiscovery>false</tt:RemoteDiscovery><tt:SystemBackup>false</tt:SystemBackup>"
        "<tt:SystemLogging>false</tt:SystemLogging><tt:FirmwareUpgrade>false</tt:FirmwareUpgrade>"
        "<tt:SupportedVersions><tt:Major>%d</tt:Major><tt:Minor>%d</tt:Minor></tt:SupportedVersions>"
        "</tt:System>"
        "<tt:Security><tt:TLS1.1>false</tt:TLS1.1><tt:TLS1.2>false</tt:TLS1.2>"
        "<tt:OnboardKeyGeneration>false</tt:OnboardKeyGeneration>"
        "<tt:AccessPolicyConfig>false</tt:AccessPolicyConfig><tt:X.509Token>false</tt:X.509Token>"
        "<tt:SAMLToken>false</tt:SAMLToken><tt:KerberosToken>false</tt:KerberosToken>"
        "<tt:RELToken>false</tt:RELToken></tt:Security></tt:Device>",
        call->xaddr_base, call->gateway->config->discovery ? "true" : "false",
        ONVIF_VERSION_MAJOR, ONVIF_VERSION_MINOR);
}

/* The event service: PullPoint subscriptions, no WS-SubscriptionPolicy, no pausing. */
static void write_events_capabilities(OnvifCall *call) {
    g_string_append_printf(call->body,
        "<tt:Events><tt:XAddr>%s/onvif/events_service</tt:XAddr>"
        "<tt:WSSubscriptionPolicySupport>false</tt:WSSubscriptionPolicySupport>"
        "<tt:WSPullPointSupport>true</tt:WSPullPointSupport>"
        "<tt:WSPausableSubscriptionManagerInterfaceSupport>false</tt:WSPausableSubscriptionManagerInterfaceSupport>"
        "</tt:Events>",
        call->xaddr_base);
}

/* These three transport values also appear as attributes in write_media_service_capabilities, so a
   change to one belongs in both. */
static void write_media_capabilities(OnvifCall *call) {
    g_string_append_printf(call->body,
        "<tt:Media><tt:XAddr>%s/onvif/media_service</tt:XAddr><tt:StreamingCapabilities>"
        "<tt:RTPMulticast>false</tt:RTPMulticast><tt:RTP_TCP>false</tt:RTP_TCP>"
        "<tt:RTP_RTSP_TCP>true</tt:RTP_RTSP_TCP></tt:StreamingCapabilities></tt:Media>",
        call->xaddr_base);
}

static void write_ptz_capabilities(OnvifCall *call) {
    g_string_append_printf(call->body, "<tt:PTZ><tt:XAddr>%s/onvif/ptz_service</tt:XAddr></tt:PTZ>",
                           call->xaddr_base);
}

void onvif_device_get_capabilities(OnvifCall *call) {
    /* Category is a list (minOccurs 0): All, or the services this device has. */
    gboolean device = FALSE, media = FALSE, ptz = FALSE, any = FALSE;
    gboolean events = FALSE;
    for (xmlNodePtr c = call->op->children; c != NULL; c = c->next) {
        if (c->type != XML_ELEMENT_NODE || strcmp((const char *)c->name, "Category") != 0)
            continue;
        any = TRUE;
        xmlChar *t = xmlNodeGetContent(c);
        char *v = g_strstrip(g_strdup(t != NULL ? (const char *)t : ""));
        xmlFree(t);
        if (strcmp(v, "All") == 0)
            device = media = ptz = events = TRUE;
        else if (strcmp(v, "Events") == 0)
            events = TRUE;
        else if (strcmp(v, "Device") == 0)
            device = TRUE;
        else if (strcmp(v, "Media") == 0)
            media = TRUE;
        else if (strcmp(v, "PTZ") == 0)
            ptz = TRUE;
        else {
            g_string_truncate(call->body, 0);
            onvif_call_fail(call, "env:Receiver", "ter:ActionNotSupported", "ter:NoSuchService",
                            "this device has no %s service", v);
            g_free(v);
            return;
        }
        g_free(v);
    }
    if (!any)
        device = media = ptz = events = TRUE;
    g_string_append(call->body, "<tds:GetCapabilitiesResponse><tds:Capabilities>");
    if (device)
        write_device_capabilities(call);
    if (events)
        write_events_capabilities(call);
    if (media)
        write_media_capabilities(call);
    if (ptz)
        write_ptz_capabilities(call);
    g_string_append(call->body, "</tds:Capabilities></tds:GetCapabilitiesResponse>");
    onvif_call_return(call);
}

/* Writes the three child elements without their parent, because the two callers put them inside
   different wrappers. It takes the buffer and configuration rather than the call, as it needs
   nothing else. */
static void write_device_service_capabilities(GString *b, const OnvifConfig *config) {
    g_string_append_printf(b,
        "<tds:Network IPFilter=\"false\" ZeroConfiguration=\"false\" IPVersion6=\"true\" "
        "DynDNS=\"false\" Dot11Configuration=\"false\" HostnameFromDHCP=\"false\" NTP=\"0\"/>"
        "<tds:Security TLS1.0=\"false\" TLS1.1=\"false\" TLS1.2=\"false\" "
        "OnboardKeyGeneration=\"false\" AccessPolicyConfig=\"false\" DefaultAccessPolicy=\"false\" "
        "Dot1X=\"false\" RemoteUserHandling=\"false\" X.509Token=\"false\" SAMLToken=\"false\" "
        "KerberosToken=\"false\" UsernameToken=\"true\" HttpDigest=\"true\" RELToken=\"false\"/>"
        "<tds:System DiscoveryResolve=\"false\" DiscoveryBye=\"%s\" RemoteDiscovery=\"false\" "
        "SystemBackup=\"false\" SystemLogging=\"false\" FirmwareUpgrade=\"false\" "
        "HttpFirmwareUpgrade=\"false\" HttpSystemBackup=\"false\" HttpSystemLogging=\"false\" "
        "HttpSupportInformation=\"false\"/>",
        config->discovery ? "true" : "false");
}

/* The prefix is used once in each element, so it is passed twice. The enclosing Capabilities
   element is left to the caller. */
static void write_media_service_capabilities(GString *b, const char *prefix) {
    g_string_append_printf(b,
        "<%s:ProfileCapabilities MaximumNumberOfProfiles=\"1\"/>"
        "<%s:StreamingCapabilities RTPMulticast=\"false\" RTP_TCP=\"false\" RTP_RTSP_TCP=\"true\"/>",
        prefix, prefix);
}

/* Writes attributes only, beginning with a space. The caller must have left a start tag open and
   must close it afterwards. */
static void write_ptz_service_capabilities_attributes(GString *b) {
    g_string_append(b, " EFlip=\"false\" Reverse=\"false\" GetCompatibleConfigurations=\"false\" "
                       "MoveStatus=\"true\" StatusPosition=\"true\"");
}

void onvif_device_get_services(OnvifCall *call) {
    char *include = onvif_child_text(call->op, ONVIF_NS_TDS, "IncludeCapability");
    gboolean with_caps = include != NULL && (strcmp(g_strstrip(include), "true") == 0 ||
                                             strcmp(include, "1") == 0);
    g_free(include);
    GString *b = call->body;
    g_string_append(b, "<tds:GetServicesResponse>");
    static const struct {
        const char *ns, *path;
    } services[] = {
        {ONVIF_NS_TDS, "device_service"},
        {ONVIF_NS_TRT, "media_service"},
        {ONVIF_NS_TPTZ, "ptz_service"},
        /* Media2, for clients that prefer it. */
        {ONVIF_NS_TR2, "media2_service"},
    };
    for (guint i = 0; i < G_N_ELEMENTS(services); i++) {
        g_string_append_printf(b, "<tds:Service><tds:Namespace>%s</tds:Namespace>"
                                  "<tds:XAddr>%s/onvif/%s</tds:XAddr>",
                               services[i].ns, call->xaddr_base, services[i].path);
        if (with_caps) {
            g_string_append(b, "<tds:Capabilities>");
            if (i == 0) {
                g_string_append(b, "<tds:Capabilities>");
                write_device_service_capabilities(b, call->gateway->config);
                g_string_append(b, "</tds:Capabilities>");
            } else if (i == 1) {
                g_string_append(b, "<trt:Capabilities>");
                write_media_service_capabilities(b, "trt");
                g_string_append(b, "</trt:Capabilities>");
            } else if (i == 2) {
                g_string_append(b, "<tptz:Capabilities");
                write_ptz_service_capabilities_attributes(b);
                g_string_append(b, "/>");
            } else {
                g_string_append(b, "<tr2:Capabilities xmlns:tr2=\"" ONVIF_NS_TR2 "\" SnapshotUri=\"true\">"
                                   "<tr2:ProfileCapabilities MaximumNumberOfProfiles=\"1\"/>"
                                   "<tr2:StreamingCapabilities RTSPStreaming=\"true\"/></tr2:Capabilities>");
            }
            g_string_append(b, "</tds:Capabilities>");
        }
        g_string_append_printf(b, "<tds:Version><tt:Major>%d</tt:Major><tt:Minor>%d</tt:Minor>"
                                  "</tds:Version></tds:Service>",
                               ONVIF_VERSION_MAJOR, ONVIF_VERSION_MINOR);
    }
    /* The event service. */
    g_string_append_printf(b, "<tds:Service><tds:Namespace>" ONVIF_NS_TEV "</tds:Namespace>"
                              "<tds:XAddr>%s/onvif/events_service</tds:XAddr>",
                           call->xaddr_base);
    if (with_caps)
        g_string_append_printf(b, "<tds:Capabilities><tev:Capabilities xmlns:tev=\"" ONVIF_NS_TEV "\" "
                                  "WSSubscriptionPolicySupport=\"false\" "
                                  "WSPausableSubscriptionManagerInterfaceSupport=\"false\" "
                                  "MaxNotificationProducers=\"%u\" MaxPullPoints=\"%u\" "
                                  "PersistentNotificationStorage=\"false\"/></tds:Capabilities>",
                               call->gateway->config->events_max_push,
                               call->gateway->config->events_max_subscriptions);
    g_string_append_printf(b, "<tds:Version><tt:Major>%d</tt:Major><tt:Minor>%d</tt:Minor>"
                              "</tds:Version></tds:Service>",
                           ONVIF_VERSION_MAJOR, ONVIF_VERSION_MINOR);
    g_string_append(b, "</tds:GetServicesResponse>");
    onvif_call_return(call);
}

void onvif_device_get_service_capabilities(OnvifCall *call) {
    g_string_append(call->body, "<tds:GetServiceCapabilitiesResponse><tds:Capabilities>");
    write_device_service_capabilities(call->body, call->gateway->config);
    g_string_append(call->body, "</tds:Capabilities></tds:GetServiceCapabilitiesResponse>");
    onvif_call_return(call);
}

void onvif_media_get_service_capabilities(OnvifCall *call) {
    g_string_append(call->body, "<trt:GetServiceCapabilitiesResponse><trt:Capabilities>");
    write_media_service_capabilities(call->body, "trt");
    g_string_append(call->body, "</trt:Capabilities></trt:GetServiceCapabilitiesResponse>");
    onvif_call_return(call);
}

/* The start tag is left open for the attributes, and the "/>" after them completes it. */
void onvif_ptz_get_service_capabilities(OnvifCall *call) {
    g_string_append(call->body, "<tptz:GetServiceCapabilitiesResponse><tptz:Capabilities");
    write_ptz_service_capabilities_attributes(call->body);
    g_string_append(call->body, "/></tptz:GetServiceCapabilitiesResponse>");
    onvif_call_return(call);
}

void onvif_device_get_device_information(OnvifCall *call) {
    const OnvifConfig *c = call->gateway->config;
    GString *b = call->body;
    g_string_append(b, "<tds:GetDeviceInformationResponse><tds:Manufacturer>");
    append_escaped(b, c->manufacturer);
    g_string_append(b, "</tds:Manufacturer><tds:Model>");
    append_escaped(b, c->model);
    /* ONVIF_VERSION is a string literal joined to its neighbours by the compiler, so it skips the
       escaping that the configured values get. */
    g_string_append(b, "</tds:Model><tds:FirmwareVersion>" ONVIF_VERSION "</tds:FirmwareVersion>"
                       "<tds:SerialNumber>");
    append_escaped(b, c->serial);
    g_string_append(b, "</tds:SerialNumber><tds:HardwareId>");
    append_escaped(b, c->hardware_id);
    g_string_append(b, "</tds:HardwareId></tds:GetDeviceInformationResponse>");
    onvif_call_return(call);
}

/* Returns NULL for an empty location, otherwise a new string that the caller frees. The location
   itself must not be NULL; the defaults set it to an empty string, and the key file can only
   replace it with another string. */
char *onvif_location_scope(const OnvifConfig *config) {
    if (config->location[0] == '\0')
        return NULL;
    /* With no extra characters allowed, blanks and slashes are escaped too: "Hall 2/east" becomes
       "Hall%202%2Feast" and stays a single path segment. Non-ASCII bytes are escaped as well. */
    char *escaped = g_uri_escape_string(config->location, NULL, FALSE);
    char *scope = g_strconcat("onvif://www.onvif.org/location/", escaped, NULL);
    g_free(escaped);
    return scope;
}

/* The same scopes as WS-Discovery announces. */
void onvif_device_get_scopes(OnvifCall *call) {
    const OnvifConfig *c = call->gateway->config;
    char *location = onvif_location_scope(c);
    const char *extra[] = {location, NULL};
    /* Only the fields that onvif_discovery_scopes reads are filled in. The endpoint and addresses
       stay NULL, which is enough because nothing is started from this structure. */
    OnvifDiscoveryConfig dc = {.name = c->name, .hardware = c->hardware_id,
                               .extra_scopes = location != NULL ? extra : NULL};
    char **scopes = onvif_discovery_scopes(&dc);
    g_string_append(call->body, "<tds:GetScopesResponse>");
    /* The list ends with NULL. Each scope is marked Fixed, meaning that clients cannot change or
       remove it. */
    for (char **s = scopes; *s != NULL; s++) {
        g_string_append(call->body, "<tds:Scopes><tt:ScopeDef>Fixed</tt:ScopeDef><tt:ScopeItem>");
        append_escaped(call->body, *s);
        g_string_append(call->body, "</tt:ScopeItem></tds:Scopes>");
    }
    g_string_append(call->body, "</tds:GetScopesResponse>");
    /* The scopes are copies, so the list and the location string are released separately. */
    g_strfreev(scopes);
    g_free(location);
    onvif_call_return(call);
}

void onvif_device_get_hostname(OnvifCall *call) {
    char name[256] = "";
    /* The buffer starts zeroed and its last byte is kept out of the call, so the name stays
       terminated even if gethostname cuts it at 255 bytes. A failure gives an empty Name rather
       than a fault. */
    if (gethostname(name, sizeof name - 1) != 0)
        name[0] = '\0';
    g_string_append(call->body, "<tds:GetHostnameResponse><tds:HostnameInformation>"
                                "<tt:FromDHCP>false</tt:FromDHCP><tt:Name>");
    append_escaped(call->body, name);
    g_string_append(call->body, "</tt:Name></tds:HostnameInformation></tds:GetHostnameResponse>");
    onvif_call_return(call);
}
