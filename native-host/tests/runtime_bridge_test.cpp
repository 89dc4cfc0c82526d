// The bridge against a real WebSocket peer on loopback (Node with Debian's node-ws).
#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "native-host/runtime_bridge.hpp"
#include "native-host/tests/support.hpp"

namespace orvia::native_host {
namespace {

using json = nlohmann::json;
using testing::RuntimePeer;
using Kind = RuntimeBridgeError::Kind;
using namespace std::chrono_literals;

// Short limits for the cases that wait for a time-out; room for a busy machine elsewhere.
const BridgeTimeouts SHORT{.connect = 1500ms, .read = 400ms, .write = 400ms};
const BridgeTimeouts ROOMY{.connect = 5000ms, .read = 10000ms, .write = 10000ms};

// Only the URL differs between cases; the other values are fixed and the tests here check none of
// them.
RuntimeConnectionDescriptor descriptor_for(const std::string& url) {
    return RuntimeConnectionDescriptor{1, 99, "0.9.0", url, 1};
}

Result<json, RuntimeBridgeError> relay(const std::string& url, const json& message,
                                       const BridgeTimeouts& timeouts = ROOMY) {
    return forward_runtime_request(descriptor_for(url), message, timeouts);
}

// Asks the peer itself, over one more connection, which the subtraction takes out again: a
// reported 1 means 0 before this call. A failed query gives -1, which cannot pass for a count of
// zero.
int connections_seen(const RuntimePeer& peer) {
    auto stats = relay(peer.url(), json{{"type", "peer.stats"}});
    EXPECT_TRUE(stats.ok());
    return stats.ok() ? (*stats)["connections"].get<int>() - 1 : -1;
}

TEST(RuntimeBridge, RelaysWithAGeneratedIdAndTheFiveHandshakeHeaders) {
    RuntimePeer peer;
    // The path and query are there to show that both reach the handshake unchanged.
    auto reply = relay(peer.url("/p?q=1"), json{{"type", "browser.native.tabs"}, {"payload", {{"n", 1}}}});
    ASSERT_TRUE(reply.ok()) << bridge_error_to_value(reply.error()).dump();

    const std::string id = (*reply)["requestId"];
    // The bridge runs inside this test process, so getpid() here gives the same number that the
    // generated id must hold.
    EXPECT_TRUE(std::regex_match(id, std::regex("native-host-" + std::to_string(::getpid()) + "-[0-9]{13}"))) << id;
    // The peer sends back what it received. The generated id must have been added to the message,
    // with the type and payload left as given.
    EXPECT_EQ((*reply)["received"], (json{{"requestId", id}, {"type", "browser.native.tabs"}, {"payload", {{"n", 1}}}}));
    EXPECT_EQ((*reply)["handshake"]["url"], "/p?q=1");

    std::vector<std::string> names;
    const auto& headers = (*reply)["handshake"]["headers"];
    // The header list alternates names and values, so a step of two collects the names alone. They
    // are sorted afterwards because the comparison is about which headers are sent, not their
    // order.
    for (std::size_t i = 0; i < headers.size(); i += 2) names.push_back(headers[i]);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Connection", "Host", "Sec-WebSocket-Key", "Sec-WebSocket-Version",
                                               "Upgrade"}));
    // Index 1 is the value of the first header, so this check also needs Host to be sent first.
    EXPECT_EQ(headers[1], "127.0.0.1:" + std::to_string(peer.port()));
}

// The spaces around the id must survive: a bridge that trimmed it would return a different id from
// the one the caller waits for. The peer runs in its noise mode, and the reply must still be the
// one of type runtime.reply.
TEST(RuntimeBridge, KeepsAGivenIdAndSkipsUnrelatedMessages) {
    RuntimePeer peer("noise");
    auto reply = relay(peer.url(), json{{"requestId", " spaced id "}, {"type", "x"}});
    ASSERT_TRUE(reply.ok()) << bridge_error_to_value(reply.error()).dump();
    EXPECT_EQ((*reply)["requestId"], " spaced id ");
    EXPECT_EQ((*reply)["type"], "runtime.reply");
}

// Three outcomes are kept apart: a version, a successful probe without a version, and an error for
// a reply of the wrong type.
TEST(RuntimeBridge, ProbeReadsTheVersionOrNone) {
    RuntimePeer versioned("runtime", "3.1.4");
    auto version = probe_runtime(descriptor_for(versioned.url()), ROOMY);
    ASSERT_TRUE(version.ok());
    EXPECT_EQ(*version, std::optional<std::string>("3.1.4"));

    RuntimePeer bare("runtime", "none");
    version = probe_runtime(descriptor_for(bare.url()), ROOMY);
    ASSERT_TRUE(version.ok());
    // The outer result says that the probe worked; the inner optional says whether the runtime
    // gave a version. Both must be tested before the text is read.
    EXPECT_FALSE(version->has_value());

    RuntimePeer wrong("wrong-type");
    version = probe_runtime(descriptor_for(wrong.url()), ROOMY);
    ASSERT_FALSE(version.ok());
    EXPECT_EQ(bridge_error_to_value(version.error()),
              (json{{"code", "runtime_response_invalid"}, {"message", "Runtime returned an unexpected response type."}}));
}

