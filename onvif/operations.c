/* The table of operations and the life of one call. */
#include "operations.h"

#include <stdarg.h>
#include <string.h>

#include "events/topics.h"

/* Access classes as ONVIF gives them, except that managing presets and home (SetPreset,
 * RemovePreset, SetHomePosition) and re-referencing the axes are kept to administrators. */
static const OnvifOperation operations[] = {
    {ONVIF_NS_TDS, "GetSystemDateAndTime", ONVIF_ACCESS_PRE_AUTH, onvif_device_get_system_date_and_time},
    {ONVIF_NS_TDS, "GetCapabilities", ONVIF_ACCESS_PRE_AUTH, onvif_device_get_capabilities},
    {ONVIF_NS_TDS, "GetServices", ONVIF_ACCESS_PRE_AUTH, onvif_device_get_services},
    {ONVIF_NS_TDS, "GetServiceCapabilities", ONVIF_ACCESS_PRE_AUTH, onvif_device_get_service_capabilities},
    {ONVIF_NS_TDS, "GetDeviceInformation", ONVIF_ACCESS_READ_SYSTEM, onvif_device_get_device_information},
    {ONVIF_NS_TDS, "GetScopes", ONVIF_ACCESS_READ_SYSTEM, onvif_device_get_scopes},
    {ONVIF_NS_TDS, "GetHostname", ONVIF_ACCESS_PRE_AUTH, onvif_device_get_hostname},
    {ONVIF_NS_TRT, "GetServiceCapabilities", ONVIF_ACCESS_PRE_AUTH, onvif_media_get_service_capabilities},
    {ONVIF_NS_TRT, "GetProfiles", ONVIF_ACCESS_READ_MEDIA, onvif_media_get_profiles},
    {ONVIF_NS_TRT, "GetProfile", ONVIF_ACCESS_READ_MEDIA, onvif_media_get_profile},
    {ONVIF_NS_TRT, "GetVideoSources", ONVIF_ACCESS_READ_MEDIA, onvif_media_get_video_sources},
    {ONVIF_NS_TRT, "GetStreamUri", ONVIF_ACCESS_READ_MEDIA, onvif_media_get_stream_uri},
    {ONVIF_NS_TPTZ, "GetServiceCapabilities", ONVIF_ACCESS_PRE_AUTH, onvif_ptz_get_service_capabilities},
    {ONVIF_NS_TPTZ, "GetNodes", ONVIF_ACCESS_READ_MEDIA, onvif_ptz_get_nodes},
    {ONVIF_NS_TPTZ, "GetNode", ONVIF_ACCESS_READ_MEDIA, onvif_ptz_get_node},
    {ONVIF_NS_TPTZ, "GetConfigurations", ONVIF_ACCESS_READ_MEDIA, onvif_ptz_get_configurations},
    {ONVIF_NS_TPTZ, "GetConfiguration", ONVIF_ACCESS_READ_MEDIA, onvif_ptz_get_configuration},
    {ONVIF_NS_TPTZ, "GetConfigurationOptions", ONVIF_ACCESS_READ_MEDIA, onvif_ptz_get_configuration_options},
    {ONVIF_NS_TPTZ, "GetStatus", ONVIF_ACCESS_READ_MEDIA, onvif_ptz_get_status},
    {ONVIF_NS_TPTZ, "GetPresets", ONVIF_ACCESS_READ_MEDIA, onvif_ptz_get_presets},
    {ONVIF_NS_TPTZ, "AbsoluteMove", ONVIF_ACCESS_ACTUATE, onvif_ptz_absolute_move},
    {ONVIF_NS_TPTZ, "RelativeMove", ONVIF_ACCESS_ACTUATE, onvif_ptz_relative_move},
    {ONVIF_NS_TPTZ, "ContinuousMove", ONVIF_ACCESS_ACTUATE, onvif_ptz_continuous_move},
    {ONVIF_NS_TPTZ, "Stop", ONVIF_ACCESS_ACTUATE, onvif_ptz_stop},
    {ONVIF_NS_TPTZ, "GotoPreset", ONVIF_ACCESS_ACTUATE, onvif_ptz_goto_preset},
    {ONVIF_NS_TPTZ, "GotoHomePosition", ONVIF_ACCESS_ACTUATE, onvif_ptz_goto_home_position},
    {ONVIF_NS_TPTZ, "SetPreset", ONVIF_ACCESS_WRITE_SYSTEM, onvif_ptz_set_preset},
    {ONVIF_NS_TPTZ, "RemovePreset", ONVIF_ACCESS_WRITE_SYSTEM, onvif_ptz_remove_preset},
    {ONVIF_NS_TPTZ, "SetHomePosition", ONVIF_ACCESS_WRITE_SYSTEM, onvif_ptz_set_home_position},
    {ONVIF_NS_TPTZ, "SendAuxiliaryCommand", ONVIF_ACCESS_WRITE_SYSTEM, onvif_ptz_send_auxiliary_command},
    /* The event service: PullPoint (tev) and Basic Notification (wsnt), READ_MEDIA as ONVIF
     * gives it; a subscription is used only by the user who made it. */
    {ONVIF_NS_TEV, "GetServiceCapabilities", ONVIF_ACCESS_PRE_AUTH, onvif_events_get_service_capabilities},
    {ONVIF_NS_TEV, "GetEventProperties", ONVIF_ACCESS_READ_MEDIA, onvif_events_get_event_properties},
    {ONVIF_NS_TEV, "CreatePullPointSubscription", ONVIF_ACCESS_READ_MEDIA, onvif_events_create_pull_point_subscription},
    {ONVIF_NS_TEV, "PullMessages", ONVIF_ACCESS_READ_MEDIA, onvif_events_pull_messages},
    {ONVIF_NS_TEV, "SetSynchronizationPoint", ONVIF_ACCESS_READ_MEDIA, onvif_events_set_synchronization_point},
    {ONVIF_NS_WSNT, "Subscribe", ONVIF_ACCESS_READ_MEDIA, onvif_events_subscribe},
    {ONVIF_NS_WSNT, "Renew", ONVIF_ACCESS_READ_MEDIA, onvif_events_renew},
    {ONVIF_NS_WSNT, "Unsubscribe", ONVIF_ACCESS_READ_MEDIA, onvif_events_unsubscribe},
    /* Device: the set-up reads of video systems; the host's network, time and users are
     * not managed here, so their Set counterparts are refused. */
    {ONVIF_NS_TDS, "GetNetworkInterfaces", ONVIF_ACCESS_READ_SYSTEM, onvif_device_get_network_interfaces},
    {ONVIF_NS_TDS, "GetDNS", ONVIF_ACCESS_READ_SYSTEM, onvif_device_get_dns},
    {ONVIF_NS_TDS, "GetNTP", ONVIF_ACCESS_READ_SYSTEM, onvif_device_get_ntp},
    {ONVIF_NS_TDS, "GetNetworkDefaultGateway", ONVIF_ACCESS_READ_SYSTEM, onvif_device_get_network_default_gateway},
    {ONVIF_NS_TDS, "GetNetworkProtocols", ONVIF_ACCESS_READ_SYSTEM, onvif_device_get_network_protocols},
    {ONVIF_NS_TDS, "GetDiscoveryMode", ONVIF_ACCESS_READ_SYSTEM, onvif_device_get_discovery_mode},
    {ONVIF_NS_TDS, "GetWsdlUrl", ONVIF_ACCESS_PRE_AUTH, onvif_device_get_wsdl_url},
    {ONVIF_NS_TDS, "GetUsers", ONVIF_ACCESS_READ_SYSTEM_SECRET, onvif_device_get_users},
    {ONVIF_NS_TDS, "SetNetworkInterfaces", ONVIF_ACCESS_WRITE_SYSTEM, onvif_device_not_managed},
    {ONVIF_NS_TDS, "SetDNS", ONVIF_ACCESS_WRITE_SYSTEM, onvif_device_not_managed},
    {ONVIF_NS_TDS, "SetNTP", ONVIF_ACCESS_WRITE_SYSTEM, onvif_device_not_managed},
    {ONVIF_NS_TDS, "SetNetworkDefaultGateway", ONVIF_ACCESS_WRITE_SYSTEM, onvif_device_not_managed},
    {ONVIF_NS_TDS, "SetNetworkProtocols", ONVIF_ACCESS_WRITE_SYSTEM, onvif_device_not_managed},
    {ONVIF_NS_TDS, "SetDiscoveryMode", ONVIF_ACCESS_WRITE_SYSTEM, onvif_device_not_managed},
    {ONVIF_NS_TDS, "CreateUsers", ONVIF_ACCESS_WRITE_SYSTEM, onvif_device_not_managed},
    {ONVIF_NS_TDS, "DeleteUsers", ONVIF_ACCESS_WRITE_SYSTEM, onvif_device_not_managed},
    {ONVIF_NS_TDS, "SetUser", ONVIF_ACCESS_WRITE_SYSTEM, onvif_device_not_managed},
    /* Media: the stream's configurations and the snapshot. */
    {ONVIF_NS_TRT, "GetSnapshotUri", ONVIF_ACCESS_READ_MEDIA, onvif_media_get_snapshot_uri},
    {ONVIF_NS_TRT, "GetVideoSourceConfigurations", ONVIF_ACCESS_READ_MEDIA, onvif_media_get_video_source_configurations},
    {ONVIF_NS_TRT, "GetVideoEncoderConfigurations", ONVIF_ACCESS_READ_MEDIA, onvif_media_get_video_encoder_configurations},
    {ONVIF_NS_TRT, "GetVideoEncoderConfiguration", ONVIF_ACCESS_READ_MEDIA, onvif_media_get_video_encoder_configuration},
    {ONVIF_NS_TRT, "GetVideoEncoderConfigurationOptions", ONVIF_ACCESS_READ_MEDIA, onvif_media_get_video_encoder_configuration_options},
    /* Media2. */
    {ONVIF_NS_TR2, "GetServiceCapabilities", ONVIF_ACCESS_PRE_AUTH, onvif_media2_get_service_capabilities},
    {ONVIF_NS_TR2, "GetProfiles", ONVIF_ACCESS_READ_MEDIA, onvif_media2_get_profiles},
    {ONVIF_NS_TR2, "GetStreamUri", ONVIF_ACCESS_READ_MEDIA, onvif_media2_get_stream_uri},
    {ONVIF_NS_TR2, "GetSnapshotUri", ONVIF_ACCESS_READ_MEDIA, onvif_media2_get_snapshot_uri},
    {NULL, NULL, ONVIF_ACCESS_PRE_AUTH, NULL},
};

