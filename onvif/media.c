/* The Media service: one profile with the video source and encoder of the camera's stream (as
 * the key file describes it) and the PTZ configuration of the head. */
#include <string.h>

#include "operations.h"

void onvif_write_video_source_configuration(OnvifCall *call, const char *element) {
    const OnvifConfig *c = call->gateway->config;
    g_string_append_printf(call->body,
        "<%s token=\"" ONVIF_TOKEN_VIDEO_SOURCE_CONFIG "\">"
        "<tt:Name>" ONVIF_TOKEN_VIDEO_SOURCE_CONFIG "</tt:Name><tt:UseCount>1</tt:UseCount>"
        "<tt:SourceToken>" ONVIF_TOKEN_VIDEO_SOURCE "</tt:SourceToken>"
        "<tt:Bounds x=\"0\" y=\"0\" width=\"%u\" height=\"%u\"/></%s>",
        element, c->width, c->height, element);
}

static void write_video_encoder_configuration(OnvifCall *call, const char *element) {
    const OnvifConfig *c = call->gateway->config;
    GString *b = call->body;
    g_string_append_printf(b,
        "<%s token=\"" ONVIF_TOKEN_VIDEO_ENCODER_CONFIG "\">"
        "<tt:Name>" ONVIF_TOKEN_VIDEO_ENCODER_CONFIG "</tt:Name><tt:UseCount>1</tt:UseCount>"
        "<tt:Encoding>%s</tt:Encoding>"
        "<tt:Resolution><tt:Width>%u</tt:Width><tt:Height>%u</tt:Height></tt:Resolution>"
        "<tt:Quality>5</tt:Quality><tt:RateControl><tt:FrameRateLimit>%u</tt:FrameRateLimit>"
        "<tt:EncodingInterval>1</tt:EncodingInterval><tt:BitrateLimit>%u</tt:BitrateLimit>"
        "</tt:RateControl>",
        element, c->encoding, c->width, c->height, c->frame_rate, c->bitrate_kbps);
    if (strcmp(c->encoding, "H264") == 0)
        g_string_append_printf(b, "<tt:H264><tt:GovLength>%u</tt:GovLength>"
                                  "<tt:H264Profile>Main</tt:H264Profile></tt:H264>",
                               c->frame_rate);
    g_string_append_printf(b, "<tt:Multicast><tt:Address><tt:Type>IPv4</tt:Type>"
                              "<tt:IPv4Address>0.0.0.0</tt:IPv4Address></tt:Address><tt:Port>0</tt:Port>"
                              "<tt:TTL>1</tt:TTL><tt:AutoStart>false</tt:AutoStart></tt:Multicast>"
                              "<tt:SessionTimeout>PT60S</tt:SessionTimeout></%s>",
                           element);
}

