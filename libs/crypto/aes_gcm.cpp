/*
 * Derives 32-byte keys from secrets and seals or opens byte sequences with AES-256-GCM. Both
 * directions borrow the calling thread's cipher context and initialise it with key and nonce
 * before feeding data. Sealing appends ciphertext and tag to the caller's buffer and restores its
 * old size if encryption fails; opening hands out plaintext only after the tag has verified. Bad
 * input comes back as a CryptoError, while a missing algorithm or a failed digest ends in fatal.
 */
#include "libs/crypto/aes_gcm.hpp"

#include "platform/base/fatal.hpp"

#include <openssl/evp.h>

#include <climits>
#include <memory>

namespace orvia::crypto {
namespace {

struct ContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using Context = std::unique_ptr<EVP_CIPHER_CTX, ContextDeleter>;

// Fetched once: the implicit fetch of EVP_aes_256_gcm() costs a lookup on every init.
const EVP_CIPHER* cipher() {
    // The static is initialised once even when threads race to it, and the fetched object is kept
    // for the life of the process.
    static EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (!fetched) fatal("AES-256-GCM is not available from OpenSSL");
    return fetched;
}

const EVP_MD* sha256() {
    static EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!fetched) fatal("SHA-256 is not available from OpenSSL");
    return fetched;
}

// One context per thread, reset for each use.
EVP_CIPHER_CTX* thread_context() {
    // Having one context per thread removes the need for a lock. Each init call sets key and nonce
    // anew, so a use that stopped halfway leaves nothing the next one depends on.
    thread_local Context context(EVP_CIPHER_CTX_new());
    if (!context) fatal("out of memory for a cipher context");
    return context.get();
}

CryptoError key_refused() { return {CryptoError::Kind::KeyDerivation, "Invalid Length"}; }
CryptoError seal_failed() { return {CryptoError::Kind::Encryption, "aead::Error"}; }
// Input too short for a tag and a tag that does not match give this same error, so a caller cannot
// tell them apart.
CryptoError open_failed() {
    return {CryptoError::Kind::Decryption, "invalid key or corrupted data"};
}

// EVP takes int lengths: feed large inputs in pieces.
constexpr std::size_t PIECE = std::size_t{1} << 30;

}  // namespace

// Hashing brings a secret of any length, the empty one included, to the exact key size of the
// cipher.
std::array<std::uint8_t, KEY_SIZE> derive_key(std::string_view secret) {
    std::array<std::uint8_t, KEY_SIZE> key{};
    unsigned int length = 0;
    if (EVP_Digest(secret.data(), secret.size(), key.data(), &length, sha256(), nullptr) != 1 ||
        length != KEY_SIZE)
        fatal("SHA-256 digest failed");
    return key;
}

Result<void, CryptoError> seal(std::span<const std::uint8_t> key,
                               std::span<const std::uint8_t, NONCE_SIZE> nonce,
                               std::string_view plaintext, std::vector<std::uint8_t>& out) {
    // The span carries its length only at run time, and OpenSSL reads 32 bytes from the pointer
    // without knowing how many there are.
    if (key.size() != KEY_SIZE) return fail(key_refused());
    if (plaintext.size() > MAX_PLAINTEXT) return fail(seal_failed());
    EVP_CIPHER_CTX* context = thread_context();
    if (EVP_EncryptInit_ex2(context, cipher(), key.data(), nonce.data(), nullptr) != 1)
        return fail(key_refused());

    // Whatever the caller already has in the buffer stays in front. With a 12-byte nonce there and
    // 5 bytes of plaintext, start is 12 and the buffer grows to 33.
    std::size_t start = out.size();
    out.resize(start + plaintext.size() + TAG_SIZE);
    auto* in = reinterpret_cast<const unsigned char*>(plaintext.data());
    // Taken after the resize, which may have moved the storage.
    unsigned char* write = out.data() + start;
    for (std::size_t done = 0; done < plaintext.size();) {
        // The cap keeps the cast to int in range: 2.5 GiB goes in as pieces of 1, 1 and 0.5 GiB.
        // An empty plaintext skips the loop and yields just a tag.
        int piece = static_cast<int>(std::min(PIECE, plaintext.size() - done));
        int written = 0;
        if (EVP_EncryptUpdate(context, write, &written, in + done, piece) != 1) {
            out.resize(start);
            return fail(seal_failed());
        }
        done += static_cast<std::size_t>(piece);
        write += written;
    }
    // GCM has no padding, so the final call adds no bytes and the tag lands right behind the
    // ciphertext. The tag can be read only after that call.
    int final_length = 0;
    if (EVP_EncryptFinal_ex(context, write, &final_length) != 1 ||
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, TAG_SIZE, write + final_length) != 1) {
        out.resize(start);
        return fail(seal_failed());
    }
    return {};
}

Result<std::string, CryptoError> open(std::span<const std::uint8_t> key,
                                      std::span<const std::uint8_t, NONCE_SIZE> nonce,
                                      std::span<const std::uint8_t> sealed) {
    if (key.size() != KEY_SIZE) return fail(key_refused());
    // Also keeps the subtraction below from wrapping. Exactly 16 bytes is valid and means an empty
    // plaintext.
    if (sealed.size() < TAG_SIZE) return fail(open_failed());
    EVP_CIPHER_CTX* context = thread_context();
    if (EVP_DecryptInit_ex2(context, cipher(), key.data(), nonce.data(), nullptr) != 1)
        return fail(key_refused());

    std::size_t length = sealed.size() - TAG_SIZE;
    std::string plaintext(length, '\0');
    auto* write = reinterpret_cast<unsigned char*>(plaintext.data());
    // What is written here is not yet authenticated; an early return drops the string.
    for (std::size_t done = 0; done < length;) {
        int piece = static_cast<int>(std::min(PIECE, length - done));
        int written = 0;
        if (EVP_DecryptUpdate(context, write, &written, sealed.data() + done, piece) != 1)
            return fail(open_failed());
        done += static_cast<std::size_t>(piece);
        write += written;
    }
    // The tag is only read by OpenSSL, whatever the const-less signature says.
    auto* tag = const_cast<std::uint8_t*>(sealed.data() + length);
    // The expected tag has to be set before the final call, because that call does the comparison.
    int final_length = 0;
    if (EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, TAG_SIZE, tag) != 1 ||
        EVP_DecryptFinal_ex(context, write, &final_length) != 1)
        return fail(open_failed());
    return plaintext;
}

}  // namespace orvia::crypto
