// Dispatch, the status object and the event log, in process, with a real descriptor file, a
// real log folder and a real runtime peer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "native-host/host.hpp"
#include "native-host/tests/support.hpp"

namespace orvia::native_host {
namespace {

using json = nlohmann::json;
using testing::RuntimePeer;
using testing::TempFolder;
using namespace std::chrono_literals;

// Wide limits, so that a slow machine does not turn an exchange with a local peer into a time-out.
const BridgeTimeouts ROOMY{.connect = 5000ms, .read = 10000ms, .write = 10000ms};

// Calls handle_message directly, without a child process or framing. The environment therefore
// belongs to the test process and is shared by the tests in it.
class Host : public ::testing::Test {
protected:
    // Some tests below unset ORVIA_HOME or set the other two variables, so each test starts by
    // putting them back. HOME and USERPROFILE are removed to keep lookups from falling back to the
    // real user's folder.
    void SetUp() override {
        ::unsetenv("HOME");
        ::unsetenv("USERPROFILE");
        ::setenv("ORVIA_HOME", home.path().c_str(), 1);
    }
    json handle(const json& request) { return handle_message(request, ROOMY); }
    // Splits at newlines, so a line break that reached the log unescaped would appear here as an
    // extra entry.
    std::vector<std::string> log_lines() {
        std::vector<std::string> lines;
        std::stringstream text(testing::read_file(home.path() / "logs" / "chrome-native-host.log"));
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        return lines;
    }
    // The "method=... detail=..." part of each line, after checking its time stamp.
    std::vector<std::string> logged() {
        std::vector<std::string> events;
        for (const auto& line : log_lines()) {
            std::smatch match;
            // regex_match must cover the whole line. The stamp varies from run to run, so it is
            // checked for digits and dropped. A line of another form fails here and still adds an
            // entry, so the comparison in the caller fails too.
            EXPECT_TRUE(std::regex_match(line, match, std::regex("([0-9]+) (method=.*)"))) << line;
            events.push_back(match[2]);
        }
        return events;
    }
    TempFolder home;
};

TEST_F(Host, DispatchResolvesIdAndMethod) {
    // A string in "method" wins, even an empty one. When "method" is absent or not a string,
    // "type" takes its place, as in {"method":5,"type":"host.log"}. Names are case-sensitive. A
    // missing id is answered as null, and a request that is no object gets a null id and an empty
    // method instead of being dropped.
    struct Case {
        json request;
        json id;
        const char* method;
        const char* type;
    } cases[] = {
        {json{{"method", "host.log"}}, nullptr, "host.log", "response"},
        {json{{"id", {{"z", 1}, {"a", {1, 2}}}}, {"method", "host.log"}}, {{"a", {1, 2}}, {"z", 1}}, "host.log", "response"},
        {json{{"id", 7}, {"type", "host.log"}}, 7, "host.log", "response"},
        {json{{"method", 5}, {"type", "host.log"}}, nullptr, "host.log", "response"},
        {json{{"method", ""}, {"type", "host.log"}}, nullptr, "", "error"},
        {json{{"method", "HOST.LOG"}}, nullptr, "HOST.LOG", "error"},
        {json::array({1, 2}), nullptr, "", "error"},
        {json("host.log"), nullptr, "", "error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.dump());
        const json reply = handle(c.request);
        // Objects compare by content, so the nested id matches even though its keys are written in
        // another order.
        EXPECT_EQ(reply["id"], c.id);
        EXPECT_EQ(reply["method"], c.method);
        EXPECT_EQ(reply["type"], c.type);
        if (std::string(c.type) == "error") {
            // The message ends with the method as resolved, so for an empty method it stops after
            // the colon and space.
            EXPECT_EQ(reply["error"], (json{{"code", "unsupported_method"},
                                            {"message", std::string("Native host method is not supported: ") + c.method}}));
            // A reply carries either "result" or "error", not both.
            EXPECT_FALSE(reply.contains("result"));
        } else {
            EXPECT_EQ(reply["result"], (json{{"ok", true}}));
            EXPECT_FALSE(reply.contains("error"));
        }
    }
}

TEST_F(Host, EventLogLinesAndTheirEscaping) {
    // Each request in this test adds exactly one line, so the expected list follows the order of
    // the calls.
    handle(json{{"method", "host.log"}, {"params", {{"event", "popup.opened"}}}});
    // An event that is not a string is logged as "unknown", the same as one that is absent.
    handle(json{{"method", "host.log"}, {"params", {{"event", 3}}}});
    handle(json{{"method", "host.log"}});
    handle(json{{"method", "host.log"}, {"params", {{"event", "a\nforged 1 method=x\r\t\x1b"}}}});
    handle(json::array());
    // The method comes from the request as well, so it needs the same escaping as the detail.
    handle(json{{"method", "bad\nmethod"}});
    EXPECT_EQ(logged(), (std::vector<std::string>{
                            "method=host.log detail=popup.opened",
                            "method=host.log detail=unknown",
                            "method=host.log detail=unknown",
                            "method=host.log detail=a\\nforged 1 method=x\\r\\t\\u{1b}",
                            "method= detail=unsupported_method",
                            "method=bad\\nmethod detail=unsupported_method",
                        }));
}

// A FIFO at the log's name would hold a plain open until a reader comes: the request is
// answered at once and nothing is written there. (If the host does wait, the test opens the
// FIFO itself so that it can end, and fails.)
TEST_F(Host, AFifoAtTheLogDoesNotHoldTheHost) {
    const auto log = home.path() / "logs" / "chrome-native-host.log";
    std::filesystem::create_directories(log.parent_path());
    // The FIFO has no reader, which is the state in which an ordinary open for writing blocks.
    ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<json> reply;
    // The request runs on its own thread so that the test can put a time limit on a call that
    // might not return.
    std::thread request([&] {
        json answer = handle(json{{"id", 1}, {"method", "host.log"}, {"params", {{"event", "e"}}}});
        // reply is set under the mutex that the waiting side holds when it tests it, so the
        // wake-up cannot be lost.
        std::lock_guard guard(mutex);
        reply = std::move(answer);
        changed.notify_all();
    });
    bool answered = false;
    {
        std::unique_lock guard(mutex);
        // The predicate is tested before the first wait, so an answer that arrived earlier is
        // noticed too.
        answered = changed.wait_for(guard, 5s, [&] { return reply.has_value(); });
    }
    if (!answered) {
        // Opening the read end without blocking releases a writer stuck in open. It has to come
        // before the join, which would otherwise not return, and the descriptor stays open until
        // the thread has ended.
        const int reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        request.join();
        if (reader >= 0) ::close(reader);
    } else {
        request.join();
    }
    // Both branches have joined by now. An ASSERT that left the test earlier would destroy a
    // running std::thread, which calls std::terminate.
    ASSERT_TRUE(answered) << "the host waited on the FIFO at its log";
    EXPECT_EQ((*reply)["result"], (json{{"ok", true}}));
    // The host must also leave the entry in place, not swap it for a regular file.
    EXPECT_TRUE(std::filesystem::is_fifo(log));
}

TEST_F(Host, LogBaseIsOrviaHomeElseHomeButNeverUserProfile) {
    // Two separate folders, so that a log written under the wrong one can be told apart.
    TempFolder user_home, profile;
    ::unsetenv("ORVIA_HOME");
    ::setenv("HOME", user_home.path().c_str(), 1);
    handle(json{{"method", "host.log"}, {"params", {{"event", "e"}}}});
    EXPECT_TRUE(std::filesystem::exists(user_home.path() / ".orvia" / "logs" / "chrome-native-host.log"));

    ::unsetenv("HOME");
    ::setenv("USERPROFILE", profile.path().c_str(), 1);
    // This creates .orvia under the profile folder, so the absence of "logs" below is not due to a
    // missing parent. The runtime at this address need not answer, since just the descriptor's
    // path is checked.
    testing::write_descriptor(profile.path() / ".orvia", "ws://127.0.0.1:1/");
    const json reply = handle(json{{"method", "host.log"}});
    // Having no place for the log does not make the request fail.
    EXPECT_EQ(reply["result"], (json{{"ok", true}}));
    EXPECT_FALSE(std::filesystem::exists(profile.path() / ".orvia" / "logs"));
    // ...while the status does find the descriptor there.
    const json status = handle(json{{"method", "hello"}})["result"];
    // descriptor_base_folder falls back to USERPROFILE, unlike the choice of the log folder.
    EXPECT_EQ(status["descriptorPath"], (profile.path() / ".orvia/data/runtime/chrome/connection.json").string());
}

TEST_F(Host, StatusForEachDescriptorFailure) {
    const std::string path = (home.path() / "data/runtime/chrome/connection.json").string();
    const json base = {{"protocolVersion", 1}, {"nativeHostVersion", "0.1.0"}, {"nativeHost", "connected"}};
    // Sends a status request and compares the whole result, so an extra field fails as surely as a
    // missing one. The three fields common to every status are merged in from base.
    auto expect_status = [&](const char* case_name, json expected) {
        SCOPED_TRACE(case_name);
        const json reply = handle(json{{"id", 1}, {"method", "host.status"}});
        // A descriptor failure is part of a normal status, so the reply is a "response" with the
        // error inside its result.
        EXPECT_EQ(reply["type"], "response");
        expected.update(base);
        EXPECT_EQ(reply["result"], expected);
    };
    // The test's home is still empty, so there is no file at the path yet.
    expect_status("missing", {{"runtime", "not_running"},
                              {"descriptorPath", path},
                              {"error", {{"code", "runtime_descriptor_missing"},
                                         {"message", "Runtime connection descriptor was not found."}}}});
    // The object stops after its first key. Here just the code is compared, because the message
    // holds the parser's text.
    testing::write_file(path, "{\"pid\":");
    const json invalid = handle(json{{"method", "hello"}})["result"];
    EXPECT_EQ(invalid["runtime"], "unreachable");
    EXPECT_EQ(invalid["descriptorPath"], path);
    EXPECT_EQ(invalid["error"]["code"], "runtime_descriptor_invalid");

    // The reader stops inside a two-byte character; the reply must still be valid UTF-8.
    testing::write_file(path, "{\"pid\": \xC3\xA9}");
    const json half_character = handle(json{{"method", "hello"}});
    EXPECT_EQ(half_character["result"]["error"]["code"], "runtime_descriptor_invalid");
    // By default nlohmann's dump throws on a string that is not valid UTF-8, so this fails if the
    // error message quotes half of the character.
    EXPECT_NO_THROW(half_character.dump());

    // A lone lead byte fails the UTF-8 check, which comes before parsing, so this counts as a
    // failed read and not as an invalid descriptor.
    testing::write_file(path, "\xC3");
    expect_status("read failed", {{"runtime", "unreachable"},
                                  {"descriptorPath", path},
                                  {"error", {{"code", "runtime_descriptor_read_failed"},
                                             {"message", "stream did not contain valid UTF-8"}}}});
    // Every key is present and the JSON is valid; just the protocol version differs from 1. The
    // ProtocolMismatch error holds no path, and the status has no "descriptorPath" either.
    testing::write_file(path, R"({"protocolVersion":2,"pid":7,"runtimeVersion":"v","wsUrl":"u","updatedAt":1})");
    expect_status("mismatch", {{"runtime", "version_mismatch"},
                               {"error", {{"code", "runtime_descriptor_protocol_unsupported"},
                                          {"message", "Runtime descriptor protocol version is not supported: 2"}}}});
    ::unsetenv("ORVIA_HOME");
    // SetUp removed HOME and USERPROFILE, so without ORVIA_HOME no base folder is left. There is
    // then no path to report.
    expect_status("no home", {{"runtime", "not_running"},
                              {"error", {{"code", "orvia_home_unresolved"},
                                         {"message", "ORVIA_HOME could not be resolved."}}}});
}

TEST_F(Host, StatusConnectedOrUnreachable) {
    RuntimePeer peer("runtime", "5.0.1");
    // The file says 0.9.0 and the peer 5.0.1: the version of the live runtime must win, while the
    // pid and the update time are taken from the file.
    testing::write_descriptor(home.path(), peer.url(), "0.9.0", 4242, 1700000000000);
    // "host.hello" is answered with the same status object as "hello" and "host.status".
    const json connected = handle(json{{"method", "host.hello"}})["result"];
    EXPECT_EQ(connected, (json{{"protocolVersion", 1}, {"nativeHostVersion", "0.1.0"}, {"nativeHost", "connected"},
                               {"runtime", "connected"}, {"runtimeVersion", "5.0.1"}, {"runtimePid", 4242},
                               {"descriptorPath", (home.path() / "data/runtime/chrome/connection.json").string()},
                               {"updatedAt", 1700000000000}}));

    // This peer reports no version of its own, so the status falls back to the one in the
    // descriptor.
    RuntimePeer bare("runtime", "none");
    testing::write_descriptor(home.path(), bare.url(), "0.9.0");
    EXPECT_EQ(handle(json{{"method", "hello"}})["result"]["runtimeVersion"], "0.9.0");

    // The scheme is refused, so no runtime is reached. The descriptor itself was read, and its
    // version and pid are still reported.
    testing::write_descriptor(home.path(), "wss://127.0.0.1:1/", "0.9.0");
    const json unreachable = handle(json{{"method", "hello"}})["result"];
    EXPECT_EQ(unreachable["runtime"], "unreachable");
    EXPECT_EQ(unreachable["runtimeVersion"], "0.9.0");
    // The call above gives no pid, so this relies on write_descriptor using 4242 by default.
    EXPECT_EQ(unreachable["runtimePid"], 4242);
    EXPECT_EQ(unreachable["error"], (json{{"code", "runtime_ws_url_unsupported"},
                                          {"message", "Runtime WebSocket URL scheme is not supported: wss"}}));
}

TEST_F(Host, RuntimeRequestLogsAndRelays) {
    RuntimePeer peer;
    testing::write_descriptor(home.path(), peer.url());
    auto request = [&](json message) {
        return handle(json{{"id", "r"}, {"method", "runtime.request"}, {"params", {{"message", std::move(message)}}}});
    };
    // The poll is relayed like any other message but leaves no line: the expected log begins with
    // the next request. replyType sets the type of the peer's answer.
    const json polled = request(json{{"type", "browser.native.poll"}, {"replyType", "runtime.idle"}});
    EXPECT_EQ(polled["type"], "response");
    EXPECT_EQ(polled["result"]["type"], "runtime.idle");
    // A "complete" message gets a second line, a summary of payload.ok. It says "unknown" when ok
    // is not a boolean, as with "yes" in the next request.
    request(json{{"type", "browser.native.complete"}, {"payload", {{"ok", false}}}});
    request(json{{"type", "browser.native.complete"}, {"payload", {{"ok", "yes"}}}});
    // The reply type is a number here, and the log gains a runtime.response line with the detail
    // "unknown". The two "complete" requests above gain no such line.
    request(json{{"type", "browser.native.step"}, {"payload", {{"command", {{"click", 1}}}}}, {"replyType", 9}});
    // The empty requestId is refused, yet the request is still logged, with "unknown" because the
    // message has no type.
    const json refused = request(json{{"requestId", ""}});
    EXPECT_EQ(refused["type"], "error");
    EXPECT_EQ(refused["error"]["code"], "runtime_request_invalid");

    // The full list is compared, so it also checks the order, with each request's own line ahead
    // of its summary or response line.
    EXPECT_EQ(logged(), (std::vector<std::string>{
                            "method=runtime.request detail=browser.native.complete",
                            "method=runtime.request.summary detail=ok=false",
                            "method=runtime.request detail=browser.native.complete",
                            "method=runtime.request.summary detail=ok=unknown",
                            "method=runtime.request detail=browser.native.step",
                            "method=runtime.response detail=unknown",
                            "method=runtime.request detail=unknown",
                        }));
}

// The request's line is written once whether the exchange succeeds or fails before the
// connection, at the connection or at the handshake.
TEST_F(Host, RuntimeRequestLogsItsLineOnceWhereverItEnds) {
    // gone is killed before any request, so its URL is well formed but nothing accepts the
    // connection there.
    RuntimePeer peer, rejecting("reject"), gone;
    gone.kill();
    const struct {
        std::string ws_url;
        const char* code;  // nullptr: relayed
    } cases[] = {
        {peer.url(), nullptr},
        {"wss://127.0.0.1:1/", "runtime_ws_url_unsupported"},
        {gone.url(), "runtime_connect_failed"},
        {rejecting.url(), "runtime_ws_handshake_failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ws_url);
        // Each case replaces the descriptor, and the next request picks up the new address because
        // the file is read for every request.
        testing::write_descriptor(home.path(), c.ws_url);
        const json reply = handle(json{{"method", "runtime.request"}, {"params", {{"message", {{"type", "t"}}}}}});
        EXPECT_EQ(reply["type"], c.code ? "error" : "response");
        if (c.code) {
            EXPECT_EQ(reply["error"]["code"], c.code);
        }
    }
    // Four requests must leave four equal lines. The exact count catches a line that is left out
    // on an early failure or repeated on a later one.
    EXPECT_EQ(logged(), std::vector<std::string>(std::size(cases), "method=runtime.request detail=t"));
}

TEST_F(Host, RuntimeRequestWithoutDescriptorIsAnErrorAfterItsLogLine) {
    // The test's home has no descriptor, so the relay fails before there is any address to connect
    // to.
    const json reply = handle(json{{"method", "runtime.request"}, {"params", {{"message", {{"type", "t"}}}}}});
    EXPECT_EQ(reply["type"], "error");
    EXPECT_EQ(reply["error"], (json{{"code", "runtime_descriptor_missing"},
                                    {"message", "Runtime connection descriptor was not found."}}));
    // The line is present although the request failed, so a refused request can still be found in
    // the log.
    EXPECT_EQ(logged(), (std::vector<std::string>{"method=runtime.request detail=t"}));
}

}  // namespace
}  // namespace orvia::native_host
