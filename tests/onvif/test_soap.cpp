// Requests in-process, without HTTP and without pantiltd: the parser's refusals, and the
// operations' checks, which all come before the head is asked. The head here is never
// reachable, so a request that got past its checks ends in env:Receiver/ter:Action.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include <unistd.h>

#include <glib/gstdio.h>

#include "operations.h"
#include "soap.h"

namespace {

std::string envelope(const std::string &body, const char *ns = ONVIF_NS_ENV) {
    return std::string("<s:Envelope xmlns:s=\"") + ns +
           "\" xmlns:tptz=\"" ONVIF_NS_TPTZ "\" xmlns:tt=\"" ONVIF_NS_TT "\" xmlns:tds=\"" ONVIF_NS_TDS
           "\" xmlns:trt=\"" ONVIF_NS_TRT "\"><s:Body>" + body + "</s:Body></s:Envelope>";
}

// A request with a SOAP Header.
std::string headed(const std::string &header, const std::string &body) {
    std::string e = envelope(body);
    return e.replace(e.find("<s:Body>"), 0, "<s:Header>" + header + "</s:Header>");
}

const std::string UNKNOWN_BLOCK = "<x:Trace xmlns:x=\"http://example.org/trace\" ";

struct Result {
    bool done = false;
    bool failed = false;
    std::string code, subcode, subsubcode, body;
    guint status = 0;
};

class Gateway : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = g_dir_make_tmp("onvif-test-XXXXXX", nullptr);
        ASSERT_NE(dir_, nullptr);
        gw_.config = onvif_config_new_default();
        g_free(gw_.config->state_file);
        gw_.config->state_file = g_build_filename(dir_, "state", nullptr);
        gw_.state = onvif_state_load(gw_.config->state_file, gw_.config->max_presets, nullptr);
        gw_.head = onvif_head_new(nullptr, nullptr);
        ASSERT_NE(gw_.state, nullptr);
    }
    void TearDown() override {
        onvif_gateway_cancel_continuous(&gw_);
        onvif_head_free(gw_.head);
        onvif_state_free(gw_.state);
        g_unlink(gw_.config->state_file);
        onvif_config_free(gw_.config);
        g_rmdir(dir_);
        g_free(dir_);
    }

    static void finished(OnvifCall *call, gpointer user_data) {
        auto *r = static_cast<Result *>(user_data);
        r->done = true;
        r->failed = call->failed;
        if (call->failed) {
            r->code = call->fault.code;
            r->subcode = call->fault.subcode != nullptr ? call->fault.subcode : "";
            r->subsubcode = call->fault.subsubcode != nullptr ? call->fault.subsubcode : "";
        }
        GBytes *b = onvif_call_response(call, &r->status);
        r->body.assign(static_cast<const char *>(g_bytes_get_data(b, nullptr)), g_bytes_get_size(b));
        g_bytes_unref(b);
        onvif_call_free(call);
    }

    Result run(const std::string &request, OnvifLevel level = ONVIF_LEVEL_ADMINISTRATOR) {
        Result r;
        onvif_dispatch(&gw_, request.data(), request.size(), level, "http://127.0.0.1:8080", finished, &r);
        for (int i = 0; i < 1000 && !r.done; i++)
            g_main_context_iteration(nullptr, TRUE);
        EXPECT_TRUE(r.done);
        return r;
    }

    OnvifGateway gw_{};
    char *dir_ = nullptr;
};

struct FaultCase {
    const char *what;
    std::string request;
    const char *code, *subcode, *subsubcode;
};

const std::string P = "<tptz:ProfileToken>PanTiltProfile</tptz:ProfileToken>";

std::string absolute(const char *x, const char *y, const char *extra = "") {
    return envelope("<tptz:AbsoluteMove>" + P + "<tptz:Position><tt:PanTilt x=\"" + x + "\" y=\"" + y +
                    "\" " + extra + "/></tptz:Position></tptz:AbsoluteMove>");
}

