// Median and 99th percentile round trip of a relayed request: through orvia-host (framing on
// its pipes, descriptor read, fresh WebSocket to the runtime) against the same request sent
// straight to the runtime over a fresh WebSocket, 10,000 requests each in one run, in
// alternating blocks.
//   native_host_relay_bench [requests]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "native-host/runtime_bridge.hpp"
#include "native-host/tests/support.hpp"

using namespace orvia::native_host;
using namespace orvia::native_host::testing;
using Clock = std::chrono::steady_clock;

struct Figures {
    double median_us;
    double p90_us;
    double p99_us;
};

Figures figures(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double q) { return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))]; };
    return {at(0.5), at(0.9), at(0.99)};
}

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
    RuntimePeer peer("runtime");
    TempFolder home;
    write_descriptor(home.path(), peer.url("/bench"));
    const nlohmann::json message = {{"type", "bench.echo"}, {"payload", {{"n", 1}}}};

    HostProcess host({"ORVIA_HOME=" + home.path().string()});
    // In alternating blocks: both kinds see the same machine load, the same warmth of the
    // runtime peer and the same number of closed connections still in TIME_WAIT (run one after
    // the other, the second kind connects past the first one's 10,000), while within a block each
    // process stays as busy as in a burst of requests (one by one, orvia-host would sleep
    // through every direct request and pay a wake-up from idle for each of its own).
    constexpr int BLOCK = 100;
    std::vector<double> direct, relayed;
    direct.reserve(static_cast<std::size_t>(count));
    relayed.reserve(static_cast<std::size_t>(count));
    const auto send_direct = [&](int i) {
        const std::string id = "bench-" + std::to_string(i);
        nlohmann::json payload = message;
        payload["requestId"] = id;
        const auto start = Clock::now();
        auto reply = send_runtime_payload(peer.url("/bench"), payload, id);
        direct.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (!reply.ok()) {
            std::fprintf(stderr, "direct request failed: %s\n", reply.error().text.c_str());
            std::exit(1);
        }
    };
    const auto send_relayed = [&](int i) {
        // Built before the clock starts, as the direct payload is; encoding it is timed on both.
        const nlohmann::json request = {{"id", i}, {"method", "runtime.request"}, {"params", {{"message", message}}}};
        const auto start = Clock::now();
        const nlohmann::json reply = host.request(request);
        relayed.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (reply["type"] != "response") {
            std::fprintf(stderr, "relayed request failed: %s\n", reply.dump().c_str());
            std::exit(1);
        }
    };
    for (int block = 0; block * BLOCK < count; ++block) {
        const int first = block * BLOCK, end = std::min(count, first + BLOCK);
        for (int pass = 0; pass < 2; ++pass) {
            const bool direct_pass = (pass == 0) == (block % 2 == 0);
            for (int i = first; i < end; ++i) {
                if (direct_pass) {
                    send_direct(i);
                } else {
                    send_relayed(i);
                }
            }
        }
    }

    const auto d = figures(direct), r = figures(relayed);
    std::printf("requests: %d each\n", count);
    std::printf("direct to runtime   median %8.1f us   p90 %8.1f us   p99 %8.1f us\n", d.median_us, d.p90_us, d.p99_us);
    std::printf("through orvia-host  median %8.1f us   p90 %8.1f us   p99 %8.1f us\n", r.median_us, r.p90_us, r.p99_us);
    std::printf("ratio (host/direct) median %8.2f      p99 %8.2f\n", r.median_us / d.median_us, r.p99_us / d.p99_us);
    return 0;
}
