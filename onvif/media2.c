/* The Media2 service (ver20/media): the same one profile as the Media service, in Media2's
 * shapes, for clients that prefer it. Its namespace prefix is declared on each answer. */
#include <string.h>

#include "operations.h"

#define TR2 " xmlns:tr2=\"" ONVIF_NS_TR2 "\""

/* Media2 names encodings as RTP does. */
static const char *media2_encoding(const char *encoding) {
    return strcmp(encoding, "MPEG4") == 0 ? "MPV4-ES" : encoding;
}

static void write_video_encoder2(OnvifCall *call) {
    const OnvifConfig *c = call->gateway->config;
    GString *b = call->body;
    g_string_append(b, "<tr2:VideoEncoder token=\"" ONVIF_TOKEN_VIDEO_ENCODER_CONFIG "\"");
    if (strcmp(c->encoding, "JPEG") != 0)
        g_string_append_printf(b, " GovLength=\"%u\"", c->frame_rate);
    if (strcmp(c->encoding, "H264") == 0)
        g_string_append(b, " Profile=\"Main\"");
    g_string_append_printf(b,
        "><tt:Name>" ONVIF_TOKEN_VIDEO_ENCODER_CONFIG "</tt:Name><tt:UseCount>1</tt:UseCount>"
        "<tt:Encoding>%s</tt:Encoding>"
        "<tt:Resolution><tt:Width>%u</tt:Width><tt:Height>%u</tt:Height></tt:Resolution>"
        "<tt:RateControl ConstantBitRate=\"false\"><tt:FrameRateLimit>%u</tt:FrameRateLimit>"
        "<tt:BitrateLimit>%u</tt:BitrateLimit></tt:RateControl>"
        "<tt:Quality>5</tt:Quality></tr2:VideoEncoder>",
        media2_encoding(c->encoding), c->width, c->height, c->frame_rate, c->bitrate_kbps);
}

void onvif_media2_get_service_capabilities(OnvifCall *call) {
    g_string_append(call->body,
        "<tr2:GetServiceCapabilitiesResponse" TR2 "><tr2:Capabilities SnapshotUri=\"true\" "
        "Rotation=\"false\" VideoSourceMode=\"false\" OSD=\"false\">"
        "<tr2:ProfileCapabilities MaximumNumberOfProfiles=\"1\" ConfigurationsSupported=\"VideoSource "
        "VideoEncoder PTZ\"/>"
        "<tr2:StreamingCapabilities RTSPStreaming=\"true\" RTPMulticast=\"false\" RTP_RTSP_TCP=\"true\" "
        "NonAggregateControl=\"false\"/></tr2:Capabilities></tr2:GetServiceCapabilitiesResponse>");
    onvif_call_return(call);
}

/* Token and Type are optional: a Token other than the one profile's gives none; the
 * configurations are given whatever the Types (a client takes what it asked for). */
void onvif_media2_get_profiles(OnvifCall *call) {
    char *token = onvif_child_text(call->op, ONVIF_NS_TR2, "Token");
    gboolean none = token != NULL && strcmp(g_strstrip(token), ONVIF_TOKEN_PROFILE) != 0;
    g_free(token);
    if (none) {
        onvif_call_fail(call, "env:Sender", "ter:InvalidArgVal", "ter:NoProfile",
                        "there is no such profile");
        return;
    }
    g_string_append(call->body, "<tr2:GetProfilesResponse" TR2 "><tr2:Profiles token=\"" ONVIF_TOKEN_PROFILE
                                "\" fixed=\"true\"><tr2:Name>" ONVIF_TOKEN_PROFILE "</tr2:Name>"
                                "<tr2:Configurations>");
    onvif_write_video_source_configuration(call, "tr2:VideoSource");
    write_video_encoder2(call);
    onvif_write_ptz_configuration(call, "tr2:PTZ");
    g_string_append(call->body, "</tr2:Configurations></tr2:Profiles></tr2:GetProfilesResponse>");
    onvif_call_return(call);
}

/* Protocol: RTSP (and its TCP interleaving) is what the camera's stream offers. */
void onvif_media2_get_stream_uri(OnvifCall *call) {
    char *protocol = onvif_child_text(call->op, ONVIF_NS_TR2, "Protocol");
    if (protocol == NULL) {
        onvif_call_fail(call, "env:Sender", "ter:InvalidArgs", NULL, "Protocol is missing");
        return;
    }
    g_strstrip(protocol);
    gboolean rtsp = strcmp(protocol, "RTSP") == 0 || strcmp(protocol, "RtspUnicast") == 0 ||
                    strcmp(protocol, "RTP-Unicast") == 0 || strcmp(protocol, "RtspOverHttp") == 0;
    if (!rtsp) {
        onvif_call_fail(call, "env:Sender", "ter:InvalidArgVal", "ter:InvalidStreamSetup",
                        "the stream is served over RTSP, not \"%s\"", protocol);
        g_free(protocol);
        return;
    }
    g_free(protocol);
    if (!onvif_call_check_profile(call, ONVIF_NS_TR2))
        return;
    g_string_append(call->body, "<tr2:GetStreamUriResponse" TR2 "><tr2:Uri>");
    onvif_xml_escape(call->body, call->gateway->config->stream_uri);
    g_string_append(call->body, "</tr2:Uri></tr2:GetStreamUriResponse>");
    onvif_call_return(call);
}

void onvif_media2_get_snapshot_uri(OnvifCall *call) {
    if (!onvif_call_check_profile(call, ONVIF_NS_TR2))
        return;
    g_string_append(call->body, "<tr2:GetSnapshotUriResponse" TR2 "><tr2:Uri>");
    onvif_xml_escape(call->body, call->gateway->config->snapshot_uri);
    g_string_append(call->body, "</tr2:Uri></tr2:GetSnapshotUriResponse>");
    onvif_call_return(call);
}