TEST_F(Gateway, RefusesWhatIsNoSafeSoapRequest) {
    const FaultCase cases[] = {
        {"malformed", "<s:Envelope xmlns:s=\"" ONVIF_NS_ENV "\"><s:Body>", "env:Sender", "ter:WellFormed", ""},
        {"not XML", "GET / HTTP/1.0", "env:Sender", "ter:WellFormed", ""},
        {"empty", "", "env:Sender", "ter:WellFormed", ""},
        {"external entity",
         "<?xml version=\"1.0\"?><!DOCTYPE s [<!ENTITY xxe SYSTEM \"file:///etc/passwd\">]>" +
             envelope("<tds:GetHostname>&xxe;</tds:GetHostname>"),
         "env:Sender", "ter:WellFormed", ""},
        {"nested entities",
         "<!DOCTYPE s [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
         "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">]>" +
             envelope("<tds:GetHostname>&d;&d;&d;&d;</tds:GetHostname>"),
         "env:Sender", "ter:WellFormed", ""},
        {"a DTD without entities", "<!DOCTYPE x SYSTEM \"http://127.0.0.1:1/x.dtd\">" + envelope("<tds:GetHostname/>"),
         "env:Sender", "ter:WellFormed", ""},
        {"undeclared entity", envelope("<tds:GetHostname>&xxe;</tds:GetHostname>"), "env:Sender", "ter:WellFormed", ""},
        {"SOAP 1.1", envelope("<tds:GetHostname/>", ONVIF_NS_SOAP11), "env:VersionMismatch", "", ""},
        {"no envelope", "<Hello/>", "env:Sender", "ter:TagMismatch", ""},
        {"empty body", envelope(""), "env:Sender", "ter:InvalidArgs", ""},
        {"unknown namespace", envelope("<x:GetStatus xmlns:x=\"urn:nothing\"/>"), "env:Sender", "ter:Namespace", ""},
        {"unknown operation", envelope("<tptz:GeoMove>" + P + "</tptz:GeoMove>"), "env:Receiver",
         "ter:ActionNotSupported", ""},
        {"no namespace", envelope("<GetStatus/>"), "env:Sender", "ter:Namespace", ""},
        {"unknown header block, mustUnderstand=true",
         headed(UNKNOWN_BLOCK + "s:mustUnderstand=\"true\">on</x:Trace>", "<tds:GetHostname/>"),
         "env:MustUnderstand", "", ""},
        {"unknown header block, mustUnderstand=1",
         headed(UNKNOWN_BLOCK + "s:mustUnderstand=\"1\"/>", "<tds:GetHostname/>"), "env:MustUnderstand", "", ""},
        {"unknown header block for the next node",
         headed(UNKNOWN_BLOCK + "s:mustUnderstand=\"1\" s:role=\"" ONVIF_NS_ENV "/role/next\"/>",
                "<tds:GetHostname/>"),
         "env:MustUnderstand", "", ""},
        {"two Bodies", envelope("<tds:GetHostname/></s:Body><s:Body><tds:GetHostname/>"), "env:Sender",
         "ter:TagMismatch", ""},
        {"an element after the Body",
         [] {
             std::string e = envelope("<tds:GetHostname/>");
             return e.replace(e.rfind("</s:Envelope>"), 0, "<x:Extra xmlns:x=\"urn:x\"/>");
         }(),
         "env:Sender", "ter:TagMismatch", ""},
    };
    for (const FaultCase &c : cases) {
        Result r = run(c.request);
        EXPECT_TRUE(r.failed) << c.what;
        EXPECT_EQ(r.code, c.code) << c.what;
        EXPECT_EQ(r.subcode, c.subcode) << c.what;
        EXPECT_EQ(r.subsubcode, c.subsubcode) << c.what;
        EXPECT_EQ(r.status, 400u + (r.code == "env:Receiver" || r.code == "env:MustUnderstand" ? 100u : 0u))
            << c.what;
        EXPECT_EQ(r.body.find("root:"), std::string::npos) << c.what << ": no file content leaks";
        EXPECT_EQ(r.body.find("aaaaaaaaaa"), std::string::npos) << c.what << ": nothing expanded";
    }
}

