// The transcription upload against a loopback stand-in for the service: the request as it
// arrives on the wire, each kind of answer, and answers that never come.

#include <utility>  // before Asio (g++ 12)

#include "plugins/voice/tests/recorder.hpp"
#include "plugins/voice/tests/stand_in.hpp"
#include "plugins/voice/transcription.hpp"

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

namespace orvia::voice {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testing::http_answer;
using testing::StandIn;

// GoogleTest builds a new fixture for each test, so port, configuration, request list and recorded
// events start fresh. Within one test they accumulate over all its uploads.
class Transcription : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's
        // folder. Tests of one process run in turn and reuse the name, which is why TearDown
        // removes the folder.
        folder = std::filesystem::temp_directory_path() / ("orvia-transcription-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        dictation.file_name = "dictation-20261216-101500.wav";
        dictation.path = (folder / dictation.file_name).string();
        dictation.duration_ms = 1234;
        // A real little WAV file, with every byte value in its samples.
        auto writer = WavWriter::create(dictation.path, 16000).value();
        // The product outgrows 16 bits and the cast wraps it: i = 885 gives 32745, i = 886 gives
        // 32782, stored as -32754.
        for (int i = 0; i < 4000; ++i) ASSERT_TRUE(writer.append(static_cast<std::int16_t>(i * 37)));
        // 4000 samples do not fill the writer's buffer, so the file is complete only after this
        // call; its size must be read later than this.
        ASSERT_TRUE(writer.finalize());
        dictation.file_size = std::filesystem::file_size(dictation.path);
        // The blanks around the URL are deliberate: each upload that keeps this configuration also
        // checks that they are trimmed.
        config.api_url = "  " + stand_in.url() + "\t ";
        config.sample_rate = "16000";
    }
    void TearDown() override {
        std::error_code ignored;
        // With an error code the removal does not throw, so a failed clean-up does not fail the
        // test.
        std::filesystem::remove_all(folder, ignored);
    }
    // Reads the file anew at each call, so it works only while the recording is still on disk.
    std::string file_bytes() const {
        std::ifstream in(dictation.path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    std::filesystem::path folder;
    // Its thread serves one connection at a time and is joined on destruction. A connection it is
    // holding open must therefore be closed by the client, or the next upload and the end of the
    // test would wait.
    StandIn stand_in;
    SpeechTranscriptionStartConfig config;
    CapturedDictation dictation;
    testing::EventRecorder events;
};

// Upload failures carry this prefix in the result and in the error event alike; the case tables
// list only the text after it.
constexpr std::string_view FAILED = "Failed to transcribe audio with the remote speech API: ";

// The expected body is rebuilt by hand and compared whole, so the order of the parts, their
// headers and each line break count: the file first, then the sample rate, then the language if
// one is set.
TEST_F(Transcription, FormArrivesByteForByte) {
    struct Case {
        std::optional<std::string> language;
        std::map<std::string, std::string> headers;
        std::string sample_rate;  // configured, and sent as it stands
    };
    // The first case has no language and must send no such part at all. The second adds one, with
    // a header whose value is empty and must still be sent.
    const Case cases[] = {
        {std::nullopt, {}, "16000"},
        {"pt", {{"Authorization", "Bearer abc"}, {"X-Empty", ""}}, "8000"},
    };
    for (const auto& c : cases) {
        stand_in.set_answer(http_answer(200, "OK", R"({"success":true,"data":{"content":"hi"}})"));
        config.language = c.language;
        config.sample_rate = c.sample_rate;
        config.request_headers = c.headers;
        auto result = upload_dictation(config, dictation, events.sink());
        ASSERT_TRUE(result) << result.error().message;
        auto request = stand_in.requests().back();
        // Searching backwards from position 0 can match only at the start, which makes this a test
        // for a prefix.
        EXPECT_EQ(request.head.rfind("POST /v1/transcriptions HTTP/1.1\r\n", 0), 0u) << request.head;
        const std::string type = request.header("Content-Type");
        const std::string prefix = "multipart/form-data; boundary=";
        ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
        // The boundary is read from the request itself because the test cannot know it beforehand.
        // In the body it has two dashes in front, and two more behind it at the very end: for abc,
        // the parts start with --abc and the form closes with --abc--.
        const std::string boundary = "--" + type.substr(prefix.size());
        std::string expected = boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                               dictation.file_name + "\"\r\nContent-Type: audio/wav\r\n\r\n" + file_bytes() +
                               "\r\n" + boundary + "\r\nContent-Disposition: form-data; name=\"sample_rate\"\r\n\r\n" +
                               c.sample_rate + "\r\n";
        if (c.language) {
            expected += boundary + "\r\nContent-Disposition: form-data; name=\"language\"\r\n\r\n" + *c.language + "\r\n";
        }
        expected += boundary + "--\r\n";
        EXPECT_EQ(request.body, expected);
        for (const auto& [name, value] : c.headers) {
            // header() gives an empty string both for an empty header and for an absent one, so
            // the count is what proves that X-Empty was sent. It also compares the name with its
            // exact case, unlike header().
            EXPECT_EQ(request.count(name), 1u) << name;
            EXPECT_EQ(request.header(name), value) << name;
        }
        EXPECT_EQ(request.header("Expect"), "");
    }
}

// Each answer must end in exactly one event: a state change with the text in the result, or an
// error whose payload is the failure message.
TEST_F(Transcription, AnswersBecomeTextOrFailures) {
    struct Case {
        const char* what;
        std::string answer;
        std::optional<std::string> text;  // success
        std::string failure;              // inner text, or its start when it ends with "..."
    };
    // A true success flag without data still succeeds, with empty text. An error status fails even
    // when the body claims success, and the status text follows the code, not the wire: "500 Oops"
    // is reported as Internal Server Error. A blank error message falls back to the status, but a
    // body that does not parse is reported as such whatever the status.
    const Case cases[] = {
        {"content", http_answer(200, "OK", R"({"success":true,"data":{"content":" hello "}})"), " hello ", {}},
        {"no data", http_answer(200, "OK", R"({"success":true})"), "", {}},
        {"null data", http_answer(200, "OK", R"({"success":true,"data":null,"error":null})"), "", {}},
        {"array form", http_answer(200, "OK", R"([true,null,["hi"]])"), "hi", {}},
        {"unknown keys", http_answer(201, "Created", R"({"x":[1],"success":true,"data":{"content":"ok","y":2}})"),
         "ok", {}},
        {"success false with message", http_answer(200, "OK", R"({"success":false,"error":{"message":"quota"}})"),
         std::nullopt, "quota"},
        {"500 with success", http_answer(500, "Oops", R"({"success":true,"data":{"content":"x"}})"), std::nullopt,
         "The speech transcription API returned HTTP 500 Internal Server Error"},
        {"401 blank message", http_answer(401, "No", R"({"success":false,"error":{"message":"  "}})"), std::nullopt,
         "The speech transcription API returned HTTP 401 Unauthorized"},
        {"599", http_answer(599, "Odd", R"({"success":false})"), std::nullopt,
         "The speech transcription API returned HTTP 599 <unknown status code>"},
        {"502 page", http_answer(502, "Bad Gateway", "<html>bad</html>", "text/html"), std::nullopt,
         "Failed to parse the speech transcription response: syntax error while parsing value - invalid literal; "
         "last read: '<' at line 1 column 1. Raw response: <html>bad</html>"},
        {"success as text", http_answer(200, "OK", R"({"success":"true"})"), std::nullopt,
         "Failed to parse the speech transcription response: invalid type: string \"true\", expected a boolean. "
         "Raw response: {\"success\":\"true\"}"},
        {"success twice", http_answer(200, "OK", R"({"success":true,"success":true})"), std::nullopt,
         "Failed to parse the speech transcription response: duplicate field `success`..."},
        {"no success", http_answer(200, "OK", R"({"data":{"content":"x"}})"), std::nullopt,
         "Failed to parse the speech transcription response: missing field `success`..."},
        {"trailing text", http_answer(200, "OK", R"({"success":true} x)"), std::nullopt,
         "Failed to parse the speech transcription response: ..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        stand_in.set_answer(c.answer);
        // The fixture's recorder would add up the events of all cases; a new one lets the checks
        // below count this case alone.
        testing::EventRecorder seen;
        auto result = upload_dictation(config, dictation, seen.sink());
        if (c.text) {
            ASSERT_TRUE(result) << result.error().message;
            EXPECT_EQ(result->text, *c.text);
            EXPECT_EQ(result->file_path, dictation.path);
            EXPECT_EQ(result->duration_ms, 1234u);
            EXPECT_EQ(seen.names(), std::vector<std::string>{"speech://state-changed"});
            // The payload is compared as text, so the order of its keys matters as well.
            EXPECT_EQ(seen.payloads("speech://state-changed")[0].dump(), R"({"status":"idle","durationMs":1234})");
        } else {
            ASSERT_FALSE(result);
            const std::string& message = result.error().message;
            ASSERT_EQ(message.rfind(FAILED, 0), 0u) << message;
            std::string inner = message.substr(FAILED.size());
            // The three dots are cut off and the rest must open the message. This is for cases
            // where the remainder is the parser's own wording or a long quotation.
            if (c.failure.size() > 3 && c.failure.ends_with("...")) {
                EXPECT_EQ(inner.rfind(c.failure.substr(0, c.failure.size() - 3), 0), 0u) << inner;
            } else {
                EXPECT_EQ(inner, c.failure);
            }
            EXPECT_EQ(seen.payloads("speech://error"), std::vector<shell::JsonValue>{message});
            // Without a name all events are counted, so a failure must not send a state change
            // along with its error.
            EXPECT_EQ(seen.count(), 1u);
            // A failed upload leaves the recording in place; the next case also needs it, since
            // all of them upload the same file.
            EXPECT_TRUE(std::filesystem::exists(dictation.path));
        }
    }
}

// Covers the removing side; the successful cases above check that the path is returned when the
// setting is left at its default.
TEST_F(Transcription, FileIsKeptOrRemovedAsConfigured) {
    stand_in.set_answer(http_answer(200, "OK", R"({"success":true,"data":{"content":"done"}})"));
    config.keep_audio_file = false;
    auto removed = upload_dictation(config, dictation, events.sink());
    ASSERT_TRUE(removed) << removed.error().message;
    // With the file deleted, the result must not name a path that no longer exists.
    EXPECT_EQ(removed->file_path, std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(dictation.path));
}

// What is read of an answer and what of it goes into an error text are bounded: a huge answer
// is refused at 4 MiB, and a long raw answer or message is quoted in its first 4 KiB only.
TEST_F(Transcription, AnswersAreBounded) {
    stand_in.set_answer(http_answer(200, "OK", std::string(std::size_t(64) << 20, ' ') + R"({"success":true})"));
    auto huge = upload_dictation(config, dictation, events.sink());
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().message, std::string(FAILED) +
                                        "Failed to read the speech transcription response: the answer is larger "
                                        "than 4 MiB");

    const std::string page(10000, 'p');
    stand_in.set_answer(http_answer(502, "Bad Gateway", page, "text/html"));
    auto cut_page = upload_dictation(config, dictation, events.sink());
    ASSERT_FALSE(cut_page);
    // Of the 10000 bytes the first 4096 are quoted, followed by the full size. Only the end is
    // compared, because the parser's wording stands before it.
    const std::string page_end = ". Raw response: " + page.substr(0, 4096) + "... (cut: 10000 bytes in all)";
    // The subtraction below is unsigned: a message shorter than the expected end would wrap around
    // and make substr throw.
    ASSERT_GE(cut_page.error().message.size(), page_end.size());
    EXPECT_EQ(cut_page.error().message.substr(cut_page.error().message.size() - page_end.size()), page_end);
    // The 300 bytes leave room for the prefix, the parser's text and the note on the cut, but not
    // for a second copy of the page.
    EXPECT_LT(cut_page.error().message.size(), 4096u + 300u);

    // 3-byte characters: the cut falls back to a character's start (4095 bytes).
    std::string message;
    for (int i = 0; i < 2000; ++i) message += "\u20ac";
    stand_in.set_answer(http_answer(200, "OK", R"({"success":false,"error":{"message":")" + message + R"("}})"));
    auto cut_message = upload_dictation(config, dictation, events.sink());
    ASSERT_FALSE(cut_message);
    std::string euros;
    // 4096 / 3 is 1365 with one byte left over, so 1365 whole characters fit, out of the 2000 that
    // make up 6000 bytes.
    for (int i = 0; i < 1365; ++i) euros += "\xe2\x82\xac";
    EXPECT_EQ(cut_message.error().message, std::string(FAILED) + euros + "... (cut: 6000 bytes in all)");
    EXPECT_EQ(events.payloads("speech://error").back(), cut_message.error().message);
}

TEST_F(Transcription, SlowServiceTimesOut) {
    struct Case {
        const char* what;
        std::string answer;
        bool stall;
        // The stand-in holds the connection until the client gives up, so only the time-out ends
        // the wait. Which message it gives depends on whether the head arrived first: the stalled
        // body's time-out leaves a busy machine ample time to deliver it.
        std::chrono::milliseconds timeout;
        std::string failure_start;
    };
    // An empty answer is held open whatever the stall flag says. The second case promises 100
    // bytes of body and delivers 6, so the client has the head and keeps waiting for the rest.
    const Case cases[] = {
        {"never answers", "", false, 400ms, "Failed to call the speech transcription API: Operation timed out after "},
        {"stalls in the body",
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"succ", true, 3s,
         "Failed to read the speech transcription response: Operation timed out after "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        stand_in.set_answer(c.answer, c.stall);
        // The steady clock is not moved by changes to the system time, which could otherwise upset
        // both bounds below.
        const auto start = std::chrono::steady_clock::now();
        auto result = upload_dictation(config, dictation, events.sink(), {.timeout = c.timeout});
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message.rfind(std::string(FAILED) + c.failure_start, 0), 0u)
            << result.error().message;
        // The lower bound shows that the whole time-out was waited for, the upper one that it did
        // end the call; the 5 s on top are slack for a busy machine. The first case must take from
        // 400 ms to under 5.4 s.
        EXPECT_GE(took, c.timeout);
        EXPECT_LT(took, c.timeout + 5s);
    }
}

TEST_F(Transcription, UnsafeRequestsAreRefusedBeforeAnythingIsSent) {
    struct Case {
        const char* what;
        std::string url;
        std::map<std::string, std::string> headers;
        std::string failure_start;
    };
    const Case cases[] = {
        {"line feed in a value", stand_in.url(), {{"X-Test", "a\nInjected: yes"}},
         "Failed to call the speech transcription API: invalid HTTP header value for `X-Test`"},
        {"carriage return in a value", stand_in.url(), {{"X-Test", "a\rb"}},
         "Failed to call the speech transcription API: invalid HTTP header value for `X-Test`"},
        {"bad name", stand_in.url(), {{"X Test", "a"}},
         "Failed to call the speech transcription API: invalid HTTP header name"},
        {"file scheme", "file:///etc/hostname", {},
         "Failed to call the speech transcription API: Protocol \"file\" not supported"},
        {"refused connection", "http://127.0.0.1:1/", {}, "Failed to call the speech transcription API: Failed to connect"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        config.api_url = c.url;
        config.request_headers = c.headers;
        // The stand-in never answers: a request that got through fails here within 5 s.
        auto result = upload_dictation(config, dictation, events.sink(), {.timeout = 5s});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message.rfind(std::string(FAILED) + c.failure_start, 0), 0u)
            << result.error().message;
        // The message may name the header but must not quote its value.
        EXPECT_EQ(result.error().message.find("Injected"), std::string::npos);
    }
    // Connections are counted on accept, before a byte is read, so even one opened without a
    // request would show here.
    EXPECT_EQ(stand_in.connections(), 0u);
}

TEST_F(Transcription, HeadersThatWouldBreakTheFormAreLeftOut) {
    stand_in.set_answer(http_answer(200, "OK", R"({"success":true})"));
    // The lower-case content-length stands for names written in another case. X-Kept shows that
    // other headers still pass.
    config.request_headers = {{"Content-Type", "text/plain"}, {"content-length", "1"}, {"Transfer-Encoding", "x"},
                              {"X-Kept", "yes"}};
    auto result = upload_dictation(config, dictation, events.sink());
    ASSERT_TRUE(result) << result.error().message;
    auto request = stand_in.requests().back();
    // The type must remain the form's own, since it carries the boundary without which the body
    // cannot be split into parts.
    EXPECT_EQ(request.header("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u);
    EXPECT_EQ(request.header("Transfer-Encoding"), "");
    EXPECT_EQ(request.header("X-Kept"), "yes");
}

TEST_F(Transcription, ConfigurationChecks) {
    struct Case {
        std::string url;
        std::optional<std::string> language;
        std::string sample_rate;
        std::optional<std::string> error;
    };
    // Only the URL is trimmed, and of Unicode blanks too, such as U+3000 and U+00A0. Language and
    // sample rate must match exactly: " en" and " 16000" are refused and quoted with their blank,
    // hence the two spaces in those messages. An empty language is an error, while no language is
    // allowed.
    const Case cases[] = {
        {"  http://x/  ", std::nullopt, "16000", std::nullopt},
        {"\u3000https://x/\u00a0", "pt", "8000", std::nullopt},
        {"   ", std::nullopt, "16000", "A speech transcription API URL is required before starting speech input"},
        {"\u2003", std::nullopt, "16000", "A speech transcription API URL is required before starting speech input"},
        {"example.com", std::nullopt, "16000", "The speech transcription API URL is invalid: relative URL without a base"},
        {"http://x/", "", "16000", "The selected speech language is not supported: "},
        {"http://x/", "EN", "16000", "The selected speech language is not supported: EN"},
        {"http://x/", " en", "16000", "The selected speech language is not supported:  en"},
        {"http://x/", "tw", " 16000", "The speech transcription sample rate is not supported:  16000"},
        {"http://x/", std::nullopt, "44100", "The speech transcription sample rate is not supported: 44100"},
    };
    for (const auto& c : cases) {
        SpeechTranscriptionStartConfig checked;
        checked.api_url = c.url;
        checked.language = c.language;
        checked.sample_rate = c.sample_rate;
        // No value means that the configuration is accepted; otherwise the message comes without
        // the prefix that an upload puts before it.
        EXPECT_EQ(validate_transcription_config(checked), c.error) << c.url;
    }
    // An invalid configuration fails the upload without a request.
    config.sample_rate = "8001";
    auto result = upload_dictation(config, dictation, events.sink());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, std::string(FAILED) + "The speech transcription sample rate is not supported: 8001");
    EXPECT_EQ(stand_in.connections(), 0u);
}

}  // namespace
}  // namespace orvia::voice
