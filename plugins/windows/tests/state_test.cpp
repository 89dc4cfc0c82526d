// The per-window records: session identifiers of the main window's showings, floating flags.
#include "plugins/windows/state.hpp"

#include "plugins/windows/tests/log_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>
#include <vector>

namespace orvia::windows {
namespace {

// The third group must begin with 4, the version digit, and the fourth with 8, 9, a or b, the
// variant digit. Only lowercase hex matches, so an identifier in capitals fails too.
const std::regex UUID_V4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

// A visibility line holds two equals signs, event= and session_id=, so the search runs from the
// end. In a line with no equals sign, npos + 1 wraps to 0 and the whole line comes back.
std::string session_of(const std::string& line) { return line.substr(line.rfind('=') + 1); }

TEST(SessionId, VersionFourAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto id = new_uuid_v4();
        ASSERT_TRUE(id.has_value());
        EXPECT_TRUE(std::regex_match(*id, UUID_V4)) << *id;
        seen.insert(*id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

// Six calls make three lines, because a call that changes nothing logs nothing. The identifier
// changes when the window goes from hidden to shown, and the hide line carries the identifier of
// the showing it ends.
TEST(MainWindowVisibility, NewSessionExactlyWhenShownAgain) {
    testing::LogCapture log;
    State state;
    state.handle_main_window_visibility(false);  // hide before the first showing: record, no line
    ASSERT_TRUE(state.record(OrviaWindow::Main).has_value());
    // Copied before the first showing, so that the test can tell the identifier a record is
    // created with from the one the showing gives it.
    const std::string first_default = state.record(OrviaWindow::Main)->session_id;
    state.handle_main_window_visibility(true);
    const std::string first = state.record(OrviaWindow::Main)->session_id;
    state.handle_main_window_visibility(true);   // already shown: nothing
    state.handle_main_window_visibility(false);
    state.handle_main_window_visibility(false);  // already hidden: nothing
    state.handle_main_window_visibility(true);
    const std::string second = state.record(OrviaWindow::Main)->session_id;

    const auto lines = log.lines();
    // An assertion rather than an expectation, because the indexing below needs three lines to be
    // there.
    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
    const std::string prefix = "INFO windows::ext: Updated the main window visibility state: event=";
    EXPECT_EQ(lines[0], prefix + "show_main_window, session_id=" + first);
    EXPECT_EQ(lines[1], prefix + "hide_main_window, session_id=" + first);
    EXPECT_EQ(lines[2], prefix + "show_main_window, session_id=" + second);
    EXPECT_NE(first, first_default);
    EXPECT_NE(first, second);
    EXPECT_TRUE(std::regex_match(session_of(lines[2]), UUID_V4));
}

TEST(MainWindowVisibility, RemovedRecordStartsAfresh) {
    State state;
    state.handle_main_window_visibility(true);
    const std::string before = state.record(OrviaWindow::Main)->session_id;
    // The window is removed while still shown. If the old record survived, the next call would
    // count as already shown and keep the old identifier.
    state.remove(OrviaWindow::Main);
    EXPECT_FALSE(state.record(OrviaWindow::Main).has_value());
    state.handle_main_window_visibility(true);
    EXPECT_NE(state.record(OrviaWindow::Main)->session_id, before);
    EXPECT_TRUE(state.record(OrviaWindow::Main)->visible);
}

TEST(Floating, RememberedPerWindowAndForgottenWithTheRecord) {
    State state;
    EXPECT_FALSE(state.floating(OrviaWindow::Indicator));
    EXPECT_FALSE(state.record(OrviaWindow::Indicator).has_value());  // a query creates nothing
    state.set_floating(OrviaWindow::Indicator, true);
    EXPECT_TRUE(state.floating(OrviaWindow::Indicator));
    EXPECT_FALSE(state.floating(OrviaWindow::Main));
    // Setting the flag created this record, and doing so must not mark the window as shown.
    EXPECT_FALSE(state.record(OrviaWindow::Indicator)->visible);
    state.remove(OrviaWindow::Indicator);
    EXPECT_FALSE(state.floating(OrviaWindow::Indicator));
}

// The odd threads toggle the main window's visibility, threads 0 and 4 set its floating flag, and
// threads 2 and 6 set the indicator's, so writers meet both on one record and on different ones.
TEST(State, ConcurrentUpdatesStayConsistent) {
    State state;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The loop variable t is captured by value because it changes while the threads run; state
        // is captured by reference and outlives them because of the joins below.
        threads.emplace_back([&state, t] {
            for (int i = 0; i < 500; ++i) {
                if (t % 2) state.handle_main_window_visibility(i % 2 == 0);
                else state.set_floating(t % 4 ? OrviaWindow::Indicator : OrviaWindow::Main, i % 3 == 0);
                static_cast<void>(state.floating(OrviaWindow::Main));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // The final visibility and identifier depend on how the threads interleaved, so the checks
    // cover just what holds in any order: the record exists and its identifier is whole.
    ASSERT_TRUE(state.record(OrviaWindow::Main).has_value());
    EXPECT_TRUE(std::regex_match(state.record(OrviaWindow::Main)->session_id, UUID_V4));
}

}  // namespace
}  // namespace orvia::windows
