/*
 * Checks with a table of addresses that the asset scheme is recognised in any letter case,
 * provided it starts the text and ends in a colon.
 */
#include "platform/shell/wire_names.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvia::shell {
namespace {

TEST(WireNames, AnAssetUrlIsTheAssetSchemeInAnyCaseThenAColon) {
    struct Case {
        std::string url;
        bool is_asset;
    };
    // Nothing has to follow the colon, but longer, shorter or later occurrences of the word do not
    // count.
    const Case cases[] = {
        {"asset://localhost/key/a.mp3", true},
        {"ASSET://localhost/key/a.mp3", true},
        {"AsSeT:x", true},
        {"asset:", true},
        {"asset", false},
        {"assets://localhost/", false},
        {"asse://localhost/", false},
        {"blob:asset:", false},
        {"file:///asset:", false},
        {"as\x13" "set:", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_asset_url(c.url), c.is_asset) << c.url;
}

}  // namespace
}  // namespace orvia::shell
