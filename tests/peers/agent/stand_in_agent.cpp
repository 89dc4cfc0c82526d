// A stand-in for the agent runtime `orvia-agent`, for tests and for development runs: it serves
// "/orvia-agent/health" and "/orvia-agent/exit" on 127.0.0.1 at $ORVIA_WS_PORT as the gateway
// expects, and exits on SIGTERM. Without a control file it is a well-behaved agent.
//
// Tests steer it with "stand-in.json" in its working folder (so it finds the file only when it
// was started in its own folder), or with the file that $ORVIA_STAND_IN_CONTROL names:
//   {"journal": "/tmp/x/journal.jsonl",        one JSON line per event (start, listening,
//                                               request, signal, exit, grandchild)
//    "start_delay_ms": 300,                     wait before listening
//    "exit_at_start": {"code": 1, "after_ms": 200},   die before ever listening
//    "die_after_ms": 2000, "die_code": 3,       die later
//    "health": "ok" | "ok_false" | "status" | "slow" | "hang" | "raw",
//    "health_status": 503, "health_delay_ms": 800, "health_body": "...",
//    "omit_process": true, "report_pid": 1, "report_ppid": 1,
//    "exit_request": "exit" | "ignore",
//    "listen": "dual",                          on :: with IPv4 served too (else 127.0.0.1)
//    "sigterm": "exit" | "ignore",
//    "grandchild": true,                        leave a process of its own behind
//    "daemonize": true,                         serve from a grandchild (not its starter's child)
//    "output": [{"stream": "stdout", "hex": "6869"}],   bytes written at start
//    "max_lifetime_ms": 120000,                 exit after this long (none unless given)
//    "outlive_parent": true}                    keep running when the parent goes away
// Unless daemonized or told to outlive its parent, it also exits when its parent goes away.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

json control = json::object();
std::string journal_path;
const Clock::time_point started_at = Clock::now();

long long ms_since_start() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_at).count();
}

