#pragma once
// A real server on a private io_context (two threads), a temporary application-support
// folder, and a record of what the server handed out: callbacks and log lines.

#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/auth-server/server.hpp"
#include "plugins/auth-server/tests/http_client.hpp"

namespace orvia::auth_server::testing {

struct LogLine {
    LogLevel level;
    std::string module;
    std::string text;
};

class ServerFixture : public ::testing::Test {
protected:
    ServerFixture();
    ~ServerFixture() override;

    // Creates the server (not started) with these options.
    AuthServer& make_server(ServerOptions options = {});
    // Creates and starts it; returns the port.
    std::uint16_t start_server(ServerOptions options = {});

    std::vector<AuthCallbackPayload> events() const;
    std::vector<LogLine> logs() const;
    int count_log(const std::string& text) const;
    bool wait_for_log(const std::string& text, int times = 1,
                      std::chrono::milliseconds timeout = 5s) const;
    void write_store(const std::string& content) const;

    std::filesystem::path app_dir;  // the application-support folder
    std::filesystem::path store_file;
    // Runs inside the callback, before it is recorded (the in-flight stop test blocks here).
    std::function<void()> callback_hook;
    std::unique_ptr<AuthServer> server;
    std::uint16_t port = 0;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<AuthCallbackPayload> m_events;
    std::vector<LogLine> m_logs;
    boost::asio::io_context m_io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
    std::vector<std::thread> m_threads;
};

}  // namespace orvia::auth_server::testing
