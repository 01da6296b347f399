/* The Media service: one profile with the video source and encoder of the camera's stream (as
 * the key file describes it) and the PTZ configuration of the head. */
#include <string.h>

#include "operations.h"

static void write_video_source_configuration(OnvifCall *call) {
    const OnvifConfig *c = call->gateway->config;
    g_string_append_printf(call->body,
        "<tt:VideoSourceConfiguration token=\"" ONVIF_TOKEN_VIDEO_SOURCE_CONFIG "\">"
        "<tt:Name>" ONVIF_TOKEN_VIDEO_SOURCE_CONFIG "</tt:Name><tt:UseCount>1</tt:UseCount>"
        "<tt:SourceToken>" ONVIF_TOKEN_VIDEO_SOURCE "</tt:SourceToken>"
        "<tt:Bounds x=\"0\" y=\"0\" width=\"%u\" height=\"%u\"/></tt:VideoSourceConfiguration>",
        c->width, c->height);
}

static void write_video_encoder_configuration(OnvifCall *call) {
    const OnvifConfig *c = call->gateway->config;
    GString *b = call->body;
    g_string_append_printf(b,
        "<tt:VideoEncoderConfiguration token=\"" ONVIF_TOKEN_VIDEO_ENCODER_CONFIG "\">"
        "<tt:Name>" ONVIF_TOKEN_VIDEO_ENCODER_CONFIG "</tt:Name><tt:UseCount>1</tt:UseCount>"
        "<tt:Encoding>%s</tt:Encoding>"
        "<tt:Resolution><tt:Width>%u</tt:Width><tt:Height>%u</tt:Height></tt:Resolution>"
        "<tt:Quality>5</tt:Quality><tt:RateControl><tt:FrameRateLimit>%u</tt:FrameRateLimit>"
        "<tt:EncodingInterval>1</tt:EncodingInterval><tt:BitrateLimit>%u</tt:BitrateLimit>"
        "</tt:RateControl>",
        c->encoding, c->width, c->height, c->frame_rate, c->bitrate_kbps);
    if (strcmp(c->encoding, "H264") == 0)
        g_string_append_printf(b, "<tt:H264><tt:GovLength>%u</tt:GovLength>"
                                  "<tt:H264Profile>Main</tt:H264Profile></tt:H264>",
                               c->frame_rate);
    g_string_append(b, "<tt:Multicast><tt:Address><tt:Type>IPv4</tt:Type>"
                       "<tt:IPv4Address>0.0.0.0</tt:IPv4Address></tt:Address><tt:Port>0</tt:Port>"
                       "<tt:TTL>1</tt:TTL><tt:AutoStart>false</tt:AutoStart></tt:Multicast>"
                       "<tt:SessionTimeout>PT60S</tt:SessionTimeout></tt:VideoEncoderConfiguration>");
}

void onvif_write_profile(OnvifCall *call, const char *element) {
    g_string_append_printf(call->body,
                           "<%s token=\"" ONVIF_TOKEN_PROFILE "\" fixed=\"true\">"
                           "<tt:Name>" ONVIF_TOKEN_PROFILE "</tt:Name>",
                           element);
    write_video_source_configuration(call);
    write_video_encoder_configuration(call);
    onvif_write_ptz_configuration(call, "tt:PTZConfiguration");
    g_string_append_printf(call->body, "</%s>", element);
}

void onvif_media_get_profiles(OnvifCall *call) {
    g_string_append(call->body, "<trt:GetProfilesResponse>");
    onvif_write_profile(call, "trt:Profiles");
    g_string_append(call->body, "</trt:GetProfilesResponse>");
    onvif_call_return(call);
}


void onvif_media_get_profile(OnvifCall *call) {
    if (!onvif_call_check_profile(call, ONVIF_NS_TRT))
        return;
    g_string_append(call->body, "<trt:GetProfileResponse>");
    onvif_write_profile(call, "trt:Profile");
    g_string_append(call->body, "</trt:GetProfileResponse>");
    onvif_call_return(call);
}

void onvif_media_get_video_sources(OnvifCall *call) {
    const OnvifConfig *c = call->gateway->config;
    g_string_append_printf(call->body,
        "<trt:GetVideoSourcesResponse><trt:VideoSources token=\"" ONVIF_TOKEN_VIDEO_SOURCE "\">"
        "<tt:Framerate>%u</tt:Framerate><tt:Resolution><tt:Width>%u</tt:Width>"
        "<tt:Height>%u</tt:Height></tt:Resolution></trt:VideoSources></trt:GetVideoSourcesResponse>",
        c->frame_rate, c->width, c->height);
    onvif_call_return(call);
}

void onvif_media_get_stream_uri(OnvifCall *call) {
    if (!onvif_call_check_profile(call, ONVIF_NS_TRT))
        return;
    g_string_append(call->body, "<trt:GetStreamUriResponse><trt:MediaUri><tt:Uri>");
    onvif_xml_escape(call->body, call->gateway->config->stream_uri);
    g_string_append(call->body, "</tt:Uri><tt:InvalidAfterConnect>false</tt:InvalidAfterConnect>"
                                "<tt:InvalidAfterReboot>false</tt:InvalidAfterReboot>"
                                "<tt:Timeout>PT0S</tt:Timeout></trt:MediaUri></trt:GetStreamUriResponse>");
    onvif_call_return(call);
}
