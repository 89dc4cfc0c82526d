// The installed pipeline, written into real files in a temporary folder.
#include "libs/log-setup/log.hpp"
#include "libs/log-setup/line_format.hpp"
#include "libs/log-setup/log_setup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace orvia::log {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using ::testing::HasSubstr;
using ::testing::Not;

// A missing file reads as an empty string, because streaming from an unopened file buffer inserts
// nothing. A test that finds no log file therefore fails on its line count, with the text it read
// in the message.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A line feed at the very end adds no entry, but empty lines before it count: "a\n" gives one line
// and "a\n\n" gives "a" and an empty one. The line counts in the tests below rest on this.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// timegm reads the fields as UTC whatever TZ says, so the file dates expected by the tests do not
// depend on the host's zone. The tm struct counts years from 1900 and months from 0, hence the two
// subtractions.
system_clock::time_point utc(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return system_clock::from_time_t(timegm(&tm));
}

// A temporary log folder, a console file standing in for standard output, a settable clock.
class Pipeline : public ::testing::Test {
protected:
    void SetUp() override {
        // An installation outlasts the code that made it, and a second one changes nothing, so a
        // test must start from a reset to get its own folder, console and clock.
        testing::reset();
        unsetenv(LOG_FILTER_ENV);
        char pattern[] = "/tmp/orvia-log-test-XXXXXX";
        // mkdtemp replaces the X characters in place, which is why the pattern is a writable array
        // and holds the real folder name afterwards.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_root = pattern;
        m_console_fd = ::open((m_root / "console.txt").c_str(), O_RDWR | O_CREAT | O_APPEND, 0600);
        ASSERT_GE(m_console_fd, 0);
        // Records raised before install take their time from this clock, not from the one in
        // InstallOptions. Both read m_now, so set_now moves them together.
        testing::set_early_clock([this] { return system_clock::time_point(m_now.load()); });
    }
    void TearDown() override {
        // The reset goes first: until then the pipeline may still hold the console descriptor and
        // clocks that capture this fixture, all of which are about to go away.
        testing::reset();
        ::close(m_console_fd);
        fs::remove_all(m_root);
        unsetenv(LOG_FILTER_ENV);
    }

    // An empty dir selects logs(). The clock reads m_now at the moment it is called, so a test can
    // move time on after installation, for example past midnight, without installing again.
    Result<void> install_here(fs::path dir = {}) {
        InstallOptions options;
        options.log_dir = dir.empty() ? logs() : dir;
        options.console_fd = m_console_fd;
        options.clock = [this] { return system_clock::time_point(m_now.load()); };
        return install(options);
    }
    void set_now(system_clock::time_point now) { m_now = now.time_since_epoch(); }

    fs::path logs() const { return m_root / "logs"; }
    std::string console() const { return read_file(m_root / "console.txt"); }
    // The date is the UTC day and is padded with zeros: 2026, 3, 7 gives "orvia.2026-03-07.log".
    std::string file_for(int year, int month, int day) const {
        return read_file(logs() / fmt::format("orvia.{:04}-{:02}-{:02}.log", year, month, day));
    }

    fs::path m_root;
    int m_console_fd = -1;
    // Atomic because worker threads may read it through the clock lambdas while they log. It holds
    // a duration since the epoch, which set_now and the lambdas convert to and from a time point.
    std::atomic<system_clock::duration> m_now{utc(2026, 3, 7, 12, 0, 0).time_since_epoch()};
};

// Builds the expected time prefix in the host's own zone, so the comparisons hold wherever the
// tests run.
std::string local_time(system_clock::time_point at) {
    fmt::memory_buffer text;
    format_local_time(text, at);
    return fmt::to_string(text);
}

