/*
 * Runs a WebDriver server as a child process and talks to it over blocking HTTP on loopback.
 * Driver::start spawns the server and polls /status until it answers; Session::create then asks it
 * to start a launcher, which runs the application and records its pid and end status in a file in
 * the session's folder. Session calls pass through Driver::command to http_exchange, and
 * command_reply turns each reply into a value or an error. Exit status comes from the launcher's
 * file or from waitpid, not from the driver. A Session holds a reference to its Driver, so the
 * Driver must outlive it.
 */
#include "tests/webdriver/webdriver.hpp"

#include <utility>  // before Asio (g++ 12)

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

// POSIX leaves this declaration to the program; merged_environment walks the array up to its null
// end.
extern char** environ;

namespace orvia::webdriver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;

// Fixed at compile time by a macro the build has to define, so another path needs a rebuild.
std::filesystem::path default_program() { return ORVIA_WEBDRIVER_DEFAULT_PROGRAM; }
std::filesystem::path launcher_program() { return ORVIA_WEBDRIVER_LAUNCHER; }

namespace {

using Clock = std::chrono::steady_clock;

struct Reply {
    unsigned status = 0;
    std::string body;
};

// Opens a new connection with its own io_context for each call. The nested handlers capture locals
// by reference, which holds because io.run() returns only after the last handler has run.
Result<Reply> http_exchange(std::uint16_t port, http::verb method, std::string_view target, const std::string& body,
                            std::chrono::milliseconds timeout) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    http::request<http::string_body> request{method, std::string(target), 11};
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    // Only a POST carries the body; text passed along with another method is dropped here.
    if (method == http::verb::post) {
        request.set(http::field::content_type, "application/json; charset=utf-8");
        request.body() = body;
    }
    // Derives Content-Length from the body, so it has to come after the body is assigned.
    request.prepare_payload();
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    beast::error_code failure;
    // Names the stage in progress. Each handler moves it on before starting the next operation, so
    // an error or time-out message tells how far the exchange got.
    const char* step = "connect";
    // Every step of the exchange shares one deadline; the stream closes itself when it passes.
    stream.expires_after(timeout);
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    stream.async_connect(endpoint, [&](beast::error_code error) {
        if (error) return void(failure = error);
        step = "send";
        http::async_write(stream, request, [&](beast::error_code sent, std::size_t) {
            if (sent) return void(failure = sent);
            step = "read the reply";
            http::async_read(stream, buffer, response, [&](beast::error_code read, std::size_t) { failure = read; });
        });
    });
    // Blocks until the chain of handlers has ended, by a full reply, an error or the deadline;
    // `failure` stays clear only in the first case.
    io.run();
    const std::string what = std::string(http::to_string(method)) + " " + std::string(target);
    if (failure == beast::error::timeout)
        return fail("webdriver: no reply to " + what + " within " + std::to_string(timeout.count()) + " ms (" + step + ")");
    if (failure) return fail("webdriver: cannot " + std::string(step) + " for " + what + ": " + failure.message());
    return Reply{response.result_int(), response.body()};
}

// Matches exact capitals; every word other than GET and DELETE is sent as a POST.
http::verb verb_of(std::string_view method) {
    if (method == "GET") return http::verb::get;
    if (method == "DELETE") return http::verb::delete_;
    return http::verb::post;
}

