// The one response-head parser on a table of status lines and of whole heads; the client's
// tests give it the same heads through libcurl.
#include "platform/curl/response_head.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvia::curl {
namespace {

TEST(StatusLine, WellFormedLinesGiveVersionCodeAndReason) {
    struct Case {
        std::string line;
        StatusLine status;
    };
    // Extra spaces before the code are skipped, but after it just one space is taken as the
    // separator, so "200  two spaces" keeps a leading space in its reason. The line end may be
    // "\r\n", "\n" or absent.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\n", {"HTTP/1.1", 200, "OK"}},
        {"HTTP/1.1 404 Not Found", {"HTTP/1.1", 404, "Not Found"}},
        {"HTTP/1.0 200 OK\n", {"HTTP/1.0", 200, "OK"}},
        {"HTTP/2 200", {"HTTP/2", 200, ""}},
        {"HTTP/2 200 \r\n", {"HTTP/2", 200, ""}},  // libcurl's own line for an HTTP/2 answer
        {"HTTP/3 204", {"HTTP/3", 204, ""}},
        {"HTTP/1.1 100 Continue\r\n", {"HTTP/1.1", 100, "Continue"}},
        {"HTTP/1.1 599 Whatever it says", {"HTTP/1.1", 599, "Whatever it says"}},
        {"HTTP/1.1 200  two spaces", {"HTTP/1.1", 200, " two spaces"}},
        {"HTTP/1.1  200 OK", {"HTTP/1.1", 200, "OK"}},  // libcurl reads the code past extra spaces too
        {"HTTP/1.1 200OK", {"HTTP/1.1", 200, ""}},     // as libcurl does: the code, no reason
    };
    for (const auto& c : cases) {
        auto status = parse_status_line(c.line);
        ASSERT_TRUE(status) << c.line;
        EXPECT_EQ(*status, c.status) << c.line;
    }
}

TEST(StatusLine, MalformedLinesAreNotStatusLines) {
    // The code has to be exactly three digits and at least 100, so "20", "2000" and "099" all
    // fail. The version is matched in upper case from the first character, and a tab does not
    // separate it from the code.
    for (const char* line : {"", "HTTP/1.1", "HTTP/1.1 ", "HTTP/1.1 20", "HTTP/1.1 20 OK", "HTTP/1.1 2000 OK",
                             "HTTP/1.1 099 Low", "HTTP/1.1 abc OK", "HTTP/1.1 -200 OK", "HTTP/1.1 +20 OK",
                             "HTTP/1.1\t200 OK", "HTTP/ 200 OK", "HTTP/x 200 OK", "HTTP/1.12 200 OK", "HTTP 200 OK",
                             "http/1.1 200 OK", "FTP/1.1 200 OK", " HTTP/1.1 200 OK", "Content-Type: text/plain"})
        EXPECT_FALSE(parse_status_line(line)) << line;
}

TEST(ResponseHead, FieldsAreReadTrimmedAndFoundInAnyLetterCase) {
    // Covers the field rules in one head: spaces and tabs around a value go, a folded line joins
    // the previous value with one space, and repeated names stay separate, in order and spelled as
    // sent. A line without a colon or with a space in its name is dropped without ending the head.
    const Head head = read_response_head(
        "HTTP/1.1 200 OK\r\n"
        "Content-Type:  text/plain \t\r\n"
        "X-Empty:\r\n"
        "set-cookie: a=1\r\n"
        "Set-Cookie: b=2\r\n"
        "X-Folded: first\r\n"
        "  second\r\n"
        "no colon here\r\n"
        "Bad Name: dropped\r\n"
        "\r\n"
        "body: not a header\r\n");
    EXPECT_TRUE(head.complete);
    EXPECT_EQ(head.code(), 200);
    const Fields expected{{"Content-Type", "text/plain"}, {"X-Empty", ""},           {"set-cookie", "a=1"},
                          {"Set-Cookie", "b=2"},          {"X-Folded", "first second"}};
    EXPECT_EQ(head.fields, expected);
    EXPECT_EQ(head.field("content-type"), "text/plain");
    // With a repeated name, field gives the first value and last_field the last.
    EXPECT_EQ(head.field("SET-COOKIE"), "a=1");
    EXPECT_EQ(head.last_field("set-cookie"), "b=2");
    EXPECT_EQ(head.field("X-Empty"), "");
    // The "body:" line looks like a field but comes after the blank line, where reading has
    // stopped.
    EXPECT_FALSE(head.field("Body"));
}

