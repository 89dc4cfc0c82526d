/*
 * Parses minisign public keys and signature files that arrive with an outer Base64 layer around
 * the usual text, and verifies package bytes against them with libcrypto. The parsers check
 * lengths and prefixes before copying into fixed-size arrays, so the verifying half works on
 * complete values. Verification compares key ids first, then picks the signed message by
 * algorithm, the bytes themselves or their 64-byte hash, and ends in the same two signature checks
 * for files and memory. No state is kept between calls; failures come back as Result texts.
 */
#include "platform/update/minisign.hpp"

#include "platform/text/base64.hpp"
#include "platform/text/io_error.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

namespace orvia::update {

namespace {

// A signature file is four short lines; minisign keeps a trusted comment under 1 KiB.
constexpr std::size_t MAX_SIGNATURE_TEXT = 8192;
constexpr std::size_t READ_CHUNK = 1 << 16;

// Refuses empty text itself and turns a failed decode into one error text, which the parsers reuse
// for the outer layer behind a prefix naming what was read.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    if (text.empty()) return fail("not standard Base64");
    auto bytes = text::base64_decode(text);
    if (!bytes) return fail("not standard Base64");
    return bytes;
}

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using MdContext = std::unique_ptr<EVP_MD_CTX, MdContextFree>;

// Ed25519 over `message`; false for a signature that does not verify and for a library that
// cannot check it (nothing unverified passes).
bool ed25519_verifies(const MinisignPublicKey& key, const std::array<std::uint8_t, 64>& signature,
                      std::string_view message) {
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.ed25519.data(), key.ed25519.size()));
    MdContext context(EVP_MD_CTX_new());
    if (!pkey || !context) return false;
    // The digest argument is null because Ed25519 does its own hashing; OpenSSL then accepts the
    // message only in one piece, through EVP_DigestVerify.
    if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    // Only 1 means verified: 0 is a mismatch and a negative value an error, so a plain truth test
    // would let errors pass.
    return EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// Reads with pread from offset 0, so the descriptor's own position neither matters nor moves. The
// whole file is held in memory, since the Legacy form needs the message in one piece.
Result<std::string> read_whole(int fd) {
    std::string bytes;
    std::vector<char> chunk(READ_CHUNK);
    for (off_t at = 0;;) {
        const ssize_t got = ::pread(fd, chunk.data(), chunk.size(), at);
        // `at` grows only after bytes arrive, so an interrupted read is repeated at the same
        // offset.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail("the package could not be read: " + text::io_error_text(errno));
        if (got == 0) return bytes;
        bytes.append(chunk.data(), static_cast<std::size_t>(got));
        at += got;
    }
}

// Hashes in chunks of 65536 bytes, so memory use does not grow with the package as it does in
// read_whole.
Result<std::string> blake2b_of(int fd) {
    MdContext context(EVP_MD_CTX_new());
    const EVP_MD* blake2b = EVP_blake2b512();
    if (!context || !blake2b || EVP_DigestInit_ex(context.get(), blake2b, nullptr) != 1)
        return fail("the package's hash could not be computed (libcrypto)");
    std::vector<char> chunk(READ_CHUNK);
    for (off_t at = 0;;) {
        const ssize_t got = ::pread(fd, chunk.data(), chunk.size(), at);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail("the package could not be read: " + text::io_error_text(errno));
        if (got == 0) break;
        if (EVP_DigestUpdate(context.get(), chunk.data(), static_cast<std::size_t>(got)) != 1)
            return fail("the package's hash could not be computed (libcrypto)");
        at += got;
    }
    std::string digest(64, '\0');
    unsigned size = 0;
    // A shorter digest would leave zero bytes at the end of the message to verify, so any size but
    // 64 is an error.
    if (EVP_DigestFinal_ex(context.get(), reinterpret_cast<unsigned char*>(digest.data()), &size) != 1 || size != 64)
        return fail("the package's hash could not be computed (libcrypto)");
    return digest;
}

Result<std::string> blake2b_of(std::string_view bytes) {
    std::string digest(64, '\0');
    unsigned size = 0;
    const EVP_MD* blake2b = EVP_blake2b512();
    if (!blake2b || EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(digest.data()), &size,
                               blake2b, nullptr) != 1 || size != 64)
        return fail("the package's hash could not be computed (libcrypto)");
    return digest;
}

// Compares only the key ids; the trusted comment is checked in check_signatures. Coming before any
// read, it spares hashing a package signed with another key and names both ids.
Result<void> check_key_and_comment(const MinisignPublicKey& key, const MinisignSignature& signature) {
    if (signature.key_id != key.key_id)
        return fail(fmt::format("the signature was made with another key (key id {}, expected {})",
                                key_id_text(signature.key_id), key_id_text(key.key_id)));
    return {};
}