TEST_F(Pipeline, RecordsBeforeInstallationAreWrittenThenWithTheirOwnTimes) {
    // The early time lies almost two minutes before the installation and has a fraction of 250 ms,
    // so a record stamped when it is written out, rather than when it is raised, would not match.
    const auto early = utc(2026, 3, 7, 11, 58, 1) + std::chrono::milliseconds(250);
    const auto later = utc(2026, 3, 7, 12, 0, 0);
    set_now(early);
    {
        // This span has ended by the time install runs. The expected prefix setup_local_ai{step=1}
        // can appear only if the record took its span context along when it was raised.
        Span span(Level::info, "orvia_lib::ext", "setup_local_ai", {{"step", 1}});
        ORVIA_INFO("auth_server::lib", "callback server on {}", "http://127.0.0.1:1/")
            .field("port", 1);
    }
    ORVIA_DEBUG("orvia_lib", "not wanted by the default filter");
    // The line feed inside the external text must come out as a backslash and an n, or this record
    // would take up two lines and the count of 3 below would be wrong.
    emit_external(Level::warn, "glib::Gtk", "toolkit\nwarning");
    set_now(later);
    ASSERT_TRUE(install_here().ok());
    ORVIA_INFO("orvia_lib", "in time");

    auto file = lines_of(file_for(2026, 3, 7));
    ASSERT_EQ(file.size(), 3u) << file_for(2026, 3, 7);
    EXPECT_EQ(file[0], local_time(early) +
                           "  INFO setup_local_ai{step=1}: auth_server::lib: callback server on "
                           "http://127.0.0.1:1/ port=1");
    EXPECT_EQ(file[1], local_time(early) + "  WARN glib::Gtk: toolkit\\nwarning");
    EXPECT_EQ(file[2], local_time(later) + "  INFO orvia_lib: in time");

    auto shown = lines_of(console());
    ASSERT_EQ(shown.size(), 3u) << console();
    // The console prints the early record's own time too, together with the source location that
    // the file leaves out.
    EXPECT_THAT(shown[0], HasSubstr(local_time(early)));
    EXPECT_THAT(shown[0], HasSubstr("libs/log-setup/tests/pipeline_test.cpp:"));
    EXPECT_THAT(shown[0], HasSubstr("callback server on"));
    EXPECT_THAT(shown[2], HasSubstr("in time"));
}

// With hold_early_records set, install leaves the kept records unwritten until write_early_records
// is called. That lets the installer put its banner above them, although "early" was raised first.
TEST_F(Pipeline, HeldRecordsComeAfterTheInstallersFirstLines) {
    ORVIA_INFO("auth_server::lib", "early");
    InstallOptions options{.log_dir = logs(),
                           .console_fd = m_console_fd,
                           .clock = [this] { return system_clock::time_point(m_now.load()); },
                           .hold_early_records = true};
    ASSERT_TRUE(install(options).ok());
    ORVIA_INFO("orvia_lib", "banner");
    // The first call writes "early". The second must find nothing left, otherwise the file would
    // have four lines instead of three.
    write_early_records();
    write_early_records();  // once only
    ORVIA_INFO("orvia_lib", "after");
    auto file = lines_of(file_for(2026, 3, 7));
    ASSERT_EQ(file.size(), 3u) << file_for(2026, 3, 7);
    EXPECT_THAT(file[0], ::testing::EndsWith("orvia_lib: banner"));
    EXPECT_THAT(file[1], ::testing::EndsWith("auth_server::lib: early"));
    EXPECT_THAT(file[2], ::testing::EndsWith("orvia_lib: after"));
}

// The early records are judged by the filter that installation reads from the environment. With
// "warn,gateway=debug", the orvia_lib INFO record is below warn and the gateway TRACE record is
// below debug, so just the gateway DEBUG record is left.
TEST_F(Pipeline, RecordsBeforeInstallationFollowTheFilterTheLayersGet) {
    setenv(LOG_FILTER_ENV, "warn,gateway=debug", 1);
    ORVIA_INFO("orvia_lib", "below warn");
    ORVIA_DEBUG("gateway", "gateway debug");
    ORVIA_TRACE("gateway", "gateway trace");
    ASSERT_TRUE(install_here().ok());
    auto file = lines_of(file_for(2026, 3, 7));
    ASSERT_EQ(file.size(), 1u) << file_for(2026, 3, 7);
    EXPECT_THAT(file[0], HasSubstr("DEBUG gateway: gateway debug"));
}

