#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 (a port the system picks) for the client's tests, in
// the manner of plugins/misc/tests/http_peer: each connection gets one request, read whole, and
// the answer the script gives, written byte for byte, so a test can send what no correct server
// sends (a malformed status line, a redirect to another scheme, silence).

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvia::curl::testing {

struct SeenRequest {
    std::string head;  // request line and header lines, up to the blank line
    std::string body;

    std::string request_line() const;                  // "GET /x HTTP/1.1"
    std::string header(std::string_view name) const;   // the first of that name, any letter case
    bool has_header(std::string_view name) const;
};

struct Answer {
    std::string bytes;                // written first, as they stand
    std::vector<std::string> pieces;  // then each of these, after the gap
    std::chrono::milliseconds gap{0};
    bool hold = false;  // then nothing more, the connection kept open until the client gives up
};

// "HTTP/1.1 <status> <reason>" with Content-Length and Connection: close, the extra header
// lines (each ending "\r\n"), the blank line and the body.
std::string http_answer(int status, std::string_view reason, std::string_view body, std::string_view extra = "");

class LoopbackPeer {
public:
    using Script = std::function<Answer(const SeenRequest&)>;
    explicit LoopbackPeer(Script script);
    ~LoopbackPeer();
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    std::string url(std::string_view target) const;  // "http://127.0.0.1:<port><target>"
    unsigned short port() const;
    std::vector<SeenRequest> requests() const;       // every request read so far
    std::size_t connections() const;                 // accepted so far

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace orvia::curl::testing
