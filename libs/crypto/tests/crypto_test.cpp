/*
 * Checks the token functions through their public results, and the sealing layer directly where a
 * case cannot be reached through them. Most tests reduce a result to one string, either the
 * plaintext marked as a success or the displayed error, and compare it with an exact text.
 * Malformed tokens are built by cutting and patching a valid one, so their expected offsets depend
 * on the 40-character token of an empty plaintext.
 */
#include "libs/crypto/crypto.hpp"

#include "libs/crypto/aes_gcm.hpp"
#include "libs/crypto/passphrase.hpp"
#include "platform/text/base64.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvia::crypto {
namespace {

using ::testing::MatchesRegex;
using Secret = std::optional<std::string>;

// The view points into the string inside the argument, which must outlive it. An absent secret
// stays absent and does not become an empty one.
std::optional<std::string_view> view(const Secret& secret) {
    if (!secret) return std::nullopt;
    return std::string_view(*secret);
}

const std::string WRONG_KEY = "decryption failed: invalid key or corrupted data";

// The "ok: " mark keeps a plaintext from passing for an error text, so one string comparison
// covers both outcomes.
std::string display_of(const Result<std::string, CryptoError>& result) {
    return result.ok() ? "ok: " + *result : result.error().display();
}

TEST(Crypto, RoundTripsAndTokenLengthsFollowThePlaintext) {
    const std::string cases[] = {"", "h", "héllo wörld ✓", std::string(64 * 1024, 'z')};
    // No secret, an empty one and an ordinary one: the first two must not be mixed up.
    const Secret secrets[] = {std::nullopt, std::string(), std::string("s3cret")};
    for (const std::string& plaintext : cases) {
        for (const Secret& secret : secrets) {
            auto token = encrypt(plaintext, view(secret));
            ASSERT_TRUE(token.ok()) << token.error().display();
            std::size_t decoded = NONCE_SIZE + plaintext.size() + TAG_SIZE;
            // Padded Base64 writes four characters for each started group of three bytes. One byte
            // of plaintext gives 12 + 1 + 16 = 29 bytes, hence 31 / 3 * 4 = 40 characters in
            // integer arithmetic.
            EXPECT_EQ(token->size(), (decoded + 2) / 3 * 4);
            EXPECT_EQ(display_of(decrypt(*token, view(secret))), "ok: " + plaintext);
        }
    }
    auto empty = encrypt("");
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->size(), 40u);
    // 28 bytes are nine full groups and one byte over, so the last group has two characters and
    // two padding signs.
    EXPECT_THAT(*empty, MatchesRegex("[A-Za-z0-9+/]{38}=="));
}

TEST(Crypto, EachEncryptionDrawsAFreshNonce) {
    auto a = encrypt("same", "key");
    auto b = encrypt("same", "key");
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(*a, *b);
    // 16 characters encode exactly the first 12 bytes, which are the nonce, so this compares the
    // nonces alone.
    EXPECT_NE(a->substr(0, 16), b->substr(0, 16));
    EXPECT_EQ(display_of(decrypt(*a, "key")), "ok: same");
    EXPECT_EQ(display_of(decrypt(*b, "key")), "ok: same");
}

TEST(Crypto, OnlyTheSameKeyOpensAToken) {
    const std::string passphrase(detail::default_passphrase());
    struct Case {
        Secret made_with;
        Secret opened_with;
        bool opens;
    };
    // Each pair is sealed with the first secret and opened with the second. No secret and an empty
    // secret must count as different keys in both directions.
    const Case cases[] = {
        {"one", "other", false},
        {"one", std::nullopt, false},
        {"one", "", false},
        {std::nullopt, "", false},
        {std::nullopt, "other", false},
        {"", std::nullopt, false},
        {std::nullopt, std::nullopt, true},
        {std::nullopt, passphrase, true},  // the default passphrase given explicitly: same key
        {passphrase, std::nullopt, true},
        {"", "", true},
    };
    for (const Case& c : cases) {
        auto token = encrypt("payload", view(c.made_with));
        ASSERT_TRUE(token.ok());
        EXPECT_EQ(display_of(decrypt(*token, view(c.opened_with))),
                  c.opens ? "ok: payload" : WRONG_KEY)
            << c.made_with.value_or("(none)") << " -> " << c.opened_with.value_or("(none)");
    }
}

TEST(Crypto, MalformedTokensAreInvalidFormat) {
    auto valid = encrypt("");
    ASSERT_TRUE(valid.ok());
    // Drops the two padding signs from the 40 characters.
    std::string unpadded = valid->substr(0, 38);
    // "AA==" decodes to one zero byte; "AB==" leaves bits set beyond the data.
    std::string trailing_bits = valid->substr(0, 36) + "AB==";
    struct Case {
        std::string token;
        std::string expected;
    };
    // The first two cases decode well but stay under the 28-byte minimum, the second by one byte.
    // The others fail in the decoder, which names the symbol by its character code: 33 is the
    // exclamation mark at offset 5, 10 the line feed at offset 20. Adding one character to a
    // complete token turns its first padding sign, symbol 61 at offset 38, into the error.
    const Case cases[] = {
        {"", "invalid format: data too short"},
        {text::base64_encode(std::string(27, 'x')), "invalid format: data too short"},
        {"AAAAA!" + valid->substr(6), "invalid format: Invalid symbol 33, offset 5."},
        {valid->substr(0, 20) + "\n" + valid->substr(21),
         "invalid format: Invalid symbol 10, offset 20."},
        {unpadded, "invalid format: Invalid padding"},
        {valid->substr(0, 36) + "AAAAA", "invalid format: Invalid input length: 41"},
        {*valid + "A", "invalid format: Invalid symbol 61, offset 38."},  // padding inside the text
        {trailing_bits, "invalid format: Invalid last symbol 66, offset 37."},
    };
    for (const Case& c : cases) EXPECT_EQ(display_of(decrypt(c.token)), c.expected) << c.token;
}

