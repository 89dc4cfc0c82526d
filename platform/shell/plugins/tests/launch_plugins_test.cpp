// Single instance and deep links together, as the application registers them.
#include <spawn.h>
#include <sys/wait.h>

#include "platform/shell/plugins/deep-link/lib.hpp"
#include "platform/shell/plugins/deep-link/registration.hpp"
#include "platform/shell/plugins/single-instance/lib.hpp"
#include "platform/shell/plugins/tests/harness.hpp"

// posix_spawn takes the child's environment as an argument; run_probe passes this one, so the
// probe starts with the same variables as the test process.
extern char** environ;

namespace orvia::shell {
namespace {

// One call of the single-instance callback, kept as it arrived. The thread check is made inside
// the callback, because afterwards nothing would show which thread delivered the launch.
struct SecondLaunch {
    std::vector<std::string> args;
    std::string cwd;
    bool on_main_thread = false;
};

// Runs PROBE_PROGRAM as a real second process: its first argument is the instance folder, then
// come args, and it starts in cwd. Returns the exit code, or -1 when the process could not be
// started or did not exit normally. It waits for the probe to end, and the calling thread pumps no
// events meanwhile, so a caller has to pump afterwards to see the callback.
int run_probe(const std::filesystem::path& folder, std::vector<std::string> args, const std::string& cwd) {
    std::vector<std::string> argv{PROBE_PROGRAM, folder.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    // These pointers lead into the strings of argv, so argv must be complete by now: adding to it
    // later could move the strings and leave raw dangling.
    for (auto& arg : argv) raw.push_back(arg.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The directory changes in the child only. The test process keeps its own, while the probe has
    // a known one to report.
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = 0;
    if (posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ) != 0) return -1;
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The exit code has a meaning only after a normal exit. A probe killed by a signal gives -1,
    // which cannot be taken for the 0 the test expects.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class LaunchPlugins : public stock::testing::PluginTest {
protected:
    // Builds the application with both plugins over a fresh instance folder. first_args plays the
    // part of the first process's command line for the deep-link plugin; scheme registration stays
    // off unless a test asks for it.
    void start(std::vector<std::string> first_args, bool register_scheme = false) {
        folder = home.path() / "instance";
        ::mkdir(folder.c_str(), 0700);
        Builder builder;
        single_instance::Options options;
        options.folder = folder;
        builder.plugin(single_instance::init(
            [this](AppHandle& app, std::vector<std::string> args, std::string cwd) {
                // Runs in the application's callback and stores through this, so the fixture has
                // to outlive the running application.
                seen.push_back({std::move(args), std::move(cwd), app.is_main_thread()});
            },
            options));
        builder.plugin(deep_link::init({register_scheme, first_args}));
        build(std::move(builder), {"plugin:deep-link|get_current", "plugin:deep-link|is_registered"});
    }
    // Payloads of each NEW_URL_EVENT emitted so far, in order. Tests compare the whole history, so
    // an extra or a missing event fails them too.
    std::vector<JsonValue> links() const {
        std::vector<JsonValue> payloads;
        for (const auto& delivered : driver->emitted(deep_link::NEW_URL_EVENT)) payloads.push_back(delivered.event.payload);
        return payloads;
    }

    std::filesystem::path folder;
    std::vector<SecondLaunch> seen;
};

TEST_F(LaunchPlugins, SecondProcessHandsItsLaunchToTheFirst) {
    start({"/usr/bin/orvia"});
    EXPECT_EQ(run_probe(folder, {"orvia://open/settings", "--flag"}, home.path().string()), 0);
    // The probe has already exited here, but its launch reaches the callback only while events are
    // pumped.
    ASSERT_TRUE(driver->pump_until([&] { return !seen.empty(); }));
    // The probe hands over its own arguments after its program name.
    EXPECT_EQ(seen[0].args, (std::vector<std::string>{"orvia://open/settings", "--flag"}));
    EXPECT_EQ(seen[0].cwd, home.path().string());
    EXPECT_TRUE(seen[0].on_main_thread);
}

TEST_F(LaunchPlugins, DeepLinksFromTheFirstLaunchAndFromLaterOnes) {
    start({"/usr/bin/orvia", "orvia://first", "--verbose"});
    driver->pump();
    ASSERT_EQ(links(), (std::vector<JsonValue>{JsonValue::array({"orvia://first"})}));
    EXPECT_EQ(call("plugin:deep-link|get_current").value(), JsonValue::array({"orvia://first"}));

    driver->second_launch({"/usr/bin/orvia", "ORVIA://second", "https://not-ours.test"}, "/");
    driver->pump();
    // Links that arrive together make one event with both in its array. get_current then answers
    // with this latest batch, not with all links since the start.
    driver->deep_link({"orvia://third", "orvia://fourth"});
    driver->pump();
    driver->second_launch({"/usr/bin/orvia"}, "/");  // no link: nothing emitted
    driver->pump();
    EXPECT_EQ(links(), (std::vector<JsonValue>{JsonValue::array({"orvia://first"}), JsonValue::array({"ORVIA://second"}),
                                               JsonValue::array({"orvia://third", "orvia://fourth"})}));
    EXPECT_EQ(call("plugin:deep-link|get_current").value(), JsonValue::array({"orvia://third", "orvia://fourth"}));
}

TEST_F(LaunchPlugins, NoLinkYetIsNull) {
    start({"/usr/bin/orvia"});
    driver->pump();
    EXPECT_TRUE(links().empty());
    EXPECT_EQ(call("plugin:deep-link|get_current").value(), JsonValue(nullptr));
}

TEST_F(LaunchPlugins, SchemeIsRegisteredWithTheDesktopAtStart) {
    start({"/usr/bin/orvia"}, /*register_scheme=*/true);
    bool registered = false;
    // Registration may still be under way when start() returns, so the command is asked up to 100
    // times, 50 ms apart, about five seconds in all. An error reply ends the test at once instead
    // of being retried.
    for (int i = 0; i < 100 && !registered; ++i) {
        auto answer = call("plugin:deep-link|is_registered", {{"protocol", "orvia"}});
        ASSERT_TRUE(answer.ok()) << answer.error().message;
        registered = *answer == JsonValue(true);
        if (!registered) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(registered);
    EXPECT_TRUE(std::filesystem::exists(home.path() / "data" / "applications" / "app.orvia-url-handler.desktop"));
}

}  // namespace
}  // namespace orvia::shell
