// The real program's start in private homes: start-up failures that end with a reason, the
// switches that only print, a second launch that needs no display, exit signals that arrive
// while it starts, the desktop's link registration and the folders it makes.

#include "tests/app/process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <elf.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace orvia::app_test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::string replace_home(std::string text, const Home& home) {
    for (size_t at; (at = text.find("{home}")) != std::string::npos;) text.replace(at, 6, home.path().string());
    return text;
}

std::string slurp(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

mode_t mode_of(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

size_t count_of(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Each case in a home of its own, with nothing running there.
TEST(AppStartup, EndsWithAReasonAndAStatus) {
    struct Case {
        const char* name;
        std::vector<std::string> args;  // after the program
        std::string backend;
        std::vector<std::string> env;  // {home} is the case's home
        int status;
        std::string output;
        // What the case's home gets before the start, and a program that wraps the launch.
        std::function<void(const Home&)> prepare = {};
        std::function<std::vector<std::string>(const Home&)> wrapper = {};
    };
    const auto logs = [](const Home& home) { return home.path() / ".local/share/app.orvia/logs"; };
    const auto make_logs = [&](const Home& home) {
        std::filesystem::create_directories(logs(home));
        std::filesystem::permissions(logs(home).parent_path(), std::filesystem::perms::owner_all);
        std::filesystem::permissions(logs(home), std::filesystem::perms::owner_all);
    };
    const auto logs_unusable = std::string("orvia: the log folder {home}/.local/share/app.orvia/logs cannot be used: ");
    const Case cases[] = {
        {"--help", {"--help"}, "gtk", {"DISPLAY", "WAYLAND_DISPLAY"}, 0, "Usage: orvia [--automation]"},
        {"--version", {"--version", "orvia://open/x"}, "gtk", {"DISPLAY", "WAYLAND_DISPLAY"}, 0, "Talvoro 0."},
        {"no display", {}, "gtk", {"DISPLAY", "WAYLAND_DISPLAY"}, 1,
         "orvia: no display for the gtk shell backend"},
        {"a display that cannot be opened", {}, "gtk",
         {"DISPLAY=unix:{home}/no-such-display", "WAYLAND_DISPLAY"}, 1,
         "orvia: cannot open a display for the gtk shell backend"},
        {"an unknown backend", {}, "bogus", {}, 1, "orvia: unknown shell backend `bogus`"},
        {"a data folder that is a file", {}, "headless", {"XDG_DATA_HOME={home}/a-file"}, 1,
         "orvia: the data folder {home}/a-file/app.orvia cannot be used"},
        {"a data folder below a file", {}, "headless", {"XDG_DATA_HOME={home}/a-file/below"}, 1,
         "orvia: the data folder {home}/a-file/below/app.orvia cannot be used"},
        {"an instance folder others may enter", {}, "headless", {"XDG_RUNTIME_DIR={home}/open-run"}, 1,
         "orvia: single instance: "},
        {"an unknown option", {"orvia://open/x", "--bogus"}, "gtk", {"DISPLAY", "WAYLAND_DISPLAY"}, 2,
         "orvia: unknown option `--bogus`\nUsage: orvia [--automation]"},
        {"an unknown short option", {"-x", "--help"}, "headless", {}, 2,
         "orvia: unknown option `-x`\nUsage: orvia [--automation]"},
        {"a log folder that is a file", {}, "headless", {}, 1, logs_unusable,
         [&](const Home& home) {
             make_logs(home);
             std::filesystem::remove(logs(home));
             std::ofstream(logs(home)) << "not a folder";
         }},
        // As root a mode does not stop a write: a read-only mount of the folder, in a mount
        // namespace of the launch's own, does.
        {"a read-only log folder", {}, "headless", {}, 1, logs_unusable + "cannot open log file",
         [&](const Home& home) {
             make_logs(home);
             if (::geteuid() != 0)
                 std::filesystem::permissions(logs(home), std::filesystem::perms::owner_read |
                                                              std::filesystem::perms::owner_exec);
         },
         [&](const Home& home) -> std::vector<std::string> {
             if (::geteuid() != 0) return {};
             return {"/usr/bin/unshare", "-m", "/bin/sh", "-c", "mount --bind -o ro \"$0\" \"$0\" && exec \"$@\"",
                     logs(home).string()};
         }},
        {"today's log file a link", {}, "headless", {}, 1,
         logs_unusable + "cannot open log file {home}/.local/share/app.orvia/logs/orvia.",
         [&](const Home& home) {
             make_logs(home);
             std::ofstream(home.path() / "elsewhere") << "";
             std::filesystem::create_symlink(home.path() / "elsewhere", home.log_file());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Home home;
        std::ofstream(home.path() / "a-file") << "not a folder";
        std::filesystem::create_directories(home.path() / "open-run" / "app.orvia");
        std::filesystem::permissions(home.path() / "open-run" / "app.orvia", std::filesystem::perms::owner_all |
                                                                                 std::filesystem::perms::group_read |
                                                                                 std::filesystem::perms::group_exec |
                                                                                 std::filesystem::perms::others_read |
                                                                                 std::filesystem::perms::others_exec);
        if (c.prepare) c.prepare(home);
        Launch launch{c.wrapper ? c.wrapper(home) : std::vector<std::string>{}, c.backend, {}};
        launch.args.push_back(ORVIA_PROGRAM);
        launch.args.insert(launch.args.end(), c.args.begin(), c.args.end());
        for (const auto& change : c.env) launch.env.push_back(replace_home(change, home));
        Child child(home, launch);
        ASSERT_GT(child.pid(), 0);
        auto status = child.wait(30s);
        ASSERT_TRUE(status) << "still running";
        EXPECT_EQ(*status, c.status) << child.output();
        EXPECT_THAT(child.output(), HasSubstr(replace_home(c.output, home)));
        // Nothing went through the link.
        if (std::filesystem::exists(home.path() / "elsewhere")) {
            EXPECT_EQ(std::filesystem::file_size(home.path() / "elsewhere"), 0u);
        }
    }
}

TEST(AppStartup, SecondLaunchesNeedNoDisplayAndSwitchesReachNothing) {
    Home home;
    Child primary(home, {ORVIA_PROGRAM});
    ASSERT_TRUE(wait_until([&] { return home.log_text().find("Application bootstrap context") != std::string::npos; }, 20s))
        << home.log_text();
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string output;     // in what the launch itself printed
        std::string forwarded;  // the primary's log line of the hand-over; empty: none
    };
    const Case cases[] = {
        {"--version", {"--version"}, "Talvoro 0.", ""},
        {"--help", {"orvia://open/help", "--help"}, "Usage: orvia", ""},
        {"a link without a display", {"orvia://open/x"}, "", "Deep link received url=orvia://open/x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Launch launch{{ORVIA_PROGRAM}, "gtk", {"DISPLAY", "WAYLAND_DISPLAY"}};
        launch.args.insert(launch.args.end(), c.args.begin(), c.args.end());
        Child second(home, launch);
        auto status = second.wait(20s);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 0) << second.output();
        EXPECT_THAT(second.output(), HasSubstr(c.output));
        if (!c.forwarded.empty()) {
            EXPECT_TRUE(wait_until([&] { return home.log_text().find(c.forwarded) != std::string::npos; }, 10s))
                << home.log_text();
        }
    }
    // The switches handed nothing over: the one redirect is the link's.
    EXPECT_EQ(count_of(home.log_text(), "Secondary instance redirected to the primary instance"), 1u) << home.log_text();
    EXPECT_EQ(primary.wait(0ms), std::nullopt) << "the primary keeps running";
}

// A launch from cron, ssh or a service has no runtime folder: it still meets the instance that
// runs on its data folder and hands its link over, instead of running as a second first one.
TEST(AppStartup, LaunchWithoutTheRuntimeFolderReachesTheInstanceOfItsDataFolder) {
    Home home;
    std::filesystem::create_directories(home.path() / "tmp");
    Child primary(home, {ORVIA_PROGRAM});
    ASSERT_TRUE(wait_until([&] { return home.log_text().find("Application bootstrap context") != std::string::npos; }, 20s))
        << home.log_text();
    Child second(home, Launch{{ORVIA_PROGRAM, "orvia://open/from-cron"},
                              "headless",
                              {"XDG_RUNTIME_DIR", "TMPDIR=" + (home.path() / "tmp").string()}});
    auto status = second.wait(20s);
    ASSERT_TRUE(status) << "the second launch runs as a first instance of its own";
    EXPECT_EQ(*status, 0) << second.output();
    EXPECT_TRUE(wait_until([&] { return home.log_text().find("Deep link received url=orvia://open/from-cron") !=
                                        std::string::npos; }, 10s))
        << home.log_text();
    EXPECT_EQ(primary.wait(0ms), std::nullopt) << "the primary keeps running";
}

size_t thread_count(pid_t pid) {
    std::error_code ignored;
    size_t count = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored);
         it != std::filesystem::directory_iterator(); it.increment(ignored))
        ++count;
    return count;
}

// A signal 50 ms after the start comes while the program is still starting: it is taken once
// the loop runs, through the orderly exit. Before the program's code runs at all (the dynamic
// loader at work) nothing can catch it, so the signal waits until the process has a second
// thread: the libraries' constructors are running then, the earliest code of the process.
TEST(AppStartup, ExitSignalDuringStartEndsInOrder) {
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        Home home;
        const auto started = std::chrono::steady_clock::now();
        Child child(home, {ORVIA_PROGRAM});
        ASSERT_GT(child.pid(), 0);
        ASSERT_TRUE(wait_until([&] { return thread_count(child.pid()) >= 2; }, 20s));
        std::this_thread::sleep_until(started + 50ms);  // the moment under test, not a wait for an event
        ASSERT_EQ(::kill(child.pid(), signal), 0);
        auto status = child.wait(30s);
        ASSERT_TRUE(status) << "still running";
        EXPECT_EQ(*status, 0) << child.output();
        const auto log = home.log_text();
        EXPECT_THAT(log, HasSubstr("Exit requested code=None"));
        EXPECT_THAT(log, HasSubstr("Application exiting; running final cleanup hooks"));
    }
}

TEST(AppStartup, WebEngineFoldersArePrivateAndTheApplicationsOwn) {
    Home home;
    Child child(home, {ORVIA_PROGRAM});
    ASSERT_TRUE(wait_until([&] { return home.log_text().find("Application bootstrap context") != std::string::npos; }, 20s));
    for (const char* folder : {".local/share/app.orvia/webkit", ".cache/app.orvia/webkit"}) {
        SCOPED_TRACE(folder);
        EXPECT_TRUE(std::filesystem::is_directory(home.path() / folder));
        EXPECT_EQ(mode_of(home.path() / folder), 0700u);
    }
}

// The per-user link handler follows the program: a build that moved is registered again.
TEST(AppDesktopRegistration, MovedProgramRegistersAgain) {
    Home home(Home::DesktopTools::Real);
    const auto entry = home.path() / ".local/share/applications/app.orvia-url-handler.desktop";
    const std::vector<std::string> private_dirs{"XDG_DATA_DIRS=" + (home.path() / "system").string(),
                                                "XDG_CONFIG_DIRS=" + (home.path() / "system-config").string()};
    for (const char* place : {"first", "second"}) {
        SCOPED_TRACE(place);
        const auto program = home.path() / place / "orvia";
        std::filesystem::create_directories(program.parent_path());
        std::filesystem::copy_file(ORVIA_PROGRAM, program);
        Child child(home, Launch{{program.string()}, "headless", private_dirs});
        const std::string exec = "Exec=" + program.string() + " %u\n";
        const std::string default_line = "x-scheme-handler/orvia=app.orvia-url-handler.desktop";
        // The entry is written first, then made the default.
        EXPECT_TRUE(wait_until([&] {
            return slurp(entry).find(exec) != std::string::npos &&
                   slurp(home.path() / ".config/mimeapps.list").find(default_line) != std::string::npos;
        }, 30s)) << slurp(entry) << slurp(home.path() / ".config/mimeapps.list");
        ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
        auto status = child.wait(30s);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 0) << child.output();
        std::filesystem::remove(program);  // the build moves away
    }
}

