// download_file and is_online against a scripted loopback server: what the page receives on
// its channel, what lands on disk, and the refusals.

#include "plugins/misc/download.hpp"
#include "plugins/misc/tests/http_peer.hpp"
#include "plugins/misc/tests/log_capture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

using namespace orvia;
using namespace orvia::misc;
using namespace orvia::misc::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Tests talk to loopback only, whatever proxy the environment names.
const bool g_no_proxy = [] {
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
        ::unsetenv(name);
    return true;
}();

struct Recorder {
    std::mutex mutex;
    std::vector<DownloadProgress> messages;
    std::vector<std::uint64_t> indexes;

    shell::IpcChannel channel() {
        return shell::IpcChannel([this](std::uint64_t index, shell::JsonValue message) {
            std::lock_guard lock(mutex);
            indexes.push_back(index);
            messages.push_back({message.at("downloaded").get<std::uint64_t>(), message.at("total").get<std::uint64_t>(),
                                message.at("progress").get<std::int32_t>()});
        });
    }
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class Download : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/orvia-download-XXXXXX";
        m_dir = ::mkdtemp(pattern);
    }
    void TearDown() override { fs::remove_all(m_dir); }
    fs::path m_dir;
};

std::string body_of(std::size_t size) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('A' + i % 23);
    return body;
}

}  // namespace

TEST_F(Download, ProgressIsSentOncePerRoundedPercentFromZeroToTheFinalHundred) {
    const std::string body = body_of(1000);
    HttpPeer peer([&](const PeerRequest&) {
        Reply r = reply(200, "OK", "");
        r.head = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close";
        r.chunks = {body.substr(0, 4)};  // 0.4 % rounds to 0: still a message, the last value was -1
        for (std::size_t at = 4; at < 1000; at += 124) r.chunks.push_back(body.substr(at, 124));
        r.gap = 40ms;
        return r;
    });
    Recorder recorder;
    const fs::path target = m_dir / "new" / "folder" / "file.bin";
    auto done = download_file({peer.url("/file"), target.string(), {}}, recorder.channel());
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(*done, target.string());
    EXPECT_EQ(read_file(target), body);
    EXPECT_FALSE(fs::exists(target.string() + ".temp"));

    // Chunks of 4, then 124 bytes: 0.4 %, 12.8 %, 25.2 %, ... each a new rounded value.
    std::vector<DownloadProgress> expected{{0, 1000, 0}, {4, 1000, 0}};
    for (std::uint64_t n = 128; n <= 1000; n += 124) expected.push_back({n, 1000, progress_percent(n, 1000)});
    expected.push_back({1000, 1000, 100});
    EXPECT_EQ(recorder.messages, expected);
    for (std::size_t i = 0; i < recorder.indexes.size(); ++i) EXPECT_EQ(recorder.indexes[i], i);
}

TEST_F(Download, WithoutALengthOnlyTheFirstAndTheFinalMessageAreSent) {
    HttpPeer peer([](const PeerRequest&) {
        Reply r;
        r.head = "HTTP/1.1 200 OK\r\nConnection: close";
        r.chunks = {"abc", "defg", "hij"};
        r.gap = 20ms;
        return r;
    });
    Recorder recorder;
    const auto from = log_text().size();
    const std::string url = "http://user:pass@127.0.0.1:" + std::to_string(peer.port()) + "/x?token=hidden#part";
    auto done = download_file({url, (m_dir / "f").string(), {}}, recorder.channel());
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(recorder.messages, (std::vector<DownloadProgress>{{0, 0, 0}, {10, 0, 100}}));
    EXPECT_EQ(read_file(m_dir / "f"), "abcdefghij");
    // The log names the download without what may be a credential.
    const std::string lines = log_since(from);
    EXPECT_NE(lines.find("Download completed: " + peer.url("/x") + " -> " + (m_dir / "f").string()), std::string::npos)
        << lines;
    EXPECT_EQ(lines.find("hidden"), std::string::npos);
    EXPECT_EQ(lines.find("pass"), std::string::npos);
}

