#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 (a port the system picks) for the network commands'
// tests. Beast reads each request; the answer is written byte for byte as the script says, so a
// test can send what a real server would never send correctly: "Content-Length: +5", a body cut
// short, silence, a redirect to another scheme.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvia::misc::testing {

struct PeerRequest {
    std::string method;
    std::string target;                                        // "/path?query"
    std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
    std::string body;

    std::string header(std::string_view name) const;  // first of that name, any letter case
};

struct Reply {
    std::string head;                 // status line and header lines, without the blank line;
                                      // empty: nothing, not even the blank line
    std::vector<std::string> chunks;  // the body, each piece written on its own
    std::chrono::milliseconds gap{0}; // pause before each piece
    std::uint64_t generated_bytes = 0;  // then this many bytes of a fixed pattern, streamed
    bool silent = false;              // after what is above, send nothing more and keep the
                                      // connection open until the client gives up
};

// "HTTP/1.1 200 OK" with Content-Length and Connection: close added, the body in `pieces`
// pieces of about equal size.
Reply reply(int status, std::string_view reason, std::string body, int pieces = 1, std::string extra_headers = "");

class HttpPeer {
public:
    using Script = std::function<Reply(const PeerRequest&)>;
    explicit HttpPeer(Script script);
    ~HttpPeer();
    HttpPeer(const HttpPeer&) = delete;
    HttpPeer& operator=(const HttpPeer&) = delete;

    std::string url(std::string_view target) const;  // "http://127.0.0.1:<port><target>"
    unsigned short port() const;
    std::vector<PeerRequest> requests() const;       // every request read so far
    std::size_t connections() const;                 // accepted so far

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// The byte at `offset` of the generated pattern, so that a test can check a streamed body.
char pattern_byte(std::uint64_t offset);

}  // namespace orvia::misc::testing
