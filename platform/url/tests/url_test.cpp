// What callers read beyond the URL API fields: error texts, the host record, ports, loopback.
// The fields themselves are checked against Node in url_node_diff_test.cpp.

#include "platform/url/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvia::url {
namespace {

Url parse_ok(std::string_view input) {
    auto url = parse(input);
    EXPECT_TRUE(url.ok()) << input << ": " << (url.ok() ? "" : url.error().message);
    return std::move(url).value();
}

TEST(UrlErrors, EachFailureSaysWhatIsWrong) {
    struct {
        const char* input;
        const char* base;
        const char* message;
    } cases[] = {
        {"video.example", nullptr, "relative URL without a base"},
        {"", nullptr, "relative URL without a base"},
        {"1http://a", nullptr, "relative URL without a base"},
        {"x", "about:blank", "relative URL with a cannot-be-a-base base"},
        {"https://", nullptr, "empty host"},
        {"http://user@/x", nullptr, "empty host"},
        {"http://:80/", nullptr, "empty host"},
        {"http://h:65536/", nullptr, "invalid port number"},
        {"http://h:8a/", nullptr, "invalid port number"},
        {"ws://h:-1/", nullptr, "invalid port number"},
        {"http://exa mple.com/", nullptr, "invalid domain character"},
        {"http://a%25b/", nullptr, "invalid domain character"},
        {"sc://a b/", nullptr, "invalid domain character"},
        {"http://1.2.3.256/", nullptr, "invalid IPv4 address"},
        {"http://0x100000000/", nullptr, "invalid IPv4 address"},
        {"http://[1::2::3]/", nullptr, "invalid IPv6 address"},
        {"http://[::1/", nullptr, "invalid IPv6 address"},
        {"http://xn--a.com/", nullptr, "invalid international domain name"},
        {"http://xn--/", nullptr, "invalid international domain name"},
        {"http://\xC3\xA9xample.com/", nullptr, "non-ASCII domain names are not supported"},
        {"http://ex%C3%A4mple.com/", nullptr, "non-ASCII domain names are not supported"},
        {"http://%ff/", nullptr, "non-ASCII domain names are not supported"},
    };
    for (const auto& c : cases) {
        Result<Url> url = fail("no base");
        if (c.base) {
            auto base = parse(c.base);
            ASSERT_TRUE(base.ok());
            url = parse(c.input, &*base);
        } else {
            url = parse(c.input);
        }
        ASSERT_FALSE(url.ok()) << c.input;
        EXPECT_EQ(url.error().message, c.message) << c.input;
    }
}

TEST(UrlHost, RecordTellsTheKindOfHost) {
    struct {
        const char* input;
        HostType type;
        const char* hostname;
    } cases[] = {
        {"mailto:a@b", HostType::none, ""},
        {"sc:/p", HostType::none, ""},
        {"file:///p", HostType::empty, ""},
        {"file://localhost/p", HostType::empty, ""},
        {"sc:///p", HostType::empty, ""},
        {"https://Video.Example/x", HostType::domain, "video.example"},
        {"http://0x7f.1/", HostType::ipv4, "127.0.0.1"},
        {"http://[::FFFF:1.2.3.4]/", HostType::ipv6, "[::ffff:102:304]"},
        {"sc://Opaque%41/", HostType::opaque, "Opaque%41"},
        {"sc://0x7f.1/", HostType::opaque, "0x7f.1"},
        {"http://xn--nxasmq6b.com/", HostType::domain, "xn--nxasmq6b.com"},
    };
    for (const auto& c : cases) {
        auto url = parse_ok(c.input);
        EXPECT_EQ(url.host_type(), c.type) << c.input;
        EXPECT_EQ(url.hostname(), c.hostname) << c.input;
        EXPECT_EQ(url.has_host(), c.type != HostType::none) << c.input;
    }
    EXPECT_EQ(parse_ok("http://10.1.2.3/").ipv4_address(), 0x0A010203u);
    EXPECT_EQ(parse_ok("http://[1:2::8]/").ipv6_address(),
              (std::array<std::uint16_t, 8>{1, 2, 0, 0, 0, 0, 0, 8}));
    EXPECT_FALSE(parse_ok("http://a/").ipv4_address());
    EXPECT_FALSE(parse_ok("http://1.2.3.4/").ipv6_address());
}

TEST(UrlPort, DefaultPortsAreElidedButKnown) {
    struct {
        const char* input;
        std::optional<std::uint16_t> explicit_port;
        std::optional<std::uint16_t> effective_port;
    } cases[] = {
        {"ws://127.0.0.1:80/", std::nullopt, 80},
        {"ws://127.0.0.1/", std::nullopt, 80},
        {"ws://127.0.0.1:9000/", 9000, 9000},
        {"wss://h/", std::nullopt, 443},
        {"https://h:80/", 80, 80},
        {"ftp://h/", std::nullopt, 21},
        {"http://h:0/", 0, 0},
        {"orvia://h/", std::nullopt, std::nullopt},
        {"orvia://h:80/", 80, 80},
        {"file:///x", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto url = parse_ok(c.input);
        EXPECT_EQ(url.port_number(), c.explicit_port) << c.input;
        EXPECT_EQ(url.port_or_known_default(), c.effective_port) << c.input;
    }
}

TEST(UrlPath, SegmentsOpaquePathsQueryAndFragment) {
    auto url = parse_ok("http://h/a/%2e/b/../c%20d?x=1#y");
    EXPECT_FALSE(url.has_opaque_path());
    EXPECT_EQ(url.path_segments(), (std::vector<std::string>{"a", "c%20d"}));
    EXPECT_EQ(url.query(), "x=1");
    EXPECT_EQ(url.fragment(), "y");

    auto opaque = parse_ok("mailto:a@b");
    EXPECT_TRUE(opaque.has_opaque_path());
    EXPECT_TRUE(opaque.path_segments().empty());
    EXPECT_EQ(opaque.pathname(), "a@b");
    EXPECT_FALSE(opaque.query());
    EXPECT_FALSE(opaque.fragment());

    // An empty query or fragment is kept in the record and in href, though search and hash
    // are empty as in the URL API.
    auto empty = parse_ok("http://h/?#");
    EXPECT_EQ(empty.query(), "");
    EXPECT_EQ(empty.fragment(), "");
    EXPECT_EQ(empty.href(), "http://h/?#");
    EXPECT_EQ(empty.search(), "");
    EXPECT_EQ(empty.hash(), "");
}

TEST(UrlText, InvalidUtf8BecomesTheReplacementCharacter) {
    EXPECT_EQ(parse_ok("http://h/a\xFF" "b").pathname(), "/a%EF%BF%BDb");
    EXPECT_EQ(parse_ok("http://h/\xE2\x82").pathname(), "/%EF%BF%BD");
    EXPECT_EQ(parse_ok("http://h/\xED\xA0\x80").pathname(), "/%EF%BF%BD%EF%BF%BD%EF%BF%BD");
    EXPECT_EQ(parse_ok("http://h/\xF0\x9F\x98\x80").pathname(), "/%F0%9F%98%80");
}

TEST(UrlText, HrefAndEqualityFollowTheSerialisation) {
    auto a = parse_ok("HTTP://Example.COM:80/a/./b");
    auto b = parse_ok("http://example.com/a/b");
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.href(), "http://example.com/a/b");
    auto again = parse_ok(a.href());
    EXPECT_EQ(again, a);
    EXPECT_FALSE(parse_ok("http://example.com/a/b#x") == b);
}

TEST(UrlLoopback, OnlyTheLoopbackInterfaceCounts) {
    struct {
        const char* input;
        bool loopback;
    } cases[] = {
        {"http://localhost:1420/", true},
        {"ws://LOCALHOST:9/", true},
        {"ws://127.0.0.1:9000/", true},
        {"http://127.255.255.254/", true},
        {"http://0x7f.1/", true},
        {"http://2130706433/", true},
        {"http://[::1]:8080/", true},
        {"http://[0:0::1]/", true},
        {"http://128.0.0.1/", false},
        {"http://126.255.255.255/", false},
        {"http://[::2]/", false},
        {"http://[::ffff:127.0.0.1]/", false},
        {"http://localhost.example/", false},
        {"http://mylocalhost/", false},
        {"sc://localhost/", false},
        {"sc://127.0.0.1/", false},
        {"file:///x", false},
        {"about:blank", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_loopback_host(parse_ok(c.input)), c.loopback) << c.input;
}

}  // namespace
}  // namespace orvia::url
