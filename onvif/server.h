/* HTTP: the SOAP endpoint under /onvif on libsoup, with the request limits (body size,
 * connections, time per request) and the authentication of every request. */
#ifndef ONVIF_SERVER_H
#define ONVIF_SERVER_H

#include "auth/auth.h"
#include "operations.h"

G_BEGIN_DECLS

typedef struct OnvifServer OnvifServer;

/* Listens on the key file's addresses and port. auth NULL: there are no users yet, and only
 * the operations open to anonymous callers are served. */
OnvifServer *onvif_server_new(OnvifGateway *gateway, OnvifAuth *auth, GError **error);
void onvif_server_free(OnvifServer *server);
/* The users to check requests against from now on (after a reload; NULL: none). */
void onvif_server_set_auth(OnvifServer *server, OnvifAuth *auth);
/* The port listened on (the key file's, or the one chosen for Port=0). */
guint onvif_server_port(const OnvifServer *server);

G_END_DECLS

#endif
