// The HTTP front's reading of request heads and chunk sizes: what is served, and the status
// of each refusal.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "http/http_head.h"

namespace {

std::string head(const std::string &fields, const char *line = "POST /onvif/device_service HTTP/1.1") {
    return std::string(line) + "\r\n" + fields + "\r\n";
}

const std::string HOST = "Host: 127.0.0.1\r\n";

struct HeadCase {
    const char *what;
    std::string head;
    guint status;
    OnvifHttpBody body;
    guint64 length;
};

TEST(OnvifHttpHead, ServesOnlyStrictFraming) {
    const std::string many_fields = [] {
        std::string f = HOST;
        for (int i = 1; i < 65; i++)
            f += "X-" + std::to_string(i) + ": 1\r\n";
        return f;
    }();
    const HeadCase cases[] = {
        {"Content-Length", head(HOST + "Content-Length: 12\r\n"), 0, ONVIF_HTTP_BODY_LENGTH, 12},
        {"no body", head(HOST, "GET / HTTP/1.1"), 0, ONVIF_HTTP_BODY_NONE, 0},
        {"chunked", head(HOST + "Transfer-Encoding: chunked\r\n"), 0, ONVIF_HTTP_BODY_CHUNKED, 0},
        {"chunked in capitals", head(HOST + "Transfer-Encoding: Chunked \r\n"), 0, ONVIF_HTTP_BODY_CHUNKED, 0},
        {"HTTP/1.0 without Host", head("Content-Length: 1\r\n", "POST / HTTP/1.0"), 0, ONVIF_HTTP_BODY_LENGTH, 1},
        {"leading empty lines", "\r\n\r\n" + head(HOST), 0, ONVIF_HTTP_BODY_NONE, 0},
        {"64 fields", head(many_fields.substr(0, many_fields.rfind("X-64"))), 0, ONVIF_HTTP_BODY_NONE, 0},
        {"space before the colon", head(HOST + "Content-Length : 12\r\n"), 400, ONVIF_HTTP_BODY_NONE, 0},
        {"signed length", head(HOST + "Content-Length: +12\r\n"), 400, ONVIF_HTTP_BODY_NONE, 0},
        {"negative length", head(HOST + "Content-Length: -1\r\n"), 400, ONVIF_HTTP_BODY_NONE, 0},
        {"empty length", head(HOST + "Content-Length: \r\n"), 400, ONVIF_HTTP_BODY_NONE, 0},
        {"length list", head(HOST + "Content-Length: 12, 12\r\n"), 400, ONVIF_HTTP_BODY_NONE, 0},
        {"length of 19 digits", head(HOST + "Content-Length: 1000000000000000000\r\n"), 400, ONVIF_HTTP_BODY_NONE, 0},
        {"two lengths", head(HOST + "Content-Length: 12\r\nContent-Length: 12\r\n"), 400, ONVIF_HTTP_BODY_NONE, 0},
        {"length and coding", head(HOST + "Content-Length: 12\r\nTransfer-Encoding: chunked\r\n"), 400,
         ONVIF_HTTP_BODY_NONE, 0},
        {"chunked, identity", head(HOST + "Transfer-Encoding: chunked, identity\r\n"), 501, ONVIF_HTTP_BODY_NONE, 0},
        {"gzip", head(HOST + "Transfer-Encoding: gzip\r\n"), 501, ONVIF_HTTP_BODY_NONE, 0},
        {"chunked twice", head(HOST + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"), 501,
         ONVIF_HTTP_BODY_NONE, 0},
        {"coding in HTTP/1.0", head("Transfer-Encoding: chunked\r\n", "POST / HTTP/1.0"), 400, ONVIF_HTTP_BODY_NONE, 0},
        {"no Host", head("Content-Length: 1\r\n"), 400, ONVIF_HTTP_BODY_NONE, 0},
        {"two Hosts", head(HOST + HOST), 400, ONVIF_HTTP_BODY_NONE, 0},
        {"folded field", head(HOST + "X-A: 1\r\n folded\r\n"), 400, ONVIF_HTTP_BODY_NONE, 0},
        {"control character", head(HOST + "X-A: a\x01" "b\r\n"), 400, ONVIF_HTTP_BODY_NONE, 0},
        {"bare CR in a value", head(HOST + "X-A: a\rb\r\n"), 400, ONVIF_HTTP_BODY_NONE, 0},
        {"space in a name", head(HOST + "X A: 1\r\n"), 400, ONVIF_HTTP_BODY_NONE, 0},
        {"no name", head(HOST + ": 1\r\n"), 400, ONVIF_HTTP_BODY_NONE, 0},
        {"no colon", head(HOST + "X-A\r\n"), 400, ONVIF_HTTP_BODY_NONE, 0},
        {"65 fields", head(many_fields), 431, ONVIF_HTTP_BODY_NONE, 0},
        {"field over 8 KiB", head(HOST + "X-A: " + std::string(8190, 'a') + "\r\n"), 431, ONVIF_HTTP_BODY_NONE, 0},
        {"request line over 8 KiB", head(HOST, ("GET /" + std::string(8200, 'a') + " HTTP/1.1").c_str()), 414,
         ONVIF_HTTP_BODY_NONE, 0},
        {"HTTP/2.0", head(HOST, "POST / HTTP/2.0"), 505, ONVIF_HTTP_BODY_NONE, 0},
        {"lower-case version", head(HOST, "POST / http/1.1"), 400, ONVIF_HTTP_BODY_NONE, 0},
        {"no target", head(HOST, "POST  HTTP/1.1"), 400, ONVIF_HTTP_BODY_NONE, 0},
        {"tab for a space", head(HOST, "POST\t/ HTTP/1.1"), 400, ONVIF_HTTP_BODY_NONE, 0},
        {"Expect other than 100-continue", head(HOST + "Expect: 200-ok\r\n"), 417, ONVIF_HTTP_BODY_NONE, 0},
        {"nothing", "\r\n", 400, ONVIF_HTTP_BODY_NONE, 0},
    };
    for (const HeadCase &c : cases) {
        OnvifHttpHead h;
        onvif_http_head_parse(c.head.data(), c.head.size(), &h);
        EXPECT_EQ(h.status, c.status) << c.what << ": " << (h.why != nullptr ? h.why : "");
        if (c.status == 0) {
            EXPECT_EQ(h.body, c.body) << c.what;
            EXPECT_EQ(h.length, c.length) << c.what;
        }
        onvif_http_head_clear(&h);
    }
}

// libsoup reads the head without the framing fields and Expect; the front adds the length.
TEST(OnvifHttpHead, RewritesTheFramingFieldsAway) {
    std::string in = head(HOST + "Transfer-Encoding: chunked\r\nExpect: 100-continue\r\nX-Kept: yes\r\n");
    OnvifHttpHead h;
    onvif_http_head_parse(in.data(), in.size(), &h);
    ASSERT_EQ(h.status, 0u);
    EXPECT_TRUE(h.expect_continue);
    EXPECT_EQ(std::string(h.rewritten->str), "POST /onvif/device_service HTTP/1.1\r\n" + HOST + "X-Kept: yes\r\n");
    onvif_http_head_clear(&h);
}

TEST(OnvifHttpHead, ReadsChunkSizesStrictly) {
    const struct {
        const char *line;
        bool ok;
        guint64 size;
    } cases[] = {
        {"10", true, 16},         {"a", true, 10},        {"Ff", true, 255},     {"FFFFFFFF", true, 0xFFFFFFFFu},
        {"0", true, 0},           {"5;name=value", true, 5}, {"5 ;ext", true, 5}, {"0x10", false, 0},
        {"-1", false, 0},         {"FFFFFFFFF", false, 0}, {"FFFFFFFFFFFFFFFFFFFF", false, 0},
        {"", false, 0},           {" 1", false, 0},       {"1 x", false, 0},     {"+1", false, 0},
        {"1;\x01", false, 0},
    };
    for (const auto &c : cases) {
        guint64 size = 12345;
        EXPECT_EQ(onvif_http_chunk_size(c.line, strlen(c.line), &size), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(size, c.size) << c.line;
        }
    }
}

TEST(OnvifHttpHead, ReadsTrailerFieldsLikeHeaderFields) {
    EXPECT_TRUE(onvif_http_field_valid("X-A: b", 6));
    EXPECT_TRUE(onvif_http_field_valid("X-A:", 4));
    EXPECT_FALSE(onvif_http_field_valid("X-A : b", 7));
    EXPECT_FALSE(onvif_http_field_valid(" X-A: b", 7));
    EXPECT_FALSE(onvif_http_field_valid("X-A: \x7f", 6));
    EXPECT_FALSE(onvif_http_field_valid("X-A b", 5));
}

} // namespace
