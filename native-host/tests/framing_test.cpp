// Frames read from and written to real pipes.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include "native-host/framing.hpp"
#include "native-host/tests/support.hpp"

namespace orvia::native_host {
namespace {

using testing::frame_bytes;
using testing::length_prefix;

// A descriptor whose contents are `bytes`, then end of input.
int input_of(const std::string& bytes) {
    // A memory file takes a body of over 1 MiB in one write. A pipe has a bounded buffer, so the
    // same write would block with nobody reading yet.
    const int fd = ::memfd_create("frames", MFD_CLOEXEC);
    // The write leaves the file offset at the end, so the offset is set back to 0 before the
    // reader sees the descriptor. The check is EXPECT because ASSERT cannot be used in a function
    // that returns a value.
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::lseek(fd, 0, SEEK_SET);
    // The caller owns the descriptor and closes it.
    return fd;
}

// nested(2) gives "[[]]": the depth equals the number of levels, and the innermost array is empty.
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// One framed input and what a single read_message call must make of it. error_prefix is compared
// for Error outcomes and left empty in the other cases.
struct ReadCase {
    const char* name;
    std::string input;
    // End is a successful read without a value, which keeps a finished input apart from a broken
    // one.
    enum { Value, End, Error } outcome;
    std::string error_prefix;
    // GoogleTest finds this by argument lookup and prints the case name instead of the raw bytes
    // of the object.
    friend void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }
};

// The instantiated suite is registered as Frames/ReadMessage, so the plain TESTs below can use the
// suite name ReadMessage without sharing this fixture.
class ReadMessage : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadMessage, GivesValueEndOrError) {
    const auto& c = GetParam();
    const int fd = input_of(c.input);
    InputReader reader(fd);
    auto result = read_message(reader);
    ::close(fd);
    switch (c.outcome) {
    case ReadCase::Value:
        // The ASSERT leaves the test on a failed read, before the result is dereferenced.
        ASSERT_TRUE(result.ok()) << result.error().message;
        EXPECT_TRUE(result->has_value());
        break;
    case ReadCase::End:
        ASSERT_TRUE(result.ok()) << result.error().message;
        EXPECT_FALSE(result->has_value());
        break;
    case ReadCase::Error:
        ASSERT_FALSE(result.ok());
        // Only the start is compared, since the JSON cases go on with the parser's own
        // description.
        EXPECT_TRUE(result.error().message.starts_with(c.error_prefix)) << result.error().message;
        break;
    }
}

// MAX_MESSAGE_BYTES - 2 letters and two quotes make a body of exactly MAX_MESSAGE_BYTES.
const std::string one_mib_string = "\"" + std::string(MAX_MESSAGE_BYTES - 2, 'a') + "\"";

