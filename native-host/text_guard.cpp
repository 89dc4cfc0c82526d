/*
 * Checks, repairs and escapes text byte by byte. One decoder measures the sequence at a given
 * position; the validity check stops at its first failure, while the lossy conversion puts in a
 * replacement character and goes on. Escaping for log lines works on single bytes and does not
 * look at UTF-8 at all.
 */
#include "native-host/text_guard.hpp"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace orvia::native_host {
namespace {

// Length of the valid UTF-8 sequence starting at bytes[i], or 0 when it is not valid.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
    const std::uint8_t lead = byte(i);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    std::uint8_t low = 0x80, high = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // The second byte's range is narrowed to refuse overlong forms; for lead F4 the limit 8F
        // keeps the value at or below U+10FFFF.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // Must come before the reads below, which would otherwise run past the end on a cut-off
    // sequence.
    if (i + length > bytes.size()) return 0;
    if (byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (std::size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    }
    return length;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t length = utf8_sequence_length(bytes, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t length = utf8_sequence_length(bytes, i);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            // Moves on by one byte, so a cut-off E2 82 at the end gives two replacement
            // characters.
            ++i;
        } else {
            out.append(bytes.substr(i, length));
            i += length;
        }
    }
    return out;
}

std::string escape_control_chars(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Without the unsigned value, UTF-8 bytes could be negative where char is signed and be
        // escaped as controls.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            out += fmt::format("\\x{:02x}", byte);
        } else {
            out += c;
        }
    }
    return out;
}

std::string os_error_text(int error_number) {
    return fmt::format("{} (os error {})", std::strerror(error_number), error_number);
}

}  // namespace orvia::native_host
