// The URL rules the bridge relies on, and the loopback filter over resolver answers.
#include <arpa/inet.h>

#include <cstring>

#include <gtest/gtest.h>

#include "native-host/runtime_bridge.hpp"
#include "native-host/ws_url.hpp"

namespace orvia::native_host {
namespace {

// Each row pairs a spelling with the parts it must reduce to. The last IPv4 part fills the bytes
// that are left, so 0x7f.1 and 2130706433 (127 * 2^24 + 1) both give 127.0.0.1. An empty port or
// the scheme's default comes back as none. In the backslash row the path becomes /a/../b/./c and
// then /b/c.
TEST(ParseUrl, SpecialSchemeParts) {
    struct Case {
        const char* input;
        const char* scheme;
        const char* host;
        int port;  // -1: none
        const char* target;
    } cases[] = {
        {"ws://127.0.0.1:9001/p?q=1", "ws", "127.0.0.1", 9001, "/p?q=1"},
        {"WS://LocalHost:9001", "ws", "localhost", 9001, "/"},
        {"  ws://127.0.0.1:9001/a\tb\n  ", "ws", "127.0.0.1", 9001, "/ab"},
        {"ws://127.0.0.1:80/", "ws", "127.0.0.1", -1, "/"},
        {"ws://127.0.0.1/", "ws", "127.0.0.1", -1, "/"},
        {"ws://127.0.0.1:/", "ws", "127.0.0.1", -1, "/"},
        {"wss://127.0.0.1:443/", "wss", "127.0.0.1", -1, "/"},
        {"ws://0x7f.1:9001", "ws", "127.0.0.1", 9001, "/"},
        {"ws://2130706433:9001", "ws", "127.0.0.1", 9001, "/"},
        {"ws://[::1]:9001/x", "ws", "[::1]", 9001, "/x"},
        {"ws://user:pw@127.0.0.1:9001/", "ws", "127.0.0.1", 9001, "/"},
        {"ws:\\\\127.0.0.1:9001\\a\\..\\b/./c", "ws", "127.0.0.1", 9001, "/b/c"},
        {"ws://127.0.0.1:9001/a b?x y#frag", "ws", "127.0.0.1", 9001, "/a%20b?x%20y"},
        {"ws://%31%32%37.0.0.1:9001", "ws", "127.0.0.1", 9001, "/"},
        {"mailto:someone", "mailto", "", -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto url = parse_url(c.input);
        // Fatal on purpose: a failed parse has no parts to read below. It ends the whole test, so
        // later rows do not run.
        ASSERT_TRUE(url.ok()) << url.error().message;
        EXPECT_EQ(url->scheme, c.scheme);
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->port ? int(*url->port) : -1, c.port);
        EXPECT_EQ(url->target, c.target);
    }
}

// The inputs stop at different stages: no scheme before the colon, an empty host, a port above
// 65535 or with a letter, IPv4 parts out of range or too many, broken brackets, and host
// characters that are refused.
TEST(ParseUrl, Failures) {
    for (const char* input : {"", "not a url", "//127.0.0.1:9001", "ws://:9001", "ws://127.0.0.1:99999",
                              "ws://127.0.0.1:9x", "ws://256.0.0.1:9001", "ws://1.2.3.4.5:9001", "ws://[::1:9001",
                              "ws://[zz::1]:9001", "ws://exa mple:9001", "ws://b\xC3\xA9:9001"}) {
        SCOPED_TRACE(input);
        EXPECT_FALSE(parse_url(input).ok());
    }
}

sockaddr_storage address(const char* text) {
    sockaddr_storage storage{};
    if (std::strchr(text, ':') != nullptr) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
        v6.sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, text, &v6.sin6_addr);
    } else {
        auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
        v4.sin_family = AF_INET;
        ::inet_pton(AF_INET, text, &v4.sin_addr);
    }
    return storage;
}

std::string text_of(const sockaddr_storage& storage) {
    // The IPv6 length also has room for the shorter IPv4 text.
    char text[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(storage).sin_addr, text, sizeof text);
    } else {
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(storage).sin6_addr, text, sizeof text);
    }
    return text;
}

TEST(FirstLoopback, TakesTheFirstLoopbackAnswerOnly) {
    struct Case {
        std::vector<const char*> answers;
        const char* chosen;  // nullptr: none
    } cases[] = {
        {{"10.0.0.1", "127.0.0.5", "127.0.0.1"}, "127.0.0.5"},
        {{"::1", "127.0.0.1"}, "::1"},
        {{"10.0.0.1", "192.168.1.1"}, nullptr},
        {{"::ffff:127.0.0.1"}, nullptr},
        {{"128.0.0.1", "fe80::1"}, nullptr},
        {{}, nullptr},
    };
    for (const auto& c : cases) {
        std::vector<sockaddr_storage> answers;
        for (const char* a : c.answers) answers.push_back(address(a));
        const auto chosen = first_loopback(answers);
        // Fatal, so that the comparison below is not reached with a null c.chosen.
        ASSERT_EQ(chosen.has_value(), c.chosen != nullptr);
        if (chosen) {
            EXPECT_EQ(text_of(*chosen), c.chosen);
        }
    }
}

}  // namespace
}  // namespace orvia::native_host