void journal(json event) {
    if (journal_path.empty()) return;
    event["pid"] = ::getpid();
    event["ms"] = ms_since_start();
    const std::string line = event.dump() + "\n";
    const int fd = ::open(journal_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    [[maybe_unused]] auto written = ::write(fd, line.data(), line.size());  // one write per line
    ::close(fd);
}

void write_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            journal({{"event", "write_error"}, {"fd", fd}, {"errno", errno}});
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

[[noreturn]] void finish(int code, const char* why) {
    journal({{"event", "exit"}, {"code", code}, {"why", why}});
    std::_Exit(code);
}

std::string from_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// What the process found when it started, before it opened anything of its own.
json start_facts() {
    json facts = json::object();
    facts["event"] = "start";
    facts["ppid"] = ::getppid();
    facts["pgid"] = ::getpgrp();
    char cwd[4096];
    facts["cwd"] = ::getcwd(cwd, sizeof cwd) ? cwd : "";
    json env = json::object();
    for (char** entry = environ; *entry; ++entry) {
        std::string text(*entry);
        const auto equals = text.find('=');
        if (equals != std::string::npos) env[text.substr(0, equals)] = json(text.substr(equals + 1));
    }
    facts["env"] = env;
    json fds = json::array();
    for (int fd = 0; fd < 1024; ++fd)
        if (::fcntl(fd, F_GETFD) >= 0) fds.push_back(fd);
    facts["fds"] = fds;
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    json blocked = json::array();
    for (int s = 1; s < NSIG; ++s)
        if (sigismember(&mask, s) == 1) blocked.push_back(s);
    facts["blocked_signals"] = blocked;
    json ignored = json::array();
    for (int s = 1; s < NSIG; ++s) {
        struct sigaction action {};
        if (sigaction(s, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) ignored.push_back(s);
    }
    facts["ignored_signals"] = ignored;
    struct stat in {};
    if (::fstat(0, &in) == 0) facts["stdin"] = {{"dev", in.st_dev}, {"ino", in.st_ino}};
    return facts;
}

void load_control() {
    std::string path = "stand-in.json";
    if (const char* named = std::getenv("ORVIA_STAND_IN_CONTROL"); named && *named) path = named;
    std::ifstream file(path);
    if (!file) return;
    try {
        control = json::parse(file);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "stand-in: bad control file %s: %s\n", path.c_str(), e.what());
        std::_Exit(2);
    }
    journal_path = control.value("journal", "");
}

struct Connection {
    std::string request;
    bool answered = false;
    std::optional<Clock::time_point> answer_at;  // a slow answer
    std::string pending;                         // what is sent at answer_at
    bool then_exit = false;
};

std::string http_reply(int status, const std::string& reason, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

std::string health_body() {
    if (control.contains("health_body")) return control["health_body"].get<std::string>();
    json body = {{"ok", control.value("health", "ok") != "ok_false"}, {"service", "orvia-agent-stand-in"}};
    if (!control.value("omit_process", false))
        body["process"] = {{"id", control.value("report_pid", static_cast<long>(::getpid()))},
                           {"ppid", control.value("report_ppid", static_cast<long>(::getppid()))}};
    return body.dump();
}

}  // namespace

int main() {
    json facts = start_facts();
    load_control();
    if (control.value("daemonize", false)) {
        // Serve from a grandchild, so that its parent is not whoever started us.
        if (::fork() != 0) std::_Exit(0);
        ::setsid();
        if (::fork() != 0) std::_Exit(0);
        facts["ppid"] = ::getppid();
        facts["daemonized"] = true;
    }
    journal(facts);
    write_all(1, "stand-in agent starting\n");
    write_all(2, "stand-in agent diagnostics on stderr\n");
    if (control.contains("output"))
        for (const auto& chunk : control["output"])
            write_all(chunk.value("stream", "stdout") == "stderr" ? 2 : 1, from_hex(chunk.value("hex", "")));

    if (control.value("grandchild", false)) {
        const pid_t left = ::fork();
        if (left == 0) {
            ::sleep(60);
            std::_Exit(0);
        }
        journal({{"event", "grandchild"}, {"child", left}});
    }

    sigset_t watched;
    sigemptyset(&watched);
    sigaddset(&watched, SIGTERM);
    sigprocmask(SIG_BLOCK, &watched, nullptr);
    const int signals = ::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
    ::signal(SIGPIPE, SIG_IGN);

    const pid_t starter = ::getppid();
    const bool daemonized = control.value("daemonize", false);
    const bool outlive_parent = control.value("outlive_parent", false);
    // A development run keeps its agent until it is stopped; tests that may leave one behind
    // bound its life.
    const long long lifetime = control.value("max_lifetime_ms", -1LL);
    auto check_parent = [&] {
        if (!daemonized && !outlive_parent && ::getppid() != starter) finish(0, "parent gone");
        if (lifetime >= 0 && ms_since_start() > lifetime) finish(0, "lifetime");
    };

    if (control.contains("exit_at_start")) {
        const auto& plan = control["exit_at_start"];
        ::usleep(static_cast<useconds_t>(plan.value("after_ms", 0)) * 1000);
        finish(plan.value("code", 1), "exit_at_start");
    }
    for (long long waited = 0, delay = control.value("start_delay_ms", 0LL); waited < delay; waited += 20) {
        ::usleep(20 * 1000);
        check_parent();
    }

    const char* port_text = std::getenv("ORVIA_WS_PORT");
    const int port = port_text ? std::atoi(port_text) : 0;
    if (port <= 0 || port > 65535) {
        write_all(2, "stand-in: ORVIA_WS_PORT is missing or invalid\n");
        finish(2, "no port");
    }
    // "dual": one IPv6 socket on every address that serves IPv4 too, as node's listen(port) does.
    const bool dual = control.value("listen", "") == "dual";
    const int listener = ::socket(dual ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int on = 1, off = 0;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in6 address6{};
    address6.sin6_family = AF_INET6;
    address6.sin6_port = htons(static_cast<uint16_t>(port));
    address6.sin6_addr = in6addr_any;
    if (dual) ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    const int bound = dual ? ::bind(listener, reinterpret_cast<sockaddr*>(&address6), sizeof address6)
                           : ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (bound != 0 || ::listen(listener, 64) != 0) {
        write_all(2, "stand-in: cannot listen on the port\n");
        finish(3, "listen failed");
    }
    journal({{"event", "listening"}, {"port", port}});

    const long long die_after = control.value("die_after_ms", -1LL);
    const std::string health_mode = control.value("health", "ok");
    bool listening = true;
    std::map<int, Connection> connections;
    for (;;) {
        check_parent();
        if (die_after >= 0 && ms_since_start() >= die_after) finish(control.value("die_code", 3), "die_after");
        std::vector<pollfd> fds{{signals, POLLIN, 0}};
        if (listening) fds.push_back({listener, POLLIN, 0});
        for (auto& [fd, connection] : connections) fds.push_back({fd, POLLIN, 0});
        ::poll(fds.data(), fds.size(), 20);

        if (listening) {
            for (int client; (client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;)
                connections[client] = Connection{};
        }
        std::vector<int> closed;
        bool exit_now = false;
        for (auto& [fd, connection] : connections) {
            char buffer[4096];
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got == 0) {
                closed.push_back(fd);
                continue;
            }
            if (got > 0) connection.request.append(buffer, static_cast<std::size_t>(got));
            if (!connection.answered && connection.request.find("\r\n\r\n") != std::string::npos) {
                connection.answered = true;
                const auto space = connection.request.find(' ');
                const std::string path = connection.request.substr(space + 1, connection.request.find(' ', space + 1) - space - 1);
                journal({{"event", "request"}, {"path", path}});
                if (path == "/orvia-agent/health") {
                    if (health_mode == "hang") continue;
                    if (health_mode == "status")
                        connection.pending = http_reply(control.value("health_status", 503), "Nope", health_body());
                    else
                        connection.pending = http_reply(200, "OK", health_body());
                    const long long delay = health_mode == "slow" ? control.value("health_delay_ms", 800LL) : 0;
                    connection.answer_at = Clock::now() + std::chrono::milliseconds(delay);
                } else if (path == "/orvia-agent/exit") {
                    connection.pending = http_reply(200, "OK", "{\"ok\":true}");
                    connection.answer_at = Clock::now();
                    connection.then_exit = control.value("exit_request", "exit") != "ignore";
                } else {
                    connection.pending = http_reply(404, "Not Found", "{}");
                    connection.answer_at = Clock::now();
                }
            }
            if (connection.answer_at && Clock::now() >= *connection.answer_at) {
                write_all(fd, connection.pending);
                connection.answer_at.reset();
                closed.push_back(fd);
                if (connection.then_exit) exit_now = true;
            }
        }
        for (int fd : closed) {
            ::close(fd);
            connections.erase(fd);
        }
        if (exit_now) {
            ::close(listener);
            finish(0, "exit request");
        }
        // After the requests already here: a stopper's exit request is read even when its SIGTERM
        // comes in the same turn (a busy machine may hold this process back that long).
        signalfd_siginfo info{};
        if (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            journal({{"event", "signal"}, {"signal", info.ssi_signo}, {"from", info.ssi_pid}});
            if (control.value("sigterm", "exit") != "ignore") finish(0, "sigterm");
        }
    }
}
