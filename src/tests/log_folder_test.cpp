// The log folder on the real file system: a private folder for the application data, and the
// per-user fallback in a shared temporary folder that refuses what another user prepared.

#include "libs/log-setup/log.hpp"
#include "libs/log-setup/log_setup.hpp"
#include "src/log_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace orvia_lib::testing {
namespace {

namespace fs = std::filesystem;
namespace log = ::orvia::log;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The refusal text expected in the table below spells this number out, so the two have to change
// together.
constexpr uid_t OTHER_UID = 12345;

// Reads the entry itself and not what a link points to, so a link in place of the folder can't
// pass with its target's mode.
fs::perms mode_of(const fs::path& path) { return fs::symlink_status(path).permissions() & fs::perms::mask; }

// Looks at the entry itself, like mode_of. When lstat fails the result is the uid -1, which
// matches no real user, so the owner check fails instead of passing by accident.
uid_t owner_of(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_uid : static_cast<uid_t>(-1);
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class LogFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the generated name over the X characters, so the pattern must be a
        // writable array and not a pointer to a literal.
        char pattern[] = "/tmp/orvia-log-folder-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_temp = pattern;
    }
    void TearDown() override {
        // Ends logging before the folder with the open log file is removed.
        log::testing::reset();
        fs::remove_all(m_temp);
    }
    fs::path m_temp;
};

