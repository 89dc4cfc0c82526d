// The forwarders against the real libcrypto: it is opened by the first call and answers as
// OpenSSL does.
#include "platform/openssl/lazy_crypto.hpp"

#include "platform/base/tests/mapped_library.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace {

std::string hex(const unsigned char* bytes, unsigned size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < size; ++i) {
        // High half first, so the byte 0x90 becomes "90".
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// Holds only while no forwarder has run in this process, so a test that calls one must not come
// before it.
TEST(LazyCrypto, LibcryptoIsOpenedByTheFirstCallAndDigestsAsOpenSslDoes) {
    ASSERT_FALSE(orvia::testing::library_mapped("libcrypto.so"));
    EXPECT_FALSE(orvia::openssl::crypto_library().loaded());
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned size = 0;
    // Arguments are evaluated before the call, so EVP_md5() is the forwarder that opens the
    // library here. The digest call then sets size to 16, which gives 32 hex digits.
    ASSERT_EQ(EVP_Digest("abc", 3, digest.data(), &size, EVP_md5(), nullptr), 1);
    EXPECT_TRUE(orvia::testing::library_mapped("libcrypto.so"));
    EXPECT_EQ(hex(digest.data(), size), "900150983cd24fb0d6963f7d28e17f72");
    ASSERT_EQ(EVP_Digest("abc", 3, digest.data(), &size, EVP_sha256(), nullptr), 1);
    EXPECT_EQ(hex(digest.data(), size), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(LazyCrypto, ComparisonsAndRandomBytesPassThrough) {
    EXPECT_EQ(CRYPTO_memcmp("same", "same", 4), 0);
    EXPECT_NE(CRYPTO_memcmp("same", "sane", 4), 0);
    std::array<unsigned char, 32> a{}, b{};
    ASSERT_EQ(RAND_bytes(a.data(), static_cast<int>(a.size())), 1);
    ASSERT_EQ(RAND_bytes(b.data(), static_cast<int>(b.size())), 1);
    // Two independent draws of 32 bytes are equal with a chance of 1 in 2^256, so a match means
    // the buffers were not filled.
    EXPECT_NE(a, b);
    unsigned char text[8] = {};
    // Three bytes become four characters, and a terminating NUL is written after them but not
    // counted; the string built on the next line relies on it.
    EXPECT_EQ(EVP_EncodeBlock(text, reinterpret_cast<const unsigned char*>("orv"), 3), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text)), "b3J2");
    EXPECT_EQ(EVP_DecodeBlock(text, reinterpret_cast<const unsigned char*>("b3J2"), 4), 3);
}

// AES-256-GCM through every forwarder of the cipher path, against a known answer (the first
// test case of the GCM specification with a 256-bit zero key: empty text, zero nonce).
TEST(LazyCrypto, AesGcmSealsAsOpenSslDoes) {
    const std::array<unsigned char, 32> key{};
    const std::array<unsigned char, 12> nonce{};
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    ASSERT_NE(context, nullptr);
    // No call sets the nonce length, because 12 bytes is the default for GCM.
    ASSERT_EQ(EVP_EncryptInit_ex2(context, EVP_aes_256_gcm(), key.data(), nonce.data(), nullptr), 1);
    int written = 0;
    unsigned char out[16];
    // Without an update call the text is empty and no ciphertext is written, but this step
    // completes the tag, so it must come before the tag is fetched.
    ASSERT_EQ(EVP_EncryptFinal_ex(context, out, &written), 1);
    std::array<unsigned char, 16> tag{};
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, 16, tag.data()), 1);
    EXPECT_EQ(hex(tag.data(), 16), "530f8afbc74536b9a963b4f1c4cb738b");
    EVP_CIPHER_CTX_free(context);
}

}  // namespace
