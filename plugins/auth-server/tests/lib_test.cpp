// The plugin through the shell's headless test driver: commands as the interface calls them,
// the event the interface receives, the automatic start and the variable children inherit.

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "context/commands.hpp"
#include "libs/log-setup/log.hpp"
#include "libs/log-setup/log_setup.hpp"
#include "platform/process/env_lock.hpp"
#include "platform/shell/app.hpp"
#include "platform/shell/headless/test_driver.hpp"
#include "platform/shell/plugins/store/lib.hpp"
#include "platform/shell/tests/runtime_owner.hpp"
#include "plugins/auth-server/lib.hpp"
#include "plugins/auth-server/server.hpp"
#include "plugins/auth-server/tests/http_client.hpp"

namespace orvia::auth_server::testing {
namespace {

// mkdtemp replaces the X characters in place, so afterwards the pattern holds the name of the
// folder it created.
std::filesystem::path make_temp_dir(const char* name) {
    std::string pattern = (std::filesystem::temp_directory_path() / name).string() + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// One runtime and one log pipeline per test process. The log file is opened once, so that it
// can be read back even while the test has used up the descriptors.
int log_fd() {
    // The initialiser runs on the first call only, and later calls return the same descriptor. If
    // it throws, the static stays uninitialised and the next call tries again.
    static const int fd = [] {
        // Idle blocking threads must not hold the process open at exit.
        auto runtime = shell::testing::own_async_runtime(shell::RuntimeOptions{4, 64, std::chrono::milliseconds(50)});
        if (!runtime) throw std::runtime_error(runtime.error().message);
        const auto dir = make_temp_dir("orvia-auth-logs");
        log::InstallOptions options;
        options.log_dir = dir;
        options.console_fd = -1;
        if (!log::install(options)) throw std::runtime_error("log install failed");
        // A line is logged before the folder is searched, because the search throws when it finds
        // no file.
        ORVIA_INFO("auth_server::tests", "log opened");
        // The folder is new, so its first entry is taken as the log. A failed open would give -1,
        // which SetUp checks for.
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            return ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
        throw std::runtime_error("no log file");
    }();
    return fd;
}

std::string log_text() {
    std::string text;
    char buffer[8192];
    // pread takes its offset from the text gathered so far and leaves the file position alone, so
    // each call reads the log from its beginning. The log is shared by the whole process and can
    // hold lines of earlier tests.
    for (ssize_t n; (n = ::pread(log_fd(), buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

int occurrences(const std::string& text, const std::string& part) {
    int count = 0;
    // Moving on by one character counts overlapping matches too: "aa" occurs twice in "aaa".
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// What /bin/sh started under the launch guard sees of the variable.
std::string child_sees_base_url() {
    int fds[2];
    // Both pipe ends close on exec. The child keeps only the copy that adddup2 makes as its
    // standard output, since a duplicated descriptor does not inherit that flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) return "<pipe failed>";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    char sh[] = "/bin/sh", dash_c[] = "-c", script[] = "printf %s \"$ORVIAAPP_AUTH_BASE_URL\"";
    char* argv[] = {sh, dash_c, script, nullptr};
    pid_t pid = 0;
    int rc;
    {
        const process::ChildEnvironment environment;
        // posix_spawn returns the error number instead of setting errno, so rc alone tells whether
        // there is a child. The environment object stays in scope until the call has used its
        // envp().
        rc = ::posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environment.envp());
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string out;
    char buffer[256];
    // The loop ends at end of stream, which needs every write end closed: the parent's was closed
    // above, and the child's goes when the shell exits.
    for (ssize_t n; rc == 0 && (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    ::close(fds[0]);
    // Reaps the shell so that it does not remain a zombie. Without a child, pid cannot be relied
    // on, so the wait is skipped.
    if (rc == 0) ::waitpid(pid, nullptr, 0);
    return out;
}

// Each test calls build() itself, so it can first place files in data_home or lower limits. After
// that, wait_for_auto_start gives the address, and call and store_call act as the interface.
class AuthPlugin : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GE(log_fd(), 0);
        data_home = make_temp_dir("orvia-auth-data");
        // The application's folders follow the process environment, not what it publishes.
        ASSERT_EQ(::setenv("XDG_DATA_HOME", data_home.c_str(), 1), 0);
        // wait_for_auto_start stops at the first value it sees, so one left by an earlier test in
        // the process would pass for this server's address.
        ASSERT_TRUE(process::unset_env(AUTH_BASE_URL_ENV));
    }
    void TearDown() override {
        // The driver was built on *app, so it goes first; the data folder is removed once both are
        // gone.
        driver.reset();
        app.reset();
        std::filesystem::remove_all(data_home);
    }

    void build() {
        shell::ShellContext context;
        context.identifier = "app.orvia";
        context.product_name = "Talvoro";
        std::vector<std::string> granted;
        for (const auto& name : command_set().names()) granted.push_back(shell::command_key(PLUGIN_NAME, name));
        // This name is not in the command table. Granting it lets the call past the capability
        // check, so a test can see the "not found" reply instead of a refusal.
        granted.push_back(shell::command_key(PLUGIN_NAME, "open_everything"));
        // The store commands the tests use; another one needs a grant here before store_call can
        // reach it.
        for (const char* name : {"load", "set", "delete"}) granted.push_back(shell::command_key("store", name));
        context.capability_check = shell::allow_local_commands(granted);
        shell::Builder builder;
        builder.plugin(init());
        builder.plugin(shell::store::init());  // after this plugin, as the application registers them
        auto built = builder.build(std::move(context), std::make_unique<shell::HeadlessBackend>());
        // ASSERT_TRUE returns from the function it stands in, which is why build() is void and
        // reports failure through gtest alone.
        ASSERT_TRUE(built) << built.error().message;
        app.emplace(std::move(built).value());
        driver.emplace(*app);
        driver->start();
    }

    shell::CommandReply call(std::string_view command) {
        shell::Caller caller{"main", "main", "orvia-ui://localhost/main", true};
        // The key is made by the same command_key call as the grants in build(), so the two agree.
        // The reply tests false on failure, and error() then holds the message.
        return driver->invoke_as(caller, shell::command_key(PLUGIN_NAME, command));
    }
    // A call of the store plugin, as the interface makes it.
    shell::CommandReply store_call(std::string_view command, nlohmann::json args) {
        shell::Caller caller{"main", "main", "orvia-ui://localhost/main", true};
        return driver->invoke_as(caller, shell::command_key("store", command), std::move(args));
    }

    // Pumps the main thread until `done` holds. The driver's own pump_until sleeps until a
    // main-thread job arrives, and the automatic start posts none.
    bool poll_until(const std::function<bool()>& done,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // Pumping comes before the check, so a job already waiting is seen in the same round.
            // The deadline is looked at last, which means done() runs at least once whatever the
            // time-out.
            driver->pump();
            if (done()) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // The base URL once the automatic start has published it.
    std::string wait_for_auto_start() {
        std::optional<std::string> value;
        // The condition stores what it read, so the value that ended the wait is the one returned.
        // On time-out this records a failure and returns "", since a fatal assertion cannot be
        // used in a function that returns a value.
        EXPECT_TRUE(poll_until([&] { return (value = process::get_env(AUTH_BASE_URL_ENV)).has_value(); }));
        return value.value_or("");
    }

    std::filesystem::path data_home;
    std::optional<shell::App> app;
    std::optional<shell::TestDriver> driver;
};

TEST_F(AuthPlugin, AutoStartPublishesTheAddressToChildren) {
    build();
    const std::string base = wait_for_auto_start();
    ASSERT_EQ(base.rfind("http://127.0.0.1:", 0), 0u) << base;
    auto url = call("get_auth_server_url");
    ASSERT_TRUE(url) << url.error().message;
    EXPECT_EQ(*url, base);
    // The server already runs, so this start returns the address in use. It also writes the
    // "already running" line that is counted once at the end of the test.
    auto redirect = call("start_auth_server");
    ASSERT_TRUE(redirect) << redirect.error().message;
    EXPECT_EQ(*redirect, base + "/auth/callback");
    EXPECT_EQ(child_sees_base_url(), base);

    const std::string logs = log_text();
    EXPECT_NE(logs.find("[AuthServer] The auth-server plugin is ready"), std::string::npos);
    EXPECT_NE(logs.find("[AuthServer] Auto-started the local callback server: redirect_url=" + base +
                        "/auth/callback, env_key=ORVIAAPP_AUTH_BASE_URL, env_value=" + base),
              std::string::npos)
        << logs;
    EXPECT_NE(logs.find("auth_server::lib"), std::string::npos);
    const std::string port = base.substr(base.rfind(':') + 1);
    EXPECT_EQ(occurrences(logs, "[AuthServer] The local callback server is already running: port=" + port), 1);
}

TEST_F(AuthPlugin, CommandsFollowTheServersState) {
    build();
    const std::string first = wait_for_auto_start();
    const auto first_port = std::stoi(first.substr(first.rfind(':') + 1));
    auto port = call("get_auth_server_port");
    ASSERT_TRUE(port);
    EXPECT_EQ(*port, first_port);

    auto stopped = call("stop_auth_server");
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(stopped->is_null());
    EXPECT_TRUE(refused_within(static_cast<std::uint16_t>(first_port)));
    auto url = call("get_auth_server_url");
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().message, "Auth server is not running");
    // A stopped server reports port 0 as a normal reply, whereas asking for its URL is an error.
    EXPECT_EQ(*call("get_auth_server_port"), 0);
    EXPECT_TRUE(call("stop_auth_server"));  // nothing running: still fine

    auto redirect = call("start_auth_server");
    ASSERT_TRUE(redirect);
    const int second_port = call("get_auth_server_port")->get<int>();
    EXPECT_NE(second_port, first_port);
    // The redirect address must name the port now in use, while the variable checked below still
    // carries the first one.
    EXPECT_EQ(*redirect, redirect_url(static_cast<std::uint16_t>(second_port)));
    EXPECT_EQ(process::get_env(AUTH_BASE_URL_ENV), first);  // set once, by the automatic start

    auto unknown = call("open_everything");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "Command open_everything not found");
}

TEST_F(AuthPlugin, CallbackReachesTheInterfaceAndProfileReadsTheStore) {
    // The folder name must equal context.identifier in build(); it lies under the XDG_DATA_HOME
    // that SetUp chose.
    std::filesystem::create_directories(data_home / "app.orvia");
    // The temporary stream closes at the end of this statement, so the content is written out
    // before build() starts the plugins.
    std::ofstream(data_home / "app.orvia" / "auth.json")
        << "{\n  \"token\": \"t-1\",\n  \"profile\": {\n    \"name\": \"Ana\"\n  }\n}";
    build();
    const std::string base = wait_for_auto_start();
    const auto port = static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));

    auto page = get(port, "/auth/callback?token=a&state=b&signature=cb26d91301d2343a7502f52fa73a3200");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    // The page may be answered before the event is recorded, so the test keeps pumping until one
    // shows up.
    ASSERT_TRUE(poll_until([&] { return !driver->emitted(CALLBACK_EVENT).empty(); }));
    const auto events = driver->emitted(CALLBACK_EVENT);
    ASSERT_EQ(events.size(), 1u);
    // The payload carries token and state but not the signature from the query.
    EXPECT_EQ(events[0].event.payload.dump(), R"({"token":"a","state":"b"})");
    EXPECT_FALSE(events[0].event.target.has_value());

    auto profile = get(port, "/auth/profile");
    ASSERT_TRUE(profile);
    EXPECT_EQ(profile->status, 200);
    // The reply is compact JSON with its keys in alphabetical order, although the file is indented
    // and has token first.
    EXPECT_EQ(profile->body, R"({"profile":{"name":"Ana"},"token":"t-1"})");
}

// The interface signs out and in through its store, auto-save off: local clients are answered
// what the open store holds at once, while the file still holds the old sign-in.
TEST_F(AuthPlugin, ProfileAnswersWhatTheOpenStoreHoldsBeforeItIsSaved) {
    const auto file = data_home / "app.orvia" / "auth.json";
    std::filesystem::create_directories(file.parent_path());
    // Kept as a string so that the file can be compared with it byte for byte at the end.
    const std::string on_disk = "{\n  \"token\": \"t-1\",\n  \"profile\": {\n    \"name\": \"Ana\"\n  }\n}";
    std::ofstream(file) << on_disk;
    build();
    const std::string base = wait_for_auto_start();
    const auto port = static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
    // The reply is the handle that the set and delete calls below pass as "rid" to reach this open
    // store.
    auto rid = store_call("load", {{"path", "auth.json"}, {"options", {{"autoSave", false}}}});
    ASSERT_TRUE(rid) << rid.error().message;

    // The steps run in order on one store, each starting from what the last one left. The first
    // changes nothing and shows that opening the store alone does not alter the answer.
    const struct {
        const char* what;
        std::vector<std::pair<std::string, nlohmann::json>> changes;  // null: the key is deleted
        int status;
        std::string body;
    } steps[] = {
        {"signed in on disk", {}, 200, R"({"profile":{"name":"Ana"},"token":"t-1"})"},
        {"signed out, not saved", {{"token", nullptr}, {"profile", nullptr}}, 401, "null"},
        {"signed in again, not saved", {{"token", "t-2"}, {"profile", {{"name", "Bo"}}}}, 200,
         R"({"profile":{"name":"Bo"},"token":"t-2"})"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        for (const auto& [key, value] : step.changes) {
            // A null value selects the delete call, so a step cannot store a JSON null. The second
            // step thus sends two deletes, for token and profile, and expects 401 with the body
            // "null".
            auto changed = value.is_null() ? store_call("delete", {{"rid", *rid}, {"key", key}})
                                           : store_call("set", {{"rid", *rid}, {"key", key}, {"value", value}});
            ASSERT_TRUE(changed) << changed.error().message;
        }
        auto profile = get(port, "/auth/profile");
        ASSERT_TRUE(profile);
        EXPECT_EQ(profile->status, step.status);
        EXPECT_EQ(profile->body, step.body);
    }
    std::ifstream in(file, std::ios::binary);
    // Both changing steps have run by now, so an automatic save of either would show as different
    // bytes.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), on_disk) << "nothing was saved";
}

// The catalogue the interface's bindings come from, against the command table it was declared
// with and the command list of context/.
TEST_F(AuthPlugin, CatalogueMatchesTheCommandTable) {
    build();
    // Starts the command calls below from a known state, with the server running.
    wait_for_auto_start();
    // The order matters: entry i is compared with entry i of both the catalogue and the command
    // table, so a new command must take the same place in all three.
    const struct {
        std::string_view name;
        std::string_view result;
    } expected[] = {
        {"start_auth_server", "string"},
        {"stop_auth_server", "null"},
        {"get_auth_server_port", "u16"},
        {"get_auth_server_url", "string"},
    };
    const auto& commands = catalogue().commands;
    const auto table = command_set().table();
    // These size checks are fatal because the loop below indexes expected and table by the
    // catalogue's length.
    ASSERT_EQ(commands.size(), std::size(expected));
    ASSERT_EQ(table.size(), commands.size());
    EXPECT_EQ(catalogue().plugin, PLUGIN_NAME);
    // The one event, the checked redirect, with its record.
    ASSERT_EQ(catalogue().types.size(), 1u);
    EXPECT_EQ(catalogue().types[0].name, "AuthCallbackPayload");
    ASSERT_EQ(catalogue().events.size(), 1u);
    EXPECT_EQ(catalogue().events[0].wire_name, CALLBACK_EVENT);
    EXPECT_EQ(catalogue().events[0].payload.spelling(), "AuthCallbackPayload");
    std::vector<std::string_view> names;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const auto& signature = commands[i];
        SCOPED_TRACE(signature.name);
        EXPECT_EQ(signature.name, expected[i].name);
        EXPECT_EQ(table[i].name, signature.name);
        EXPECT_TRUE(signature.asynchronous);
        EXPECT_TRUE(signature.arguments.empty());
        EXPECT_EQ(signature.result.spelling(), expected[i].result);
        // Each text begins with exactly one space: the first character must be a space and the
        // second must not.
        EXPECT_EQ(signature.documentation.substr(0, 1), " ");
        EXPECT_NE(signature.documentation.substr(1, 1), " ");
        names.push_back(signature.name);
        // Every catalogued command reaches a body (an unknown one would say "not found").
        auto reply = call(signature.name);
        if (!reply) {
            EXPECT_EQ(reply.error().message, "Auth server is not running");
        }
    }
    EXPECT_EQ(commands[1].documentation, " 停止本地认证回调 HTTP 服务器");
    std::vector<std::string_view> listed(context::commands::auth_server.begin(), context::commands::auth_server.end());
    // Both lists are sorted first, so the command list in context/ may have an order of its own
    // while its names must still match exactly.
    std::sort(names.begin(), names.end());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(names, listed);
}

// When the automatic start cannot bind, it says why and publishes nothing.
TEST_F(AuthPlugin, FailedAutoStartLeavesTheVariableUnset) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "needs free descriptors for the sanitizer runtime";
#endif
    {
        // The runtime's reactor (epoll, eventfd) comes with the first socket: make it now.
        boost::asio::ip::tcp::socket warm_up(shell::async_runtime().io_context());
        warm_up.open(boost::asio::ip::tcp::v4());
        // Closing gives the socket's descriptor back, while the reactor stays with the io_context.
        warm_up.close();
    }
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // dup returns the lowest unused number, so every number below it is in use.
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit tight = saved;
    // The limit is one more than the highest number allowed. With lowest_free at 12, only 0 to 11
    // may be used and all are taken; descriptors already open keep working. The hard limit is
    // unchanged, which lets the soft one be raised again later.
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);  // no socket can be created
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    build();
    const std::string expected =
        "[AuthServer] Failed to auto-start the local callback server: Too many open files (os error 24)";
    // The outcome is kept in a variable and checked only after the limit is restored, so that
    // reporting a failure has descriptors to work with.
    const bool logged = poll_until([&] { return log_text().find(expected) != std::string::npos; });
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_TRUE(logged) << log_text();
    // SetUp removed the variable, so a value here could only have been set during this test.
    EXPECT_EQ(process::get_env(AUTH_BASE_URL_ENV), std::nullopt);
    EXPECT_EQ(*call("get_auth_server_port"), 0);
}

}  // namespace
}  // namespace orvia::auth_server::testing
