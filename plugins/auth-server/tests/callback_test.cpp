// "/auth/callback" over real loopback HTTP: query decoding, the redirect check, the event.

#include <optional>

#include "plugins/auth-server/pages.hpp"
#include "plugins/auth-server/tests/server_fixture.hpp"

namespace orvia::auth_server::testing {
namespace {

using Callback = ServerFixture;

// One row drives one request. `event` decides both expectations: which page comes back and whether
// the callback fires. The signature is checked against decoded text: the rows for %FF and %E2%82
// share one digest because both tokens decode to the same single U+FFFD, while a plus and %2B
// decode differently and so need different digests.
struct CallbackCase {
    const char* what;
    std::string target;
    std::optional<AuthCallbackPayload> event;  // absent: the failure page, nothing emitted
};

// Digests computed independently (Python hashlib) of token ":" state ":" token.
const CallbackCase CALLBACK_CASES[] = {
    {"no query", "/auth/callback", std::nullopt},
    {"all three correct", "/auth/callback?token=a&state=b&signature=cb26d91301d2343a7502f52fa73a3200",
     AuthCallbackPayload{"a", "b"}},
    {"upper-case digits do not match",
     "/auth/callback?token=a&state=b&signature=CB26D91301D2343A7502F52FA73A3200", std::nullopt},
    {"signature missing", "/auth/callback?token=a&state=b", std::nullopt},
    {"token empty", "/auth/callback?token=&state=b&signature=cb26d91301d2343a7502f52fa73a3200",
     std::nullopt},
    {"state missing", "/auth/callback?token=a&signature=cb26d91301d2343a7502f52fa73a3200",
     std::nullopt},
    {"wrong digest", "/auth/callback?token=a&state=c&signature=cb26d91301d2343a7502f52fa73a3200",
     std::nullopt},
    {"digest one digit short",
     "/auth/callback?token=a&state=b&signature=cb26d91301d2343a7502f52fa73a320", std::nullopt},
    {"names are case-sensitive",
     "/auth/callback?Token=a&state=b&signature=cb26d91301d2343a7502f52fa73a3200", std::nullopt},
    {"plus is a space", "/auth/callback?token=tok+en&state=st&signature=171a1ad00eced835afda23c433895ab5",
     AuthCallbackPayload{"tok en", "st"}},
    {"%2B stays a plus",
     "/auth/callback?token=tok%2Ben&state=st&signature=3f28b65c13199570d2a3b1c427f0599f",
     AuthCallbackPayload{"tok+en", "st"}},
    {"last repeated state wins",
     "/auth/callback?token=a&state=x&state=b&signature=cb26d91301d2343a7502f52fa73a3200",
     AuthCallbackPayload{"a", "b"}},
    {"'=' and '?' inside values",
     "/auth/callback?token=abc==&state=x?y&signature=6c8d69890497c7222eec9c8507ac4987",
     AuthCallbackPayload{"abc==", "x?y"}},
    {"invalid UTF-8 becomes U+FFFD before the check",
     "/auth/callback?token=%FF&state=s&signature=58efa54bc63b906667f61a05d0c09d4a",
     AuthCallbackPayload{"\xEF\xBF\xBD", "s"}},
    {"a truncated sequence is one U+FFFD",
     "/auth/callback?token=%E2%82&state=s&signature=58efa54bc63b906667f61a05d0c09d4a",
     AuthCallbackPayload{"\xEF\xBF\xBD", "s"}},
    {"an overlong form is one U+FFFD per byte",
     "/auth/callback?token=%C0%AF&state=s&signature=ba2333414582692af2ef98b7ae6fa939",
     AuthCallbackPayload{"\xEF\xBF\xBD\xEF\xBF\xBD", "s"}},
    {"malformed escapes stay as written",
     "/auth/callback?token=%zz%4&state=s&signature=2cb74deb31583de2943c4bdac44ec21d",
     AuthCallbackPayload{"%zz%4", "s"}},
    {"multi-byte characters",
     "/auth/callback?token=%E2%82%AC&state=%F0%9F%98%80&signature=c388e6bd05469b0a81e6f029abb840ff",
     AuthCallbackPayload{"\xE2\x82\xAC", "\xF0\x9F\x98\x80"}},
    {"encoded names, empty pieces and other keys",
     "/auth/callback?&&x=1&%74oken=a&state=b&&signature=cb26d91301d2343a7502f52fa73a3200&",
     AuthCallbackPayload{"a", "b"}},
    {"a fragment ends the query",
     "/auth/callback?token=a&state=b&signature=cb26d91301d2343a7502f52fa73a3200#x",
     AuthCallbackPayload{"a", "b"}},
};

// All rows run against one server, so the recorded events pile up from row to row. `emitted` is
// the running count expected so far: 0 after "no query", 1 after "all three correct", still 1
// through the refused rows, then 2 at "plus is a space". A new row can go anywhere in the table,
// as its check depends only on that count.
TEST_F(Callback, QueryTableOverLoopback) {
    start_server();
    std::size_t emitted = 0;
    for (const auto& c : CALLBACK_CASES) {
        SCOPED_TRACE(c.what);
        auto response = get(port, c.target);
        ASSERT_TRUE(response);
        // A refused redirect is answered with 200 and the HTML type as well, so the status says
        // nothing about the outcome; only the body and the event list tell the two apart.
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->header("content-type"), "text/html; charset=utf-8");
        EXPECT_EQ(response->body, c.event ? success_page() : failure_page());
        // The list is read straight after the response with no waiting, so this check relies on
        // the callback having run before the answer reaches the client.
        auto seen = events();
        if (c.event) {
            // Asserted rather than expected, because `seen.back()` on an empty vector is
            // undefined. The exact count also catches a callback that fires twice for one request.
            ASSERT_EQ(seen.size(), emitted + 1);
            EXPECT_EQ(seen.back(), *c.event);
            ++emitted;
        } else {
            // Comparing with the running count, not with zero, keeps the events of earlier good
            // rows from failing a refused row.
            EXPECT_EQ(seen.size(), emitted);
        }
    }
}

TEST_F(Callback, LogsOnlyWhichFieldsArrived) {
    start_server();
    ASSERT_TRUE(get(port, "/auth/callback"));
    // A parameter that is present but empty counts as not arrived: `signature=` must be logged as
    // has_signature=false. The token value is a distinctive word, so that the search at the end of
    // the test cannot match other log text by chance.
    ASSERT_TRUE(get(port, "/auth/callback?token=secret-token&signature=&state=st"));
    std::vector<std::string> lines;
    for (const auto& line : logs())
        if (line.text.find("Received") != std::string::npos) {
            EXPECT_EQ(line.module, "server");
            EXPECT_EQ(line.level, LogLevel::info);
            lines.push_back(line.text);
        }
    // Comparing the whole vector fixes the number and order of the lines too: one per request, the
    // bare path first.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[AuthServer] Received an auth callback: has_token=false, "
                         "has_state=false, has_signature=false",
                         "[AuthServer] Received an auth callback: has_token=true, "
                         "has_state=true, has_signature=false"}));
    // This pass covers every log line, not just the "Received" ones, so a token that leaked into
    // some other message would fail here.
    for (const auto& line : logs()) EXPECT_EQ(line.text.find("secret-token"), std::string::npos);
}

// The second, identical redirect must get the success page and raise its own event, so code behind
// `on_callback` has to cope with duplicates.
TEST_F(Callback, RepeatedRedirectIsAcceptedAgain) {
    start_server();
    const std::string target =
        "/auth/callback?token=a+b&state=c+d&signature=58b6b07e5bfb23f828b18b6c8cf60e4b";
    for (int i = 0; i < 2; ++i) {
        auto response = get(port, target);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body, success_page());
    }
    EXPECT_EQ(events(), (std::vector<AuthCallbackPayload>{{"a b", "c d"}, {"a b", "c d"}}));
}

TEST(CallbackPayload, KeepsTokenBeforeState) {
    // The raw string expects the quote inside the token to come out as a backslash and a quote.
    // Comparing text rather than parsed JSON is what pins the member order.
    EXPECT_EQ(to_json_text({"t\"1", "s"}), R"({"token":"t\"1","state":"s"})");
}

}  // namespace
}  // namespace orvia::auth_server::testing
