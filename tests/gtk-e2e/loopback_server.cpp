/*
 * Serves one small page over HTTP on the loopback address and collects the JSON reports that page
 * posts back. start opens the listener and a thread that accepts and answers one client at a time;
 * a request for the page gets the HTML with the asset path filled in, and a posted report is
 * stored by name under the mutex. wait_reports and report let another thread wait for these
 * results and read them. start must succeed before url gives a usable address.
 */
#include "tests/gtk-e2e/loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvia::e2e {

namespace {

// The same page serves as window and as frame and tells them apart by its path. ASSET_PATH is a
// placeholder that answer replaces, and the ipc address is the encoded form of
// "plugin:helloworld|ping". A fetch that throws is reported as not ok with status 0, so the report
// is still sent.
const char* PAGE = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>remote</title></head>
<body style="margin:0;background:rgb(60,60,200)">
<script>
(async () => {
  const who = location.pathname.includes("frame") ? "frame" : "remote";
  const report = { bridge: typeof globalThis.__ORVIA_BRIDGE__ !== "undefined" };
  async function attempt(url, options) {
    try {
      const response = await fetch(url, options);
      return { ok: response.ok, status: response.status, text: await response.text() };
    } catch (error) {
      return { ok: false, status: 0, text: String(error) };
    }
  }
  report.ipc = await attempt("ipc://localhost/plugin%3Ahelloworld%7Cping",
                             { method: "POST", body: JSON.stringify({ value: "selftest" }) });
  report.asset = await attempt("asset://localhost" + ASSET_PATH);
  await fetch("/report?who=" + who, { method: "POST", body: JSON.stringify(report) });
})();
</script></body></html>
)html";

// send may take only part of the data, so it is repeated from where it stopped. MSG_NOSIGNAL turns
// a closed connection into an error instead of a signal that would end the process.
bool send_all(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// The order matters: shutdown wakes the thread blocked in accept, join waits for it to leave, and
// only then is the descriptor closed, so its number cannot be reused while the thread still holds
// it.
LoopbackServer::~LoopbackServer() {
    if (m_listener >= 0) ::shutdown(m_listener, SHUT_RDWR);
    if (m_thread.joinable()) m_thread.join();
    if (m_listener >= 0) ::close(m_listener);
}

Result<void> LoopbackServer::start(std::string asset_path) {
    m_asset_path = std::move(asset_path);
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listener < 0) return fail(std::string("socket: ") + std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free one; getsockname reads back which.
    address.sin_port = 0;
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_listener, 16) != 0)
        return fail(std::string("bind: ") + std::strerror(errno));
    socklen_t length = sizeof address;
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    // Started last, so the thread finds the path, the listener and the port already set.
    m_thread = std::thread([this] { serve(); });
    return {};
}

std::string LoopbackServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

void LoopbackServer::serve() {
    for (;;) {
        int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR) continue;
            return;  // shut down
        }
        // answer returns on several paths without closing, so the descriptor is closed here once
        // for them all.
        answer(client);
        ::close(client);
    }
}

void LoopbackServer::answer(int client) {
    std::string request;
    char chunk[4096];
    size_t header_end = std::string::npos;
    size_t wanted = 0;
    for (;;) {
        ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        request.append(chunk, static_cast<size_t>(n));
        if (header_end == std::string::npos) {
            header_end = request.find("\r\n\r\n");
            if (header_end == std::string::npos) continue;
            size_t length = 0;
            auto at = request.find("Content-Length:");
            if (at == std::string::npos) at = request.find("content-length:");
            // Both spellings are 15 characters long. The position must lie before the header's
            // end, so the same words in a body do not count.
            if (at != std::string::npos && at < header_end) length = std::stoul(request.substr(at + 15));
            // With the header ending at 100 and a length of 50, reading goes on to 100 + 4 + 50 =
            // 154 bytes.
            wanted = header_end + 4 + length;
        }
        if (request.size() >= wanted) break;
    }
    auto line_end = request.find("\r\n");
    std::string line = request.substr(0, line_end);
    std::string body = request.substr(header_end + 4);
    std::string status = "200 OK", type = "text/html; charset=utf-8", content;
    if (line.rfind("GET /remote.html", 0) == 0 || line.rfind("GET /frame.html", 0) == 0) {
        content = PAGE;
        auto at = content.find("ASSET_PATH");
        // dump adds the quotes and escapes, so the path becomes a valid string literal in the
        // script.
        content.replace(at, 10, nlohmann::json(m_asset_path).dump());
    } else if (line.rfind("POST /report?who=", 0) == 0) {
        // The prefix is 17 characters long: in "POST /report?who=frame HTTP/1.1" the next blank is
        // at 22, which leaves the five characters "frame".
        std::string who = line.substr(17, line.find(' ', 17) - 17);
        // With exceptions switched off, a malformed body gives a discarded value and does not
        // throw out of the server's thread.
        auto parsed = nlohmann::json::parse(body, nullptr, false);
        {
            std::lock_guard lock(m_mutex);
            m_reports[who] = parsed;
        }
        m_changed.notify_all();
        type = "text/plain";
    } else {
        status = "404 Not Found";
        type = "text/plain";
    }
    send_all(client, "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " +
                         std::to_string(content.size()) + "\r\nConnection: close\r\n\r\n" + content);
}

bool LoopbackServer::wait_reports(size_t count, std::chrono::seconds timeout) {
    std::unique_lock lock(m_mutex);
    // Counts distinct names, since a second report under one name replaces the first.
    return m_changed.wait_for(lock, timeout, [&] { return m_reports.size() >= count; });
}

std::optional<nlohmann::json> LoopbackServer::report(const std::string& who) const {
    std::lock_guard lock(m_mutex);
    auto it = m_reports.find(who);
    if (it == m_reports.end()) return std::nullopt;
    return it->second;
}

}  // namespace orvia::e2e
