/* The gateway's event service: pantiltd's signals and properties turned into ONVIF events
 * (the head's move state, the presets' Invoked/Reached/Aborted/Left, and the supervision's
 * findings, Error, homing and driver faults), delivered through the broker's subscriptions.
 * The handlers of the service's operations are in operations.h with the others. */
#ifndef ONVIF_EVENTS_EVENTS_H
#define ONVIF_EVENTS_EVENTS_H

#include <libxml/tree.h>

#include "broker.h"
#include "config.h"
#include "head.h"
#include "state.h"

G_BEGIN_DECLS

typedef struct OnvifEvents OnvifEvents;

/* Watches the head's proxies (head NULL or unreachable: no events from it). */
OnvifEvents *onvif_events_new(const OnvifConfig *config, OnvifHead *head, OnvifState *state);
/* Ends every subscription (waiting pulls are answered) and every Notify in flight. */
void onvif_events_free(OnvifEvents *events);
OnvifBroker *onvif_events_broker(OnvifEvents *events);

/* pantiltd has answered a PTZ move request (operation: its body's element): a GotoPreset
 * accepted is the preset's Invoked, any other accepted move ends what a preset move was
 * doing (Aborted before it is reached, Left after). */
void onvif_events_move_answered(OnvifEvents *events, xmlNodePtr operation, gboolean accepted);

G_END_DECLS

#endif
