// orvia-host as the browser runs it: a child process fed frames on standard input, against a
// stand-in runtime on loopback.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <thread>

#include "native-host/tests/support.hpp"

namespace orvia::native_host {
namespace {

using json = nlohmann::json;
using namespace testing;
using namespace std::chrono_literals;

// Standard error is compared as a whole in the tests below, so the newlines count. FAILED has none
// because the reason follows on the same line.
const std::string STARTED = "Orvia Chrome native host started.\n";
const std::string STOPPED = "Orvia Chrome native host stopped.\n";
const std::string FAILED = "Orvia Chrome native host exited with error: ";

class HostProcessTest : public ::testing::Test {
protected:
    // ORVIA_HOME is looked up before HOME and USERPROFILE, so the host finds its descriptor in the
    // test's own folder.
    std::vector<std::string> environment() { return {"ORVIA_HOME=" + home.path().string()}; }
    // A reply without "result" gives null here, because operator[] on a non-const object adds the
    // absent key.
    json status_of(HostProcess& host) { return host.request(json{{"id", 1}, {"method", "host.status"}})["result"]; }
    TempFolder home;
};

TEST_F(HostProcessTest, StatusRelayAndCleanStop) {
    // The peer and the descriptor name different versions on purpose: the status must show the
    // running runtime's 7.0.0, not the 6.0.0 in the file, while the pid and the update time come
    // from the file.
    RuntimePeer peer("runtime", "7.0.0");
    write_descriptor(home.path(), peer.url("/runtime"), "6.0.0", 31337, 1234);
    HostProcess host(environment());

    const json status = status_of(host);
    EXPECT_EQ(status["runtime"], "connected");
    EXPECT_EQ(status["runtimeVersion"], "7.0.0");
    EXPECT_EQ(status["runtimePid"], 31337);
    EXPECT_EQ(status["updatedAt"], 1234);

    // The id is an object, to show that it comes back as sent and need not be a number or string.
    // The message carries no requestId, so the host has to add one.
    const json reply = host.request(json{{"id", {{"n", 2}}}, {"method", "runtime.request"},
                                         {"params", {{"message", {{"type", "browser.native.tabs"}}}}}});
    EXPECT_EQ(reply["type"], "response");
    EXPECT_EQ(reply["id"], (json{{"n", 2}}));
    EXPECT_EQ(reply["result"]["type"], "runtime.reply");
    EXPECT_EQ(reply["result"]["handshake"]["url"], "/runtime");
    // The generated id starts with the host's own process id; what follows is left open.
    EXPECT_TRUE(reply["result"]["requestId"].get<std::string>().starts_with(
        "native-host-" + std::to_string(host.child().pid()) + "-"));

    // End of input between frames is what stops the host, so it must come before the wait.
    // Standard error is read after the exit, when its text is complete.
    host.child().close_stdin();
    EXPECT_EQ(host.child().wait(), 0);
    EXPECT_EQ(host.child().stderr_text(), STARTED + STOPPED);
}

TEST_F(HostProcessTest, DescriptorIsReadAgainForEveryRequest) {
    // One process serves every step below, so a descriptor remembered from an earlier request
    // would show up as a wrong status.
    HostProcess host(environment());
    EXPECT_EQ(status_of(host)["runtime"], "not_running");

    const auto path = home.path() / "data/runtime/chrome/connection.json";
    // The file exists but stops in mid-object, which is a parse failure and not a missing runtime.
    write_file(path, "{\"protocolVersion\":1,");
    EXPECT_EQ(status_of(host)["error"]["code"], "runtime_descriptor_invalid");

    // The two peers have different URLs, so the descriptor text changes between requests and
    // read_descriptor's comparison with the last parsed text does not match.
    RuntimePeer first("runtime", "1.0.0"), second("runtime", "2.0.0");
    write_descriptor(home.path(), first.url());
    EXPECT_EQ(status_of(host)["runtimeVersion"], "1.0.0");
    write_descriptor(home.path(), second.url());
    EXPECT_EQ(status_of(host)["runtimeVersion"], "2.0.0");

    // The descriptor is well formed again but names a peer that is gone: the runtime is
    // "unreachable", where an absent file means "not_running".
    first.kill();
    write_descriptor(home.path(), first.url());
    const json down = status_of(host);
    EXPECT_EQ(down["runtime"], "unreachable");
    EXPECT_EQ(down["error"]["code"], "runtime_connect_failed");

    // A descriptor parsed earlier must not outlive its file. read_descriptor reads the text before
    // it looks at the remembered one, so the removal is seen at once.
    std::filesystem::remove(path);
    EXPECT_EQ(status_of(host)["runtime"], "not_running");
}

// A small valid relay request, used where the outcome depends on the runtime and not on the
// message.
const json RELAY = {{"id", 1}, {"method", "runtime.request"}, {"params", {{"message", {{"type", "t"}}}}}};

TEST_F(HostProcessTest, SlowRuntimeHitsTheReadTimeOut) {
    RuntimePeer slow("slow");
    write_descriptor(home.path(), slow.url());
    // The short limits keep the test brief; the peer accepts the request but does not answer in
    // time.
    HostProcess host(environment(), /*short_timeouts=*/true);
    const auto started = std::chrono::steady_clock::now();
    const json reply = host.request(RELAY);
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(reply["type"], "error");
    EXPECT_EQ(reply["error"]["code"], "runtime_response_read_failed");
    // The lower bound shows that the host really waited for its read limit and did not fail early.
    // The upper bound shows that the short limits were in force.
    EXPECT_GE(waited, 500ms);
    EXPECT_LT(waited, 5s);
}

// With the product's 20-second limits: the answer comes from the closed socket, not a time-out.
TEST_F(HostProcessTest, RuntimeKilledMidRequestGetsAnErrorReplyAtOnce) {
    RuntimePeer slow("slow");
    write_descriptor(home.path(), slow.url());
    HostProcess host(environment());
    ASSERT_TRUE(host.send(RELAY));
    // The kill must come after the request has arrived. Any earlier, the exchange could fail while
    // connecting and give another error code.
    ASSERT_TRUE(slow.wait_for_request());
    slow.kill();
    // Five seconds is well below the 20-second limit, so a host that waited for its time-out would
    // give no reply here.
    const auto reply = host.receive(5s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ((*reply)["error"]["code"], "runtime_response_read_failed");
    // The descriptor still names the killed peer, so the next status fails at the connection. It
    // also shows that the host outlived the broken exchange.
    EXPECT_EQ(host.request(json{{"method", "hello"}})["result"]["error"]["code"], "runtime_connect_failed");
}

TEST_F(HostProcessTest, ReplyTooLargeToFrameIsAnsweredWithAnError) {
    // This peer's answer is too big for one native message. The host must replace it with an error
    // that keeps the id and method of the request.
    RuntimePeer peer("huge");
    write_descriptor(home.path(), peer.url());
    HostProcess host(environment());
    const json reply = host.request(
        json{{"id", 5}, {"method", "runtime.request"}, {"params", {{"message", {{"type", "t"}}}}}});
    EXPECT_EQ(reply, (json{{"id", 5}, {"type", "error"}, {"method", "runtime.request"},
                           {"error", {{"code", "response_too_large"},
                                      {"message", "Native response exceeds the maximum supported size."}}}}));
    // A part of the refused frame left on the output would shift the framing, and this reply could
    // not be read.
    EXPECT_EQ(host.request(json{{"id", 6}, {"method", "host.log"}})["id"], 6);
}

TEST_F(HostProcessTest, BackToBackRequestsAndTheLargestBody) {
    HostProcess host(environment());
    std::string body = R"({"id":"big","method":"host.log"})";
    // JSON allows whitespace after the value, so spaces bring the body to exactly 1048576 bytes,
    // the largest accepted, without changing its meaning.
    body += std::string(1048576 - body.size(), ' ');
    // The three frames go out together before any reply is read, and the replies must come in the
    // same order. Methods "x" and "y" are not supported, but each request still gets an answer
    // with its id.
    ASSERT_TRUE(host.child().write(frame(json{{"id", 1}, {"method", "x"}}) + frame(json{{"id", 2}, {"type", "y"}}) +
                                   frame_bytes(std::string_view(body))));
    EXPECT_EQ((*host.receive())["id"], 1);
    EXPECT_EQ((*host.receive())["id"], 2);
    EXPECT_EQ((*host.receive())["id"], "big");
}

// Bytes sent after one good request, and what standard error must hold after the start line.
struct FramingCase {
    const char* name;
    std::string input;
    std::string stderr_tail;
    friend void PrintTo(const FramingCase& c, std::ostream* out) { *out << c.name; }
};

// WithParamInterface adds just the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one from HostProcessTest.
class HostFraming : public HostProcessTest, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(HostFraming, EndsWithItsLineAndExitStatusZero) {
    const auto& c = GetParam();
    HostProcess host(environment());
    // A request answered first shows the loop was running.
    ASSERT_TRUE(host.child().write(frame(json{{"id", 0}, {"method", "host.log"}}) + c.input));
    EXPECT_EQ((*host.receive())["id"], 0);
    // Inputs cut off inside a prefix or body need this: the host would otherwise keep waiting for
    // the remaining bytes.
    host.child().close_stdin();
    // Neither a broken frame nor a valid one behind it gets a reply, as invalid_then_valid shows
    // with its "hello".
    EXPECT_FALSE(host.receive(2s).has_value());
    // The exit status is zero even after a framing error; the line on standard error is what tells
    // the two endings apart.
    EXPECT_EQ(host.child().wait(), 0);
    EXPECT_EQ(host.child().stderr_text(), STARTED + c.stderr_tail);
}

// An end inside the prefix is a normal stop, but one inside the body is an error. 1048577 is one
// byte over the limit. Columns count from 1: in {"id":1,} the closing brace is the ninth
// character, and in "[1] 2" the stray number is the fifth. These texts are compared in full, so a
// change in the parser's wording shows up here.
INSTANTIATE_TEST_SUITE_P(
    Frames, HostFraming,
    ::testing::Values(
        FramingCase{"end_inside_prefix", std::string("\x02\x00", 2), STOPPED},
        FramingCase{"oversized_length", length_prefix(1048577) + "{}",
                    FAILED + "Native message exceeds the maximum supported size.\n"},
        FramingCase{"truncated_body", length_prefix(100) + "{\"id\":", FAILED + "failed to fill whole buffer\n"},
        FramingCase{"invalid_json", frame_bytes(std::string_view("{\"id\":1,}")),
                    FAILED + "Native message is not valid JSON: syntax error while parsing object key - "
                             "unexpected '}'; expected string literal at line 1 column 9\n"},
        FramingCase{"empty_body", length_prefix(0),
                    FAILED + "Native message is not valid JSON: syntax error while parsing value - unexpected "
                             "end of input; expected '[', '{', or a literal at line 1 column 1\n"},
        FramingCase{"invalid_then_valid", frame_bytes(std::string_view("[1] 2")) + frame(json{{"method", "hello"}}),
                    FAILED + "Native message is not valid JSON: syntax error while parsing value - unexpected "
                             "number literal; expected end of input at line 1 column 5\n"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The host polls its input a little before it sleeps; left idle after its replies, it does
// sleep instead of spinning on the pipe.
TEST_F(HostProcessTest, IdleHostUsesNoCpu) {
    HostProcess host(environment());
    for (int id = 0; id < 3; ++id) EXPECT_EQ(host.request(json{{"id", id}, {"method", "host.log"}})["id"], id);
    // Sampled after three replies, so the cost of starting the process is left out.
    const auto before = host.child().cpu_time();
    std::this_thread::sleep_for(1s);
    // A host spinning on the pipe would use close to the whole second. 100 ms leaves room for the
    // short polling before it sleeps.
    EXPECT_LT(host.child().cpu_time() - before, 100ms);
    // The sleeping host must still wake for new input.
    EXPECT_EQ(host.request(json{{"id", 3}, {"method", "host.log"}})["id"], 3);
}

TEST_F(HostProcessTest, ClosedStandardOutputEndsTheHostWithAWriteError) {
    HostProcess host(environment());
    // Closed before the request goes out, so the host's first reply meets a pipe without a reader.
    // Its input stays open, so the exit that follows comes from the write error and not from end
    // of input.
    host.child().close_stdout();
    ASSERT_TRUE(host.send(json{{"id", 1}, {"method", "host.log"}}));
    // A normal exit with status 0 also shows that SIGPIPE did not end the process.
    EXPECT_EQ(host.child().wait(), 0);
    EXPECT_EQ(host.child().stderr_text(), STARTED + FAILED + "Broken pipe (os error 32)\n");
}

}  // namespace
}  // namespace orvia::native_host

namespace orvia::native_host {
namespace {

// A runtime that breaks the WebSocket protocol and then holds its connection open: the
// request is still answered, with the product's own time limits, in well under one of them.
class Hostiles : public HostProcessTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(Hostiles, RuntimeThatBreaksTheProtocolAndHoldsOnGetsAnErrorReply) {
    // The parameter is the peer's mode and picks the way in which it breaks the protocol.
    RuntimePeer peer(GetParam());
    write_descriptor(home.path(), peer.url());
    HostProcess host(environment());
    ASSERT_TRUE(host.send(RELAY));
    // The peer keeps the socket open, so no end of stream helps the host: it has to give up on the
    // bytes received. Ten seconds is half of its own limit.
    const auto reply = host.receive(10s);
    ASSERT_TRUE(reply.has_value()) << "no reply";
    EXPECT_EQ((*reply)["type"], "error");
    EXPECT_EQ((*reply)["error"]["code"], "runtime_response_read_failed");
    // The host is free again for the next request.
    EXPECT_EQ(host.request(json{{"id", 2}, {"method", "host.log"}})["id"], 2);
}

// substr(8) cuts "hostile-", so the first case is named "close". GoogleTest does not accept a dash
// in a test name.
INSTANTIATE_TEST_SUITE_P(Runtime, Hostiles,
                         ::testing::Values("hostile-close", "hostile-utf8", "hostile-masked", "hostile-opcode",
                                           "hostile-rsv", "hostile-length"),
                         [](const auto& param_info) { return std::string(param_info.param).substr(8); });

// The unsupported-method reply repeats the method twice; near 1 MiB that cannot be framed,
// and the stand-in reply then drops the method rather than the request.
TEST_F(HostProcessTest, LongUnsupportedMethodStillGetsOneReply) {
    HostProcess host(environment());
    std::string body = R"({"id":7,"method":")";
    // The 2 stands for the closing quote and brace, so the whole body is exactly 1048576 bytes:
    // the request is accepted and just its reply is too large.
    body += std::string(1048576 - body.size() - 2, 'm') + "\"}";
    ASSERT_EQ(body.size(), 1048576u);
    ASSERT_TRUE(host.child().write(frame_bytes(std::string_view(body))));
    const auto reply = host.receive();
    ASSERT_TRUE(reply.has_value()) << "no reply";
    // The id survives, so the sender can still match the reply to its request.
    EXPECT_EQ(*reply, (json{{"id", 7}, {"type", "error"}, {"method", ""},
                            {"error", {{"code", "response_too_large"},
                                       {"message", "Native response exceeds the maximum supported size."}}}}));
    EXPECT_EQ(host.request(json{{"id", 8}, {"method", "host.log"}})["id"], 8);
}

// A descriptor that is not a regular file, or too large to be one, is a read failure at once.
TEST_F(HostProcessTest, DescriptorThatIsNoRegularFileOrTooLargeIsAReadFailure) {
    const auto path = home.path() / "data/runtime/chrome/connection.json";
    // make puts one kind of unusable entry at the descriptor's path; message is the exact text the
    // status must carry.
    struct Case {
        const char* what;
        std::function<void()> make;
        std::string message;
    };
    const std::string not_regular = "the source path is neither a regular file nor a symlink to a regular file";
    // A plain open of the FIFO would block without a writer, and /dev/zero has no end. The last
    // file is one byte over the bound, and its spaces are valid UTF-8, so the size alone makes it
    // fail.
    const Case cases[] = {
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, not_regular},
        {"link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", path); }, not_regular},
        {"over 1 MiB", [&] { write_file(path, std::string(1048577, ' ')); }, "the file is larger than 1048576 bytes"},
    };
    HostProcess host(environment());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The folder must exist before make runs. remove then clears the entry of the previous
        // case; it deletes a symlink itself, not its target, and does not fail when nothing is
        // there.
        std::filesystem::create_directories(path.parent_path());
        std::filesystem::remove(path);
        // An ASSERT inside make returns from the lambda alone; the request below is still sent.
        c.make();
        ASSERT_TRUE(host.send(json{{"id", 1}, {"method", "host.status"}}));
        const auto reply = host.receive(10s);
        ASSERT_TRUE(reply.has_value()) << "no reply";
        // stat succeeds on each of these entries, so read_descriptor reports a failed read and not
        // a missing file.
        EXPECT_EQ((*reply)["result"]["runtime"], "unreachable");
        EXPECT_EQ((*reply)["result"]["error"],
                  (json{{"code", "runtime_descriptor_read_failed"}, {"message", c.message}}));
    }
}

}  // namespace
}  // namespace orvia::native_host
