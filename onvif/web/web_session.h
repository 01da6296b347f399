/* Logins of the web page: a session per login, named by a random cookie value, with its own
 * CSRF token; it ends after an idle time or at logout. */
#ifndef PANTILT_WEB_SESSION_H
#define PANTILT_WEB_SESSION_H

#include <glib.h>

#include "auth/auth.h"

G_BEGIN_DECLS

#define WEB_SESSION_COOKIE "pantilt_session"
/* The most sessions at once, and per user. A login of a user that has WEB_SESSIONS_PER_USER
 * takes the place of that user's oldest session; when all WEB_SESSIONS_MAX are taken, of the
 * oldest session of the user that has the most, among the users whose level is not above
 * the new one's. So no login ever ends a session of a higher level. */
#define WEB_SESSIONS_MAX 128
#define WEB_SESSIONS_PER_USER 4

typedef struct WebSessions WebSessions;
typedef struct WebSession WebSession;

WebSessions *web_sessions_new(guint idle_seconds);
void web_sessions_free(WebSessions *all);
/* A new session; NULL when every place is taken by sessions of higher levels. @secret_id
 * identifies the user's secrets at login (onvif_auth_user_state). */
WebSession *web_sessions_add(WebSessions *all, const char *user, OnvifLevel level,
                             const guint8 secret_id[32], gint64 now_us);
guint web_sessions_count(const WebSessions *all);
/* The live session of a cookie value without touching its idle time, or NULL. */
WebSession *web_sessions_peek(WebSessions *all, const char *id);

/* What the users file says now of a user: FALSE when it is gone. */
typedef gboolean (*WebUserState)(const char *user, OnvifLevel *level, guint8 secret_id[32],
                                 gpointer data);
/* After a reload of the users: the sessions of a user that is gone or whose secrets changed
 * end; a lower level takes effect at once (a higher one at the next login). Returns how many
 * sessions ended. */
guint web_sessions_follow(WebSessions *all, WebUserState state, gpointer data);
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