/* ONVIF services that this device does not have: their operations are answered as not
 * supported (clients probe them, and expect a SOAP fault they know), where a namespace that
 * is no ONVIF service's is a mistake of the sender's. */
static const char *const unserved_services[] = {
    "http://www.onvif.org/ver20/imaging/wsdl",
    "http://www.onvif.org/ver10/deviceIO/wsdl",
    "http://www.onvif.org/ver20/analytics/wsdl",
    "http://www.onvif.org/ver10/analyticsdevice/wsdl",
    "http://www.onvif.org/ver10/recording/wsdl",
    "http://www.onvif.org/ver10/search/wsdl",
    "http://www.onvif.org/ver10/replay/wsdl",
    "http://www.onvif.org/ver10/receiver/wsdl",
    "http://www.onvif.org/ver10/display/wsdl",
    "http://www.onvif.org/ver10/thermal/wsdl",
    "http://www.onvif.org/ver10/provisioning/wsdl",
    "http://www.onvif.org/ver10/advancedsecurity/wsdl",
    "http://www.onvif.org/ver10/accesscontrol/wsdl",
    "http://www.onvif.org/ver10/doorcontrol/wsdl",
    "http://www.onvif.org/ver10/schedule/wsdl",
    "http://www.onvif.org/ver10/uplink/wsdl",
    NULL,
};