TEST_F(Pipeline, KeptRecordsAreBoundedAndOneLineCountsTheDropped) {
    struct Case {
        std::size_t raised;
        std::size_t dropped;
    };
    // The cases sit on the limit, one past it and far past it. The earliest records are the ones
    // kept, so raising three times the limit drops twice the limit.
    for (const Case c : {Case{EARLY_RECORD_LIMIT, 0}, Case{EARLY_RECORD_LIMIT + 1, 1},
                         Case{EARLY_RECORD_LIMIT * 3, EARLY_RECORD_LIMIT * 2}}) {
        // Each round needs an uninstalled pipeline, the early clock set anew and no log folder,
        // since a file left from the round before would be appended to and spoil the line count.
        testing::reset();
        testing::set_early_clock([this] { return system_clock::time_point(m_now.load()); });
        fs::remove_all(logs());
        for (std::size_t i = 0; i < c.raised; ++i) ORVIA_INFO("orvia_lib", "early {}", i);
        ASSERT_TRUE(install_here().ok());
        ORVIA_INFO("orvia_lib", "installed");

        auto file = lines_of(file_for(2026, 3, 7));
        // The kept records, one warning if some were dropped, and the "installed" line. One record
        // over the limit gives EARLY_RECORD_LIMIT + 2 lines.
        const std::size_t expected = EARLY_RECORD_LIMIT + (c.dropped ? 1 : 0) + 1;
        ASSERT_EQ(file.size(), expected) << c.raised;
        for (std::size_t i = 0; i < EARLY_RECORD_LIMIT; ++i)
            ASSERT_THAT(file[i], ::testing::EndsWith(fmt::format(" INFO orvia_lib: early {}", i)));
        // The warning stands at the index just past the kept records, so it comes before anything
        // raised after installation.
        if (c.dropped) {
            EXPECT_THAT(file[EARLY_RECORD_LIMIT],
                        ::testing::EndsWith(fmt::format(
                            " WARN orvia_log: {} records raised before logging was installed "
                            "were dropped (the first {} were kept)",
                            c.dropped, EARLY_RECORD_LIMIT)));
        }
        EXPECT_THAT(file.back(), HasSubstr("installed"));
    }
}

// Threads keep logging while install switches from keeping records to writing them. A record
// raised in that moment must end up in the file once, or be counted as dropped.
TEST_F(Pipeline, NoRecordIsLostOrDoubledWhileLoggingIsInstalled) {
    constexpr int THREADS = 4;
    constexpr int RECORDS = 3000;
    // The main thread waits for this count to reach THREADS, so installation does not begin before
    // all the workers are running.
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([t, &started] {
            started.fetch_add(1);
            for (int i = 0; i < RECORDS; ++i) ORVIA_INFO("bench", "record {} of {}", i, t);
        });
    }
    while (started.load() < THREADS) std::this_thread::yield();
    ASSERT_TRUE(install_here().ok());
    for (auto& thread : threads) thread.join();

    auto lines = lines_of(file_for(2026, 3, 7));
    // The first group is the record's index and the second the thread's. One digit is enough for
    // the thread because THREADS is 4.
    std::regex record(R"(.* INFO bench: record (\d+) of (\d))");
    std::regex dropped(R"(.* WARN orvia_log: (\d+) records raised before .*)");
    // Indexed by thread, then by record, and counts how often each record was seen in the file.
    std::vector<std::vector<int>> seen(THREADS, std::vector<int>(RECORDS));
    std::size_t written = 0, lost = 0;
    for (const std::string& line : lines) {
        std::smatch match;
        // The summary line is tried first because it does not fit the record pattern and would
        // trip the assertion in the other branch. The number it states is added to lost.
        if (std::regex_match(line, match, dropped)) {
            lost += std::stoul(match[1]);
        } else {
            ASSERT_TRUE(std::regex_match(line, match, record)) << line;
            ++seen[std::stoi(match[2])][std::stoi(match[1])];
            ++written;
        }
    }
    // The sum must be 4 * 3000 = 12000. It cannot show everything by itself, as one lost record
    // and one written twice would cancel out, so the loop below also checks that no count exceeds
    // 1.
    EXPECT_EQ(written + lost, static_cast<std::size_t>(THREADS * RECORDS));
    for (const auto& counts : seen)
        for (int count : counts) ASSERT_LE(count, 1);
}

TEST_F(Pipeline, FileLineIsPlainAndConsoleLineHasLocation) {
    ASSERT_TRUE(install_here().ok());
    // The macro must stay on the line right after this one, since the console is expected to print
    // exactly that line number as the record's location.
    int line = __LINE__ + 1;
    ORVIA_INFO("orvia_lib", "Showing {} window", "main")
        .field("trigger", "startup")
        .field("attempt", 2);

    auto file = lines_of(file_for(2026, 3, 7));
    ASSERT_EQ(file.size(), 1u);
    // regex_match has to cover the whole line, so any extra text in the file, such as a location,
    // makes it fail. String fields are quoted and numbers are bare.
    EXPECT_TRUE(std::regex_match(
        file[0],
        std::regex(
            R"(\d{2}:\d{2}:\d{2}\.\d{3}  INFO orvia_lib: Showing main window trigger="startup" attempt=2)")))
        << file[0];

    // The console here is a file, not a terminal: no colour codes.
    std::string shown = console();
    EXPECT_THAT(shown, HasSubstr(" INFO orvia_lib: "));
    EXPECT_THAT(shown, Not(HasSubstr("\x1b[")));
    EXPECT_THAT(shown, HasSubstr(fmt::format("libs/log-setup/tests/pipeline_test.cpp:{}:", line)));
    EXPECT_THAT(shown, HasSubstr("Showing main window"));
    EXPECT_THAT(file[0], Not(HasSubstr("pipeline_test.cpp")));
}

