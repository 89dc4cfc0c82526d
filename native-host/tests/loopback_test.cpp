// The loopback filter over the resolver's answers: the bridge connects to nothing else.
#include <arpa/inet.h>

#include <cstring>

#include <gtest/gtest.h>

#include "native-host/runtime_bridge.hpp"

namespace orvia::native_host {
namespace {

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

// INET6_ADDRSTRLEN is the longer of the two text limits, so one buffer serves both families.
std::string text_of(const sockaddr_storage& storage) {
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
        // The assertion ends the test on a mismatch, so c.chosen is not null when it is compared
        // below.
        ASSERT_EQ(chosen.has_value(), c.chosen != nullptr);
        if (chosen) {
            EXPECT_EQ(text_of(*chosen), c.chosen);
        }
    }
}

}  // namespace
}  // namespace orvia::native_host