void onvif_write_profile(OnvifCall *call, const char *element) {
    g_string_append_printf(call->body,
                           "<%s token=\"" ONVIF_TOKEN_PROFILE "\" fixed=\"true\">"
                           "<tt:Name>" ONVIF_TOKEN_PROFILE "</tt:Name>",
                           element);
    onvif_write_video_source_configuration(call, "tt:VideoSourceConfiguration");
    write_video_encoder_configuration(call, "tt:VideoEncoderConfiguration");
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

/* ---- The stream's configurations and the snapshot ---- */

void onvif_media_get_snapshot_uri(OnvifCall *call) {
    if (!onvif_call_check_profile(call, ONVIF_NS_TRT))
        return;
    g_string_append(call->body, "<trt:GetSnapshotUriResponse><trt:MediaUri><tt:Uri>");
    onvif_xml_escape(call->body, call->gateway->config->snapshot_uri);
    g_string_append(call->body, "</tt:Uri><tt:InvalidAfterConnect>false</tt:InvalidAfterConnect>"
                                "<tt:InvalidAfterReboot>false</tt:InvalidAfterReboot>"
                                "<tt:Timeout>PT0S</tt:Timeout></trt:MediaUri></trt:GetSnapshotUriResponse>");
    onvif_call_return(call);
}

void onvif_media_get_video_source_configurations(OnvifCall *call) {
    g_string_append(call->body, "<trt:GetVideoSourceConfigurationsResponse>");
    onvif_write_video_source_configuration(call, "trt:Configurations");
    g_string_append(call->body, "</trt:GetVideoSourceConfigurationsResponse>");
    onvif_call_return(call);
}

void onvif_media_get_video_encoder_configurations(OnvifCall *call) {
    g_string_append(call->body, "<trt:GetVideoEncoderConfigurationsResponse>");
    write_video_encoder_configuration(call, "trt:Configurations");
    g_string_append(call->body, "</trt:GetVideoEncoderConfigurationsResponse>");
    onvif_call_return(call);
}

/* A ConfigurationToken (required unless optional) that must name the stream's encoder. */
static gboolean check_encoder_token(OnvifCall *call, gboolean optional) {
    char *token = onvif_child_text(call->op, ONVIF_NS_TRT, "ConfigurationToken");
    if (token == NULL) {
        if (!optional)
            onvif_call_fail(call, "env:Sender", "ter:InvalidArgs", NULL, "ConfigurationToken is missing");
        return optional;
    }
    gboolean ok = strcmp(g_strstrip(token), ONVIF_TOKEN_VIDEO_ENCODER_CONFIG) == 0;
    if (!ok)
        onvif_call_fail(call, "env:Sender", "ter:InvalidArgVal", "ter:NoConfig",
                        "there is no video encoder configuration \"%s\"", token);
    g_free(token);
    return ok;
}

void onvif_media_get_video_encoder_configuration(OnvifCall *call) {
    if (!check_encoder_token(call, FALSE))
        return;
    g_string_append(call->body, "<trt:GetVideoEncoderConfigurationResponse>");
    write_video_encoder_configuration(call, "trt:Configuration");
    g_string_append(call->body, "</trt:GetVideoEncoderConfigurationResponse>");
    onvif_call_return(call);
}

static void write_int_range(GString *b, const char *element, guint min, guint max) {
    g_string_append_printf(b, "<tt:%s><tt:Min>%u</tt:Min><tt:Max>%u</tt:Max></tt:%s>", element, min,
                           max, element);
}

/* The options of the one stream: exactly what the key file describes, since the camera's
 * encoder is outside this project and cannot be set from here. */
void onvif_media_get_video_encoder_configuration_options(OnvifCall *call) {
    const OnvifConfig *c = call->gateway->config;
    if (!check_encoder_token(call, TRUE))
        return;
    if (onvif_child(call->op, ONVIF_NS_TRT, "ProfileToken") != NULL &&
        !onvif_call_check_profile(call, ONVIF_NS_TRT))
        return;
    GString *b = call->body;
    g_string_append(b, "<trt:GetVideoEncoderConfigurationOptionsResponse><trt:Options>");
    write_int_range(b, "QualityRange", 5, 5);
    const char *element = strcmp(c->encoding, "H264") == 0 ? "H264"
                          : strcmp(c->encoding, "JPEG") == 0 ? "JPEG" : "MPEG4";
    g_string_append_printf(b, "<tt:%s><tt:ResolutionsAvailable><tt:Width>%u</tt:Width>"
                              "<tt:Height>%u</tt:Height></tt:ResolutionsAvailable>",
                           element, c->width, c->height);
    if (strcmp(element, "JPEG") != 0)
        write_int_range(b, "GovLengthRange", c->frame_rate, c->frame_rate);
    write_int_range(b, "FrameRateRange", c->frame_rate, c->frame_rate);
    write_int_range(b, "EncodingIntervalRange", 1, 1);
    if (strcmp(element, "H264") == 0)
        g_string_append(b, "<tt:H264ProfilesSupported>Main</tt:H264ProfilesSupported>");
    else if (strcmp(element, "MPEG4") == 0)
        g_string_append(b, "<tt:Mpeg4ProfilesSupported>SP</tt:Mpeg4ProfilesSupported>");
    g_string_append_printf(b, "</tt:%s></trt:Options></trt:GetVideoEncoderConfigurationOptionsResponse>",
                           element);
    onvif_call_return(call);
}