const OnvifOperation *onvif_operations(void) {
    return operations;
}

const OnvifOperation *onvif_operation_find(xmlNodePtr op, OnvifFault *fault) {
    const char *ns = op->ns != NULL ? (const char *)op->ns->href : "";
    gboolean known_ns = FALSE;
    for (const OnvifOperation *o = operations; o->name != NULL; o++) {
        if (strcmp(o->ns, ns) != 0)
            continue;
        known_ns = TRUE;
        if (strcmp(o->name, (const char *)op->name) == 0)
            return o;
    }
    for (int i = 0; !known_ns && unserved_services[i] != NULL; i++)
        known_ns = strcmp(unserved_services[i], ns) == 0;
    if (!known_ns)
        onvif_fault_set(fault, "env:Sender", "ter:Namespace", NULL,
                        "no service of this device has the namespace \"%s\"", ns);
    else
        onvif_fault_set(fault, "env:Receiver", "ter:ActionNotSupported", NULL,
                        "the operation %s is not served", (const char *)op->name);
    return NULL;
}

OnvifCall *onvif_call_new(OnvifGateway *gateway, OnvifEnvelope *envelope, const char *xaddr_base,
                          OnvifCallFinish finish, gpointer user_data) {
    OnvifCall *call = g_new0(OnvifCall, 1);
    call->gateway = gateway;
    call->envelope = *envelope;
    memset(envelope, 0, sizeof *envelope);
    call->op = call->envelope.operation;
    call->xaddr_base = g_strdup(xaddr_base);
    call->body = g_string_new(NULL);
    call->finish = finish;
    call->user_data = user_data;
    return call;
}

