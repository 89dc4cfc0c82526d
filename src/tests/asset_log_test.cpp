// The asset protocol's refusals reach the application's log, with the path.

#include "src/tests/fixture.hpp"

namespace orvia_lib::testing {
namespace {

using AssetLog = AppFixture;

// The first two paths lie outside the allowed scope and give 403 with one log line each. The third
// lies under the test's home folder, inside the scope, so its absence shows as 404.
TEST_F(AssetLog, ARefusedPathIsLogged) {
    build();
    start();
    const struct {
        std::string url;
        int status;
        std::string line;  // "": nothing logged
    } cases[] = {
        {"asset://localhost/etc/hostname", 403, "asset protocol not configured to allow the path: /etc/hostname"},
        {"asset://localhost/proc/self/environ", 403,
         "asset protocol not configured to allow the path: /proc/self/environ"},
        {"asset://localhost" + (home() / "missing.txt").string(), 404, ""},
    };
    for (const auto& c : cases) {
        shell::SchemeRequest request;
        request.url = c.url;
        request.own_document = true;
        EXPECT_EQ(driver().scheme_request("asset", request).status, c.status) << c.url;
        // An empty `line` skips the check here; the total of two after the loop is what proves
        // that the 404 logged no refusal.
        if (!c.line.empty()) {
            EXPECT_EQ(log_lines_with(c.line).size(), 1u) << log_text();
        }
    }
    EXPECT_EQ(log_lines_with("asset protocol not configured").size(), 2u) << "a missing file in the scope is no refusal";
}

}  // namespace
}  // namespace orvia_lib::testing
