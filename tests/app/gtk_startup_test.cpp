// The real program with the gtk backend in a private X session (run by scripts/virtual-display):
// the web engine keeps its data in the application's own folders, and the window's WM_CLASS is
// the one the installed launcher names.

#include "tests/app/process.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

namespace orvia::app_test {
namespace {

using namespace std::chrono_literals;

std::string command_output(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) return {};
    std::string out;
    std::array<char, 512> chunk{};
    while (size_t got = std::fread(chunk.data(), 1, chunk.size(), pipe.get())) out.append(chunk.data(), got);
    return out;
}

std::string launcher_value(const std::string& key) {
    std::ifstream launcher(ORVIA_LAUNCHER);
    for (std::string line; std::getline(launcher, line);)
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    return {};
}

TEST(AppGtkStartup, WebEngineDataStaysInTheApplicationsFoldersAndTheLauncherMatchesTheWindow) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under scripts/virtual-display";
    Home home;
    Child child(home, {ORVIA_PROGRAM}, "gtk");
    ASSERT_GT(child.pid(), 0);
    // The web engine has written its data once the main window's page has loaded.
    const auto data = home.path() / ".local/share/app.orvia/webkit";
    const auto cache = home.path() / ".cache/app.orvia/webkit";
    auto has_content = [](const std::filesystem::path& folder) {
        std::error_code ignored;
        return std::filesystem::is_directory(folder, ignored) &&
               !std::filesystem::is_empty(folder, ignored);
    };
    ASSERT_TRUE(wait_until([&] { return has_content(data) || has_content(cache); }, 60s)) << home.log_text();

    for (const auto& folder : {data, cache}) {
        struct stat info {};
        ASSERT_EQ(::stat(folder.c_str(), &info), 0) << folder;
        EXPECT_EQ(info.st_mode & 07777, 0700u) << folder;
    }
    for (const char* stray : {".local/share/orvia", ".cache/orvia"})
        EXPECT_FALSE(std::filesystem::exists(home.path() / stray)) << stray << " was made beside the application's folders";

    const std::string wm_class = launcher_value("StartupWMClass");
    ASSERT_FALSE(wm_class.empty());
    std::string classes;
    ASSERT_TRUE(wait_until([&] {
        const std::string list = command_output("xprop -root _NET_CLIENT_LIST");
        classes.clear();
        for (size_t at = list.find("0x"); at != std::string::npos; at = list.find("0x", at + 2)) {
            const std::string id = list.substr(at, list.find_first_of(", \n", at) - at);
            classes += command_output("xprop -id " + id + " WM_CLASS");
        }
        return classes.find("\"" + wm_class + "\"") != std::string::npos;
    }, 30s)) << "no window of class " << wm_class << ": " << classes;

    // The libraries of features that wait for the user (transfers, audio, cryptography) are
    // opened at their first use, not at start.
    {
        std::ifstream maps("/proc/" + std::to_string(child.pid()) + "/maps");
        std::string line, mapped;
        size_t lines = 0;
        while (std::getline(maps, line)) {
            ++lines;
            if (line.find("/libcurl") != std::string::npos || line.find("/libpulse") != std::string::npos ||
                line.find("/libcrypto") != std::string::npos)
                mapped += line + "\n";
        }
        EXPECT_GT(lines, 100u) << "the program's own mappings were read";
        EXPECT_TRUE(mapped.empty()) << "mapped at start:\n" << mapped;
    }

    // The web engine's processes were started while exit signals were held: they must not
    // inherit the block.
    size_t children = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream status(entry.path() / "status");
        std::string line, blocked;
        pid_t parent = 0;
        while (std::getline(status, line)) {
            if (line.rfind("PPid:", 0) == 0) parent = std::stoi(line.substr(5));
            if (line.rfind("SigBlk:", 0) == 0) blocked = line.substr(7);
        }
        if (parent != child.pid() || blocked.empty()) continue;
        ++children;
        const unsigned long mask = std::stoul(blocked, nullptr, 16);
        const unsigned long exit_signals = (1ul << (SIGTERM - 1)) | (1ul << (SIGINT - 1)) | (1ul << (SIGHUP - 1));
        EXPECT_EQ(mask & exit_signals, 0ul) << entry.path() << " blocks exit signals";
    }
    EXPECT_GE(children, 2u) << "the web engine's network and web processes";

    ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
    auto status = child.wait(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << child.output();
}

