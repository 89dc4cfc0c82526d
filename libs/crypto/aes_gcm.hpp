#pragma once
// AES-256-GCM sealing and opening with OpenSSL's EVP interface, no associated data.

#include "libs/crypto/crypto.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace orvia::crypto {

inline constexpr std::size_t KEY_SIZE = 32;
inline constexpr std::size_t NONCE_SIZE = 12;
inline constexpr std::size_t TAG_SIZE = 16;
// What GCM can seal under one nonce (2^36 - 32 bytes).
inline constexpr std::uint64_t MAX_PLAINTEXT = (std::uint64_t{1} << 36) - 32;

std::array<std::uint8_t, KEY_SIZE> derive_key(std::string_view secret);

// Appends ciphertext and tag to `out`. KeyDerivation for a key the cipher refuses, Encryption
// when sealing fails.
Result<void, CryptoError> seal(std::span<const std::uint8_t> key,
                               std::span<const std::uint8_t, NONCE_SIZE> nonce,
                               std::string_view plaintext, std::vector<std::uint8_t>& out);

// `sealed` is ciphertext followed by the tag. Decryption when the tag does not verify.
Result<std::string, CryptoError> open(std::span<const std::uint8_t> key,
                                      std::span<const std::uint8_t, NONCE_SIZE> nonce,
                                      std::span<const std::uint8_t> sealed);

}  // namespace orvia::crypto