// The W3C reply: {"value": ...}; an error is {"value": {"error", "message", "stacktrace"}}.
Result<Json> command_reply(const Reply& reply) {
    // With exceptions switched off, bad JSON gives a discarded value, which the next check turns
    // into an ordinary error.
    Json parsed = Json::parse(reply.body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return fail("webdriver: the driver answered " + std::to_string(reply.status) + " with no JSON: " + reply.body);
    Json value = parsed.contains("value") ? parsed["value"] : Json();
    // Errors come with a 4xx or 5xx status; a script's own result may hold an "error" key.
    if (reply.status >= 400) {
        std::string error = value.is_object() ? value.value("error", std::string("unknown error")) : "unknown error";
        std::string message = value.is_object() ? value.value("message", std::string()) : reply.body;
        // For example, status 404 with {"value": {"error": "no such window", "message": "gone"}}
        // becomes the error "no such window: gone".
        return fail(error + ": " + message);
    }
    return value;
}

// Binds to port 0, which makes the kernel pick a free port, and reads the choice back with
// getsockname. The socket is closed again before returning, so the port is only probed, not
// reserved.
Result<std::uint16_t> probe_free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(std::string("webdriver: socket: ") + std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    // Saved before close(), which may overwrite errno.
    int error = errno;
    ::close(fd);
    if (!bound) return fail(std::string("webdriver: cannot find a free port: ") + std::strerror(error));
    return static_cast<std::uint16_t>(ntohs(address.sin_port));
}

// The environment with `overrides` ("NAME=value") put in place of the same names.
std::vector<std::string> merged_environment(const std::vector<std::string>& overrides) {
    // Keyed by name so that an override replaces the inherited entry: "A=1" from the environment
    // and "A=2" from the overrides leave just "A=2". When overrides repeat a name, the last one
    // wins.
    std::map<std::string, std::string> entries;
    for (char** entry = environ; *entry; ++entry) {
        std::string text = *entry;
        // An entry without "=" is kept under its whole text, because find() then returns npos.
        entries[text.substr(0, text.find('='))] = text;
    }
    for (const auto& text : overrides) entries[text.substr(0, text.find('='))] = text;
    std::vector<std::string> out;
    for (auto& [name, text] : entries) out.push_back(std::move(text));
    return out;
}

Result<fs::path> fresh_folder(const char* prefix) {
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp replaces the XXXXXX in place, so it needs the string's own writable buffer, and
    // `pattern` holds the real path afterwards.
    if (!::mkdtemp(pattern.data())) return fail(std::string("webdriver: mkdtemp: ") + std::strerror(errno));
    return fs::path(pattern);
}

// An exit code stays as it is and a signal becomes negative: exit 3 gives 3, death by SIGTERM
// gives -15. A status that is neither gives none.
std::optional<int> decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return std::nullopt;
}

// A file that cannot be opened reads as empty text, which lets read_report be called before the
// launcher has written anything.
std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// What the launcher wrote: "pid <n>" first, "exit <code>" or "signal <n>" when the program ended.
struct LauncherReport {
    // 0 means that no pid has been reported yet; callers test for it before they signal or wait.
    pid_t pid = 0;
    std::optional<int> status;
};

// Reads word and number pairs until one does not fit. "pid 412" followed by "signal 15" gives pid
// 412 and status -15; a missing file gives pid 0 and no status.
LauncherReport read_report(const fs::path& file) {
    LauncherReport report;
    std::istringstream lines(read_file(file));
    std::string word;
    long number = 0;
    while (lines >> word >> number) {
        if (word == "pid") report.pid = static_cast<pid_t>(number);
        if (word == "exit") report.status = static_cast<int>(number);
        if (word == "signal") report.status = -static_cast<int>(number);
    }
    return report;
}

}  // namespace

// ---- Driver ----

