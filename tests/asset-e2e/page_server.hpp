#pragma once
// An HTTP server on 127.0.0.1 (port chosen by the system) playing a remote web site: its page
// runs the asset-load table without the application's key and posts what it got back.
//   GET /kinds.html?ctx=<name>   the page      GET /asset-kinds.js   the table
//   POST /report?ctx=<name>      a page's results (JSON)
//   GET /redirect                a redirect into the application's scheme, noted as the report "redirect"

#include "platform/base/result.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace orvia::e2e {

class PageServer {
public:
    PageServer() = default;
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;
    ~PageServer();

    // `script`: the table's source file; `files`: what the table loads.
    [[nodiscard]] Result<void> start(const std::string& script, const nlohmann::json& files);
    std::string url(const std::string& path) const;

    bool wait_reports(const std::set<std::string>& names, std::chrono::steady_clock::time_point deadline);
    std::optional<nlohmann::json> report(const std::string& name) const;

private:
    void serve();
    void answer(int client);

    int m_listener = -1;
    int m_port = 0;
    std::string m_script;
    std::string m_page;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::string, nlohmann::json> m_reports;
};

}  // namespace orvia::e2e
