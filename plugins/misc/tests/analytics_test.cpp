// ga_track_event: the exact request a loopback collector receives, the cleaning of names and
// parameters, and what each answer (or silence) gives.

#include "plugins/misc/analytics.hpp"
#include "plugins/misc/tests/http_peer.hpp"
#include "plugins/misc/tests/log_capture.hpp"

#include <gtest/gtest.h>

#include <chrono>

using namespace orvia;
using namespace orvia::misc;
using namespace orvia::misc::testing;
using namespace std::chrono_literals;

namespace {

// The literal client id in the first test belongs to exactly this value; change them together.
constexpr const char* FINGERPRINT = "0123456789abcdef0123456789abcdef";
// Both values reappear literally in the expected app_open bodies.
const GaAppFacts APP{"0.1.4", "linux"};

// The default secret contains a space and a plus sign so that the query's encoding of both can be
// checked. The time-out of 3 s is what the silence test measures.
GaSettings settings_for(const HttpPeer& peer, std::string secret = "a b+") {
    return GaSettings{std::move(secret), "G-TEST12345", peer.url("/mp/collect"), 3s};
}

// This calls the function under test, so the body comparisons only show that the id is put in the
// right place; its value is pinned separately by the known-answer test.
std::string client_id() { return ga_client_id(FINGERPRINT); }

GaTrackEventRequest event(std::string name, std::map<std::string, GaParamValue> params = {}) {
    return {std::move(name), std::move(params)};
}

}  // namespace

TEST(Analytics, ClientIdIsTheKnownAnswerForAFingerprint) {
    // The id is two decimal numbers joined by a dot. If the derivation changed, this literal would
    // catch it, while the tests that use client_id() would still pass.
    EXPECT_EQ(ga_client_id(FINGERPRINT), "3236582897170761344.16924249233468605435");
}

TEST(Analytics, AppOpenIsPostedWithTheStandardParametersAndTheSecretInTheQuery) {
    HttpPeer peer([](const PeerRequest&) { return reply(204, "No Content", ""); });
    // The blanks around the name are deliberate: the expected body has "app_open" without them.
    auto sent = track_event(APP, FINGERPRINT, event("  app_open "), settings_for(peer));
    ASSERT_TRUE(sent) << sent.error().message;
    // A fatal check, since the next line reads the first request.
    ASSERT_EQ(peer.requests().size(), 1u);
    const auto request = peer.requests().at(0);
    EXPECT_EQ(request.method, "POST");
    // Form encoding turns the secret's space into + and its plus sign into %2B.
    EXPECT_EQ(request.target, "/mp/collect?measurement_id=G-TEST12345&api_secret=a+b%2B");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    // The body is compared as text, which also pins the key order and the integer form of the
    // engagement time.
    EXPECT_EQ(request.body, "{\"client_id\":\"" + client_id() +
                                "\",\"events\":[{\"name\":\"app_open\",\"params\":{\"app_version\":\"0.1.4\","
                                "\"engagement_time_msec\":1,\"env\":\"prod\",\"platform\":\"linux\"}}]}");

    // The caller's own values win; other events get only the engagement time.
    ASSERT_TRUE(track_event(APP, FINGERPRINT, event("app_open", {{"env", "dev"}, {"platform", "x"}}), settings_for(peer)));
    // The peer keeps its requests in order, so each further call is found at the next index. Here
    // env and platform come from the caller, while app_version, which the caller left out, is
    // still filled in.
    EXPECT_EQ(peer.requests().at(1).body,
              "{\"client_id\":\"" + client_id() +
                  "\",\"events\":[{\"name\":\"app_open\",\"params\":{\"app_version\":\"0.1.4\","
                  "\"engagement_time_msec\":1,\"env\":\"dev\",\"platform\":\"x\"}}]}");
    ASSERT_TRUE(track_event(APP, FINGERPRINT, event("click"), settings_for(peer)));
    EXPECT_EQ(peer.requests().at(2).body, "{\"client_id\":\"" + client_id() +
                                              "\",\"events\":[{\"name\":\"click\",\"params\":{\"engagement_time_msec\":1}}]}");
}

