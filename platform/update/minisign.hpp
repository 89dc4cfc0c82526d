#pragma once
// minisign keys and signatures, as the updater is given them: each file as one line of standard
// Base64. A signature holds the algorithm ("Ed": Ed25519 over the file itself; "ED": Ed25519
// over the file's BLAKE2b-512 hash), the signing key's id, the signature, a trusted comment and
// the global signature over signature and comment. verify_file accepts a file only when the key
// id is the key's and both signatures verify.
//
//   auto key = ORVIA_TRY(update::parse_minisign_public_key(settings.pubkey));
//   auto signature = ORVIA_TRY(update::parse_minisign_signature(offer.signature));
//   ORVIA_TRY(update::verify_file(key, signature, package_fd));

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"

namespace orvia::update {

using KeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
    KeyId key_id{};                          // as stored in the key line
    std::array<std::uint8_t, 32> ed25519{};  // the Ed25519 public key
};

enum class SignatureAlgorithm {
    Legacy,     // "Ed": the file's bytes are signed
    Prehashed,  // "ED": their BLAKE2b-512 hash is signed
};

struct MinisignSignature {
    SignatureAlgorithm algorithm = SignatureAlgorithm::Prehashed;
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};  // over signature and trusted comment
};

// The whole form: 114 decoded bytes, a comment line of 56 characters ending in the key id as 16
// upper-case hexadecimal digits, a key line of 56 characters with "Ed", the id and the key.
[[nodiscard]] Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64);

// A signature file: "untrusted comment: ..." line, the signature line, "trusted comment: ..."
// line, the global signature line, each ended by a line feed (the last one may lack it).
[[nodiscard]] Result<MinisignSignature> parse_minisign_signature(std::string_view base64);

// The key id as minisign shows it: the stored bytes read as a little-endian number, in hex.
std::string key_id_text(const KeyId& id);

// Checks the signature of the whole file open at `fd` (read from its start) or of `bytes`.
[[nodiscard]] Result<void> verify_file(const MinisignPublicKey& key, const MinisignSignature& signature, int fd);
[[nodiscard]] Result<void> verify_bytes(const MinisignPublicKey& key, const MinisignSignature& signature,
                                        std::string_view bytes);

}  // namespace orvia::update
