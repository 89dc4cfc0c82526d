#pragma once
// Standard Base64 (RFC 4648 alphabet with "+" and "/", "=" padding), strict on decoding:
// canonical padding is required, the unused bits of the last symbol must be zero, and no
// whitespace or other byte outside the alphabet is skipped. Error texts:
//   "Invalid symbol {byte}, offset {offset}."       (byte in decimal, offset from 0)
//   "Invalid input length: {length}"
//   "Invalid last symbol {byte}, offset {offset}."  (non-zero unused bits)
//   "Invalid padding"

#include "platform/base/result.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvia::text {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace orvia::text