// Header blocks that do not stop a request: not marked, marked false, meant for another
// node, or ones the gateway processes.
TEST_F(Gateway, ServesHeaderBlocksItNeedNotUnderstand) {
    const std::pair<const char *, std::string> cases[] = {
        {"not marked", UNKNOWN_BLOCK + "/>"},
        {"marked false", UNKNOWN_BLOCK + "s:mustUnderstand=\"false\"/>"},
        {"marked 0", UNKNOWN_BLOCK + "s:mustUnderstand=\"0\"/>"},
        {"for no node", UNKNOWN_BLOCK + "s:mustUnderstand=\"true\" s:role=\"" ONVIF_NS_ENV "/role/none\"/>"},
        {"for another node", UNKNOWN_BLOCK + "s:mustUnderstand=\"true\" s:role=\"urn:elsewhere\"/>"},
        {"WS-Addressing Action",
         "<a:Action xmlns:a=\"http://www.w3.org/2005/08/addressing\" s:mustUnderstand=\"1\">"
         "http://www.onvif.org/ver10/device/wsdl/GetHostname</a:Action>"},
    };
    for (const auto &c : cases) {
        Result r = run(headed(c.second, "<tds:GetHostname/>"));
        EXPECT_FALSE(r.failed) << c.first << ": " << r.code;
        EXPECT_EQ(r.status, 200u) << c.first;
    }
}

