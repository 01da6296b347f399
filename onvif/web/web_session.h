/* Logins of the web page: a session per login, named by a random cookie value, with its own
 * CSRF token; it ends after an idle time or at logout. */
#ifndef PANTILT_WEB_SESSION_H
#define PANTILT_WEB_SESSION_H

#include <glib.h>

#include "auth/auth.h"

G_BEGIN_DECLS

#define WEB_SESSION_COOKIE "pantilt_session"
/* The most sessions at once: the oldest gives way. */
#define WEB_SESSIONS_MAX 64

typedef struct WebSessions WebSessions;
typedef struct WebSession WebSession;

WebSessions *web_sessions_new(guint idle_seconds);
void web_sessions_free(WebSessions *all);
WebSession *web_sessions_add(WebSessions *all, const char *user, OnvifLevel level, gint64 now_us);
/* The live session of a cookie value (its idle time restarts), or NULL. */
WebSession *web_sessions_find(WebSessions *all, const char *id, gint64 now_us);
void web_sessions_remove(WebSessions *all, WebSession *s);

const char *web_session_id(const WebSession *s);
const char *web_session_user(const WebSession *s);
OnvifLevel web_session_level(const WebSession *s);
const char *web_session_csrf(const WebSession *s);
/* Compared in constant time; FALSE for NULL. */
gboolean web_session_csrf_matches(const WebSession *s, const char *token);

G_END_DECLS

#endif