TEST(ResponseHead, TableOfHeads) {
    struct Case {
        const char* what;
        std::string text;
        long code;
        std::string reason;
        std::string version;
        bool complete;
        std::string content_type;  // the final head's, to tell it from an interim one
    };
    // An interim head is replaced by whatever head follows it, and if none follows, the result is
    // an empty head with code 0 that is not complete. A malformed status line also gives code 0,
    // yet its fields are still read and the blank line still completes it. Input cut short keeps
    // what was read, with complete left false.
    const Case cases[] = {
        {"HTTP/1.1", "HTTP/1.1 201 Created\r\nContent-Type: a/b\r\n\r\n", 201, "Created", "HTTP/1.1", true, "a/b"},
        {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Type: a/b\r\n\r\nrest", 200, "OK", "HTTP/1.0", true, "a/b"},
        {"HTTP/2 without a reason", "HTTP/2 200\r\ncontent-type: a/b\r\n\r\n", 200, "", "HTTP/2", true, "a/b"},
        {"bare line feeds", "HTTP/1.1 404 Not Found\nContent-Type: a/b\n\n", 404, "Not Found", "HTTP/1.1", true, "a/b"},
        {"100 Continue, then the final head",
         "HTTP/1.1 100 Continue\r\nContent-Type: interim\r\n\r\nHTTP/1.1 200 OK\r\nContent-Type: a/b\r\n\r\n", 200, "OK",
         "HTTP/1.1", true, "a/b"},
        {"two interim heads (100, 103 Early Hints)",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n"
         "HTTP/1.1 500 Internal Server Error\r\n\r\n",
         500, "Internal Server Error", "HTTP/1.1", true, ""},
        {"interim heads only", "HTTP/1.1 100 Continue\r\n\r\n", 0, "", "", false, ""},
        {"cut before the blank line", "HTTP/1.1 200 OK\r\nContent-Type: a/b\r\n", 200, "OK", "HTTP/1.1", false, "a/b"},
        {"malformed status line", "HTTP/1.1 2xx Fine\r\nContent-Type: a/b\r\n\r\n", 0, "", "", true, "a/b"},
        {"a malformed line after an interim head is a head of its own",
         "HTTP/1.1 100 Continue\r\nContent-Type: interim\r\n\r\nHTTP/1.1 20 OK\r\n\r\n", 0, "", "", true, ""},
        {"no status line at all", "Content-Type: a/b\r\n\r\n", 0, "", "", true, "a/b"},
        {"empty", "", 0, "", "", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Head head = read_response_head(c.text);
        EXPECT_EQ(head.code(), c.code);
        EXPECT_EQ(head.status.reason, c.reason);
        EXPECT_EQ(head.status.version, c.version);
        EXPECT_EQ(head.complete, c.complete);
        // A missing field counts as "" here, so rows without a Content-Type expect an empty
        // string.
        EXPECT_EQ(head.field("Content-Type").value_or(""), c.content_type);
        // Holds for the row with interim heads only as well, since its 100 head is not returned.
        EXPECT_FALSE(head.interim());
    }
}

// One reader is fed line by line through two heads, so state left over from the first would show
// up in the second.
TEST(ResponseHead, ReaderTellsEachStepAndStartsAfreshAtEachStatusLine) {
    HeadReader reader;
    using Step = HeadReader::Step;
    EXPECT_EQ(reader.read("HTTP/1.1 100 Continue\r\n"), Step::Status);
    EXPECT_EQ(reader.read("X-Interim: 1\r\n"), Step::Field);
    EXPECT_EQ(reader.read("\r\n"), Step::End);
    // The finished head stays readable after End, until the next status line replaces it.
    EXPECT_TRUE(reader.head().interim());
    EXPECT_TRUE(reader.head().complete);
    EXPECT_EQ(reader.read("HTTP/1.1 302 Found\r\n"), Step::Status);
    // The new status line has cleared X-Interim and the complete flag.
    EXPECT_TRUE(reader.head().fields.empty());
    EXPECT_FALSE(reader.head().complete);
    // A folded line extends the field before it. Directly after a status line there is none, and
    // the interim head's field must not be picked up instead.
    EXPECT_EQ(reader.read(" folded onto nothing\r\n"), Step::Ignored);
    EXPECT_EQ(reader.read("Location: /next\r\n"), Step::Field);
    EXPECT_EQ(reader.read("junk\r\n"), Step::Ignored);
    EXPECT_EQ(reader.read("\r\n"), Step::End);
    // take hands the head over and leaves the reader with an empty one, which is why its code
    // reads 0 afterwards.
    const Head head = reader.take();
    EXPECT_EQ(head.code(), 302);
    EXPECT_EQ(head.field("location"), "/next");
    EXPECT_EQ(reader.head().code(), 0);
}

TEST(ResponseHead, FieldLines) {
    EXPECT_EQ(parse_field_line("Name: value\r\n"), (std::pair<std::string, std::string>{"Name", "value"}));
    EXPECT_EQ(parse_field_line("Name:value"), (std::pair<std::string, std::string>{"Name", "value"}));
    // The split is at the first colon, so later ones stay in the value, and the trailing space is
    // trimmed.
    EXPECT_EQ(parse_field_line("Name: a: b "), (std::pair<std::string, std::string>{"Name", "a: b"}));
    // A space before the colon makes the name invalid and the line is refused, not repaired. An
    // empty name is refused too.
    EXPECT_FALSE(parse_field_line("Name : value"));
    EXPECT_FALSE(parse_field_line(": value"));
    EXPECT_FALSE(parse_field_line("no colon"));
    EXPECT_FALSE(parse_field_line("\r\n"));
}

}  // namespace
}  // namespace orvia::curl