// What a traced child process ran: every successful exec, in order (the program itself first).
std::vector<std::string> execs_in(const std::filesystem::path& trace) {
    std::vector<std::string> programs;
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);) {
        const size_t call = line.find("execve(\"");
        if (call == std::string::npos || line.find(") = 0") == std::string::npos) continue;
        programs.push_back(line.substr(call + 8, line.find('"', call + 8) - call - 8));
    }
    return programs;
}

bool web_engine_process(const std::string& path) { return path.find("/webkit2gtk-") != std::string::npos; }

pid_t only_child_of(pid_t parent) {
    std::ifstream children("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
    pid_t child = 0;
    children >> child;
    return child;
}

struct StartCase {
    const char* name;
    bool session_bus;
};

void PrintTo(const StartCase& row, std::ostream* out) { *out << row.name; }

class WarmStart : public ::testing::TestWithParam<StartCase> {};

// A warm start asks nothing of other programs: the link handler's registration is read from the
// desktop's files, and a missing session bus is not looked for (GLib would run dbus-launch).
TEST_P(WarmStart, RunsNoProgramButTheWebEngines) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under scripts/virtual-display";
    Home home(Home::DesktopTools::Real);
    std::vector<std::string> env;
    if (!GetParam().session_bus) env.push_back("DBUS_SESSION_BUS_ADDRESS");
    const auto page_loaded = [&] {
        std::error_code ignored;
        return !std::filesystem::is_empty(home.path() / ".local/share/app.orvia/webkit", ignored);
    };
    {
        Child cold(home, Launch{{ORVIA_PROGRAM}, "gtk", env});
        ASSERT_TRUE(wait_until([&] { return home.log_text().find("Registered the URL scheme handler") != std::string::npos; }, 60s))
            << home.log_text();
        ASSERT_TRUE(wait_until(page_loaded, 60s)) << home.log_text();
        ASSERT_EQ(::kill(cold.pid(), SIGTERM), 0);
        ASSERT_TRUE(cold.wait(30s));
    }
    std::filesystem::remove(home.log_file());

    const auto trace = home.path() / "exec.trace";
    Child traced(home, Launch{{"/usr/bin/strace", "-f", "-qq", "-e", "trace=execve", "-o", trace.string(), ORVIA_PROGRAM}, "gtk", env});
    ASSERT_TRUE(wait_until([&] { return home.log_text().find("Application bootstrap context") != std::string::npos; }, 60s))
        << home.log_text();
    // Some work may come after the first page: give it the time a user takes to look.
    std::this_thread::sleep_for(3s);
    const pid_t app = only_child_of(traced.pid());
    ASSERT_GT(app, 0);
    ASSERT_EQ(::kill(app, SIGTERM), 0);
    ASSERT_TRUE(traced.wait(30s));

    // The trace saw the start itself (the program, then the web engine's processes): an empty or
    // missing trace proves nothing.
    const auto execs = execs_in(trace);
    ASSERT_FALSE(execs.empty()) << "no trace of the start in " << trace;
    EXPECT_EQ(execs.front(), ORVIA_PROGRAM);
    EXPECT_TRUE(std::any_of(execs.begin(), execs.end(), web_engine_process)) << "the web engine's processes";
    std::string listed;
    for (auto program = execs.begin() + 1; program != execs.end(); ++program)
        if (!web_engine_process(*program)) listed += *program + "\n";
    EXPECT_TRUE(listed.empty()) << "a warm start ran:\n" << listed;
    if (!GetParam().session_bus) {
        EXPECT_NE(home.log_text().find("No D-Bus session bus"), std::string::npos) << "the absence is said";
    }
}

INSTANTIATE_TEST_SUITE_P(Buses, WarmStart,
                         ::testing::Values(StartCase{"with_session_bus", true}, StartCase{"without_session_bus", false}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace orvia::app_test
