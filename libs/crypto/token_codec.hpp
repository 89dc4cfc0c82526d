#pragma once
// The token's Base64 and the plaintext's UTF-8 check, on OpenSSL's block coder and a word-wide
// ASCII scan. The strict rules and every error text are platform/text's: a token the fast path
// refuses goes to its decoder, which names the fault.

#include "platform/base/result.hpp"
#include "platform/text/utf8.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvia::crypto {

std::string encode_token(std::span<const std::uint8_t> bytes);

// Standard Base64 with canonical padding, nothing skipped; fails with text::base64_decode's
// message.
Result<std::vector<std::uint8_t>> decode_token(std::string_view token);

std::optional<text::Utf8Error> check_utf8(std::string_view bytes);

}  // namespace orvia::crypto
