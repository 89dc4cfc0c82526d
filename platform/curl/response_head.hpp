#pragma once
// The one reader of HTTP response heads: the status line and the header fields. The client feeds
// it the lines libcurl hands its header callback; `read_response_head` reads a whole text.
//
// A status line is "HTTP/<version> <three digits>[ <reason>]" ("HTTP/1.1 404 Not Found",
// "HTTP/1.0 200 OK", "HTTP/2 200"). A line that starts "HTTP/" but is not one still begins a
// new head, with status code 0, so that a malformed answer reads as "000", never as the head
// before it.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvia::curl {

// Header fields as they were sent (names with their letter case), in order.
using Fields = std::vector<std::pair<std::string, std::string>>;

struct StatusLine {
    std::string version;  // "HTTP/1.1", "HTTP/2"
    long code = 0;        // 100 to 999; 0 when the line was not a status line
    std::string reason;   // "Not Found"; empty when the line has none ("HTTP/2 200")
    bool operator==(const StatusLine&) const = default;
};

// The status line, or nothing for any other line: the code is exactly three digits after the
// version and its space(s), followed by the end or a non-digit; the reason is what follows the
// one space after the code. A trailing CR/LF is ignored.
std::optional<StatusLine> parse_status_line(std::string_view line);

struct Head {
    StatusLine status;
    Fields fields;
    bool complete = false;  // its blank line arrived

    long code() const { return status.code; }
    bool interim() const { return status.code >= 100 && status.code <= 199; }
    // The first (or the last) field of that name, in any letter case.
    std::optional<std::string_view> field(std::string_view name) const;
    std::optional<std::string_view> last_field(std::string_view name) const;
};

// One header field line ("Name: value"): the name must be a token, the value loses the spaces
// and tabs around it. Nothing for a line that is not one.
std::optional<std::pair<std::string, std::string>> parse_field_line(std::string_view line);

// Reads a response head line by line (each with or without its CR/LF).
class HeadReader {
public:
    enum class Step {
        Status,   // a status line (well formed or not): a new head began
        Field,    // a header field, or the continuation of the one before (obs-fold)
        End,      // the blank line: head() is complete
        Ignored,  // a line that is none of these
    };
    Step read(std::string_view line);
    const Head& head() const { return m_head; }
    Head take() { return std::exchange(m_head, Head{}); }

private:
    Head m_head;
};

// The final head of a response text: interim (1xx) heads are read and skipped. Lines end with
// CRLF or LF; reading stops at the blank line of the final head (what follows is the body).
// The head is not complete when the text ends first.
Head read_response_head(std::string_view text);

}  // namespace orvia::curl
