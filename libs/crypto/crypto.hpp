#pragma once
// Text encrypted into a self-contained token and back: AES-256-GCM keyed with the SHA-256 of the
// caller's secret, or of the build's default passphrase when no secret is given (an empty secret
// is a secret). Token = standard padded Base64 of nonce (12 bytes) | ciphertext | tag (16 bytes).
//
//   auto token = orvia::crypto::encrypt("hello", "secret");
//   auto plain = orvia::crypto::decrypt(*token, "secret");          // "hello"
//   if (!plain) reply_error(plain.error().display());             // "decryption failed: ..."
//
// Tokens made without a secret are obfuscation only: the default passphrase is in every build.

#include "platform/base/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace orvia::crypto {

class CryptoError {
public:
    enum class Kind { Encryption, Decryption, KeyDerivation, InvalidFormat };

    CryptoError() = default;  // for Result<void, CryptoError>
    CryptoError(Kind kind, std::string detail) : m_kind(kind), m_detail(std::move(detail)) {}

    Kind kind() const noexcept { return m_kind; }
    const std::string& detail() const noexcept { return m_detail; }
    // "encryption failed: ", "decryption failed: ", "key derivation failed: " or
    // "invalid format: ", followed by the detail.
    std::string display() const;

    bool operator==(const CryptoError&) const = default;

private:
    Kind m_kind = Kind::InvalidFormat;
    std::string m_detail;
};

// The plaintext must be UTF-8 (a token of other bytes could never be decrypted).
[[nodiscard]] Result<std::string, CryptoError> encrypt(
    std::string_view plaintext, std::optional<std::string_view> secret = std::nullopt);

[[nodiscard]] Result<std::string, CryptoError> decrypt(
    std::string_view token, std::optional<std::string_view> secret = std::nullopt);

}  // namespace orvia::crypto
