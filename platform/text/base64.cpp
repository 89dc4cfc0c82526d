/*
 * Converts between bytes and Base64 text through one alphabet string, from which the reverse
 * lookup table is built at compile time, so the two directions cannot drift apart. Encoding packs
 * three bytes into a 24-bit number and cuts it into four 6-bit values, with a padded group for one
 * or two bytes left over. Decoding runs through the groups before the last in a plain loop, then
 * treats the last group, which alone may hold padding, and returns at the first error.
 */
#include "platform/text/base64.hpp"

#include <array>

#include <fmt/format.h>

namespace orvia::text {

namespace {

constexpr std::string_view ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char PAD = '=';
// Symbol values run from 0 to 63, so 0xFF cannot be mistaken for one. "=" maps to it too, which is
// how padding before the last group is rejected.
constexpr std::uint8_t INVALID = 0xFF;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
    std::array<std::uint8_t, 256> table{};
    table.fill(INVALID);
    for (std::size_t i = 0; i < ALPHABET.size(); ++i)
        table[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::uint8_t>(i);
    return table;
}
constexpr auto DECODE = make_decode_table();

// The cast matters where char is signed: a byte such as 0xC3 would otherwise give a negative
// index.
std::uint8_t morsel(char c) { return DECODE[static_cast<unsigned char>(c)]; }

Unexpected<Error> invalid_symbol(std::size_t offset, char c) {
    return fail(fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned char>(c), offset));
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += ALPHABET[(n >> 18) & 63];
        out += ALPHABET[(n >> 12) & 63];
        out += ALPHABET[(n >> 6) & 63];
        out += ALPHABET[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        // A lone "f" (0x66) gives n = 0x660000, whose top two 6-bit values are 25 and 32, hence
        // "Zg==".
        const std::uint32_t n = bytes[i] << 16;
        out += ALPHABET[(n >> 18) & 63];
        out += ALPHABET[(n >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += ALPHABET[(n >> 18) & 63];
        out += ALPHABET[(n >> 12) & 63];
        out += ALPHABET[(n >> 6) & 63];
        out += PAD;
    }
    return out;
}

std::string base64_encode(std::string_view bytes) {
    return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The checks come in a fixed order so that a given bad input always gets the same message:
// a stray last byte, then every byte before the final group, then the final group.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    const std::size_t rem = text.size() % 4;
    if (rem == 1 && text.back() != PAD && morsel(text.back()) == INVALID)
        return invalid_symbol(text.size() - 1, text.back());

    // The last group (complete or not) may hold padding; everything before it may not.
    std::size_t body = text.size() - rem;
    // A complete final group is left for the tail code: body is 4 for "Zm9vYg==" and also for the
    // unpadded "Zm9vYg".
    if (rem == 0 && body >= 4) body -= 4;

    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3 + 3);
    for (std::size_t i = 0; i < body; i += 4) {
        std::uint32_t n = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const std::uint8_t m = morsel(text[i + k]);
            if (m == INVALID) return invalid_symbol(i + k, text[i + k]);
            n = (n << 6) | m;
        }
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        out.push_back(static_cast<std::uint8_t>(n));
    }

    std::array<std::uint8_t, 4> morsels{};
    std::size_t count = 0;
    std::size_t padding = 0;
    std::size_t first_padding = 0;
    char last_symbol = 0;
    for (std::size_t k = body; k < text.size(); ++k) {
        const char c = text[k];
        if (c == PAD) {
            if (k - body < 2) return invalid_symbol(k, c);
            if (padding == 0) first_padding = k;
            ++padding;
            continue;
        }
        if (padding > 0) return invalid_symbol(first_padding, PAD);
        const std::uint8_t m = morsel(c);
        if (m == INVALID) return invalid_symbol(k, c);
        last_symbol = c;
        morsels[count++] = m;
    }
    // Padding in the first two places was refused above, so a count below 2 means one lone symbol,
    // whose 6 bits cannot fill a byte. Empty text passes and gives no bytes.
    if (!text.empty() && count < 2) return fail(fmt::format("Invalid input length: {}", body + count));
    if ((padding + count) % 4 != 0) return fail("Invalid padding");

    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 4; ++k) n = (n << 6) | morsels[k];
    // Absent symbols count as zero in n. For "Zh==" count is 2, so tail_bytes is 1 and the mask is
    // 0xFFFF; "h" has the value 33, which leaves 0x1000 under the mask, so symbol 104 at offset 1
    // is reported.
    const std::size_t tail_bytes = count * 6 / 8;
    const std::uint32_t unused_bits = (0xFFFFFFu >> (tail_bytes * 8));
    if (count > 0 && (n & unused_bits) != 0)
        return fail(fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(last_symbol),
                                body + count - 1));
    for (std::size_t k = 0; k < tail_bytes; ++k) out.push_back(static_cast<std::uint8_t>(n >> (16 - 8 * k)));
    return out;
}

}  // namespace orvia::text
