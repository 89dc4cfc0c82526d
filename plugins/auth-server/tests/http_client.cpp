#include "plugins/auth-server/tests/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace orvia::auth_server::testing {
namespace {

// Returns a descriptor the caller must close, or -1 with the errno value in *error, which stays
// untouched on success.
int connect_loopback(std::uint16_t port, int* error) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = errno;
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // errno is saved before close, which may overwrite it.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        *error = errno;
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string lower(std::string text) {
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace

RawConnection::RawConnection(std::uint16_t port) {
    int error = 0;
    m_fd = connect_loopback(port, &error);
    EXPECT_GE(m_fd, 0) << "connect to 127.0.0.1:" << port << " failed: " << std::strerror(error);
}

RawConnection::~RawConnection() {
    if (m_fd >= 0) ::close(m_fd);
}

void RawConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // One call may take only part of the bytes, hence the loop. Without MSG_NOSIGNAL, writing
        // to a closed connection would raise SIGPIPE, which by default ends the whole test
        // process.
        const ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the peer is gone; the read that follows shows it
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Waits for one batch of bytes and appends it to m_pending. Time-out, end of stream and errors all
// give false.
bool RawConnection::fill(std::chrono::milliseconds timeout) {
    pollfd entry{m_fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buffer[16384];
    const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    m_pending.append(buffer, static_cast<std::size_t>(n));
    return true;
}

std::optional<RawResponse> RawConnection::read_response(bool head,
                                                        std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Clamped at zero because poll takes a negative time-out as a wait without limit. All fill
    // calls for one response share the deadline.
    auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::max(deadline - std::chrono::steady_clock::now(),
                     std::chrono::steady_clock::duration::zero()));
    };
    std::size_t end_of_head;
    while ((end_of_head = m_pending.find("\r\n\r\n")) == std::string::npos)
        if (!fill(left())) return std::nullopt;
    RawResponse response;
    const std::string head_text = m_pending.substr(0, end_of_head);
    m_pending.erase(0, end_of_head + 4);
    std::size_t line_end = head_text.find("\r\n");
    const std::string status_line = head_text.substr(0, line_end);
    // In "HTTP/1.1 200 OK" the code sits at offsets 9 to 11, so 12 characters are the least that
    // can hold it.
    if (status_line.size() < 12) return std::nullopt;
    response.status = std::stoi(status_line.substr(9, 3));
    while (line_end != std::string::npos) {
        const std::size_t start = line_end + 2;
        line_end = head_text.find("\r\n", start);
        // On the last header line_end is npos; substr cuts the huge count down to what is left,
        // and the loop then ends.
        const std::string line = head_text.substr(start, line_end - start);
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        // A repeated header keeps its last value.
        response.headers[lower(line.substr(0, colon))] = value;
    }
    // The body is measured by Content-Length alone; without that header it counts as empty.
    const std::size_t length =
        head ? 0 : static_cast<std::size_t>(std::stoul(response.header("content-length").empty()
                                                            ? "0"
                                                            : response.header("content-length")));
    while (m_pending.size() < length)
        if (!fill(left())) return std::nullopt;
    response.body = m_pending.substr(0, length);
    m_pending.erase(0, length);
    return response;
}

// Judges by the first thing to arrive: end of stream or a reset gives true, while data gives false
// and is consumed without reaching m_pending.
bool RawConnection::closed_by_peer(std::chrono::milliseconds timeout) {
    pollfd entry{m_fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buffer[256];
    const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

std::string own_host(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

std::optional<RawResponse> get(std::uint16_t port, std::string_view target) {
    RawConnection connection(port);
    if (!connection.connected()) return std::nullopt;
    connection.send("GET " + std::string(target) + " HTTP/1.1\r\nHost: " + own_host(port) +
                    "\r\nConnection: close\r\n\r\n");
    return connection.read_response();
}

bool connection_refused(std::uint16_t port) {
    int error = 0;
    const int fd = connect_loopback(port, &error);
    if (fd >= 0) ::close(fd);
    // Failing for another reason, such as no free descriptor, does not count as refused.
    return fd < 0 && error == ECONNREFUSED;
}

bool refused_within(std::uint16_t port, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!connection_refused(port)) {
        // Checked after an attempt, so a bound of 0ms still tries once.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

int open_descriptor_count() {
    int count = 0;
    // The count includes the descriptor the iterator itself holds on the directory.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

}  // namespace orvia::auth_server::testing

namespace orvia::auth_server::testing {
namespace {

// inode -> local port of every listening IPv4 TCP socket on the machine.
std::map<std::string, std::uint16_t> listening_inodes() {
    std::map<std::string, std::uint16_t> inodes;
    std::ifstream table("/proc/self/net/tcp");
    std::string line;
    std::getline(table, line);  // column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        // The inode is the tenth field of a row, so the ones before it must all be read.
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        if (state != "0A") continue;
        // The port follows the colon in hexadecimal: "0100007F:1F90" gives 0x1F90, which is 8080.
        inodes[inode] = static_cast<std::uint16_t>(std::stoul(local.substr(local.find(':') + 1),
                                                              nullptr, 16));
    }
    return inodes;
}

template <class Visit>
void for_each_listening_descriptor(Visit visit) {
    const auto inodes = listening_inodes();
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        // A descriptor may close between the listing and the reading of its link; it is skipped,
        // as are files and pipes.
        if (ec || target.rfind("socket:[", 0) != 0) continue;
        // For "socket:[12345]", 14 characters long, substr(8, 5) leaves "12345".
        auto it = inodes.find(target.substr(8, target.size() - 9));
        if (it != inodes.end()) visit(std::stoi(entry.path().filename().string()), it->second);
    }
}

}  // namespace

int listening_descriptor(std::uint16_t port) {
    int found = -1;
    for_each_listening_descriptor([&](int fd, std::uint16_t local) {
        // The last match wins. The descriptor still belongs to whoever opened it.
        if (local == port) found = fd;
    });
    return found;
}

int listening_socket_count() {
    int count = 0;
    // Two descriptors of one socket count twice, since each has its own link.
    for_each_listening_descriptor([&](int, std::uint16_t) { ++count; });
    return count;
}

}  // namespace orvia::auth_server::testing
