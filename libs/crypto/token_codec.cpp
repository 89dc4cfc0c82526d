#include "libs/crypto/token_codec.hpp"

#include "platform/text/base64.hpp"

#include <openssl/evp.h>

#include <climits>
#include <cstring>

namespace orvia::crypto {
namespace {

constexpr std::string_view ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value_of(char c) {
    std::size_t at = ALPHABET.find(c);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// EVP_DecodeBlock is lenient (it trims blanks at both ends and reads "=" anywhere as zero bits),
// so the cases it would let through are ruled out first; what is left it refuses itself.
std::optional<std::vector<std::uint8_t>> decode_strict_fast(std::string_view token) {
    std::size_t n = token.size();
    if (n == 0 || n % 4 != 0 || n > INT_MAX) return std::nullopt;
    const char* first_pad = static_cast<const char*>(std::memchr(token.data(), '=', n));
    std::size_t padding = first_pad ? n - static_cast<std::size_t>(first_pad - token.data()) : 0;
    if (padding > 2 || (padding == 2 && token[n - 1] != '=')) return std::nullopt;
    // Blanks EVP would trim: after the padding check, only the first and last symbols remain.
    if (value_of(token.front()) < 0) return std::nullopt;
    char last_symbol = token[n - 1 - padding];
    int last = value_of(last_symbol);
    if (last < 0) return std::nullopt;
    // The bits of the last symbol beyond the data must be zero.
    if ((padding == 1 && (last & 0x03) != 0) || (padding == 2 && (last & 0x0f) != 0))
        return std::nullopt;

    std::vector<std::uint8_t> bytes(n / 4 * 3);
    int decoded = EVP_DecodeBlock(
        bytes.data(), reinterpret_cast<const unsigned char*>(token.data()), static_cast<int>(n));
    if (decoded < 0 || static_cast<std::size_t>(decoded) != bytes.size()) return std::nullopt;
    bytes.resize(bytes.size() - padding);
    return bytes;
}

}  // namespace

std::string encode_token(std::span<const std::uint8_t> bytes) {
    std::string token((bytes.size() + 2) / 3 * 4 + 1, '\0');
    // EVP_EncodeBlock writes standard padded Base64 with a NUL after it, in pieces of int size.
    constexpr std::size_t PIECE = std::size_t{3} << 28;
    std::size_t written = 0;
    for (std::size_t done = 0; done < bytes.size();) {
        std::size_t piece = std::min(PIECE, bytes.size() - done);
        written += static_cast<std::size_t>(
            EVP_EncodeBlock(reinterpret_cast<unsigned char*>(token.data()) + written,
                            bytes.data() + done, static_cast<int>(piece)));
        done += piece;
    }
    token.resize(written);
    return token;
}

Result<std::vector<std::uint8_t>> decode_token(std::string_view token) {
    if (auto bytes = decode_strict_fast(token)) return std::move(*bytes);
    return text::base64_decode(token);
}

std::optional<text::Utf8Error> check_utf8(std::string_view bytes) {
    // Skip the ASCII prefix 32 bytes at a time; the strict check starts at a character boundary.
    constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ull;
    std::size_t i = 0;
    for (; i + 32 <= bytes.size(); i += 32) {
        std::uint64_t words[4];
        std::memcpy(words, bytes.data() + i, sizeof words);
        if ((words[0] | words[1] | words[2] | words[3]) & HIGH_BITS) break;
    }
    auto error = text::validate_utf8(bytes.substr(i));
    if (error) error->valid_up_to += i;
    return error;
}

}  // namespace orvia::crypto