// Each case prepares what stands at the per-user path and then asks for the log folder. Either
// that path is used and made private, or it is refused with one line on stderr and a fresh folder
// is used instead.
TEST_F(LogFolder, TheTemporaryFallbackIsOursOrRefused) {
    const uid_t me = ::geteuid();
    // This has to be the same name that temp_log_folder builds from the uid, for example
    // Orvia-1000 for uid 1000; otherwise the prepared obstacles would stand where nobody looks.
    const fs::path mine = m_temp / fmt::format("Orvia-{}", me);
    const fs::path victim = m_temp / "victim";
    struct Case {
        const char* name;
        std::function<void()> prepare;
        const char* refusal;  // null: the per-user folder is used
    };
    const Case cases[] = {
        {"nothing there", [] {}, nullptr},
        {"ours, readable by others",
         [&] {
             fs::create_directory(mine);
             // Mode 0777 on our own folder is no reason to refuse it, but the folder must come
             // back as 0700, which the shared checks below confirm.
             fs::permissions(mine, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
         },
         nullptr},
        {"a link to a folder", [&] { fs::create_symlink(victim, mine); }, "it is a symbolic link"},
        {"a dangling link", [&] { fs::create_symlink(m_temp / "nowhere", mine); }, "it is a symbolic link"},
        {"another user's folder",
         [&] {
             fs::create_directory(mine, m_temp);
             // With mode 0700 the owner is the only thing left to object to, so the refusal can't
             // come from the permissions.
             fs::permissions(mine, fs::perms::owner_all);
             // Giving a folder away needs root or the CAP_CHOWN capability, so this case passes
             // only in a run that has them.
             ASSERT_EQ(::chown(mine.c_str(), OTHER_UID, OTHER_UID), 0);
         },
         "it belongs to uid 12345"},
        {"a plain file", [&] { std::ofstream(mine) << "x"; }, "it is not a folder"},
        {"ours, with logs a link",
         [&] {
             // The outer folder is fine here and only the inner "logs" is a link, so the check has
             // to cover both levels and the message has to name the inner one.
             fs::create_directory(mine);
             fs::create_symlink(victim, mine / "logs");
         },
         "logs: it is a symbolic link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // If the path is a link, remove_all deletes the link and leaves its target alone.
        fs::remove_all(mine);
        fs::remove_all(victim);
        // Clears the fresh folders that refused cases leave behind, so every case starts with
        // nothing but an empty victim folder.
        for (const auto& entry : fs::directory_iterator(m_temp)) fs::remove_all(entry.path());
        fs::create_directory(victim);
        c.prepare();

        ::testing::internal::CaptureStderr();
        const fs::path chosen = temp_log_folder(m_temp, me);
        const std::string said = ::testing::internal::GetCapturedStderr();

        // These checks hold for both outcomes: the folder and its parent belong to us with mode
        // 0700, and nothing was written through a link into the victim folder.
        ASSERT_FALSE(chosen.empty());
        EXPECT_EQ(owner_of(chosen), me);
        EXPECT_EQ(mode_of(chosen), fs::perms::owner_all);
        EXPECT_EQ(mode_of(chosen.parent_path()), fs::perms::owner_all);
        EXPECT_TRUE(fs::is_empty(victim));
        if (!c.refusal) {
            EXPECT_EQ(chosen, mine / "logs");
            EXPECT_EQ(said, "");
            continue;
        }
        // The dash after the uid tells a fresh folder, Orvia-1000-something, from the fixed
        // per-user name Orvia-1000.
        EXPECT_THAT(chosen.string(), StartsWith((m_temp / fmt::format("Orvia-{}-", me)).string()));
        EXPECT_EQ(chosen.filename(), "logs");
        // One line break in the captured text means the refusal was reported once and on a single
        // line.
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        EXPECT_THAT(said, StartsWith("orvia: refusing the log folder " + m_temp.string()));
        EXPECT_THAT(said, HasSubstr(c.refusal));
        EXPECT_THAT(said, HasSubstr("; logging to " + chosen.string() + " instead\n"));

        // Logging goes on in the fresh folder, its files for the owner only.
        log::testing::reset();
        ASSERT_TRUE(log::install(log::InstallOptions{.log_dir = chosen, .console_fd = -1}));
        ORVIA_INFO("orvia_lib", "still logging");
        // Must hold before the next step, which reads the first directory entry; in an empty
        // folder there would be no entry to read.
        ASSERT_FALSE(fs::is_empty(chosen));
        const fs::path file = fs::directory_iterator(chosen)->path();
        EXPECT_THAT(read_all(file), HasSubstr("still logging"));
        EXPECT_EQ(mode_of(file), fs::perms::owner_read | fs::perms::owner_write);
    }
}

TEST_F(LogFolder, WithoutAnyUsableFolderLoggingGoesToTheConsoleOnly) {
    const fs::path missing = m_temp / "missing";  // no per-user folder and no fresh one can be made
    ::testing::internal::CaptureStderr();
    const fs::path chosen = temp_log_folder(missing, ::geteuid());
    const std::string said = ::testing::internal::GetCapturedStderr();
    // An empty path is the signal for "no folder". It is handed to install() below as it is, and
    // logging must still start.
    EXPECT_TRUE(chosen.empty());
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_THAT(said, HasSubstr("; logging to the console only\n"));

    const int console = ::open((m_temp / "console.txt").c_str(), O_RDWR | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(console, 0);
    log::testing::reset();
    ASSERT_TRUE(log::install(log::InstallOptions{.log_dir = chosen, .console_fd = console}));
    ORVIA_INFO("orvia_lib", "on the console");
    ::close(console);
    EXPECT_THAT(read_all(m_temp / "console.txt"), HasSubstr("on the console"));
    // Neither the search for a folder nor the installation may create the missing parent as a side
    // effect.
    EXPECT_FALSE(fs::exists(missing));
}

TEST_F(LogFolder, TheDataFolderLogsAreTheOwnersOnly) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> prepare;
    };
    const Case cases[] = {
        {"made here", [](const fs::path&) {}},
        {"an older folder readable by all",
         [](const fs::path& logs) {
             fs::create_directories(logs);
             // Mode 0755, as a folder made with a common umask would have; it must be tightened to
             // 0700 even though it already exists.
             fs::permissions(logs, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case name is part of the path, so the second case can't find the folder the first
        // one made.
        const fs::path logs = m_temp / c.name / "app.orvia" / "logs";
        c.prepare(logs);
        ASSERT_TRUE(make_private_log_folder(logs));
        EXPECT_EQ(mode_of(logs), fs::perms::owner_all);
    }
    // A plain file as the parent makes creation fail for root as well, which a folder without
    // write permission would not do.
    std::ofstream(m_temp / "plain") << "x";
    auto refused = make_private_log_folder(m_temp / "plain" / "logs");
    ASSERT_FALSE(refused);
}

}  // namespace
}  // namespace orvia_lib::testing
