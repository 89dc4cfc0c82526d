// GLib's log records through the application's writer into the real pipeline and its day file.

#include "libs/log-setup/log_setup.hpp"
#include "src/glib_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace orvia_lib::testing {
namespace {

namespace fs = std::filesystem;
namespace log = ::orvia::log;
using ::testing::HasSubstr;
using ::testing::Not;

// A file that can't be opened gives an empty string, so a log that was not written shows up as a
// failed text match in the test, not as an error here.
std::string read_all(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Uses the UTC day, not the local one: at 01:00 local time in UTC+2 it is still 23:00 UTC, so the
// name carries the day before.
std::string today_file_name() {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char name[64];
    std::strftime(name, sizeof name, "orvia.%Y-%m-%d.log", &utc);
    return name;
}

class GlibLog : public ::testing::Test {
protected:
    void SetUp() override {
        // The log pipeline is state of the whole process, so whatever an earlier test installed
        // has to go before this one starts.
        log::testing::reset();
        char pattern[] = "/tmp/orvia-glib-log-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_root = pattern;
        // The fixture keeps ownership of this descriptor: install() lends it to the pipeline as
        // the console, and TearDown closes it.
        m_console = ::open((m_root / "console.txt").c_str(), O_RDWR | O_CREAT | O_APPEND, 0600);
        ASSERT_GE(m_console, 0);
        install_glib_log_writer();
        install_glib_log_writer();  // a second call changes nothing (GLib would abort on it)
    }
    void TearDown() override {
        // Reset comes first because the installed pipeline still refers to the console descriptor
        // and the log folder that the next steps close and delete.
        log::testing::reset();
        // Without this, the debug filter set by one test would leak into the test that relies on
        // the default filter.
        unsetenv(log::LOG_FILTER_ENV);
        ::close(m_console);
        fs::remove_all(m_root);
    }
    void install() {
        ASSERT_TRUE(log::install(log::InstallOptions{.log_dir = m_root / "logs", .console_fd = m_console}));
    }
    std::string file() const { return read_all(m_root / "logs" / today_file_name()); }
    std::string console() const { return read_all(m_root / "console.txt"); }

    fs::path m_root;
    int m_console = -1;
};

TEST_F(GlibLog, RecordsReachTheDayFileWithTheDomainAsTarget) {
    // The table holds a debug record, which the default filter drops, so the filter has to be
    // lowered before install().
    setenv(log::LOG_FILTER_ENV, "debug", 1);
    install();
    struct Case {
        const char* domain;
        GLogLevelFlags level;
        const char* message;
        const char* line;
    };
    // Level names are padded to five characters, hence the space before WARN and INFO. GLib's
    // critical becomes ERROR, and both message and info become INFO. A null domain leaves the bare
    // target "glib", and a line break inside a message is written as a backslash and an n, so one
    // record stays on one line.
    const Case cases[] = {
        {"Gtk", G_LOG_LEVEL_WARNING, "gtk warning", " WARN glib::Gtk: gtk warning"},
        {"GLib-GObject", G_LOG_LEVEL_CRITICAL, "critical one", "ERROR glib::GLib-GObject: critical one"},
        {"WebKit", G_LOG_LEVEL_MESSAGE, "a message", " INFO glib::WebKit: a message"},
        {"libsoup", G_LOG_LEVEL_INFO, "some info", " INFO glib::libsoup: some info"},
        {"Gdk", G_LOG_LEVEL_DEBUG, "debugging", "DEBUG glib::Gdk: debugging"},
        {nullptr, G_LOG_LEVEL_WARNING, "no domain", " WARN glib: no domain"},
        {"Gtk", G_LOG_LEVEL_WARNING, "two\nlines", " WARN glib::Gtk: two\\nlines"},
    };
    // g_log takes a printf format, so the message goes in as an argument and not as the format
    // itself.
    for (const Case& c : cases) g_log(c.domain, c.level, "%s", c.message);
    const std::string text = file();
    // The added line break ties the match to the end of the record, so extra text after the
    // message would fail it.
    for (const Case& c : cases) EXPECT_THAT(text, HasSubstr(std::string(c.line) + "\n")) << c.message;
    EXPECT_THAT(console(), HasSubstr("gtk warning"));
}

TEST_F(GlibLog, TheFilterDecidesAndRecordsBeforeInstallationAreKept) {
    // Both records are logged while no pipeline is installed. The warning has to turn up in the
    // file afterwards, while the debug record must still be dropped by the filter.
    g_log("Gtk", G_LOG_LEVEL_WARNING, "before logging");
    g_log("Gtk", G_LOG_LEVEL_DEBUG, "debug is below the default filter");
    install();
    // GLib reads the arguments as key and value pairs up to MESSAGE, which must come last because
    // a printf format follows it.
    g_log_structured("Gdk", G_LOG_LEVEL_WARNING, "CODE_FILE", "gdkdisplay.c", "CODE_LINE", "42", "MESSAGE",
                     "structured");
    const std::string text = file();
    EXPECT_THAT(text, HasSubstr(" WARN glib::Gtk: before logging\n"));
    EXPECT_THAT(text, Not(HasSubstr("debug is below")));
    EXPECT_THAT(text, HasSubstr(" WARN glib::Gdk: structured\n"));
    // The source position is looked for on the console; the file check above expects the record
    // without it.
    EXPECT_THAT(console(), HasSubstr("gdkdisplay.c:42:"));
}

}  // namespace
}  // namespace orvia_lib::testing