TEST(AppDesktopRegistration, InstalledLauncherTakesOver) {
    Home home(Home::DesktopTools::Real);
    std::filesystem::create_directories(home.path() / "system/applications");
    std::filesystem::copy_file(ORVIA_LAUNCHER, home.path() / "system/applications/app.orvia.desktop");
    std::filesystem::create_directories(home.path() / ".config");
    std::ofstream(home.path() / ".config/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/orvia=app.orvia.desktop\n";
    Child child(home, Launch{{ORVIA_PROGRAM},
                             "headless",
                             {"XDG_DATA_DIRS=" + (home.path() / "system").string(),
                              "XDG_CONFIG_DIRS=" + (home.path() / "system-config").string()}});
    EXPECT_TRUE(wait_until([&] { return home.log_text().find("The installed launcher handles the URL scheme") !=
                                        std::string::npos; },
                           30s))
        << home.log_text();
    EXPECT_THAT(home.log_text(), HasSubstr("desktop_id=app.orvia.desktop"));
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".local/share/applications/app.orvia-url-handler.desktop"));
    EXPECT_EQ(slurp(home.path() / ".config/mimeapps.list"),
              "[Default Applications]\nx-scheme-handler/orvia=app.orvia.desktop\n");
}

// Whether `pid` has ended: gone, or a zombie nobody reaped yet.
bool ended(pid_t pid) {
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && stat.compare(close, 4, ") Z ") == 0;
}

