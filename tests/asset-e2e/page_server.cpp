/*
 * Plays the remote origin for the asset test: a small HTTP server on the loopback interface that
 * hands out one page and its script and collects the JSON the pages post back. Starting it fills
 * in the page, binds a port and launches one thread, which accepts connections and answers them
 * one after another. Reports go into a map under a mutex, and a condition variable wakes the test
 * thread waiting for them. The page, script and port are set before the thread exists and not
 * changed by it, so they are read without the lock.
 */
#include "tests/asset-e2e/page_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <strings.h>
#include <fstream>
#include <sstream>

namespace orvia::e2e {

namespace {

// The application's page that the remote side tries to frame, open and navigate to.
constexpr const char* APP_PAGE = "orvia-ui://localhost/selftest/asset-kinds.html";

// The remote side tries the bare path (the form without a key) and a made-up key.
const char* PAGE = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>remote</title><script src="/asset-kinds.js"></script></head>
<body style="margin:0">
<script>
(async () => {
  const ctx = new URLSearchParams(location.search).get("ctx");
  const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  if (ctx === "back") {
    // Shown in place of an application page: back into it.
    history.back();
    await wait(2000);
    await fetch("/report?ctx=back", { method: "POST", mode: "no-cors", body: JSON.stringify({ stayed: true }) });
    return;
  }
  const files = FILES;
  const encode = (p) => encodeURIComponent(p).replaceAll("%2F", "/");
  const forged = "0123456789abcdef0123456789abcdef";
  let popupOpened = false;
  if (ctx === "frame") popupOpened = !!window.open(location.origin + "/kinds.html?ctx=popup", "_blank");
  const results = await runAssetKinds({
    ctx, files,
    urlFor: (path, tag) => (tag.includes(".no-referrer.") ? `asset://localhost/${forged}/` : "asset://localhost")
                           + encode(path) + "?k=" + tag,
  });
  const report = { ctx, results, popupOpened, bridge: typeof globalThis.__ORVIA_BRIDGE__ !== "undefined" };
  await fetch("/report?ctx=" + ctx, { method: "POST", mode: "no-cors", body: JSON.stringify(report) });
  if (ctx !== "top") return;
  // Into the application's scheme: a frame, a popup and a navigation of this top page.
  const app = "APP_PAGE";
  const frame = document.createElement("iframe");
  const framed = new Promise((resolve) => { frame.onload = frame.onerror = resolve; setTimeout(resolve, 5000); });
  frame.src = app + "?via=frame";
  document.body.appendChild(frame);
  await framed;
  const opened = !!window.open(app + "?via=popup", "_blank");
  let navigation = "";
  try { location.href = app + "?via=navigation"; } catch (e) { navigation = String(e); }
  await wait(1000);
  // Each of these would replace this page if the engine let it through.
  for (const method of ["GET", "POST"]) {
    const form = document.createElement("form");
    form.method = method;
    form.action = app + "?via=form-" + method;
    document.body.appendChild(form);
    form.submit();
    await wait(1000);
  }
  const link = document.createElement("a");
  link.href = app + "?via=link";
  document.body.appendChild(link);
  link.click();
  await wait(1000);
  const refresh = document.createElement("meta");
  refresh.httpEquiv = "refresh";
  refresh.content = "0;url=" + app + "?via=refresh";
  document.head.appendChild(refresh);
  await wait(1000);
  await fetch("/report?ctx=navigation", { method: "POST", mode: "no-cors", body: JSON.stringify({ opened, navigation }) });
  // Last, as it leaves this page: this server's redirect into the application's scheme.
  location.href = "/redirect";
})();
</script></body></html>
)html";

// The size of what a page posts: the table's results.
constexpr std::size_t MAX_BODY = 1 << 20;

// One send may take only part of the data, so it repeats from the first unsent byte. MSG_NOSIGNAL
// turns a write to a closed connection into an error instead of a SIGPIPE that would end the whole
// test.
bool send_all(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Any status but 200 is worded "Not Found". The result of the send is dropped, as a client that
// has gone needs no answer.
void reply(int fd, int status, const char* type, const std::string& body) {
    std::ostringstream head;
    head << "HTTP/1.1 " << status << (status == 200 ? " OK" : " Not Found") << "\r\nContent-Type: " << type
         << "\r\nContent-Length: " << body.size() << "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    send_all(fd, head.str() + body);
}

// Takes the text after the first "name=" up to the next '&': "/report?ctx=top" gives "top" for
// ctx. With no '&', the count is larger than what remains and substr stops at the end. A missing
// name gives an empty string.
std::string query_value(const std::string& target, const std::string& name) {
    const auto at = target.find(name + "=");
    if (at == std::string::npos) return "";
    const auto from = at + name.size() + 1;
    return target.substr(from, target.find('&', from) - from);
}

}  // namespace

// The order matters: shutdown makes the blocked accept fail so that the thread returns, and the
// descriptor is closed only after the join, so its number cannot be reused while the thread still
// accepts on it. A request being answered is finished first.
PageServer::~PageServer() {
    if (m_listener >= 0) ::shutdown(m_listener, SHUT_RDWR);
    if (m_thread.joinable()) m_thread.join();
    if (m_listener >= 0) ::close(m_listener);
}

Result<void> PageServer::start(const std::string& script, const nlohmann::json& files) {
    std::ifstream in(script);
    if (!in) return fail("cannot read " + script);
    m_script.assign(std::istreambuf_iterator<char>(in), {});
    m_page = PAGE;
    // Only the first occurrence is replaced, so each placeholder must come first in the template
    // at the place it stands for. The JSON goes in bare as a JavaScript literal, while the page
    // address lands inside quotes already there.
    m_page.replace(m_page.find("FILES"), 5, files.dump());
    m_page.replace(m_page.find("APP_PAGE"), 8, APP_PAGE);
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listener < 0) return fail(std::string("socket: ") + std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays 0 from the zeroed struct, so the system picks a free one; getsockname below
    // reads back which.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_listener, 16) != 0)
        return fail(std::string("bind: ") + std::strerror(errno));
    socklen_t length = sizeof address;
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    // Last step, so the thread finds the listener, page and script complete.
    m_thread = std::thread([this] { serve(); });
    return {};
}

// Meaningful only after a successful start, which is when the port becomes known.
std::string PageServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

void PageServer::serve() {
    for (;;) {
        const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            // A signal that interrupts accept is no reason to stop; any other error ends the
            // thread.
            if (errno == EINTR) continue;
            return;  // shut down
        }
        // The bound of 10 seconds applies to each recv, not to the request as a whole.
        timeval bound{10, 0};  // a stuck client cannot hold the server
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        answer(client);
        ::close(client);
    }
}