TEST(Analytics, NamesAndParametersAreCleanedAsTheProtocolWants) {
    // Exactly at the length limit: 40 characters pass, and the same name with one more is refused.
    const std::string forty(40, 'a');
    struct NameCase {
        std::string name;
        bool valid;
    };
    // A valid name starts with a letter and goes on with ASCII letters, digits or underscores. The
    // escaped case is an accented word, which shows that letters outside ASCII do not count.
    for (const auto& [name, valid] : {NameCase{forty, true}, {forty + "a", false}, {"a1_B", true}, {"1abc", false},
                                      {"_abc", false}, {"a-b", false}, {"a b", false}, {"\xC3\xA9t\xC3\xA9", false},
                                      {"", false}})
        EXPECT_EQ(is_valid_ga_name(name), valid) << name;

    // 150 characters make 450 bytes. The expected result keeps 100 characters, or 300 bytes, so
    // the limit counts characters and never cuts one apart.
    std::string long_text;
    for (int i = 0; i < 150; ++i) long_text += "\xE2\x82\xAC";  // U+20AC, three bytes each
    // Each entry exercises one rule: keys and texts are trimmed, a key that is no valid name is
    // dropped, and so is a text that is blank after trimming. Infinity is dropped too, as JSON has
    // no way to write it, while false is kept.
    const auto cleaned = sanitize_params({
        {"  spaced  ", std::string("kept")},
        {"bad-key", std::string("dropped")},
        {"long", long_text},
        {"blank", std::string(" \t ")},
        {"trimmed", std::string("  x  ")},
        {"count", 7.0},
        {"ratio", 0.25},
        {"flag", true},
        {"off", false},
        {"infinite", std::numeric_limits<double>::infinity()},
    });
    std::string hundred;
    for (int i = 0; i < 100; ++i) hundred += "\xE2\x82\xAC";
    // Comparing the dumps is stricter than comparing the values, because nlohmann treats 7 and 7.0
    // as equal numbers but prints them differently.
    EXPECT_EQ(cleaned.dump(), nlohmann::json({{"count", 7.0}, {"flag", true}, {"long", hundred}, {"off", false},
                                              {"ratio", 0.25}, {"spaced", "kept"}, {"trimmed", "x"}})
                                  .dump());
    EXPECT_NE(cleaned.dump().find("\"count\":7.0"), std::string::npos);  // numbers are doubles on the wire

    // Letters, digits and the marks * - . _ stay as they are, a space becomes +, and the rest is
    // percent-encoded byte by byte: the tilde gives %7E and é its two UTF-8 bytes, %C3%A9.
    EXPECT_EQ(form_urlencode("aZ09*-._ ~+/é"), "aZ09*-._+%7E%2B%2F%C3%A9");
}

TEST(Analytics, DroppedEventsSendNothingAndSaySoInTheLog) {
    HttpPeer peer([](const PeerRequest&) { return reply(204, "No Content", ""); });
    // The log keeps growing across tests, so its present length marks where this test's own lines
    // begin.
    const auto from = log_text().size();
    EXPECT_TRUE(track_event(APP, FINGERPRINT, event("bad name"), settings_for(peer, "")));
    // A secret made only of spaces counts as not set. A dropped event still reports success, so
    // only the log and the missing request tell it from a sent one.
    EXPECT_TRUE(track_event(APP, FINGERPRINT, event("good_name"), settings_for(peer, "   ")));
    EXPECT_TRUE(peer.requests().empty());
    const std::string lines = log_since(from);
    EXPECT_NE(lines.find("Skipping invalid GA4 event event_name=\"bad name\""), std::string::npos) << lines;
    EXPECT_NE(lines.find("Skipping GA4 event because ORVIA_GA4_API_SECRET is not set event_name=\"good_name\""),
              std::string::npos)
        << lines;
}

TEST(Analytics, AnswersDecideTheResultAndSilenceFailsAfterThreeSeconds) {
    // The peer's reason phrase is "Whatever", yet the message expected below says "Bad Request":
    // the wording follows the status code, not the answer's text.
    HttpPeer bad([](const PeerRequest&) { return reply(400, "Whatever", "{}"); });
    auto refused = track_event(APP, FINGERPRINT, event("click"), settings_for(bad, "secret-value"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "GA4 request failed: HTTP 400 Bad Request");

    // This peer takes the request and never answers, which leaves the client's own time-out to end
    // the call.
    HttpPeer silent([](const PeerRequest&) {
        Reply r;
        r.silent = true;
        return r;
    });
    const auto from = log_text().size();
    const auto start = std::chrono::steady_clock::now();
    auto timed_out = track_event(APP, FINGERPRINT, event("click"), settings_for(silent, "secret-value"));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(timed_out);
    // A time-out and a failed connection give the same message; only the is_timeout and is_connect
    // flags in the log tell them apart.
    EXPECT_EQ(timed_out.error().message, "GA4 request failed");
    // The bounds enclose the 3 s time-out: an earlier return would mean the call gave up too soon,
    // and the upper bound leaves room for a slow machine.
    EXPECT_GE(took, 2900ms);
    EXPECT_LT(took, 15s);
    const std::string lines = log_since(from);
    EXPECT_NE(lines.find("GA4 request failed is_timeout=true is_connect=false"), std::string::npos) << lines;

    // The test relies on nothing listening on port 1 of the loopback interface, so the connection
    // itself fails and no time-out is involved.
    auto unreachable = track_event(APP, FINGERPRINT, event("click"),
                                   GaSettings{"secret-value", "G-TEST12345", "http://127.0.0.1:1/mp/collect", 3s});
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().message, "GA4 request failed");
    EXPECT_NE(log_since(from).find("is_timeout=false is_connect=true"), std::string::npos);

    // A 200 with a body counts as success just like the bodiless 204 above.
    HttpPeer fine([](const PeerRequest&) { return reply(200, "OK", "ignored body"); });
    ASSERT_TRUE(track_event(APP, FINGERPRINT, event("click", {{"n", 1.0}}), settings_for(fine, "secret-value")));
    // The log line names the parameter keys without their values, and it includes the engagement
    // time that was added to the caller's own n.
    EXPECT_NE(log_since(from).find("GA4 event dispatched event_name=\"click\" param_keys=\"engagement_time_msec,n\""),
              std::string::npos);
    // Whatever happened, the secret was never written down.
    EXPECT_EQ(log_text().find("secret-value"), std::string::npos);
}
