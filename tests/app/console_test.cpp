// The real program's console: log lines on standard error, in colour only on a terminal without
// NO_COLOR; standard output keeps only what the program prints as its answer (--help, --version).

#include "tests/app/process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

namespace orvia::app_test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Text of a log line written while the program starts. Once it shows up on standard error, logging
// is known to work there, so its absence from standard output means something.
constexpr const char* BOOTSTRAP = "Application bootstrap context";

TEST(AppConsole, LogLinesGoToStandardErrorInColourOnlyOnATerminal) {
    struct Case {
        const char* name;
        Launch::Errors errors;
        std::vector<std::string> env;
        bool colour;
    };
    // NO_COLOR counts only when it has a value: with "NO_COLOR=" the terminal case still expects
    // colour, with "NO_COLOR=1" it does not.
    const Case cases[] = {
        {"standard error a file", Launch::Errors::File, {}, false},
        {"standard error a terminal", Launch::Errors::Terminal, {}, true},
        {"a terminal with NO_COLOR=1", Launch::Errors::Terminal, {"NO_COLOR=1"}, false},
        {"a terminal with NO_COLOR empty", Launch::Errors::Terminal, {"NO_COLOR="}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Home home;
        Launch launch{{ORVIA_PROGRAM}, "headless", c.env};
        launch.errors = c.errors;
        Child child(home, launch);
        ASSERT_GT(child.pid(), 0);
        // Wait for the line before sending the signal: a program ended earlier might have logged
        // nothing, and the checks for absent text below would then pass without proving anything.
        ASSERT_TRUE(wait_until([&] { return child.errors().find(BOOTSTRAP) != std::string::npos; }, 20s))
            << "errors: " << child.errors() << "\noutput: " << child.output();
        ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
        auto status = child.wait(30s);
        ASSERT_TRUE(status) << "still running";
        EXPECT_EQ(*status, 0) << child.errors();
        // Read after the exit, so that lines logged during shutdown are checked for colour too.
        const std::string errors = child.errors();
        EXPECT_THAT(child.output(), Not(HasSubstr(BOOTSTRAP)));
        EXPECT_THAT(child.output(), Not(HasSubstr(" INFO ")));
        // ESC [ opens a terminal colour sequence. Comparing with the expected flag fails both when
        // colour is missing and when it is unwanted.
        EXPECT_EQ(errors.find("\x1b[") != std::string::npos, c.colour) << errors;
        EXPECT_THAT(home.log_text(), HasSubstr(BOOTSTRAP));
        // The log file must stay plain in every case, also when the terminal's copy is coloured.
        EXPECT_THAT(home.log_text(), Not(HasSubstr("\x1b[")));
    }
}

// An answer the user asked for goes to standard output; a mistake's usage text to standard error.
TEST(AppConsole, UsageIsTheAnswerOfHelpAndTheReplyToAnUnknownOption) {
    struct Case {
        std::vector<std::string> args;
        int status;
        // An empty string means the stream must hold nothing at all.
        std::string output, errors;  // what each holds
    };
    const Case cases[] = {
        {{"--help"}, 0, "Usage: orvia [--automation]", ""},
        {{"--version"}, 0, "Talvoro 0.", ""},
        {{"--bogus"}, 2, "", "orvia: unknown option `--bogus`\nUsage: orvia [--automation]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        Home home;
        Launch launch{{ORVIA_PROGRAM}, "headless", {}};
        launch.args.insert(launch.args.end(), c.args.begin(), c.args.end());
        launch.errors = Launch::Errors::File;
        Child child(home, launch);
        ASSERT_GT(child.pid(), 0);
        // No signal is sent here: the program has to end by itself after its answer.
        auto status = child.wait(30s);
        ASSERT_TRUE(status) << "still running";
        EXPECT_EQ(*status, c.status);
        // HasSubstr("") matches any text, so an expected empty stream needs an exact comparison.
        if (c.output.empty()) {
            EXPECT_EQ(child.output(), "");
        } else {
            EXPECT_THAT(child.output(), HasSubstr(c.output));
        }
        if (c.errors.empty()) {
            EXPECT_EQ(child.errors(), "");
        } else {
            EXPECT_THAT(child.errors(), HasSubstr(c.errors));
        }
    }
}

}  // namespace
}  // namespace orvia::app_test
