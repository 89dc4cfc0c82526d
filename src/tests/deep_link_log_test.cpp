// What the log keeps of a deep link: the link with its query and fragment values and its user
// information hidden, as a link can carry a sign-in token in any of them.

#include "src/tests/fixture.hpp"

#include "platform/shell/plugins/deep-link/lib.hpp"

#include <gmock/gmock.h>

namespace orvia_lib::testing {
namespace {

using ::testing::EndsWith;

class DeepLinkLog : public AppFixture {};

TEST_F(DeepLinkLog, QueryAndFragmentValuesAndUserInformationAreRedacted) {
    build();
    start();
    struct Case {
        const char* link;
        const char* logged;
    };
    const Case cases[] = {
        {"orvia://open/settings", "orvia://open/settings"},
        {"orvia://auth/callback?token=s3cr3t&state=abc",
         "orvia://auth/callback?token=<redacted>&state=<redacted>"},
        {"orvia://auth?token=a%3Db&flag&empty=", "orvia://auth?token=<redacted>&flag&empty=<redacted>"},
        {"orvia://open/x?code=1#section", "orvia://open/x?code=<redacted>#section"},
        {"orvia://open/x#frag?token=1", "orvia://open/x#frag?token=<redacted>"},
        {"orvia://callback#access_token=abc&state=x", "orvia://callback#access_token=<redacted>&state=<redacted>"},
        {"orvia://user:password@host/x", "orvia://<redacted>@host/x"},
        {"orvia://user@host/x", "orvia://<redacted>@host/x"},
        {"https://u:p%40q@a.example/p@x?q=1#t=2", "https://<redacted>@a.example/p@x?q=<redacted>#t=<redacted>"},
        {"https://a.example/p@x", "https://a.example/p@x"},
        {"https://a.example/p?q=1", "https://a.example/p?q=<redacted>"},
    };
    for (const Case& c : cases) {
        const size_t before = log_lines_with("Deep link received").size();
        ASSERT_TRUE(handle().emit_untyped(shell::deep_link::NEW_URL_EVENT, nlohmann::ordered_json::array({c.link})));
        driver().pump();
        auto lines = log_lines_with("Deep link received");
        ASSERT_EQ(lines.size(), before + 1) << c.link;
        EXPECT_THAT(lines.back(), EndsWith(std::string("url=") + c.logged)) << c.link;
    }
}

}  // namespace
}  // namespace orvia_lib::testing