Result<std::unique_ptr<Driver>> Driver::start(DriverOptions options) {
    // The application is the driver's grandchild (through the launcher); should the launcher
    // be killed first, the application becomes our child and its status still reaches us.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::unique_ptr<Driver> driver(new Driver());
    driver->m_log_file = options.log_file;
    if (driver->m_log_file.empty()) driver->m_log_file = ORVIA_TRY(fresh_folder("orvia-webdriver")) / "driver.log";
    const auto env = merged_environment(options.env);
    std::string last_error;
    // A port probed free can be taken before the driver binds it: try a few.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::uint16_t port = ORVIA_TRY(probe_free_port());
        std::vector<std::string> args{options.program, "--port=" + std::to_string(port), "--host=127.0.0.1"};
        // These arrays point into the strings of `args` and `env_copy`. Both vectors are complete
        // before the pointers are taken and must not change until the spawn, since growth would
        // move the strings.
        std::vector<char*> argv, envp;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_copy = env;
        for (auto& entry : env_copy) envp.push_back(entry.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        // Append mode keeps the output of earlier attempts in the same log.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, driver->m_log_file.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
        // Has to follow the opening of stdout, or stderr would be tied to this process's old
        // stdout instead of the log.
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        pid_t pid = -1;
        int spawned = posix_spawnp(&pid, options.program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // posix_spawnp returns the error number instead of setting errno. Such a failure ends the
        // start at once, as another port would not help.
        if (spawned != 0)
            return fail("webdriver: cannot start " + options.program + ": " + std::strerror(spawned) +
                        " (the webkit2gtk-driver package installs it)");
        driver->m_pid = pid;
        driver->m_port = port;
        // Forgets the end of an earlier attempt; otherwise stop() would take the new process for
        // one already ended and leave it running.
        driver->m_status.reset();
        const auto deadline = Clock::now() + options.start_timeout;
        while (Clock::now() < deadline) {
            int status = 0;
            // Looking for an early end first lets a driver that quits at once, such as one that
            // lost its port, move on to the next attempt without using up start_timeout.
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                driver->m_status = decode_status(status);
                break;
            }
            // The short limit for each probe keeps one silent connection from using up the whole
            // start time.
            auto reply = http_exchange(port, http::verb::get, "/status", "", std::chrono::milliseconds(500));
            if (reply && reply->status == 200) return driver;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Composed before stop(), which fills m_status and would make a time-out read like an end
        // of the driver's own.
        last_error = driver->m_status ? "it ended with status " + std::to_string(*driver->m_status)
                                      : "it did not answer /status in time";
        if (!driver->m_status) driver->stop();
    }
    return fail("webdriver: " + options.program + " did not start: " + last_error + "; its log:\n" + driver->log());
}

Driver::~Driver() { stop(); }

std::string Driver::log() const { return read_file(m_log_file); }

Result<Json> Driver::command(std::string_view method, std::string_view path, const Json& body,
                             std::chrono::milliseconds timeout) {
    // A null body becomes an empty JSON object for POST, since the protocol wants an object there
    // even for commands without parameters.
    std::string text = body.is_null() ? (method == "POST" ? "{}" : "") : body.dump();
    auto reply = ORVIA_TRY(http_exchange(m_port, verb_of(method), path, text, timeout));
    return command_reply(reply);
}

int Driver::stop() {
    // A second call returns the stored status, as a child can be reaped only once. The pid test
    // also matters: kill() with -1 would signal every process this user may signal.
    if (m_status || m_pid <= 0) return m_status.value_or(0);
    ::kill(m_pid, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    int status = 0;
    for (;;) {
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) break;
        if (Clock::now() > deadline) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Storing the status marks the process as reaped, so neither the destructor nor a later call
    // signals a pid that may have been reused.
    m_status = decode_status(status).value_or(-SIGKILL);
    return *m_status;
}

// ---- Session ----

Result<std::unique_ptr<Session>> Session::create(Driver& driver, AppLaunch launch) {
    std::unique_ptr<Session> session(new Session(driver));
    // Made before the request, because the launcher is given the path of its status file inside
    // this folder.
    session->m_folder = ORVIA_TRY(fresh_folder("orvia-webdriver-session"));
    // The launcher's own options stand before "--", the program and its arguments after it:
    // --status-file <folder>/status -- <program> --automation.
    Json args = Json::array({"--status-file", (session->m_folder / "status").string(), "--", launch.program.string()});
    if (launch.automation) args.push_back("--automation");
    for (const auto& arg : launch.args) args.push_back(arg);
    // The binary named to the driver is the launcher, so the driver never starts the application
    // directly.
    Json request = {{"capabilities",
                     {{"alwaysMatch",
                       {{"webkitgtk:browserOptions", {{"binary", launcher_program().string()}, {"args", args}}}}}}}};
    auto reply = driver.command("POST", "/session", request, launch.timeout);
    if (!reply) {
        // A refused or timed-out session leaves no application behind.
        session->end_application();
        session->m_removed = true;
        return fail("new session: " + reply.error().message);
    }
    // The type is checked first because indexing a JSON value that is neither an object nor null
    // with a key throws.
    if (!reply->is_object() || !(*reply)["sessionId"].is_string())
        return fail("new session: the driver gave no session id: " + reply->dump());
    session->m_id = (*reply)["sessionId"].get<std::string>();
    session->m_capabilities = reply->value("capabilities", Json::object());
    return session;
}

Session::~Session() {
    // An empty id means that no session was opened, so there is nothing to delete. The result is
    // dropped because a destructor cannot report it.
    if (!m_removed && !m_id.empty()) static_cast<void>(remove());
    std::error_code ignored;
    // Takes the status file along, so wait_for_exit has to be called while the Session still
    // exists. The error_code overload keeps a failed removal from throwing.
    if (!m_folder.empty()) fs::remove_all(m_folder, ignored);
}

pid_t Session::application_pid() const { return read_report(m_folder / "status").pid; }

Result<Json> Session::command(std::string_view method, std::string_view path, const Json& body,
                              std::chrono::milliseconds timeout) {
    // With id "ab", the path "/url" becomes "/session/ab/url"; an empty path addresses the session
    // itself.
    return m_driver.command(method, "/session/" + m_id + std::string(path), body, timeout);
}

Result<Json> Session::execute_script(std::string_view script, const Json& args) {
    return command("POST", "/execute/sync", {{"script", script}, {"args", args}});
}

Result<Json> Session::execute_async_script(std::string_view script, const Json& args) {
    return command("POST", "/execute/async", {{"script", script}, {"args", args}});
}

Result<void> Session::set_script_timeout(std::chrono::milliseconds timeout) {
    ORVIA_TRY(command("POST", "/timeouts", {{"script", timeout.count()}}));
    return {};
}

Result<std::vector<std::string>> Session::window_handles() {
    Json handles = ORVIA_TRY(command("GET", "/window/handles"));
    std::vector<std::string> out;
    for (const auto& handle : handles)
        if (handle.is_string()) out.push_back(handle.get<std::string>());
    return out;
}

Result<std::string> Session::window_handle() {
    Json handle = ORVIA_TRY(command("GET", "/window"));
    if (!handle.is_string()) return fail("webdriver: the window handle is not a string: " + handle.dump());
    return handle.get<std::string>();
}

Result<void> Session::switch_to_window(const std::string& handle) {
    ORVIA_TRY(command("POST", "/window", {{"handle", handle}}));
    return {};
}

Result<std::string> Session::title() {
    Json value = ORVIA_TRY(command("GET", "/title"));
    // An answer that is not a string counts as an empty title, not as an error.
    return value.is_string() ? value.get<std::string>() : std::string();
}

Result<std::string> Session::url() {
    Json value = ORVIA_TRY(command("GET", "/url"));
    return value.is_string() ? value.get<std::string>() : std::string();
}

Result<void> Session::remove() {
    // Set before the request, so that a failed deletion is not sent again by the destructor.
    m_removed = true;
    ORVIA_TRY(m_driver.command("DELETE", "/session/" + m_id));
    return {};
}

std::optional<int> Session::wait_for_exit(std::chrono::milliseconds timeout) {
    // The first status found is kept. After waitpid has reaped the application a second call could
    // not get its status again.
    if (m_exit) return m_exit;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        auto report = read_report(m_folder / "status");
        if (report.status) return m_exit = report.status;
        if (report.pid > 0) {
            // Reaped here only when the launcher was gone first (we are the subreaper).
            int status = 0;
            // While the launcher is the parent, waitpid fails with ECHILD and the loop simply goes
            // on reading the file.
            if (::waitpid(report.pid, &status, WNOHANG) == report.pid) return m_exit = decode_status(status);
        }
        // Tested after the look at the file, so a time-out of 0 still checks once; end_application
        // relies on that.
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void Session::end_application() {
    const pid_t pid = application_pid();
    // Without a reported pid there is nothing to signal, and after an end the number may belong to
    // another process.
    if (pid <= 0 || wait_for_exit(std::chrono::milliseconds(0))) return;
    ::kill(pid, SIGTERM);
    if (wait_for_exit(std::chrono::seconds(10))) return;
    ::kill(pid, SIGKILL);
    // SIGKILL takes effect asynchronously; this gives the end time to be reported or reaped.
    static_cast<void>(wait_for_exit(std::chrono::seconds(5)));
}

// ---- helpers ----

Result<Json> invoke(Session& session, std::string_view command, const Json& args) {
    // The driver appends its callback after the two arguments passed in, which makes it the third.
    // A failing command still calls it, with ok false, so its error text stays apart from
    // WebDriver's own errors. An undefined result becomes null because JSON would leave the member
    // out.
    static constexpr std::string_view script = R"JS(
const [command, args, done] = arguments;
import("/assets/api.js")
  .then((api) => api.invoke(command, args))
  .then((value) => done({ ok: true, value: value === undefined ? null : value }),
        (error) => done({ ok: false, error: typeof error === "string" ? error : String(error) }));
)JS";
    auto outcome = session.execute_async_script(script, Json::array({command, args}));
    if (!outcome) return fail("webdriver: " + outcome.error().message);
    if (!outcome->is_object()) return fail("webdriver: the page answered " + outcome->dump());
    if (outcome->value("ok", false)) return (*outcome)["value"];
    return fail(outcome->value("error", std::string("(no error text)")));
}

Result<std::string> switch_to_page(Session& session, std::string_view path, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string seen;
    for (;;) {
        // Cleared on each pass, so the time-out message lists only the windows of the last one.
        seen.clear();
        auto handles = ORVIA_TRY(session.window_handles());
        for (const auto& handle : handles) {
            // A window may close between the listing and the switch; it is skipped and the search
            // goes on.
            if (!session.switch_to_window(handle)) continue;
            auto url = session.url();
            if (!url) continue;
            seen += " " + *url;
            // "<scheme>://<host><path>[?query][#fragment]"
            auto start = url->find("://");
            auto slash = start == std::string::npos ? std::string::npos : url->find('/', start + 3);
            std::string page = slash == std::string::npos ? "/" : url->substr(slash);
            page = page.substr(0, page.find_first_of("?#"));
            // Returns with this window still current, so the scripts that follow run in it.
            if (page == path) return handle;
        }
        if (Clock::now() >= deadline)
            return fail("webdriver: no window shows " + std::string(path) + " (windows:" + seen + ")");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace orvia::webdriver
