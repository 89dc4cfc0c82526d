#pragma once
// A W3C WebDriver client for end-to-end tests of the real application: it starts WebKitWebDriver
// on a free loopback port, opens sessions that launch `orvia --automation`, runs scripts in the
// application's pages and waits for the application to exit. Blocking calls, loopback only.
//
//   auto driver = ORVIA_TRY(webdriver::Driver::start());
//   auto session = ORVIA_TRY(webdriver::Session::create(*driver, {}));
//   ORVIA_TRY(webdriver::switch_to_page(*session, "/main"));
//   auto pong = webdriver::invoke(*session, "plugin:helloworld|ping", {{"value", "x"}});
//   ORVIA_TRY(session->remove());
//   auto status = session->wait_for_exit(std::chrono::seconds(20));   // 0: an orderly exit
//
// A WebDriver error comes back as an Error whose message is "<error>: <message>" as the driver
// sent them ("javascript error: ...", "no such window: ..."); `invoke` gives the command's own
// error text unchanged.

#include "platform/base/result.hpp"

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvia::webdriver {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// The orvia program of this build, and the launcher that reports its exit status.
std::filesystem::path default_program();
std::filesystem::path launcher_program();

struct DriverOptions {
    std::string program = "WebKitWebDriver";
    // "NAME=value" entries set for the driver; the application it launches inherits them.
    std::vector<std::string> env;
    // Where the driver's output goes; default: a file in a fresh temporary folder.
    std::filesystem::path log_file;
    std::chrono::milliseconds start_timeout = 15s;
};

// One WebKitWebDriver process, listening on 127.0.0.1 at a port probed free.
class Driver {
public:
    [[nodiscard]] static Result<std::unique_ptr<Driver>> start(DriverOptions options = {});
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;
    ~Driver();  // stop()

    std::uint16_t port() const { return m_port; }
    pid_t pid() const { return m_pid; }
    const std::filesystem::path& log_file() const { return m_log_file; }
    std::string log() const;  // everything the driver (and the application) wrote so far

    // One WebDriver command: the reply's "value", or its error as the Error.
    [[nodiscard]] Result<Json> command(std::string_view method, std::string_view path, const Json& body = nullptr,
                                       std::chrono::milliseconds timeout = 60s);
    // SIGTERM, then SIGKILL after 5 s; the driver's exit status (-signal when killed by one).
    int stop();

private:
    Driver() = default;
    pid_t m_pid = -1;
    std::uint16_t m_port = 0;
    std::filesystem::path m_log_file;
    std::optional<int> m_status;
};

struct AppLaunch {
    std::filesystem::path program = default_program();
    std::vector<std::string> args;  // after the automation switch
    bool automation = true;         // pass --automation
    std::chrono::milliseconds timeout = 60s;  // for the new-session request
};

// A session on one launched application. Deleting the session ends the application.
class Session {
public:
    [[nodiscard]] static Result<std::unique_ptr<Session>> create(Driver& driver, AppLaunch launch = {});
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session();  // deletes the session when remove() was not called

    const std::string& id() const { return m_id; }
    const Json& capabilities() const { return m_capabilities; }
    // The application's process id (0 before the launcher has reported it).
    pid_t application_pid() const;

    // The script is a function body; `arguments` holds `args` (and, async, the callback last).
    [[nodiscard]] Result<Json> execute_script(std::string_view script, const Json& args = Json::array());
    [[nodiscard]] Result<Json> execute_async_script(std::string_view script, const Json& args = Json::array());
    [[nodiscard]] Result<void> set_script_timeout(std::chrono::milliseconds timeout);

    [[nodiscard]] Result<std::vector<std::string>> window_handles();
    [[nodiscard]] Result<std::string> window_handle();
    [[nodiscard]] Result<void> switch_to_window(const std::string& handle);
    [[nodiscard]] Result<std::string> title();
    [[nodiscard]] Result<std::string> url();

    // Any other command under /session/<id> (path starts with "/", or is empty).
    [[nodiscard]] Result<Json> command(std::string_view method, std::string_view path, const Json& body = nullptr,
                                       std::chrono::milliseconds timeout = 60s);
    // DELETE /session/<id>: the application closes its windows and exits in order.
    [[nodiscard]] Result<void> remove();

    // Waits for the application to end: its exit status (-signal when a signal ended it), none
    // when it still runs at the time-out.
    std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);

    // SIGTERM to the application, SIGKILL after 10 s; for an application no session ends.
    void end_application();

private:
    explicit Session(Driver& driver) : m_driver(driver) {}
    Driver& m_driver;
    std::string m_id;
    Json m_capabilities;
    std::filesystem::path m_folder;  // the launcher's status file lives here
    bool m_removed = false;
    std::optional<int> m_exit;
};

// Calls a command through the page's own client module ("/assets/api.js", `invoke`) in the
// current window: the command's JSON result, or its error text as the Error. A failure of the
// WebDriver call itself reads "webdriver: <error>: <message>".
[[nodiscard]] Result<Json> invoke(Session& session, std::string_view command, const Json& args = Json::object());

// Switches to the window whose page has this URL path ("/main", "/indicator"), waiting for it
// to appear; returns its handle.
[[nodiscard]] Result<std::string> switch_to_page(Session& session, std::string_view path,
                                                 std::chrono::milliseconds timeout = 20s);

}  // namespace orvia::webdriver
