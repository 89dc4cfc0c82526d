#pragma once
// A loopback HTTPS server for the updater's tests: `openssl s_server -HTTP` in a folder of this
// test's own, with a certificate authority and a server key made at start. Each answer is a file
// holding the whole HTTP response, written byte for byte (so a test can send a 204, a redirect to
// http, a body shorter than its Content-Length). The client trusts that authority only through
// Transport::ca_file, which the tests set; the program never does.

#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace orvia::update::testing {

// Runs a shell command; false when it did not exit 0.
bool run(const std::string& command);
std::string slurp(const std::filesystem::path& path);
void spill(const std::filesystem::path& path, std::string_view bytes);

class TlsServer {
public:
    explicit TlsServer(std::filesystem::path folder);
    ~TlsServer();
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    // The response to "GET <target>" (target as sent, query included; it must start with "/").
    void answer(std::string_view target, std::string_view response) const;
    std::string url(std::string_view target) const;  // "https://127.0.0.1:<port><target>"
    std::string ca_file() const { return (m_folder / "ca.pem").string(); }
    bool running() const { return m_port != 0; }

private:
    std::filesystem::path m_folder;
    pid_t m_pid = -1;
    unsigned m_port = 0;
};

// "HTTP/1.1 <status line>" with Content-Length (the body's, unless given) and the extra lines.
std::string http_response(std::string_view status, std::string_view body, std::string_view extra = "");

}  // namespace orvia::update::testing
