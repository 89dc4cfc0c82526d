#pragma once
// A raw-socket HTTP/1.1 client for the tests: the exact request bytes are the test's.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orvia::auth_server::testing {

using namespace std::chrono_literals;

struct RawResponse {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string{} : it->second;
    }
};

class RawConnection {
public:
    explicit RawConnection(std::uint16_t port);  // fails the test when it cannot connect
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return m_fd >= 0; }
    void send(std::string_view bytes);
    // One response; `head` when it answers a HEAD request (no body despite Content-Length).
    std::optional<RawResponse> read_response(bool head = false,
                                             std::chrono::milliseconds timeout = 5s);
    // True when the peer closes (or resets) the connection within the time-out.
    bool closed_by_peer(std::chrono::milliseconds timeout = 5s);

private:
    bool fill(std::chrono::milliseconds timeout);
    int m_fd = -1;
    std::string m_pending;
};

std::string own_host(std::uint16_t port);  // "127.0.0.1:{port}"
// GET target with Host own_host(port) and Connection: close.
std::optional<RawResponse> get(std::uint16_t port, std::string_view target);
// True when nothing accepts connections on the port.
bool connection_refused(std::uint16_t port);
// A stop closes the listener on the server's own strand, shortly after it returns.
bool refused_within(std::uint16_t port, std::chrono::milliseconds bound = 1s);
// Descriptors open in this process.
int open_descriptor_count();

}  // namespace orvia::auth_server::testing

namespace orvia::auth_server::testing {
// The descriptor of this process's listening TCP socket on the port, or -1.
int listening_descriptor(std::uint16_t port);
// How many listening TCP sockets this process holds.
int listening_socket_count();
}  // namespace orvia::auth_server::testing