// libxml2's own reports (an unknown encoding, bytes that are no UTF-8) stay out of stderr:
// they are in the answer's fault.
TEST_F(Gateway, LibxmlPrintsNothing) {
    char path[] = "/tmp/onvif-stderr-XXXXXX";
    int fd = g_mkstemp(path);
    ASSERT_GE(fd, 0);
    fflush(stderr);
    int saved = dup(2);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(dup2(fd, 2), 2);
    Result unknown = run("<?xml version=\"1.0\" encoding=\"no-such-coding\"?>" + envelope("<tds:GetHostname/>"));
    Result latin = run("<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + envelope("<tds:GetHostname>\xff\xfe</tds:GetHostname>"));
    Result ascii = run("<?xml version=\"1.0\" encoding=\"US-ASCII\"?>" + envelope("<tds:GetHostname>\xe9</tds:GetHostname>"));
    Result euc = run("<?xml version=\"1.0\" encoding=\"EUC-JP\"?>" + envelope("<tds:GetHostname>\xff\xfe\xff</tds:GetHostname>"));
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    char *text = nullptr;
    gsize length = 0;
    ASSERT_TRUE(g_file_get_contents(path, &text, &length, nullptr));
    close(fd);
    g_unlink(path);
    EXPECT_TRUE(unknown.failed);
    EXPECT_TRUE(latin.failed);
    EXPECT_TRUE(ascii.failed);
    EXPECT_TRUE(euc.failed);
    EXPECT_EQ(length, 0u) << text;
    g_free(text);
}

TEST_F(Gateway, OutOfSpaceValuesNeverReachTheHead) {
    const std::string cm = "<tptz:ContinuousMove>" + P;
    const FaultCase cases[] = {
        {"pan beyond 1", absolute("1.0001", "0"), "env:Sender", "ter:InvalidArgVal", "ter:InvalidPosition"},
        {"tilt below -1", absolute("0", "-1.5"), "env:Sender", "ter:InvalidArgVal", "ter:InvalidPosition"},
        {"NaN", absolute("NaN", "0"), "env:Sender", "ter:InvalidArgVal", "ter:InvalidPosition"},
        {"INF", absolute("0", "INF"), "env:Sender", "ter:InvalidArgVal", "ter:InvalidPosition"},
        {"1e309", absolute("1e309", "0"), "env:Sender", "ter:InvalidArgVal", "ter:InvalidPosition"},
        {"empty number", absolute("", "0"), "env:Sender", "ter:InvalidArgVal", "ter:InvalidPosition"},
        // The degree range is pantiltd's frame: without pantiltd there is none to move in.
        {"degrees without pantiltd's frame",
         absolute("10", "95", "space=\"http://www.onvif.org/ver10/tptz/PanTiltSpaces/SphericalPositionSpaceDegrees\""),
         "env:Receiver", "ter:Action", ""},
        {"an unknown space", absolute("0", "0", "space=\"urn:elsewhere\""), "env:Sender", "ter:InvalidArgVal",
         "ter:SpaceNotSupported"},
        {"zoom on a head without zoom",
         envelope("<tptz:AbsoluteMove>" + P + "<tptz:Position><tt:Zoom x=\"0.5\"/></tptz:Position></tptz:AbsoluteMove>"),
         "env:Sender", "ter:InvalidArgVal", "ter:InvalidPosition"},
        {"speed above 1",
         envelope("<tptz:AbsoluteMove>" + P + "<tptz:Position><tt:PanTilt x=\"0\" y=\"0\"/></tptz:Position>"
                  "<tptz:Speed><tt:PanTilt x=\"1.5\" y=\"0.5\"/></tptz:Speed></tptz:AbsoluteMove>"),
         "env:Sender", "ter:InvalidArgVal", "ter:InvalidSpeed"},
        {"negative speed",
         envelope("<tptz:AbsoluteMove>" + P + "<tptz:Position><tt:PanTilt x=\"0\" y=\"0\"/></tptz:Position>"
                  "<tptz:Speed><tt:PanTilt x=\"-0.1\" y=\"0.5\"/></tptz:Speed></tptz:AbsoluteMove>"),
         "env:Sender", "ter:InvalidArgVal", "ter:InvalidSpeed"},
        {"a zoom speed beyond its space",
         envelope("<tptz:AbsoluteMove>" + P + "<tptz:Position><tt:PanTilt x=\"0\" y=\"0\"/></tptz:Position>"
                  "<tptz:Speed><tt:PanTilt x=\"0.5\" y=\"0.5\"/><tt:Zoom x=\"1.5\"/></tptz:Speed></tptz:AbsoluteMove>"),
         "env:Sender", "ter:InvalidArgVal", "ter:InvalidSpeed"},
        {"a zoom speed that is no number",
         envelope("<tptz:AbsoluteMove>" + P + "<tptz:Position><tt:PanTilt x=\"0\" y=\"0\"/></tptz:Position>"
                  "<tptz:Speed><tt:Zoom x=\"NaN\"/></tptz:Speed></tptz:AbsoluteMove>"),
         "env:Sender", "ter:InvalidArgVal", "ter:InvalidSpeed"},
        {"zoom in a translation",
         envelope("<tptz:RelativeMove>" + P + "<tptz:Translation><tt:PanTilt x=\"0.1\" y=\"0\"/><tt:Zoom x=\"0.1\"/>"
                  "</tptz:Translation></tptz:RelativeMove>"),
         "env:Sender", "ter:InvalidArgVal", "ter:InvalidTranslation"},
        {"zoom in a velocity",
         envelope(cm + "<tptz:Velocity><tt:PanTilt x=\"0.1\" y=\"0\"/><tt:Zoom x=\"-0.2\"/></tptz:Velocity></tptz:ContinuousMove>"),
         "env:Sender", "ter:InvalidArgVal", "ter:InvalidVelocity"},
        {"no home set", envelope("<tptz:GotoHomePosition>" + P + "</tptz:GotoHomePosition>"),
         "env:Sender", "ter:InvalidArgVal", "ter:NoHomePosition"},
        {"translation beyond 1",
         envelope("<tptz:RelativeMove>" + P + "<tptz:Translation><tt:PanTilt x=\"2\" y=\"0\"/></tptz:Translation>"
                  "</tptz:RelativeMove>"),
         "env:Sender", "ter:InvalidArgVal", "ter:InvalidTranslation"},
        {"translation NaN",
         envelope("<tptz:RelativeMove>" + P + "<tptz:Translation><tt:PanTilt x=\"0\" y=\"nan\"/></tptz:Translation>"
                  "</tptz:RelativeMove>"),
         "env:Sender", "ter:InvalidArgVal", "ter:InvalidTranslation"},
        {"velocity beyond 1", envelope(cm + "<tptz:Velocity><tt:PanTilt x=\"0\" y=\"-1.01\"/></tptz:Velocity></tptz:ContinuousMove>"),
         "env:Sender", "ter:InvalidArgVal", "ter:InvalidVelocity"},
        {"velocity 1e309", envelope(cm + "<tptz:Velocity><tt:PanTilt x=\"1e309\" y=\"0\"/></tptz:Velocity></tptz:ContinuousMove>"),
         "env:Sender", "ter:InvalidArgVal", "ter:InvalidVelocity"},
        {"timeout too long",
         envelope(cm + "<tptz:Velocity><tt:PanTilt x=\"0.5\" y=\"0\"/></tptz:Velocity><tptz:Timeout>PT61S</tptz:Timeout></tptz:ContinuousMove>"),
         "env:Sender", "ter:InvalidArgVal", "ter:TimeoutNotSupported"},
        {"timeout too short",
         envelope(cm + "<tptz:Velocity><tt:PanTilt x=\"0.5\" y=\"0\"/></tptz:Velocity><tptz:Timeout>PT0.05S</tptz:Timeout></tptz:ContinuousMove>"),
         "env:Sender", "ter:InvalidArgVal", "ter:TimeoutNotSupported"},
        {"timeout malformed",
         envelope(cm + "<tptz:Velocity><tt:PanTilt x=\"0.5\" y=\"0\"/></tptz:Velocity><tptz:Timeout>5</tptz:Timeout></tptz:ContinuousMove>"),
         "env:Sender", "ter:InvalidArgVal", "ter:TimeoutNotSupported"},
        {"missing ProfileToken", envelope("<tptz:Stop/>"), "env:Sender", "ter:InvalidArgs", ""},
        {"unknown ProfileToken", envelope("<tptz:GetStatus><tptz:ProfileToken>other</tptz:ProfileToken></tptz:GetStatus>"),
         "env:Sender", "ter:InvalidArgVal", "ter:NoProfile"},
        {"unknown preset", envelope("<tptz:GotoPreset>" + P + "<tptz:PresetToken>preset-9</tptz:PresetToken></tptz:GotoPreset>"),
         "env:Sender", "ter:InvalidArgVal", "ter:NoToken"},
        {"bad preset name", envelope("<tptz:SetPreset>" + P + "<tptz:PresetName>" + std::string(65, 'n') +
                                     "</tptz:PresetName></tptz:SetPreset>"),
         "env:Sender", "ter:InvalidArgVal", "ter:InvalidPresetName"},
        {"unknown node", envelope("<tptz:GetNode><tptz:NodeToken>x</tptz:NodeToken></tptz:GetNode>"),
         "env:Sender", "ter:InvalidArgVal", "ter:NoEntity"},
        {"unknown category", envelope("<tds:GetCapabilities><tds:Category>Imaging</tds:Category></tds:GetCapabilities>"),
         "env:Receiver", "ter:ActionNotSupported", "ter:NoSuchService"},
    };
    for (const FaultCase &c : cases) {
        Result r = run(c.request);
        EXPECT_TRUE(r.failed) << c.what;
        EXPECT_EQ(r.code, c.code) << c.what;
        EXPECT_EQ(r.subcode, c.subcode) << c.what;
        EXPECT_EQ(r.subsubcode, c.subsubcode) << c.what;
    }
    // The same requests made valid reach for the head, which is away.
    // A zoom speed is taken (and ignored): beside the pan/tilt speed, alone, or zero zooms.
    const std::string zoom_speed =
        envelope("<tptz:AbsoluteMove>" + P + "<tptz:Position><tt:PanTilt x=\"0\" y=\"0\"/><tt:Zoom x=\"0\"/>"
                 "</tptz:Position><tptz:Speed><tt:PanTilt x=\"0.5\" y=\"0.5\"/><tt:Zoom x=\"0.5\"/></tptz:Speed>"
                 "</tptz:AbsoluteMove>");
    const std::string zoom_alone =
        envelope("<tptz:AbsoluteMove>" + P + "<tptz:Position><tt:PanTilt x=\"0\" y=\"0\"/></tptz:Position>"
                 "<tptz:Speed><tt:Zoom x=\"1\"/></tptz:Speed></tptz:AbsoluteMove>");
    for (const std::string &req : {absolute("1", "-1"), absolute("-180", "-90",
                                   "space=\"http://www.onvif.org/ver10/tptz/PanTiltSpaces/SphericalPositionSpaceDegrees\""),
                                   zoom_speed, zoom_alone}) {
        Result r = run(req);
        EXPECT_EQ(r.code, "env:Receiver");
        EXPECT_EQ(r.subcode, "ter:Action");
    }
}

TEST_F(Gateway, LevelsFollowTheAccessClasses) {
    const std::string status = envelope("<tptz:GetStatus>" + P + "</tptz:GetStatus>");
    const std::string move = absolute("0", "0");
    const std::string preset = envelope("<tptz:SetPreset>" + P + "</tptz:SetPreset>");
    const std::string clock = envelope("<tds:GetSystemDateAndTime/>");
    struct {
        const std::string *request;
        OnvifLevel level;
        bool allowed;
    } cases[] = {
        {&clock, ONVIF_LEVEL_ANONYMOUS, true},   {&status, ONVIF_LEVEL_ANONYMOUS, false},
        {&status, ONVIF_LEVEL_USER, true},       {&move, ONVIF_LEVEL_USER, false},
        {&move, ONVIF_LEVEL_OPERATOR, true},     {&preset, ONVIF_LEVEL_OPERATOR, false},
        {&preset, ONVIF_LEVEL_ADMINISTRATOR, true},
    };
    for (const auto &c : cases) {
        Result r = run(*c.request, c.level);
        EXPECT_EQ(r.subcode == "ter:NotAuthorized", !c.allowed) << onvif_level_name(c.level) << ' ' << *c.request;
    }
}

TEST_F(Gateway, AnswersCarryTheWsdlNamespaces) {
    Result r = run(envelope("<tptz:GetConfigurationOptions><tptz:ConfigurationToken>PTZConfig</tptz:ConfigurationToken>"
                            "</tptz:GetConfigurationOptions>"));
    ASSERT_FALSE(r.failed);
    EXPECT_NE(r.body.find("<tt:PTZTimeout><tt:Min>PT0.1S</tt:Min><tt:Max>PT60S</tt:Max></tt:PTZTimeout>"), std::string::npos);
    EXPECT_NE(r.body.find("xmlns:tptz=\"" ONVIF_NS_TPTZ "\""), std::string::npos);
    // The answer is itself a request-grade document: it parses under the same rules.
    OnvifEnvelope env;
    OnvifFault fault{};
    ASSERT_TRUE(onvif_envelope_parse(r.body.data(), r.body.size(), &env, &fault));
    EXPECT_STREQ(reinterpret_cast<const char *>(env.operation->name), "GetConfigurationOptionsResponse");
    onvif_envelope_clear(&env);

    r = run(envelope("<tds:GetDeviceInformation/>"));
    EXPECT_NE(r.body.find("<tds:FirmwareVersion>" ONVIF_VERSION "</tds:FirmwareVersion>"), std::string::npos);
}

TEST(OnvifSoap, EscapesTextAndDropsWhatXmlCannotHold) {
    GString *s = g_string_new(nullptr);
    onvif_xml_escape(s, "a<b>&\"c'\x01\xff\xc3\xa9");
    EXPECT_STREQ(s->str, "a&lt;b&gt;&amp;&quot;c&apos;\xEF\xBF\xBD\xEF\xBF\xBD\xc3\xa9");
    g_string_free(s, TRUE);
}

}  // namespace
