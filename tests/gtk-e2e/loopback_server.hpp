#pragma once
// A small HTTP server on 127.0.0.1 (port chosen by the system) that plays a remote web site: its
// pages look for the command bridge, try a command and an asset, and post what they found back.

#include "platform/base/result.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace orvia::e2e {

class LoopbackServer {
public:
    LoopbackServer() = default;
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;
    ~LoopbackServer();

    // `asset_path`: a file inside the asset scope, which the remote pages try to read.
    [[nodiscard]] Result<void> start(std::string asset_path);
    std::string url(const std::string& path) const;

    bool wait_reports(size_t count, std::chrono::seconds timeout);
    std::optional<nlohmann::json> report(const std::string& who) const;

private:
    void serve();
    void answer(int client);

    int m_listener = -1;
    int m_port = 0;
    std::string m_asset_path;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::string, nlohmann::json> m_reports;
};

}  // namespace orvia::e2e
