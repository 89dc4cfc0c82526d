/*
 * Runs desktop_exec_line over a table of argument lists and compares the Exec line it builds; a
 * line break in an argument and an empty list must be refused.
 */
#include "platform/shell/plugins/support/desktop_entry.hpp"

#include <gtest/gtest.h>

namespace orvia::shell::stock {
namespace {

TEST(DesktopEntry, ExecLineQuotesWhatNeedsIt) {
    struct Case {
        std::vector<std::string> argv;
        std::string field_code;
        std::string expected;
    };
    // The expected texts with backslashes are raw strings, so they read as they stand in the file:
    // one backslash in an argument becomes four, and a quote or dollar sign gets two in front.
    const Case cases[] = {
        {{"/opt/orvia/orvia"}, "", "/opt/orvia/orvia"},
        {{"/opt/orvia/orvia"}, "%u", "/opt/orvia/orvia %u"},
        {{"/home/a b/orvia", "--x"}, "", "\"/home/a b/orvia\" --x"},
        {{"/o", "100%"}, "", "/o 100%%"},
        {{"/o", "say \"hi\" $HOME"}, "", R"(/o "say \\"hi\\" \\$HOME")"},
        {{"/o", "back\\slash"}, "", R"(/o "back\\\\slash")"},
        {{"/o", ""}, "", "/o \"\""},
    };
    for (const Case& c : cases) {
        auto line = desktop_exec_line(c.argv, c.field_code);
        ASSERT_TRUE(line.ok());
        EXPECT_EQ(*line, c.expected);
    }
    EXPECT_FALSE(desktop_exec_line({"/o", "two\nlines"}).ok());
    EXPECT_FALSE(desktop_exec_line({}).ok());
}

}  // namespace
}  // namespace orvia::shell::stock