// The running peer is a witness. Most URLs carry its port, so a bridge that connected in spite of
// a bad scheme could be noticed in the count at the end.
TEST(RuntimeBridge, UrlAndAddressFailuresOpenNoConnection) {
    RuntimePeer peer;
    const std::string port = std::to_string(peer.port());
    // Port 80 is the default of the ws scheme, and writing it out gives the same error as leaving
    // the port out.
    struct Case {
        std::string url;
        const char* code;
        const char* message;  // nullptr: not checked
    } cases[] = {
        {"wss://127.0.0.1:" + port, "runtime_ws_url_unsupported", "Runtime WebSocket URL scheme is not supported: wss"},
        {"http://127.0.0.1:" + port, "runtime_ws_url_unsupported", "Runtime WebSocket URL scheme is not supported: http"},
        {"ws://127.0.0.1/", "runtime_ws_url_missing_port", "Runtime WebSocket URL is missing a port."},
        {"ws://127.0.0.1:80/", "runtime_ws_url_missing_port", "Runtime WebSocket URL is missing a port."},
        {"not a url", "runtime_ws_url_invalid", nullptr},
        // A literal non-loopback address is refused before any packet is sent.
        {"ws://10.1.2.3:" + port, "runtime_host_resolve_failed", "Runtime host did not resolve."},
        {"ws://[fe80::1]:" + port, "runtime_host_resolve_failed", "Runtime host did not resolve."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto reply = relay(c.url, json{{"type", "x"}});
        ASSERT_FALSE(reply.ok());
        const auto error = bridge_error_to_value(reply.error());
        EXPECT_EQ(error["code"], c.code);
        if (c.message) {
            EXPECT_EQ(error["message"], c.message);
        }
        // The error value holds the code and the message and no third key.
        EXPECT_EQ(error.size(), 2u);
    }
    // The URL is good here, so the refusal must come from the message: an empty id, an id that is
    // not a string, or a message that is not an object.
    for (const json& bad : {json{{"requestId", ""}}, json{{"requestId", 5}}, json::array({1}), json("text")}) {
        auto reply = relay(peer.url(), bad);
        ASSERT_FALSE(reply.ok());
        EXPECT_EQ(reply.error().kind, Kind::RequestInvalid) << bad.dump();
    }
    // This has to come after all the refused calls, because it counts what the peer has seen up to
    // now.
    EXPECT_EQ(connections_seen(peer), 0);
}

TEST(RuntimeBridge, UpperCaseSchemeAndLocalhostReachTheRuntime) {
    RuntimePeer peer;
    auto numeric = relay("WS://0x7f.1:" + std::to_string(peer.port()) + "/a/../b", json{{"type", "x"}});
    ASSERT_TRUE(numeric.ok()) << bridge_error_to_value(numeric.error()).dump();
    EXPECT_EQ((*numeric)["handshake"]["url"], "/b");
    // The Host header carries the normalised address, not the spelling in the URL.
    EXPECT_EQ((*numeric)["handshake"]["headers"][1], "127.0.0.1:" + std::to_string(peer.port()));

    auto reply = relay("WS://localhost:" + std::to_string(peer.port()) + "/", json{{"type", "x"}});
    // localhost may list ::1 first while the peer listens on 127.0.0.1 only.
    if (!reply.ok()) {
        EXPECT_EQ(reply.error().kind, Kind::ConnectFailed);
    } else {
        EXPECT_EQ((*reply)["type"], "runtime.reply");
    }
}

TEST(RuntimeBridge, RuntimeFailuresBecomeTheirErrors) {
    RuntimePeer garbage("garbage"), closing("close"), slow("slow"), silent("silent"), reject("reject"), gone;
    // The URL is taken while the peer is alive, then the peer is killed and reaped. Its port no
    // longer has a listener, so the connection is refused at once instead of timing out.
    const std::string gone_url = gone.url();
    gone.kill();
    // The time-outs are held by reference to the two constants above. SHORT goes to the slow and
    // silent peers, where the test has to sit through the limit; the other failures should show
    // without waiting.
    struct Case {
        std::string url;
        Kind kind;
        const char* text;  // nullptr: not checked
        const BridgeTimeouts& timeouts;
    } cases[] = {
        {garbage.url(), Kind::ResponseInvalid, nullptr, ROOMY},
        {closing.url(), Kind::ResponseReadFailed, nullptr, ROOMY},
        {slow.url(), Kind::ResponseReadFailed, nullptr, SHORT},
        {silent.url(), Kind::HandshakeFailed, "Interrupted handshake (WouldBlock)", SHORT},
        {reject.url(), Kind::HandshakeFailed, nullptr, ROOMY},
        {gone_url, Kind::ConnectFailed, "Connection refused (os error 111)", ROOMY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto started = std::chrono::steady_clock::now();
        auto reply = relay(c.url, json{{"type", "x"}}, c.timeouts);
        ASSERT_FALSE(reply.ok());
        EXPECT_EQ(reply.error().kind, c.kind) << reply.error().text;
        if (c.text) {
            EXPECT_EQ(reply.error().text, c.text);
        }
        // Three seconds lies below ROOMY's connect limit of 5 s and read limit of 10 s, so a
        // failure that was only noticed by running into one of those would not pass. The SHORT
        // read limit of 400 ms fits well inside.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    }
}

// The blob is 1100 * 1024 = 1126400 bytes, more than 1 MiB (1048576), so a reply cut off at that
// size would fail the length check.
TEST(RuntimeBridge, LargeReplyArrivesWhole) {
    RuntimePeer peer("huge");
    auto reply = relay(peer.url(), json{{"type", "x"}});
    ASSERT_TRUE(reply.ok()) << bridge_error_to_value(reply.error()).dump();
    EXPECT_EQ((*reply)["blob"].get_ref<const std::string&>().size(), 1100u * 1024u);
}

}  // namespace
}  // namespace orvia::native_host
