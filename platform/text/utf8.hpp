#pragma once
// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF), with the error
// model that callers turn into messages: how long the valid prefix is, and how many bytes
// the first bad sequence has (none when the text just stops inside a sequence).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvia::text {

struct Utf8Error {
    std::size_t valid_up_to = 0;
    // Length (1 to 3) of the maximal invalid sequence at valid_up_to; empty when the input
    // ends in the middle of a sequence that could still have been completed.
    std::optional<std::size_t> error_len;

    // "invalid utf-8 sequence of {n} bytes from index {i}" or
    // "incomplete utf-8 byte sequence from index {i}".
    std::string message() const;
    bool operator==(const Utf8Error&) const = default;
};

// Empty when the whole input is valid.
std::optional<Utf8Error> validate_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// One step of decoding at `at`: a scalar value, or an invalid sequence of `length` bytes (the
// maximal invalid subpart, as the error model above counts it; at the end of the input it is
// the unfinished tail).
struct Utf8Step {
    char32_t code_point = 0;
    std::size_t length = 1;
    bool valid = false;
    bool incomplete = false;  // invalid only because the input ended
};
Utf8Step next_utf8(std::string_view bytes, std::size_t at);

// Invalid sequences become one U+FFFD each.
std::string to_utf8_lossy(std::string_view bytes);
// Each byte that is not part of a valid sequence becomes one U+FFFD, so that a broken sequence
// of n bytes gives n of them: to_utf8_lossy_per_byte("\xE2\x82" "A") == "\uFFFD\uFFFDA", where
// to_utf8_lossy gives "\uFFFDA".
std::string to_utf8_lossy_per_byte(std::string_view bytes);

// Appends the UTF-8 form of a scalar value.
void append_utf8(std::string& out, char32_t code_point);

// UTF-16 bytes (no byte-order mark) as UTF-8: an unpaired surrogate and a trailing odd byte
// become U+FFFD each.
std::string utf16_to_utf8_lossy(std::string_view bytes, bool big_endian);

}  // namespace orvia::text
