/*
 * Runs the server under test on two background threads and records what it hands out. The
 * functions given to the server append callbacks and log lines under one mutex and wake any
 * waiter, while the test thread takes copies or waits for a log line. Teardown has a fixed order:
 * the server goes while its threads still run, then the work guard is released so that they can
 * finish, and the folder is removed after they are joined.
 */
#include "plugins/auth-server/tests/server_fixture.hpp"

#include <stdlib.h>

#include <algorithm>
#include <fstream>

namespace orvia::auth_server::testing {

ServerFixture::ServerFixture() : m_work(m_io.get_executor()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvia-auth-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern then holds the real path.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    app_dir = pattern;
    store_file = app_dir / "auth.json";
    // The work guard keeps run() from returning while there is no server yet.
    for (int i = 0; i < 2; ++i) m_threads.emplace_back([this] { m_io.run(); });
}

ServerFixture::~ServerFixture() {
    server.reset();
    m_work.reset();
    for (auto& thread : m_threads) thread.join();
    std::filesystem::remove_all(app_dir);
}

AuthServer& ServerFixture::make_server(ServerOptions options) {
    RouteContext context;
    context.auth_store_file = store_file;
    context.on_callback = [this](const AuthCallbackPayload& payload) {
        // Runs before the lock is taken, so a hook that blocks does not hold up logging or the
        // readers.
        if (callback_hook) callback_hook();
        std::lock_guard lock(m_mutex);
        m_events.push_back(payload);
        m_changed.notify_all();
    };
    context.log = [this](LogLevel level, std::string_view module, std::string_view text) {
        std::lock_guard lock(m_mutex);
        m_logs.push_back({level, std::string(module), std::string(text)});
        m_changed.notify_all();
    };
    server = std::make_unique<AuthServer>(m_io.get_executor(), std::move(context), options);
    return *server;
}

std::uint16_t ServerFixture::start_server(ServerOptions options) {
    auto& created = make_server(options);
    auto url = created.lock_for_write().start();
    EXPECT_TRUE(url.ok()) << (url.ok() ? "" : url.error().message);
    port = created.port();
    return port;
}

std::vector<AuthCallbackPayload> ServerFixture::events() const {
    std::lock_guard lock(m_mutex);
    return m_events;
}

std::vector<LogLine> ServerFixture::logs() const {
    std::lock_guard lock(m_mutex);
    return m_logs;
}

int ServerFixture::count_log(const std::string& text) const {
    std::lock_guard lock(m_mutex);
    return static_cast<int>(std::count_if(m_logs.begin(), m_logs.end(),
                                          [&](const LogLine& line) { return line.text == text; }));
}

bool ServerFixture::wait_for_log(const std::string& text, int times,
                                 std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    // Counts over the whole log, so a line that is already there ends the wait at once, and a
    // second stop has to be awaited with times = 2.
    return m_changed.wait_for(lock, timeout, [&] {
        return std::count_if(m_logs.begin(), m_logs.end(),
                             [&](const LogLine& line) { return line.text == text; }) >= times;
    });
}

void ServerFixture::write_store(const std::string& content) const {
    std::ofstream(store_file, std::ios::binary) << content;
}

}  // namespace orvia::auth_server::testing
