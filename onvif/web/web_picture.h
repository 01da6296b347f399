/* The camera's snapshot through the gateway. */
#ifndef PANTILT_WEB_PICTURE_H
#define PANTILT_WEB_PICTURE_H

#include <glib.h>

G_BEGIN_DECLS

typedef struct WebPicture WebPicture;

/* A snapshot URI the gateway may fetch: http or https, with a host that is not 0.0.0.0. */
gboolean web_picture_uri_usable(const char *uri);
/* The picture of a configured URI (an unusable one: none). */
WebPicture *web_picture_new(const char *snapshot_uri);
gboolean web_picture_available(const WebPicture *p);
/* Answers the requests still waiting (503) and lets go of a fetch in flight. */
void web_picture_free(WebPicture *p);

G_END_DECLS

#endif