// A desktop helper that hangs (xdg-mime stuck on a mimeapps.list that never ends) goes with the
// application, what it started included, long before the helper's own time-out.
TEST(AppDesktopRegistration, HangingHelperEndsWithTheApplication) {
    Home home;
    const auto pids = home.path() / "helper-pids";
    const auto helper = home.path() / "bin/xdg-mime";
    std::ofstream(helper) << "#!/bin/sh\nsleep 300 &\necho \"$! $$\" > " << pids.string() << ".tmp\nmv "
                          << pids.string() << ".tmp " << pids.string() << "\nwait\n";
    std::filesystem::permissions(helper, std::filesystem::perms::owner_all);
    Child app(home, {ORVIA_PROGRAM});
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(pids); }, 20s)) << home.log_text();
    pid_t sleeper = 0, shell = 0;
    std::istringstream(slurp(pids)) >> sleeper >> shell;
    ASSERT_GT(sleeper, 0);
    ASSERT_GT(shell, 0);
    ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
    auto status = app.wait(8s);
    ASSERT_TRUE(status) << "the exit waited for the helper";
    EXPECT_EQ(*status, 0) << app.output();
    EXPECT_TRUE(wait_until([&] { return ended(shell); }, 2s)) << "the helper outlived the application";
    EXPECT_TRUE(wait_until([&] { return ended(sleeper); }, 2s)) << "the helper's child outlived the application";
    for (pid_t pid : {sleeper, shell})
        if (!ended(pid)) ::kill(pid, SIGKILL);
}

// The executable's thread-local data is copied into every thread the process starts, the
// toolkit's and the web engine's included, and stays resident there: it holds no buffers.
TEST(AppStartup, ThreadLocalDataOfTheProgramIsSmall) {
    std::ifstream program(ORVIA_PROGRAM, std::ios::binary);
    Elf64_Ehdr header{};
    ASSERT_TRUE(program.read(reinterpret_cast<char*>(&header), sizeof header));
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(header.e_ident), 4), "\x7f" "ELF");
    ASSERT_EQ(header.e_ident[EI_CLASS], ELFCLASS64);
    std::uint64_t tls_bytes = 0;
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment{};
        program.seekg(static_cast<std::streamoff>(header.e_phoff + i * header.e_phentsize));
        ASSERT_TRUE(program.read(reinterpret_cast<char*>(&segment), sizeof segment));
        if (segment.p_type == PT_TLS) tls_bytes += segment.p_memsz;
    }
    EXPECT_LE(tls_bytes, 4096u) << "bytes of thread-local data in " << ORVIA_PROGRAM;
}

}  // namespace
}  // namespace orvia::app_test
