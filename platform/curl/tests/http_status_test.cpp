/*
 * Checks the status-text helpers and the two header checks against fixed values, with no transfer
 * involved.
 */
#include "platform/curl/http_status.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace orvia::curl;

TEST(HttpStatus, TextHasTheCodeAndItsStandardPhrase) {
    EXPECT_EQ(status_text(404), "404 Not Found");
    EXPECT_EQ(status_text(400), "400 Bad Request");
    EXPECT_EQ(status_text(503), "503 Service Unavailable");
    EXPECT_EQ(status_text(599), "599 <unknown status code>");
    // The code is padded to three digits, so 0 comes out as "000".
    EXPECT_EQ(status_text(0), "000 <unknown status code>");
    EXPECT_EQ(reason_phrase(418), "I'm a teapot");
    EXPECT_EQ(reason_phrase(299), "");
}

TEST(HttpStatus, HeaderNamesAndValuesThatCouldSplitARequestAreRefused) {
    struct Case {
        std::string text;
        bool name_ok;
        bool value_ok;
    };
    // Names are held to more than values: a space, a tab, a colon, non-ASCII bytes or no text at
    // all pass as a value but not as a name. The explicit length 3 keeps the NUL inside its
    // string.
    const Case cases[] = {
        {"X-Test", true, true},
        {"a\r\nInjected: yes", false, false},
        {"a\nb", false, false},
        {std::string("a\0b", 3), false, false},
        {"with space", false, true},
        {"tab\there", false, true},
        {"colon:", false, true},
        {"", false, true},
        {"caf\xC3\xA9", false, true},
        {"del\x7F", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_header_name(c.text), c.name_ok) << c.text;
        EXPECT_EQ(is_header_value(c.text), c.value_ok) << c.text;
    }
}
