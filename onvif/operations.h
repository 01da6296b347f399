/* The gateway's operations: one table of every served operation with its ONVIF access class,
 * and the call that carries one request from its envelope to its answer. Handlers may answer
 * at once or later (after pantiltd has answered); each call ends exactly once. */
#ifndef ONVIF_OPERATIONS_H
#define ONVIF_OPERATIONS_H

#include <glib.h>

#include "auth/auth.h"
#include "config.h"
#include "head.h"
#include "soap.h"
#include "state.h"

G_BEGIN_DECLS

typedef struct OnvifEvents OnvifEvents;

/* What the gateway holds for all requests. */
typedef struct {
    OnvifConfig *config;
    OnvifHead *head;
    OnvifState *state;
    OnvifEvents *events; /* the event service (events/) */
    /* The running ContinuousMove: its timer, the axes it set moving and, while it holds
     * them, the watch on their Moving. */
    guint continuous_timer;
    gboolean continuous_axis[2];
    gulong continuous_watch[2];
    /* Set-up reads: the users (NULL: none; the pointer the SIGHUP reload replaces) and the
     * port the gateway listens on. */
    OnvifAuth **auth;
    guint http_port;
} OnvifGateway;

typedef struct OnvifCall OnvifCall;
typedef void (*OnvifCallFinish)(OnvifCall *call, gpointer user_data);

struct OnvifCall {
    OnvifGateway *gateway;
    OnvifEnvelope envelope;
    xmlNodePtr op;         /* the operation element of the body */
    char *xaddr_base;      /* "http://HOST:PORT", where the client reached the gateway */
    GString *body;         /* the answer, inside env:Body */
    OnvifFault fault;      /* set when the call failed */
    gboolean failed;
    OnvifCallFinish finish;
    gpointer user_data;
    /* Who asked, and where: set by the HTTP side (NULL without HTTP). The event service
     * addresses subscriptions by path and keeps each to its user. */
    char *path;            /* the request's path */
    char *user;            /* the authenticated user's name; NULL for anonymous */
};

typedef void (*OnvifHandler)(OnvifCall *call);

typedef struct {
    const char *ns;
    const char *name;
    OnvifAccessClass access;
    OnvifHandler handler;
} OnvifOperation;

/* The operation named by the body's element; NULL with the fault set for an unknown
 * namespace (env:Sender/ter:Namespace) or operation (env:Receiver/ter:ActionNotSupported). */
const OnvifOperation *onvif_operation_find(xmlNodePtr op, OnvifFault *fault);
/* Every served operation (for documents and tests); NULL-terminated by name. */
const OnvifOperation *onvif_operations(void);

/* Takes the envelope. finish runs once, possibly before onvif_call_start returns. */
OnvifCall *onvif_call_new(OnvifGateway *gateway, OnvifEnvelope *envelope, const char *xaddr_base,
                          OnvifCallFinish finish, gpointer user_data);
void onvif_call_start(OnvifCall *call, const OnvifOperation *operation);
void onvif_call_free(OnvifCall *call);
/* For handlers: end with the answer in call->body, or with a fault. */
void onvif_call_return(OnvifCall *call);
void onvif_call_fail(OnvifCall *call, const char *code, const char *subcode, const char *subsubcode,
                     const char *format, ...) G_GNUC_PRINTF(5, 6);
/* The request's ProfileToken (in the service's namespace ns) names the one profile; FALSE with
 * the fault sent when it is missing or names none. */
gboolean onvif_call_check_profile(OnvifCall *call, const char *ns);

/* The request's user name as its credentials give it (the UsernameToken's, else the HTTP
 * Digest's), for a request whose credentials have passed; NULL without credentials. */
char *onvif_request_user(xmlNodePtr soap_header, const char *authorization);

/* The whole way of one request at a given level, without HTTP: parse, find, check the level,
 * run. finish gets the call (failed or answered). For the fuzzer and tests. */
void onvif_dispatch(OnvifGateway *gateway, const char *data, gsize length, OnvifLevel level,
                    const char *xaddr_base, OnvifCallFinish finish, gpointer user_data);
/* The answer of a finished call as a SOAP envelope, and its HTTP status. */
GBytes *onvif_call_response(const OnvifCall *call, guint *http_status);