// Input that ends inside the four-byte prefix counts as End, while a body cut short (10 bytes
// promised, 4 sent) is an error. huge_prefix has no body at all and still gets the size error, so
// the length must be refused before the body is read. A zero length passes the size check and
// fails as empty JSON. Arrays may nest 127 deep but not 128. Inputs with a NUL byte give their
// length, since a plain literal would end there.
INSTANTIATE_TEST_SUITE_P(
    Frames, ReadMessage,
    ::testing::Values(
        ReadCase{"empty_input", "", ReadCase::End, ""},
        ReadCase{"two_bytes_of_prefix", std::string("\x05\x00", 2), ReadCase::End, ""},
        ReadCase{"three_bytes_of_prefix", std::string("\x05\x00\x00", 3), ReadCase::End, ""},
        ReadCase{"object", frame_bytes(std::string(R"({"method":"hello"})")), ReadCase::Value, ""},
        ReadCase{"bare_number", frame_bytes(std::string("42")), ReadCase::Value, ""},
        ReadCase{"surrounding_whitespace", frame_bytes(std::string(" \t\r\n{}\n ")), ReadCase::Value, ""},
        ReadCase{"exactly_one_mib", frame_bytes(one_mib_string), ReadCase::Value, ""},
        ReadCase{"one_byte_over", length_prefix(MAX_MESSAGE_BYTES + 1) + one_mib_string + "a", ReadCase::Error,
                 "Native message exceeds the maximum supported size."},
        ReadCase{"huge_prefix", length_prefix(0xFFFFFFFF), ReadCase::Error,
                 "Native message exceeds the maximum supported size."},
        ReadCase{"zero_length", length_prefix(0), ReadCase::Error, "Native message is not valid JSON: "},
        ReadCase{"truncated_body", length_prefix(10) + "{\"a\"", ReadCase::Error, "failed to fill whole buffer"},
        ReadCase{"trailing_byte", frame_bytes(std::string("{} x")), ReadCase::Error, "Native message is not valid JSON: "},
        ReadCase{"two_values", frame_bytes(std::string("1 2")), ReadCase::Error, "Native message is not valid JSON: "},
        ReadCase{"byte_order_mark", frame_bytes(std::string("\xEF\xBB\xBF{}")), ReadCase::Error,
                 "Native message is not valid JSON: "},
        ReadCase{"invalid_utf8_in_string", frame_bytes(std::string("\"\xC3\x28\"")), ReadCase::Error,
                 "Native message is not valid JSON: "},
        ReadCase{"depth_127", frame_bytes(nested(127)), ReadCase::Value, ""},
        ReadCase{"depth_128", frame_bytes(nested(128)), ReadCase::Error, "Native message is not valid JSON: "}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ReadMessage, JsonErrorNamesLineAndColumn) {
    auto error = parse_message_body("{\n  \"a\": tru }");
    ASSERT_FALSE(error.ok());
    EXPECT_NE(error.error().message.find("at line 2 column"), std::string::npos) << error.error().message;
    // nlohmann's exception texts begin with such a bracketed tag, which must not reach the
    // message.
    EXPECT_EQ(error.error().message.find("[json.exception"), std::string::npos);
}

TEST(ReadMessage, DuplicateKeyKeepsLastValueAndNumbersKeepTheirKind) {
    // 18446744073709551615 is 2^64 - 1 and fits only an unsigned 64-bit integer;
    // -9223372036854775808 is -2^63, the lowest signed one. Reading either as a double would lose
    // its kind.
    auto value = parse_message_body(R"({"a":1,"a":2,"big":18446744073709551615,"neg":-9223372036854775808,"f":1.5})");
    ASSERT_TRUE(value.ok()) << value.error().message;
    EXPECT_EQ((*value)["a"], 2);
    EXPECT_TRUE((*value)["big"].is_number_unsigned());
    EXPECT_TRUE((*value)["neg"].is_number_integer());
    EXPECT_TRUE((*value)["f"].is_number_float());
}

TEST(ReadMessage, BackToBackFramesComeOutInOrder) {
    const int fd = input_of(frame_bytes(std::string("1")) + frame_bytes(std::string("[2]")) + frame_bytes(std::string("\"3\"")));
    InputReader reader(fd);
    std::vector<nlohmann::json> values;
    // The loop ends at the empty optional that marks the end of input. A failed read leaves the
    // test through the ASSERT instead of looping on.
    for (;;) {
        auto value = read_message(reader);
        ASSERT_TRUE(value.ok());
        if (!value->has_value()) break;
        // The first star opens the Result, the second the optional inside it.
        values.push_back(**value);
    }
    ::close(fd);
    EXPECT_EQ(values, (std::vector<nlohmann::json>{1, nlohmann::json::array({2}), "3"}));
}

// What a writer put into a memory file.
std::string written_to(int fd) {
    // The writer shares this file offset, so it is rewound before reading and stands at the end
    // again afterwards.
    std::string all;
    ::lseek(fd, 0, SEEK_SET);
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) all.append(buffer, static_cast<std::size_t>(n));
    return all;
}

TEST(WriteMessage, WritesCompactJsonWithKeysInByteOrder) {
    const int fd = ::memfd_create("out", MFD_CLOEXEC);
    OutputWriter writer(fd);
    nlohmann::json reply;
    reply["z"] = 1;
    // Byte order puts "b" (0x62) before "é" (0xC3 0xA9), and "A" before "m" and "z". The expected
    // body also shows that non-ASCII text is written as UTF-8, not as an escape.
    reply["A"] = {{"\xC3\xA9", 1}, {"b", nullptr}};
    reply["m"] = nlohmann::json::array({1, "x"});
    ASSERT_TRUE(write_message(writer, reply).ok());
    const std::string body = R"({"A":{"b":null,"é":1},"m":[1,"x"],"z":1})";
    EXPECT_EQ(written_to(fd), testing::frame_bytes(body));
    ::close(fd);
}

TEST(WriteMessage, RefusesBodiesOverOneMibAndWritesNothing) {
    const int fd = ::memfd_create("out", MFD_CLOEXEC);
    OutputWriter writer(fd);
    // With its two quotes this body is exactly at the limit; the next one is a single byte over
    // it.
    const nlohmann::json fits = std::string(MAX_MESSAGE_BYTES - 2, 'a');
    const nlohmann::json too_big = std::string(MAX_MESSAGE_BYTES - 1, 'a');
    ASSERT_TRUE(write_message(writer, fits).ok());
    auto refused = write_message(writer, too_big);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, FrameErrorKind::ResponseTooLarge);
    EXPECT_EQ(refused.error().message, "Native response exceeds the maximum supported size.");
    // The file holds the first frame alone, a 4-byte prefix and its body: the refused message left
    // not even a prefix behind.
    EXPECT_EQ(written_to(fd).size(), 4 + MAX_MESSAGE_BYTES);
    ::close(fd);
}

TEST(WriteMessage, ClosedReaderIsAnOrdinaryError) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    // With the read end closed before the write, the pipe has no reader. SIGPIPE must be ignored
    // as well, since its default action would end the test process before write could return
    // EPIPE, which is 32 on Linux.
    const int read_end = ends[0], write_end = ends[1];
    ::close(read_end);
    ::signal(SIGPIPE, SIG_IGN);
    OutputWriter writer(write_end);
    auto written = write_message(writer, nlohmann::json{{"a", 1}});
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().message, "Broken pipe (os error 32)");
    ::close(write_end);
}

}  // namespace
}  // namespace orvia::native_host