void onvif_call_start(OnvifCall *call, const OnvifOperation *operation) {
    operation->handler(call);
}

void onvif_call_free(OnvifCall *call) {
    if (call == NULL)
        return;
    onvif_envelope_clear(&call->envelope);
    g_free(call->xaddr_base);
    g_string_free(call->body, TRUE);
    onvif_fault_clear(&call->fault);
    g_free(call->path);
    g_free(call->user);
    g_free(call);
}

void onvif_call_return(OnvifCall *call) {
    call->finish(call, call->user_data);
}

void onvif_call_fail(OnvifCall *call, const char *code, const char *subcode, const char *subsubcode,
                     const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    char *reason = g_strdup_vprintf(format, ap);
    va_end(ap);
    onvif_fault_set(&call->fault, code, subcode, subsubcode, "%s", reason);
    g_free(reason);
    call->failed = TRUE;
    call->finish(call, call->user_data);
}

gboolean onvif_call_check_profile(OnvifCall *call, const char *ns) {
    char *token = onvif_child_text(call->op, ns, "ProfileToken");
    if (token == NULL) {
        onvif_call_fail(call, "env:Sender", "ter:InvalidArgs", NULL, "ProfileToken is missing");
        return FALSE;
    }
    gboolean ok = strcmp(g_strstrip(token), ONVIF_TOKEN_PROFILE) == 0;
    if (!ok)
        onvif_call_fail(call, "env:Sender", "ter:InvalidArgVal", "ter:NoProfile",
                        "there is no profile \"%s\"", token);
    g_free(token);
    return ok;
}

GBytes *onvif_call_response(const OnvifCall *call, guint *http_status) {
    if (call->failed) {
        *http_status = onvif_fault_http_status(&call->fault);
        return onvif_envelope_fault(&call->fault);
    }
    *http_status = 200;
    return onvif_envelope_response(call->body->str);
}

void onvif_dispatch(OnvifGateway *gateway, const char *data, gsize length, OnvifLevel level,
                    const char *xaddr_base, OnvifCallFinish finish, gpointer user_data) {
    OnvifEnvelope env;
    OnvifFault fault = {0};
    gboolean parsed = onvif_envelope_parse(data, length, &env, &fault);
    OnvifCall *call = onvif_call_new(gateway, &env, xaddr_base, finish, user_data);
    if (!parsed) {
        call->fault = fault;
        call->failed = TRUE;
        finish(call, user_data);
        return;
    }
    const OnvifOperation *op = onvif_operation_find(call->op, &call->fault);
    if (op == NULL) {
        call->failed = TRUE;
        finish(call, user_data);
        return;
    }
    if (!onvif_level_allows(level, op->access)) {
        onvif_call_fail(call, "env:Sender", "ter:NotAuthorized", NULL,
                        "Sender not authorized: %s needs more than %s", op->name,
                        onvif_level_name(level));
        return;
    }
    onvif_call_start(call, op);
}

#define NS_WSSE "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd"

/* The quoted username="..." of an HTTP Digest Authorization header (RFC 7616: a quoted
 * string, backslash escapes). */
static char *digest_username(const char *authorization) {
    if (authorization == NULL || g_ascii_strncasecmp(authorization, "Digest ", 7) != 0)
        return NULL;
    const char *p = authorization + 7;
    while (*p != '\0') {
        while (*p == ' ' || *p == ',' || *p == '\t')
            p++;
        const char *key = p;
        while (*p != '\0' && *p != '=')
            p++;
        if (*p != '=')
            return NULL;
        gboolean is_user = (gsize)(p - key) == 8 && g_ascii_strncasecmp(key, "username", 8) == 0;
        p++;
        GString *value = g_string_new(NULL);
        if (*p == '"') {
            for (p++; *p != '\0' && *p != '"'; p++) {
                if (*p == '\\' && p[1] != '\0')
                    p++;
                g_string_append_c(value, *p);
            }
            if (*p == '"')
                p++;
        } else {
            while (*p != '\0' && *p != ',')
                g_string_append_c(value, *p++);
        }
        if (is_user)
            return g_string_free(value, FALSE);
        g_string_free(value, TRUE);
    }
    return NULL;
}

char *onvif_request_user(xmlNodePtr soap_header, const char *authorization) {
    xmlNodePtr security = onvif_child(soap_header, NS_WSSE, "Security");
    xmlNodePtr token = onvif_child(security, NS_WSSE, "UsernameToken");
    char *name = onvif_child_text(token, NS_WSSE, "Username");
    if (name != NULL)
        return g_strstrip(name);
    return digest_username(authorization);
}