/* The handlers, by service. */
void onvif_device_get_system_date_and_time(OnvifCall *call);
void onvif_device_get_capabilities(OnvifCall *call);
void onvif_device_get_services(OnvifCall *call);
void onvif_device_get_service_capabilities(OnvifCall *call);
void onvif_device_get_device_information(OnvifCall *call);
void onvif_device_get_scopes(OnvifCall *call);
void onvif_device_get_hostname(OnvifCall *call);
void onvif_media_get_service_capabilities(OnvifCall *call);
void onvif_media_get_profiles(OnvifCall *call);
void onvif_media_get_profile(OnvifCall *call);
void onvif_media_get_video_sources(OnvifCall *call);
void onvif_media_get_stream_uri(OnvifCall *call);
/* Media: the stream's configurations and the snapshot (media.c). */
void onvif_media_get_snapshot_uri(OnvifCall *call);
void onvif_media_get_video_source_configurations(OnvifCall *call);
void onvif_media_get_video_encoder_configurations(OnvifCall *call);
void onvif_media_get_video_encoder_configuration(OnvifCall *call);
void onvif_media_get_video_encoder_configuration_options(OnvifCall *call);
/* Media2 (media2.c). */
void onvif_media2_get_service_capabilities(OnvifCall *call);
void onvif_media2_get_profiles(OnvifCall *call);
void onvif_media2_get_stream_uri(OnvifCall *call);
void onvif_media2_get_snapshot_uri(OnvifCall *call);
/* Device set-up reads, and the refusal of their Set counterparts (device_setup.c). */
void onvif_device_get_network_interfaces(OnvifCall *call);
void onvif_device_get_dns(OnvifCall *call);
void onvif_device_get_ntp(OnvifCall *call);
void onvif_device_get_network_default_gateway(OnvifCall *call);
void onvif_device_get_network_protocols(OnvifCall *call);
void onvif_device_get_discovery_mode(OnvifCall *call);
void onvif_device_get_wsdl_url(OnvifCall *call);
void onvif_device_get_users(OnvifCall *call);
void onvif_device_not_managed(OnvifCall *call);
void onvif_ptz_get_service_capabilities(OnvifCall *call);
void onvif_ptz_get_nodes(OnvifCall *call);
void onvif_ptz_get_node(OnvifCall *call);
void onvif_ptz_get_configurations(OnvifCall *call);
void onvif_ptz_get_configuration(OnvifCall *call);
void onvif_ptz_get_configuration_options(OnvifCall *call);
void onvif_ptz_get_status(OnvifCall *call);
void onvif_ptz_absolute_move(OnvifCall *call);
void onvif_ptz_relative_move(OnvifCall *call);
void onvif_ptz_continuous_move(OnvifCall *call);
void onvif_ptz_stop(OnvifCall *call);
void onvif_ptz_goto_home_position(OnvifCall *call);
void onvif_ptz_set_home_position(OnvifCall *call);
void onvif_ptz_get_presets(OnvifCall *call);
void onvif_ptz_set_preset(OnvifCall *call);
void onvif_ptz_goto_preset(OnvifCall *call);
void onvif_ptz_remove_preset(OnvifCall *call);
void onvif_ptz_send_auxiliary_command(OnvifCall *call);
/* The event service (events/service.c). */
void onvif_events_get_service_capabilities(OnvifCall *call);
void onvif_events_get_event_properties(OnvifCall *call);
void onvif_events_create_pull_point_subscription(OnvifCall *call);
void onvif_events_pull_messages(OnvifCall *call);
void onvif_events_set_synchronization_point(OnvifCall *call);
void onvif_events_subscribe(OnvifCall *call);
void onvif_events_renew(OnvifCall *call);
void onvif_events_unsubscribe(OnvifCall *call);

/* Tokens of the one profile and its parts. */
#define ONVIF_TOKEN_PROFILE "PanTiltProfile"
#define ONVIF_TOKEN_VIDEO_SOURCE "VideoSource"
#define ONVIF_TOKEN_VIDEO_SOURCE_CONFIG "VideoSourceConfig"
#define ONVIF_TOKEN_VIDEO_ENCODER_CONFIG "VideoEncoderConfig"
#define ONVIF_TOKEN_PTZ_CONFIG "PTZConfig"
#define ONVIF_TOKEN_PTZ_NODE "PTZNode"
/* The auxiliary command that homes both axes on their reference flags again. */
#define ONVIF_AUX_REFERENCE "Reference|Run"

/* Fragments shared by services. */
void onvif_write_ptz_configuration(OnvifCall *call, const char *element);
void onvif_write_profile(OnvifCall *call, const char *element);
void onvif_write_video_source_configuration(OnvifCall *call, const char *element);
/* The location scope of the key file, percent-encoded (NULL without a location). */
char *onvif_location_scope(const OnvifConfig *config);
/* Stops the running ContinuousMove's timer (another move or Stop takes over). The timer also
 * lets go of an axis by itself once pantiltd reports it at rest: its run has ended (a limited
 * axis at its border), and a later move on it, whoever gives it, is not the run's to stop. */
void onvif_gateway_cancel_continuous(OnvifGateway *gateway);
/* An axis another front end of the gateway (the web page) commands now: the running
 * ContinuousMove's timer no longer stops it. */
void onvif_gateway_release_continuous(OnvifGateway *gateway, int axis);

G_END_DECLS

#endif