Result<void> check_signatures(const MinisignPublicKey& key, const MinisignSignature& signature,
                              std::string_view message) {
    if (!ed25519_verifies(key, signature.signature, message))
        return fail("the signature does not match the package");
    // The global signature covers the 64 raw signature bytes followed directly by the comment text
    // without its "trusted comment: " prefix, which parse_minisign_signature strips.
    std::string signed_comment(signature.signature.begin(), signature.signature.end());
    signed_comment += signature.trusted_comment;
    if (!ed25519_verifies(key, signature.global_signature, signed_comment))
        return fail("the signature's trusted comment does not verify");
    return {};
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64) {
    auto decoded = base64_decode(base64);
    if (!decoded) return fail("updater public key: " + decoded.error().message);
    const std::string file(decoded->begin(), decoded->end());
    // Two lines of 56 characters with a line feed each make 2 * 57 = 114 bytes, the feeds at 56
    // and 113. This keeps the substr calls below in range.
    if (file.size() != 114 || file[56] != '\n' || file[113] != '\n')
        return fail("updater public key: expected two lines of 56 characters");
    const std::string comment = file.substr(0, 56);
    const std::string key_line = file.substr(57, 56);
    auto key = base64_decode(key_line);
    // 42 bytes are 2 for the algorithm, 8 for the id and 32 for the key, so the two copies below
    // fill their arrays exactly.
    if (!key || key->size() != 42 || (*key)[0] != 'E' || (*key)[1] != 'd')
        return fail("updater public key: the key line is not an Ed25519 minisign key");
    MinisignPublicKey out;
    std::copy(key->begin() + 2, key->begin() + 10, out.key_id.begin());
    std::copy(key->begin() + 10, key->end(), out.ed25519.begin());
    // The last 16 of 56 characters start at 40; they must name the id just read from the key line.
    if (comment.substr(40) != key_id_text(out.key_id))
        return fail("updater public key: the comment line does not end with the key id");
    return out;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view base64) {
    if (base64.size() > MAX_SIGNATURE_TEXT) return fail("the update's signature is too long to be a minisign signature");
    auto decoded = base64_decode(base64);
    if (!decoded) return fail("the update's signature is " + decoded.error().message);
    // The entries of `lines` are views into `decoded`, which must outlive them; the trusted
    // comment is copied out at the end.
    std::string_view file(reinterpret_cast<const char*>(decoded->data()), decoded->size());
    std::vector<std::string_view> lines;
    // A fifth line is enough to refuse the file. A final line feed adds no empty line, so four
    // ended lines count as four.
    while (!file.empty() && lines.size() < 5) {
        const auto end = file.find('\n');
        lines.push_back(file.substr(0, end));
        // Without a line feed, end + 1 would wrap to 0 and remove nothing, so the rest is dropped
        // explicitly.
        file.remove_prefix(end == std::string_view::npos ? file.size() : end + 1);
    }
    constexpr std::string_view UNTRUSTED = "untrusted comment: ";
    constexpr std::string_view TRUSTED = "trusted comment: ";
    if (lines.size() != 4 || !lines[0].starts_with(UNTRUSTED) || !lines[2].starts_with(TRUSTED))
        return fail("the update's signature is not a minisign signature file");
    auto signature_line = base64_decode(lines[1]);
    auto global_line = base64_decode(lines[3]);
    // The signature line holds 2 + 8 + 64 = 74 bytes, the global line a bare 64-byte signature.
    if (!signature_line || signature_line->size() != 74 || !global_line || global_line->size() != 64)
        return fail("the update's signature is not a minisign signature file");
    MinisignSignature out;
    const auto& line = *signature_line;
    if (line[0] == 'E' && line[1] == 'D') out.algorithm = SignatureAlgorithm::Prehashed;
    else if (line[0] == 'E' && line[1] == 'd') out.algorithm = SignatureAlgorithm::Legacy;
    else return fail("the update's signature uses an algorithm other than Ed25519");
    std::copy(line.begin() + 2, line.begin() + 10, out.key_id.begin());
    std::copy(line.begin() + 10, line.end(), out.signature.begin());
    out.trusted_comment = std::string(lines[2].substr(TRUSTED.size()));
    std::copy(global_line->begin(), global_line->end(), out.global_signature.begin());
    return out;
}

std::string key_id_text(const KeyId& id) {
    std::string out;
    // Goes from the last byte to the first: stored bytes 01 02 ... 08 give "0807060504030201".
    for (std::size_t i = id.size(); i-- > 0;) out += fmt::format("{:02X}", id[i]);
    return out;
}

Result<void> verify_file(const MinisignPublicKey& key, const MinisignSignature& signature, int fd) {
    ORVIA_TRY(check_key_and_comment(key, signature));
    if (signature.algorithm == SignatureAlgorithm::Prehashed) return check_signatures(key, signature, ORVIA_TRY(blake2b_of(fd)));
    return check_signatures(key, signature, ORVIA_TRY(read_whole(fd)));
}

// Same order of checks as verify_file; the Legacy form verifies the caller's bytes without copying
// them.
Result<void> verify_bytes(const MinisignPublicKey& key, const MinisignSignature& signature, std::string_view bytes) {
    ORVIA_TRY(check_key_and_comment(key, signature));
    if (signature.algorithm == SignatureAlgorithm::Prehashed) return check_signatures(key, signature, ORVIA_TRY(blake2b_of(bytes)));
    return check_signatures(key, signature, bytes);
}

}  // namespace orvia::update
