/*
 * Turns UTF-8 text into a Base64 token and back, on top of the cipher and token codec. Encryption
 * checks size and encoding, derives the key, draws a nonce and lets seal append to it, so one
 * buffer becomes the whole token. Decryption undoes these steps in reverse and checks the encoding
 * last.
 */
#include "libs/crypto/crypto.hpp"

#include "libs/crypto/aes_gcm.hpp"
#include "libs/crypto/passphrase.hpp"
#include "libs/crypto/token_codec.hpp"
#include "platform/base/fatal.hpp"

#include <openssl/rand.h>

namespace orvia::crypto {
namespace {

std::string_view prefix_of(CryptoError::Kind kind) {
    switch (kind) {
        case CryptoError::Kind::Encryption: return "encryption failed: ";
        case CryptoError::Kind::Decryption: return "decryption failed: ";
        case CryptoError::Kind::KeyDerivation: return "key derivation failed: ";
        case CryptoError::Kind::InvalidFormat: return "invalid format: ";
    }
    return "";
}

// Presence decides, not content: an empty secret is hashed as it is and does not fall back to the
// default.
std::array<std::uint8_t, KEY_SIZE> key_for(std::optional<std::string_view> secret) {
    return derive_key(secret ? *secret : detail::default_passphrase());
}

CryptoError invalid_format(std::string detail) {
    return {CryptoError::Kind::InvalidFormat, std::move(detail)};
}

}  // namespace

std::string CryptoError::display() const {
    std::string text(prefix_of(m_kind));
    text += m_detail;
    return text;
}

Result<std::string, CryptoError> encrypt(std::string_view plaintext,
                                         std::optional<std::string_view> secret) {
    // Checked before the UTF-8 scan, which would read all of an input too long to seal anyway.
    if (plaintext.size() > MAX_PLAINTEXT)
        return fail(CryptoError{CryptoError::Kind::Encryption, "aead::Error"});
    if (auto bad = check_utf8(plaintext)) return fail(invalid_format(bad->message()));
    auto key = key_for(secret);

    std::array<std::uint8_t, NONCE_SIZE> nonce;
    // OpenSSL's generator keeps per-thread state seeded from the operating system.
    if (RAND_bytes(nonce.data(), NONCE_SIZE) != 1) fatal("the random generator failed");
    std::vector<std::uint8_t> token;
    // Room for the whole token up front, so seal can grow the buffer without moving it.
    token.reserve(NONCE_SIZE + plaintext.size() + TAG_SIZE);
    token.assign(nonce.begin(), nonce.end());
    ORVIA_TRY(seal(key, nonce, plaintext, token));
    return encode_token(token);
}

Result<std::string, CryptoError> decrypt(std::string_view token,
                                         std::optional<std::string_view> secret) {
    auto decoded = decode_token(token);
    if (!decoded) return fail(invalid_format(decoded.error().message));
    const std::vector<std::uint8_t>& bytes = *decoded;
    // 28 bytes is the smallest token, that of an empty plaintext. The check also guarantees the 12
    // bytes the nonce span below refers to.
    if (bytes.size() < NONCE_SIZE + TAG_SIZE) return fail(invalid_format("data too short"));

    auto key = key_for(secret);
    std::span<const std::uint8_t, NONCE_SIZE> nonce(bytes.data(), NONCE_SIZE);
    std::string plaintext = ORVIA_TRY(open(key, nonce, std::span(bytes).subspan(NONCE_SIZE)));
    // Reached only once the tag has verified, so this error means the key was right and the sealed
    // bytes were not text.
    if (auto bad = check_utf8(plaintext)) return fail(invalid_format(bad->message()));
    return plaintext;
}

}  // namespace orvia::crypto