// The console on a terminal: colour unless NO_COLOR is set to a value (an empty one counts as
// unset, as no-color.org asks).
TEST_F(Pipeline, ConsoleIsInColourOnlyOnATerminalWithoutNoColor) {
    struct Case {
        const char* name;
        const char* no_color;  // null: unset
        bool colour;
    };
    // Any value that is not empty turns colour off, whatever it says, which is why "false" does so
    // just as "1" does.
    const Case cases[] = {
        {"NO_COLOR unset", nullptr, true},
        {"NO_COLOR empty", "", true},
        {"NO_COLOR=1", "1", false},
        {"NO_COLOR=false", "false", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::reset();
        if (c.no_color) setenv("NO_COLOR", c.no_color, 1); else unsetenv("NO_COLOR");
        // A pseudo-terminal stands in for the screen: the pipeline writes to the end called side
        // and sees a terminal there, while the test reads the output from the end called terminal.
        // O_NOCTTY keeps it from becoming the process's controlling terminal.
        const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(terminal, 0);
        // The other end can be opened only after grantpt and unlockpt have both succeeded.
        ASSERT_EQ(::grantpt(terminal), 0);
        ASSERT_EQ(::unlockpt(terminal), 0);
        const int side = ::open(::ptsname(terminal), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(side, 0);
        ASSERT_TRUE(install(InstallOptions{.log_dir = logs(), .console_fd = side,
                                           .clock = [this] { return system_clock::time_point(m_now.load()); }}));
        ORVIA_INFO("orvia_lib", "on a terminal");
        std::string shown;
        char buffer[4096];
        // One read may return just part of a line, so reading goes on until the message has
        // arrived. The level is printed before the message, so its colour codes, if any, are in
        // the text by then.
        while (shown.find("on a terminal") == std::string::npos) {
            const ssize_t n = ::read(terminal, buffer, sizeof buffer);
            ASSERT_GT(n, 0);
            shown.append(buffer, static_cast<std::size_t>(n));
        }
        // The first check wants the level in green exactly when colour is on. The second makes
        // sure that with colour off no other escape sequence gets through either.
        EXPECT_EQ(shown.find("\x1b[32m INFO\x1b[0m") != std::string::npos, c.colour) << shown;
        EXPECT_EQ(shown.find("\x1b[") != std::string::npos, c.colour) << shown;
        // The file stays plain even in the rounds where the console is coloured.
        EXPECT_THAT(file_for(2026, 3, 7), Not(HasSubstr("\x1b[")));
        ::close(side);
        ::close(terminal);
    }
    // SetUp clears just the log filter variable, so NO_COLOR is removed here to keep it from later
    // tests in the same process.
    unsetenv("NO_COLOR");
}

// Open spans are joined by colons from the outermost in, and a span without fields gets no braces.
// Both end with the block, so the "after" record has no prefix.
TEST_F(Pipeline, SpansPrefixRecordsFromTheOutermost) {
    ASSERT_TRUE(install_here().ok());
    {
        Span outer(Level::info, "orvia_lib::ext", "setup_local_ai");
        Span inner(Level::info, "orvia_lib", "download", {{"model", "small"}, {"bytes", 42}});
        ORVIA_WARN("orvia_lib", "slow");
    }
    ORVIA_INFO("orvia_lib", "after");
    auto file = lines_of(file_for(2026, 3, 7));
    ASSERT_EQ(file.size(), 2u);
    EXPECT_THAT(
        file[0],
        HasSubstr(R"( WARN setup_local_ai:download{model="small" bytes=42}: orvia_lib: slow)"));
    EXPECT_THAT(file[1], HasSubstr(" INFO orvia_lib: after"));
}

TEST_F(Pipeline, ALayerLeavesOutSpansItsFilterDoesNotEnable) {
    struct Case {
        const char* filter;
        const char* expected;  // the line of a WARN record inside the span
    };
    // The span is INFO with target orvia_lib::ext and the record is WARN with target orvia_lib, so
    // a filter can pass one without the other. Under "warn" the record passes and the span does
    // not; adding "[setup_local_ai]=info" brings the span back by its name.
    const Case cases[] = {
        {nullptr, " WARN setup_local_ai: orvia_lib: inside"},
        {"info,orvia_lib::ext=warn", " WARN orvia_lib: inside"},
        {"warn", " WARN orvia_lib: inside"},
        {"warn,[setup_local_ai]=info", " WARN setup_local_ai: orvia_lib: inside"},
    };
    for (const Case& c : cases) {
        testing::reset();
        // Without this, the rounds would append to the same day's file and the expected single
        // line would be wrong from the second round on.
        fs::remove_all(logs());
        if (c.filter)
            setenv(LOG_FILTER_ENV, c.filter, 1);
        else
            unsetenv(LOG_FILTER_ENV);
        ASSERT_TRUE(install_here().ok());
        {
            Span span(Level::info, "orvia_lib::ext", "setup_local_ai");
            ORVIA_WARN("orvia_lib", "inside");
        }
        auto file = lines_of(file_for(2026, 3, 7));
        ASSERT_EQ(file.size(), 1u) << (c.filter ? c.filter : "(unset)");
        EXPECT_THAT(file[0], ::testing::EndsWith(c.expected)) << (c.filter ? c.filter : "(unset)");
    }
}

TEST_F(Pipeline, OutsideTextCannotForgeLines) {
    ASSERT_TRUE(install_here().ok());
    // The text carries a line feed followed by what looks like a genuine ERROR line, and an escape
    // character that would start a colour code on a terminal.
    std::string forged = "hello\n12:00:00.000 ERROR gateway: forged\x1b[31m";
    // The same text goes in by three routes: as a format argument, as a field printed in quotes,
    // and as a display field printed without them. All three must escape it.
    ORVIA_INFO("frontend", "{}", forged).field("raw", forged).field("shown", display(forged));
    emit_external(Level::warn, "glib::Gtk", "line one\rline two");
    // The program's own format text keeps its line feeds (the start-up banner has two).
    ORVIA_INFO("orvia_lib", "*** started ***\n\n");

    std::string file = file_for(2026, 3, 7);
    auto lines = lines_of(file);
    // One line for the frontend record, one for glib, and three for the banner: its text, then two
    // empty lines made by its two line feeds and the record's own line end.
    ASSERT_EQ(lines.size(), 5u) << file;
    EXPECT_THAT(
        lines[0],
        HasSubstr(
            R"(frontend: hello\n12:00:00.000 ERROR gateway: forged\u{1b}[31m raw="hello\n12:00:00.000 ERROR gateway: forged\u{1b}[31m" shown=hello\n)"));
    EXPECT_THAT(lines[1], HasSubstr(R"( WARN glib::Gtk: line one\rline two)"));
    EXPECT_THAT(lines[2], HasSubstr("*** started ***"));
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(lines[4], "");
}

TEST_F(Pipeline, MacrosAreSingleStatements) {
    ASSERT_TRUE(install_here().ok());
    // The if and else have no braces on purpose. Were a macro to expand to more than one
    // statement, the else would no longer belong to this if and the code would not compile. A
    // chained field call must fit there as well.
    for (bool first : {true, false})
        if (first)
            ORVIA_INFO("orvia_lib", "branch a");
        else
            ORVIA_WARN("orvia_lib", "branch b").field("n", 1);
    auto file = lines_of(file_for(2026, 3, 7));
    ASSERT_EQ(file.size(), 2u);
    EXPECT_THAT(file[0], HasSubstr(" INFO orvia_lib: branch a"));
    EXPECT_THAT(file[1], HasSubstr(" WARN orvia_lib: branch b n=1"));
}

// Two rules show here: TRACE and DEBUG are left out by default, and audio_decode::wav is held to
// ERROR, so its warning is missing while its error is written. That leaves four lines, and the
// console gets the same four.
TEST_F(Pipeline, DefaultFilterWritesInfoAndAbove) {
    ASSERT_TRUE(install_here().ok());
    ORVIA_TRACE("orvia_lib", "t");
    ORVIA_DEBUG("orvia_lib", "d");
    ORVIA_INFO("orvia_lib", "i");
    ORVIA_WARN("orvia_lib", "w");
    ORVIA_ERROR("orvia_lib", "e");
    ORVIA_ERROR("audio_decode::wav", "capped error");
    ORVIA_WARN("audio_decode::wav", "capped warning");
    auto file = lines_of(file_for(2026, 3, 7));
    ASSERT_EQ(file.size(), 4u);
    EXPECT_THAT(file[0], HasSubstr(" INFO orvia_lib: i"));
    EXPECT_THAT(file[1], HasSubstr(" WARN orvia_lib: w"));
    EXPECT_THAT(file[2], HasSubstr("ERROR orvia_lib: e"));
    EXPECT_THAT(file[3], HasSubstr("ERROR audio_decode::wav: capped error"));
    EXPECT_EQ(lines_of(console()).size(), 4u);
}

// Changing the variable to "error" after installation has no effect, so the gateway DEBUG record
// is still written. The onnx_runtime_binding record is left out even under "debug", as that target
// is capped separately, which makes one line in all.
TEST_F(Pipeline, FilterIsReadOnceAtInstallation) {
    setenv(LOG_FILTER_ENV, "debug", 1);
    ASSERT_TRUE(install_here().ok());
    setenv(LOG_FILTER_ENV, "error", 1);
    ORVIA_DEBUG("gateway", "still debug");
    ORVIA_DEBUG("onnx_runtime_binding", "capped");
    EXPECT_EQ(lines_of(file_for(2026, 3, 7)).size(), 1u);
}

// The second call reports success but is ignored: its folder is not even created, and records keep
// going to the first one.
TEST_F(Pipeline, SecondInstallationChangesNothing) {
    ASSERT_TRUE(install_here().ok());
    fs::path other = m_root / "other";
    EXPECT_TRUE(install_here(other).ok());
    ORVIA_INFO("orvia_lib", "to the first");
    EXPECT_FALSE(fs::exists(other));
    EXPECT_THAT(file_for(2026, 3, 7), HasSubstr("to the first"));
}

TEST_F(Pipeline, RunsOnOneUtcDayAppendAndANewDayStartsANewFile) {
    ASSERT_TRUE(install_here().ok());
    ORVIA_INFO("orvia_lib", "first run");
    // The reset stands for the end of one program run, so the next install must add to the
    // existing file of the day instead of emptying it.
    testing::reset();
    set_now(utc(2026, 3, 7, 23, 59, 59));
    ASSERT_TRUE(install_here().ok());
    ORVIA_INFO("orvia_lib", "second run");
    // Midnight itself already belongs to the new day. The file changes with the next record,
    // without another installation.
    set_now(utc(2026, 3, 8, 0, 0, 0));
    ORVIA_INFO("orvia_lib", "after midnight");

    auto day1 = lines_of(file_for(2026, 3, 7));
    ASSERT_EQ(day1.size(), 2u);
    EXPECT_THAT(day1[0], HasSubstr("first run"));
    EXPECT_THAT(day1[1], HasSubstr("second run"));
    auto day2 = lines_of(file_for(2026, 3, 8));
    ASSERT_EQ(day2.size(), 1u);
    EXPECT_THAT(day2[0], HasSubstr("after midnight"));
}

TEST_F(Pipeline, FileDateIsUtcWhileLineTimesAreLocal) {
    const char* old_tz = std::getenv("TZ");
    // The value is copied because the pointer from getenv need not stay valid once setenv has
    // changed the variable.
    std::string saved = old_tz ? old_tz : "";
    setenv("TZ", "Asia/Tokyo", 1);
    // Makes the C library take up the new TZ before any time is formatted.
    tzset();
    set_now(utc(2026, 3, 7, 20, 30, 0) +
            std::chrono::milliseconds(512));  // 05:30 on the 8th in Tokyo
    ASSERT_TRUE(install_here().ok());
    ORVIA_INFO("orvia_lib", "late");
    // The file is read while Tokyo time is in force, but its lines are checked after TZ is
    // restored, so a failed check there does not leave the zone changed for later tests.
    auto day = lines_of(file_for(2026, 3, 7));
    if (old_tz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    ASSERT_EQ(day.size(), 1u);
    EXPECT_THAT(day[0], ::testing::StartsWith("05:30:00.512  INFO orvia_lib: late"));
    // The local date is already the 8th, so a file of that name would mean the local day had been
    // used to choose the file.
    EXPECT_FALSE(fs::exists(logs() / "orvia.2026-03-08.log"));
}

TEST_F(Pipeline, CreatesMissingFoldersWithTheirParents) {
    fs::path deep = m_root / "a" / "b" / "logs";
    ASSERT_TRUE(install_here(deep).ok());
    EXPECT_TRUE(fs::exists(deep / "orvia.2026-03-07.log"));
}

// symlink_status looks at the entry itself and does not follow a link, so the mode belongs to what
// really lies at the path.
fs::perms mode_of(const fs::path& path) {
    return fs::symlink_status(path).permissions() & fs::perms::mask;
}

TEST_F(Pipeline, LogFilesAreTheOwnersOnlyAndNeverOpenedThroughALink) {
    using fs::perms;
    const fs::path today = logs() / "orvia.2026-03-07.log";
    const fs::path elsewhere = m_root / "elsewhere.txt";
    struct Case {
        const char* name;
        std::function<void()> prepare;
        bool installs;
    };
    const Case cases[] = {
        {"fresh folders", [] {}, true},
        {"an older file readable by all",
         [&] {
             fs::create_directories(logs());
             std::ofstream(today) << "old line\n";
             // The old file starts as 0644 and must be 0600 after installation, so the mode has to
             // be tightened on files that already exist, not just set on new ones.
             fs::permissions(today, perms::owner_read | perms::owner_write | perms::group_read |
                                        perms::others_read);
         },
         true},
        {"today's file a link",
         [&] {
             fs::create_directories(logs());
             std::ofstream(elsewhere) << "";
             fs::create_symlink(elsewhere, today);
         },
         false},
        {"today's file a dangling link",
         [&] {
             fs::create_directories(logs());
             // Opening a dangling link with permission to create would make its target. The check
             // on missing.txt below shows that this does not happen.
             fs::create_symlink(m_root / "missing.txt", today);
         },
         false},
    };
    for (const Case& c : cases) {
        // Every case starts without an installation and without the folders and link target of the
        // case before. Removing a path that does not exist is no error here.
        testing::reset();
        fs::remove_all(m_root / "a");
        fs::remove_all(logs());
        fs::remove(elsewhere);
        c.prepare();
        const bool fresh = std::string_view(c.name) == "fresh folders";
        // The fresh case goes two folders deep so that install has to create both "a" and "logs",
        // whose modes are checked at the end.
        const fs::path dir = fresh ? m_root / "a" / "logs" : logs();
        auto installed = install_here(dir);
        ASSERT_EQ(installed.ok(), c.installs) << c.name;
        if (!c.installs) {
            EXPECT_THAT(installed.error().message, HasSubstr("cannot open log file")) << c.name;
            EXPECT_FALSE(fs::exists(m_root / "missing.txt")) << c.name;
            // Only the case with a link to a real file creates this target. It must still be
            // empty, which shows that nothing was written through the link.
            if (fs::exists(elsewhere)) {
                EXPECT_EQ(read_file(elsewhere), "") << c.name;
            }
            continue;
        }
        ORVIA_INFO("orvia_lib", "written");
        const fs::path file = dir / "orvia.2026-03-07.log";
        EXPECT_THAT(read_file(file), HasSubstr("written")) << c.name;
        EXPECT_EQ(mode_of(file), perms::owner_read | perms::owner_write) << c.name;
        if (fresh) {  // both folders made here, so the owner's only
            EXPECT_EQ(mode_of(dir), perms::owner_all);
            EXPECT_EQ(mode_of(m_root / "a"), perms::owner_all);
        }
    }
}

TEST_F(Pipeline, UnusableFolderFailsInstallation) {
    std::ofstream(m_root / "plain-file") << "x";
    fs::create_directories(m_root / "taken" / "orvia.2026-03-07.log");
    struct Case {
        fs::path dir;
        const char* why;
    };
    // The first two fail because a plain file is in the way of the folder or of its parent. In the
    // third the folder is fine but a folder occupies the log file's name, so the failure comes one
    // step later and has another message.
    const Case cases[] = {
        {m_root / "plain-file", "cannot create log folder"},
        {m_root / "plain-file" / "logs", "cannot create log folder"},
        {m_root / "taken", "cannot open log file"},  // today's name is a folder
    };
    for (const Case& c : cases) {
        auto installed = install_here(c.dir);
        ASSERT_FALSE(installed.ok()) << c.dir;
        EXPECT_THAT(installed.error().message,
                    ::testing::StartsWith("failed to initialize rolling file appender: "));
        EXPECT_THAT(installed.error().message, HasSubstr(c.why));
        // A failed attempt must not count as an installation, otherwise the next case would be
        // taken for a repeated install and succeed.
        EXPECT_FALSE(is_installed());
    }
}

TEST_F(Pipeline, InitOnceMakesTheFailureFatal) {
    std::ofstream(m_root / "plain-file") << "x";
    fs::path dir = m_root / "plain-file";
    // EXPECT_DEATH runs the call in a child process and matches what it prints on standard error,
    // so this process lives on and stays uninstalled.
    EXPECT_DEATH(init_once(dir), "^failed to initialize rolling file appender: ");
}

TEST_F(Pipeline, WriteFailuresAreReportedOnceOnStandardError) {
    // Today's file and the console both lead to a device that is always full (a node of its
    // own: log files are never opened through a link).
    fs::create_directories(logs());
    // Creating a device node needs a privilege that ordinary users lack. Without it the test stops
    // here and prints the system's reason.
    ASSERT_EQ(::mknod((logs() / "orvia.2026-03-07.log").c_str(), S_IFCHR | 0600, makedev(1, 7)), 0)
        << std::strerror(errno);
    ::close(m_console_fd);
    // The new descriptor replaces the closed one in the member, so install_here passes it on and
    // TearDown closes it.
    m_console_fd = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(m_console_fd, 0);
    ASSERT_TRUE(install_here().ok());

    ::testing::internal::CaptureStderr();
    // Two records to two full outputs make four failed writes, but just two lines are expected:
    // one for the console and one for the file, both from the first record.
    ORVIA_INFO("orvia_lib", "lost one");
    ORVIA_INFO("orvia_lib", "lost two");
    std::string reported = ::testing::internal::GetCapturedStderr();
    auto lines = lines_of(reported);
    ASSERT_EQ(lines.size(), 2u) << reported;
    EXPECT_EQ(lines[0],
              "orvia log: write to the console failed: No space left on device (os error 28)");
    EXPECT_EQ(lines[1],
              fmt::format("orvia log: write to {} failed: No space left on device (os error 28)",
                          (logs() / "orvia.2026-03-07.log").string()));
}

TEST_F(Pipeline, ANewDayFileThatCannotBeOpenedKeepsRecordsInTheOldOne) {
    ASSERT_TRUE(install_here().ok());
    fs::create_directories(logs() / "orvia.2026-03-08.log");  // a folder where the file would be
    // The date has moved on, so this record makes the pipeline try the file of the 8th. That fails
    // and is reported on standard error, and the record goes to the file of the 7th instead of
    // being lost.
    set_now(utc(2026, 3, 8, 0, 0, 1));
    ::testing::internal::CaptureStderr();
    ORVIA_INFO("orvia_lib", "kept");
    std::string reported = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(reported, HasSubstr("cannot open log file"));
    EXPECT_THAT(file_for(2026, 3, 7), HasSubstr("kept"));
}

TEST_F(Pipeline, ConcurrentRecordsStayWholeLines) {
    ASSERT_TRUE(install_here().ok());
    constexpr int THREADS = 8;
    constexpr int RECORDS = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([t] {
            // Every thread opens its own span carrying its index, and the message repeats that
            // index. If spans were shared between threads, the two numbers in a line would differ.
            // The 100-character field makes the lines long enough for mixed writes to show.
            Span span(Level::info, "bench", "worker", {{"index", t}});
            for (int i = 0; i < RECORDS; ++i)
                ORVIA_INFO("bench", "record {} of {}", i, t).field("pad", std::string(100, 'x'));
        });
    }
    for (auto& thread : threads) thread.join();

    auto lines = lines_of(file_for(2026, 3, 7));
    // 8 threads with 2000 records each make 16000 lines. A line broken in two or run together with
    // another would change this count or fail the pattern below.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(THREADS * RECORDS));
    std::regex whole(
        R"(\d{2}:\d{2}:\d{2}\.\d{3}  INFO worker\{index=(\d)\}: bench: record \d+ of (\d) pad="x{100}")");
    std::vector<int> per_thread(THREADS);
    for (const std::string& line : lines) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, whole)) << line;
        // Compares the index from the span prefix with the one from the message.
        ASSERT_EQ(match[1], match[2]);
        ++per_thread[std::stoi(match[1])];
    }
    for (int count : per_thread) EXPECT_EQ(count, RECORDS);
    EXPECT_EQ(lines_of(console()).size(), static_cast<std::size_t>(THREADS * RECORDS));
}

}  // namespace
}  // namespace orvia::log