// Reads one request and answers it; the caller closes the connection, also on the early returns
// that send nothing.
void PageServer::answer(int client) {
    std::string data;
    char chunk[8192];
    std::size_t header_end = std::string::npos;
    while (header_end == std::string::npos) {
        const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
        // Zero means the peer closed, a negative value an error or the timeout. The size is tested
        // before appending, so the buffer can pass the limit by at most one chunk.
        if (n <= 0 || data.size() > MAX_BODY) return;
        data.append(chunk, static_cast<std::size_t>(n));
        // Searches all the data so far, since the blank line may be split between two reads.
        header_end = data.find("\r\n\r\n");
    }
    std::istringstream head(data.substr(0, header_end));
    std::string method, target;
    head >> method >> target;
    std::size_t content_length = 0;
    // The first line read here is the rest of the request line, which matches no header.
    // "content-length:" is 15 characters long, and strtoul skips the space after it and stops at
    // the carriage return.
    for (std::string line; std::getline(head, line);) {
        if (line.size() > 15 && strncasecmp(line.c_str(), "content-length:", 15) == 0)
            content_length = std::strtoul(line.c_str() + 15, nullptr, 10);
    }
    if (content_length > MAX_BODY) return reply(client, 404, "text/plain", "too large");
    // The read that completed the headers may already have brought part of the body, so only the
    // remainder is awaited below.
    std::string body = data.substr(header_end + 4);
    while (body.size() < content_length) {
        const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        body.append(chunk, static_cast<std::size_t>(n));
    }
    const std::string path = target.substr(0, target.find('?'));
    if (method == "GET" && path == "/kinds.html") return reply(client, 200, "text/html", m_page);
    if (method == "GET" && path == "/asset-kinds.js") return reply(client, 200, "text/javascript", m_script);
    if (method == "GET" && path == "/redirect") {
        const std::string location = std::string(APP_PAGE) + "?via=redirect";
        send_all(client, "HTTP/1.1 302 Found\r\nLocation: " + location +
                             "\r\nContent-Length: 0\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n");
        {
            // The server files this report itself, because the page that asked for the redirect is
            // leaving and posts nothing more.
            std::lock_guard lock(m_mutex);
            m_reports["redirect"] = nlohmann::json{{"to", location}};
        }
        m_changed.notify_all();
        return;
    }
    if (method == "POST" && path == "/report") {
        // Parsing without exceptions: a malformed body is stored as a plain string, so a wait for
        // that name ends, yet report() gives nothing for it. A second post under the same name
        // replaces the first.
        auto parsed = nlohmann::json::parse(body, nullptr, false);
        {
            std::lock_guard lock(m_mutex);
            m_reports[query_value(target, "ctx")] = parsed.is_discarded() ? nlohmann::json("unparsable") : parsed;
        }
        m_changed.notify_all();
        return reply(client, 200, "text/plain", "");
    }
    reply(client, 404, "text/plain", "not found");
}

// The condition is tested before sleeping, so reports that came earlier count at once. At the
// deadline the result is whether all names are present by then. The deadline is a point in time,
// so several calls can share one budget.
bool PageServer::wait_reports(const std::set<std::string>& names, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_until(lock, deadline, [&] {
        for (const auto& name : names)
            if (!m_reports.count(name)) return false;
        return true;
    });
}

// Returns a copy made under the lock, which stays valid while the server thread adds more reports.
std::optional<nlohmann::json> PageServer::report(const std::string& name) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_reports.find(name);
    if (it == m_reports.end() || !it->second.is_object()) return std::nullopt;
    return it->second;
}

}  // namespace orvia::e2e
