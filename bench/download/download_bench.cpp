// Downloads one body over loopback with download_file and with `curl -s -o`, from the same
// scripted peer, and prints both times and their ratio (goal: download_file within 1.1x).
// download_file's progress messages are made and serialised as the bridge would; each tool
// runs three times in turn and the fastest run counts.
//
//   download_bench [MiB, default 1024] [work folder, default $TMPDIR]
#include "plugins/misc/download.hpp"
#include "plugins/misc/tests/http_peer.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace orvia;

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const fs::path work = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
    const std::uint64_t size = mib << 20;
    for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) ::unsetenv(name);

    misc::testing::HttpPeer peer([size](const misc::testing::PeerRequest&) {
        misc::testing::Reply reply;
        reply.head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\nConnection: close";
        reply.generated_bytes = size;
        return reply;
    });
    const fs::path ours = work / "orvia-download-bench.bin";
    const fs::path theirs = work / "orvia-download-bench-curl.bin";
    std::size_t messages = 0;
    std::size_t message_bytes = 0;
    shell::IpcChannel channel([&](std::uint64_t index, shell::JsonValue message) {
        // What the bridge does with each message before it reaches the page.
        message_bytes += ("__ORVIA_CHANNEL__(7," + std::to_string(index) + "," + message.dump() + ")").size();
        ++messages;
    });

    double best_ours = 1e9, best_curl = 1e9;
    for (int run = 0; run < 3; ++run) {
        auto start = Clock::now();
        auto done = misc::download_file({peer.url("/big"), ours.string(), {}}, channel);
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        if (!done) {
            std::fprintf(stderr, "download_file failed: %s\n", done.error().message.c_str());
            return 1;
        }
        best_ours = std::min(best_ours, took);

        const std::string command = "curl -s -o '" + theirs.string() + "' '" + peer.url("/big") + "'";
        start = Clock::now();
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "curl failed\n");
            return 1;
        }
        best_curl = std::min(best_curl, std::chrono::duration<double>(Clock::now() - start).count());
        if (fs::file_size(ours) != size || fs::file_size(theirs) != size) {
            std::fprintf(stderr, "a download came out short\n");
            return 1;
        }
    }
    fs::remove(ours);
    fs::remove(theirs);
    std::printf("size=%llu MiB download_file=%.3f s (%.0f MiB/s, %zu messages, %zu bytes) curl=%.3f s (%.0f MiB/s) ratio=%.3f\n",
                static_cast<unsigned long long>(mib), best_ours, static_cast<double>(mib) / best_ours, messages / 3,
                message_bytes / 3, best_curl, static_cast<double>(mib) / best_curl, best_ours / best_curl);
    return 0;
}