TEST(Crypto, AnyAlteredByteFailsAsDecryption) {
    auto token = encrypt("attack at dawn", "k");
    ASSERT_TRUE(token.ok());
    auto bytes = text::base64_decode(*token);
    ASSERT_TRUE(bytes.ok());
    // Covers all 42 bytes: 0 to 11 are the nonce, 12 to 25 the ciphertext and 26 to 41 the tag.
    // The altered bytes are encoded again, so the Base64 stays valid and the failure comes from
    // the tag check.
    for (std::size_t i = 0; i < bytes->size(); ++i) {
        std::vector<std::uint8_t> altered = *bytes;
        altered[i] ^= 0x01;
        EXPECT_EQ(display_of(decrypt(text::base64_encode(altered), "k")), WRONG_KEY)
            << "byte " << i;
    }
}

// A token sealed over bytes that are not UTF-8, as a foreign writer could make one.
std::string token_over(std::string_view bytes, std::string_view secret) {
    // A fixed nonce is enough here, as the token only has to be well formed. The steps repeat
    // those of encrypt without its UTF-8 check.
    std::array<std::uint8_t, NONCE_SIZE> nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    std::vector<std::uint8_t> token(nonce.begin(), nonce.end());
    EXPECT_TRUE(seal(derive_key(secret), nonce, bytes, token).ok());
    return text::base64_encode(token);
}

TEST(Crypto, PlaintextsThatAreNotUtf8AreInvalidFormat) {
    struct Case {
        std::string bytes;
        std::string expected;
    };
    // In order: a byte that cannot start a sequence, a three-byte sequence cut off by the end, an
    // encoded surrogate, and a four-byte sequence broken by a letter after three bytes. The index
    // counts bytes from the start of the plaintext.
    const Case cases[] = {
        {"\xff", "invalid format: invalid utf-8 sequence of 1 bytes from index 0"},
        {"ok\xe2\x82", "invalid format: incomplete utf-8 byte sequence from index 2"},
        {"a\xed\xa0\x80", "invalid format: invalid utf-8 sequence of 1 bytes from index 1"},
        {"ab\xf0\x9f\x98z", "invalid format: invalid utf-8 sequence of 3 bytes from index 2"},
    };
    for (const Case& c : cases) {
        // Sealing and opening use the same key, so the tag verifies and only the text check can
        // fail.
        EXPECT_EQ(display_of(decrypt(token_over(c.bytes, "k"), "k")), c.expected);
        // Our own encrypt refuses such a plaintext rather than make a token nobody can open.
        EXPECT_EQ(display_of(encrypt(c.bytes, "k")), c.expected);
    }
}

TEST(Crypto, CipherRefusalsBecomeKeyDerivationAndEncryptionErrors) {
    std::array<std::uint8_t, NONCE_SIZE> nonce{};
    // One byte short of a key. encrypt and decrypt always pass a hashed key of full size, so seal
    // and open are called directly.
    std::vector<std::uint8_t> short_key(31, 7);
    std::vector<std::uint8_t> out;
    auto sealed = seal(short_key, nonce, "x", out);
    ASSERT_FALSE(sealed.ok());
    EXPECT_EQ(sealed.error().display(), "key derivation failed: Invalid Length");
    // Long enough to hold a tag, which leaves the key as the only thing to refuse.
    std::vector<std::uint8_t> sealed_bytes(TAG_SIZE + 1);
    auto opened = open(short_key, nonce, sealed_bytes);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().display(), "key derivation failed: Invalid Length");

    // Longer than GCM can seal under one nonce; refused before any byte is read.
    static const char one_byte = 'x';
    // The view claims far more bytes than the single one behind it, so the test depends on encrypt
    // comparing the size before it scans or copies anything.
    std::string_view too_long(&one_byte, MAX_PLAINTEXT + 1);
    EXPECT_EQ(display_of(encrypt(too_long, "k")), "encryption failed: aead::Error");
}

TEST(Crypto, ErrorDisplayTextsArePrefixPlusDetail) {
    struct Case {
        CryptoError::Kind kind;
        const char* expected;
    };
    const Case cases[] = {
        {CryptoError::Kind::Encryption, "encryption failed: d"},
        {CryptoError::Kind::Decryption, "decryption failed: d"},
        {CryptoError::Kind::KeyDerivation, "key derivation failed: d"},
        {CryptoError::Kind::InvalidFormat, "invalid format: d"},
    };
    for (const Case& c : cases) EXPECT_EQ(CryptoError(c.kind, "d").display(), c.expected);
}

TEST(Crypto, ThreadsEncryptAndDecryptAtTheSameTime) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop changes it while threads run. Each thread has
        // its own secret, so cipher state leaking from one to another would show up as a failed
        // round trip.
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 300; ++i) {
                std::string plaintext = std::to_string(t) + ":" + std::to_string(i);
                std::string secret = "s" + std::to_string(t);
                auto token = encrypt(plaintext, secret);
                if (!token.ok() || display_of(decrypt(*token, secret)) != "ok: " + plaintext)
                    ++failures;
            }
        });
    }
    // The count is read only after all threads have ended.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace orvia::crypto
