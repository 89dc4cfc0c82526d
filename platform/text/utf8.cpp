/*
 * Decodes, validates, encodes and repairs UTF-8, and converts UTF-16 to it. next_utf8 is the one
 * place that judges a sequence; the validator and both lossy converters walk the input with it and
 * differ in what they do when a step is invalid. Each step has a length of at least 1, so those
 * loops always advance.
 */
#include "platform/text/utf8.hpp"

#include <fmt/format.h>

namespace orvia::text {

namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Allowed range of the second byte, which is where overlongs, surrogates and values above
// U+10FFFF are ruled out.
bool second_byte_ok(unsigned char lead, unsigned char b) {
    // E0 80 would be an overlong form of a value below U+0800, ED A0 begins a surrogate, F0 8F
    // would be below U+10000 and F4 90 above U+10FFFF.
    switch (lead) {
    case 0xE0: return b >= 0xA0 && b <= 0xBF;
    case 0xED: return b >= 0x80 && b <= 0x9F;
    case 0xF0: return b >= 0x90 && b <= 0xBF;
    case 0xF4: return b >= 0x80 && b <= 0x8F;
    default: return is_continuation(b);
    }
}

std::size_t sequence_width(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    // Continuation bytes, C0 and C1 (which could only begin overlong forms) and F5 to FF cannot
    // start a sequence.
    return 0;
}

}  // namespace

Utf8Step next_utf8(std::string_view bytes, std::size_t at) {
    // The caller must pass an index below bytes.size(); it is not checked here.
    const auto lead = static_cast<unsigned char>(bytes[at]);
    const std::size_t width = sequence_width(lead);
    if (width == 1) return {lead, 1, true};
    if (width == 0) return {0, 1, false};

    // Keeps the payload bits of the lead. For E2 82 AC the width is 3 and the mask 0x0F, so cp
    // starts as 2, becomes 0x82 after the second byte and 0x20AC after the third.
    char32_t cp = lead & (0xFF >> (width + 1));
    for (std::size_t i = 1; i < width; ++i) {
        // Reached only when the bytes so far were acceptable, so the sequence could still have
        // been completed.
        if (at + i >= bytes.size()) return {0, i, false, true};
        const auto b = static_cast<unsigned char>(bytes[at + i]);
        const bool ok = i == 1 ? second_byte_ok(lead, b) : is_continuation(b);
        // The length leaves out the byte that did not fit, so the caller looks at it again as a
        // possible start: in E2 82 41 the error has length 2 and the A is kept.
        if (!ok) return {0, i, false};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, width, true};
}

std::optional<Utf8Error> validate_utf8(std::string_view bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        // ASCII bytes are valid by themselves and need no decoding step.
        if (static_cast<unsigned char>(bytes[at]) < 0x80) {
            ++at;
            continue;
        }
        const Utf8Step step = next_utf8(bytes, at);
        if (!step.valid) {
            Utf8Error error{at, step.length};
            if (step.incomplete) error.error_len.reset();
            return error;
        }
        at += step.length;
    }
    return std::nullopt;
}

bool is_valid_utf8(std::string_view bytes) { return !validate_utf8(bytes).has_value(); }

std::string Utf8Error::message() const {
    if (error_len) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
    return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string to_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t at = 0;
    while (at < bytes.size()) {
        const Utf8Step step = next_utf8(bytes, at);
        if (step.valid)
            out.append(bytes.substr(at, step.length));
        else
            out += "\xEF\xBF\xBD";
        at += step.length;
    }
    return out;
}

std::string to_utf8_lossy_per_byte(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t at = 0;
    while (at < bytes.size()) {
        const Utf8Step step = next_utf8(bytes, at);
        if (step.valid) {
            out.append(bytes.substr(at, step.length));
            at += step.length;
        } else {
            out += "\xEF\xBF\xBD";
            // Moves on by one byte, not by step.length. What remains of a broken sequence is
            // continuation bytes, which are invalid on their own and get a replacement each.
            ++at;
        }
    }
    return out;
}

std::string utf16_to_utf8_lossy(std::string_view bytes, bool big_endian) {
    std::string out;
    std::size_t at = 0;
    auto unit = [&](std::size_t i) -> char32_t {
        const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
        return big_endian ? (a << 8 | b) : (b << 8 | a);
    };
    while (at + 1 < bytes.size()) {
        char32_t c = unit(at);
        at += 2;
        // Needs a whole further unit; a high surrogate without one falls to the branch below and
        // is replaced.
        if (c >= 0xD800 && c <= 0xDBFF && at + 1 < bytes.size()) {
            const char32_t low = unit(at);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                at += 2;
                // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
                // 0x1F600.
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            } else {
                // The second unit is not consumed, so the next round reads it as a character of
                // its own.
                c = 0xFFFD;
            }
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        append_utf8(out, c);
    }
    if (at < bytes.size()) append_utf8(out, 0xFFFD);
    return out;
}

}  // namespace orvia::text