TEST(DownloadValues, ContentLengthAndPercentFollowTheirRules) {
    struct LengthCase {
        std::string_view text;
        std::uint64_t value;
    };
    for (auto [text, value] : {LengthCase{"1000", 1000}, {"+5", 5}, {"", 0}, {"-5", 0}, {"5x", 0}, {"++5", 0},
                               {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", 0}})
        EXPECT_EQ(content_length_value(text), value) << text;
    struct PercentCase {
        std::uint64_t downloaded, total;
        std::int32_t percent;
    };
    for (auto [downloaded, total, percent] :
         {PercentCase{0, 0, -1}, {5, 0, -1}, {1, 200, 1}, {1, 201, 0}, {5, 1000, 1}, {4, 1000, 0}, {1000, 1000, 100},
          {3000, 1000, 300}, {~0ull, 1, 2147483647}})
        EXPECT_EQ(progress_percent(downloaded, total), percent) << downloaded << "/" << total;
}

TEST_F(Download, APlusSignedLengthGivesTheTotal) {
    HttpPeer peer([](const PeerRequest&) {
        Reply r;
        r.head = "HTTP/1.1 200 OK\r\nContent-Length: +5\r\nConnection: close";
        r.chunks = {"hello"};
        return r;
    });
    Recorder recorder;
    auto done = download_file({peer.url("/x"), (m_dir / "f").string(), {}}, recorder.channel());
    ASSERT_TRUE(done) << done.error().message;
    ASSERT_FALSE(recorder.messages.empty());
    EXPECT_EQ(recorder.messages.front(), (DownloadProgress{0, 5, 0}));
    EXPECT_EQ(recorder.messages.back(), (DownloadProgress{5, 5, 100}));
}

TEST_F(Download, AFailureStatusLeavesNoFileAndTheOldTargetUntouched) {
    HttpPeer peer([](const PeerRequest&) { return reply(404, "Nope", "missing"); });
    const fs::path target = m_dir / "sub" / "keep.txt";
    fs::create_directories(target.parent_path());
    write_file(target, "old content");
    Recorder recorder;
    auto done = download_file({peer.url("/gone"), target.string(), {}}, recorder.channel());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, "Download failed: HTTP 404 Not Found");
    EXPECT_FALSE(fs::exists(target.string() + ".temp"));
    EXPECT_EQ(read_file(target), "old content");
    EXPECT_TRUE(recorder.messages.empty());

    const fs::path fresh = m_dir / "made" / "x";
    auto again = download_file({peer.url("/gone"), fresh.string(), {}}, recorder.channel());
    ASSERT_FALSE(again);
    EXPECT_TRUE(fs::is_directory(m_dir / "made"));  // the folder comes first, as the request needs nothing of it
    EXPECT_TRUE(fs::is_empty(m_dir / "made"));
}

TEST_F(Download, ABodyCutShortKeepsItsBytesInTheTemporaryFileAndTheTargetAsItWas) {
    const std::string body = body_of(1000);
    HttpPeer peer([&](const PeerRequest&) {
        Reply r = reply(200, "OK", "");
        r.head = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close";
        r.chunks = {body.substr(0, 400)};
        return r;
    });
    const fs::path target = m_dir / "t.bin";
    write_file(target, "previous");
    Recorder recorder;
    auto done = download_file({peer.url("/cut"), target.string(), {}}, recorder.channel());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message.rfind("Download stream error: ", 0), 0u) << done.error().message;
    EXPECT_EQ(read_file(target.string() + ".temp"), body.substr(0, 400));
    EXPECT_EQ(read_file(target), "previous");
    ASSERT_FALSE(recorder.messages.empty());
    EXPECT_NE(recorder.messages.back().progress, 100);
}

// A FIFO planted at the ".temp" name (nobody reading it) must fail the download at once with
// the error naming it. A transfer still waiting after a second is let go by opening the FIFO's
// other end, so that the fault fails the check instead of hanging the suite.
TEST_F(Download, AFifoAtTheTemporaryNameIsRefusedAtOnce) {
    ::signal(SIGPIPE, SIG_IGN);
    HttpPeer peer([](const PeerRequest&) { return reply(200, "OK", "body"); });
    const fs::path target = m_dir / "t.bin";
    const std::string temp = target.string() + ".temp";
    ASSERT_EQ(::mkfifo(temp.c_str(), 0600), 0);
    Recorder recorder;
    auto done = std::async(std::launch::async,
                           [&] { return download_file({peer.url("/x"), target.string(), {}}, recorder.channel()); });
    const bool in_time = done.wait_for(1s) == std::future_status::ready;
    if (!in_time) {
        const int other_end = ::open(temp.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (other_end >= 0) ::close(other_end);
    }
    auto result = done.get();
    EXPECT_TRUE(in_time) << "the download waited on the FIFO";
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Failed to create temp file: \"" + temp + "\" is not a regular file");
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(recorder.messages.empty());
}

TEST_F(Download, RequestsThatWouldLeaveHttpOrSplitHeadersAreRefused) {
    HttpPeer peer([&](const PeerRequest& request) {
        if (request.target == "/to-file") return reply(302, "Found", "", 1, "Location: file:///etc/hostname\r\n");
        if (request.target == "/to-ftp") return reply(302, "Found", "", 1, "Location: ftp://127.0.0.1/x\r\n");
        // /hop/<n> redirects n more times, then answers.
        const int left = std::stoi(request.target.substr(5));
        if (left == 0) return reply(200, "OK", "arrived");
        return reply(302, "Found", "", 1, "Location: /hop/" + std::to_string(left - 1) + "\r\n");
    });
    struct Case {
        std::string name;
        DownloadRequest request;
        std::string error_prefix;
    };
    const std::string target = (m_dir / "out").string();
    const Case cases[] = {
        {"CRLF in a value", {peer.url("/hop/0"), target, {{"X-Test", "a\r\nInjected: yes"}}},
         "Request failed: invalid value for header X-Test"},
        {"LF in a name", {peer.url("/hop/0"), target, {{"X\nTest", "a"}}}, "Request failed: invalid header name"},
        {"space in a name", {peer.url("/hop/0"), target, {{"X Test", "a"}}}, "Request failed: invalid header name"},
        {"a file URL", {"file:///etc/hostname", target, {}}, "Request failed: "},
        {"a redirect to file://", {peer.url("/to-file"), target, {}}, "Request failed: "},
        {"a redirect to ftp://", {peer.url("/to-ftp"), target, {}}, "Request failed: "},
        {"11 redirects", {peer.url("/hop/11"), target, {}}, "Request failed: "},
    };
    for (const auto& c : cases) {
        Recorder recorder;
        auto done = download_file(c.request, recorder.channel());
        ASSERT_FALSE(done) << c.name;
        EXPECT_EQ(done.error().message.rfind(c.error_prefix, 0), 0u) << c.name << ": " << done.error().message;
        EXPECT_FALSE(fs::exists(target)) << c.name;
        EXPECT_FALSE(fs::exists(target + ".temp")) << c.name;
        EXPECT_TRUE(recorder.messages.empty()) << c.name;
    }
    // Header checks come before any connection; the refused hops are never requested (the 11th
    // redirect names /hop/0, which is not fetched).
    EXPECT_EQ(peer.requests().size(), 1u + 1u + 11u);

    Recorder recorder;
    auto ten = download_file({peer.url("/hop/10"), target, {{"X-Ok", "fine\tvalue"}}}, recorder.channel());
    ASSERT_TRUE(ten) << ten.error().message;
    EXPECT_EQ(read_file(target), "arrived");
    EXPECT_EQ(peer.requests().back().header("X-Ok"), "fine\tvalue");
}

TEST_F(Download, ASilentServerEndsTheDownloadAfterTheStallTimeOut) {
    HttpPeer silent([](const PeerRequest&) {
        Reply r;
        r.silent = true;
        return r;
    });
    HttpPeer stalls([](const PeerRequest&) {
        Reply r;
        r.head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close";
        r.chunks = {"0123456789"};
        r.silent = true;
        return r;
    });
    DownloadOptions options;
    options.stall_timeout = 1s;
    for (auto* peer : {&silent, &stalls}) {
        Recorder recorder;
        const auto start = std::chrono::steady_clock::now();
        auto done = download_file({peer->url("/x"), (m_dir / "f").string(), {}}, recorder.channel(), options);
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(done);
        const char* prefix = peer == &silent ? "Request failed: " : "Download stream error: ";
        EXPECT_EQ(done.error().message.rfind(prefix, 0), 0u) << done.error().message;
        EXPECT_GE(took, 900ms) << done.error().message;
        EXPECT_LT(took, 15s);
    }
}

TEST_F(Download, TwoDownloadsToOneTargetTakeTurnsSoNeitherCorruptsTheOther) {
    // Slow bodies, so that the two transfers overlap in time.
    HttpPeer slow([](const PeerRequest& request) {
        const char fill = request.target == "/a" ? 'a' : 'b';
        Reply r = reply(200, "OK", std::string(4000, fill), 20);
        r.gap = 15ms;
        return r;
    });
    const fs::path target = m_dir / "same.bin";
    Recorder first, second;
    Result<std::string> a = fail("not run"), b = fail("not run");
    std::thread one([&] { a = download_file({slow.url("/a"), target.string(), {}}, first.channel()); });
    std::thread two([&] { b = download_file({slow.url("/b"), (m_dir / "." / "same.bin").string(), {}}, second.channel()); });
    one.join();
    two.join();
    ASSERT_TRUE(a) << a.error().message;
    ASSERT_TRUE(b) << b.error().message;
    const std::string result = read_file(target);
    EXPECT_TRUE(result == std::string(4000, 'a') || result == std::string(4000, 'b')) << result.substr(0, 100);
    EXPECT_EQ(first.messages.back(), (DownloadProgress{4000, 4000, 100}));
    EXPECT_EQ(second.messages.back(), (DownloadProgress{4000, 4000, 100}));
}

TEST_F(Download, ALargeBodyIsStreamedToDiskWithoutGrowingInMemory) {
    constexpr std::uint64_t SIZE = std::uint64_t{1} << 30;
    HttpPeer peer([](const PeerRequest&) {
        Reply r;
        r.head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(SIZE) + "\r\nConnection: close";
        r.generated_bytes = SIZE;
        return r;
    });
    auto rss_kb = [] {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
        return 0L;
    };
    const long before = rss_kb();
    long peak = before;
    std::size_t messages = 0;
    shell::IpcChannel channel([&](std::uint64_t, shell::JsonValue) {
        ++messages;
        peak = std::max(peak, rss_kb());
    });
    const fs::path target = m_dir / "big.bin";
    auto done = download_file({peer.url("/big"), target.string(), {}}, channel);
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(fs::file_size(target), SIZE);
    // The first 0, a second 0 for the first chunk (the last value starts at -1), 1 to 100 once
    // each, the final 100.
    EXPECT_EQ(messages, 103u);
    EXPECT_LT(peak - before, 64 * 1024) << "resident memory grew by " << (peak - before) << " KiB";
    std::ifstream in(target, std::ios::binary);
    for (std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{65535}, SIZE / 2 + 7, SIZE - 1}) {
        in.seekg(static_cast<std::streamoff>(offset));
        EXPECT_EQ(in.get(), pattern_byte(offset)) << offset;
    }
}

TEST(OnlineProbe, AnyAnswerIsOnlineAndSilenceIsOfflineAfterFiveSeconds) {
    HttpPeer unavailable([](const PeerRequest&) { return reply(503, "Service Unavailable", "down"); });
    EXPECT_TRUE(is_online({unavailable.url("/"), 5s}));
    EXPECT_EQ(unavailable.requests().at(0).method, "HEAD");

    HttpPeer silent([](const PeerRequest&) {
        Reply r;
        r.silent = true;
        return r;
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(is_online({silent.url("/"), OnlineProbe{}.timeout}));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 4900ms);
    EXPECT_LT(took, 20s);

    EXPECT_FALSE(is_online({"http://127.0.0.1:1/", 5s}));  // nothing listens on port 1
    EXPECT_FALSE(is_online({"file:///etc/hostname", 5s}));
}
