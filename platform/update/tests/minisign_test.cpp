// Signatures made by minisign itself and by OpenSSL, verified over files and bytes.
#include "platform/update/minisign.hpp"

#include "platform/text/base64.hpp"
#include "platform/update/tests/keys.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace orvia::update {
namespace {

using testing::make_minisign_key;
using testing::minisign_sign;
using testing::run;
using testing::slurp;
using testing::spill;

// Verifies signatures in a temporary folder of its own, which also holds the keys and messages
// that the outside tools read and write. verify is the path the tests share: it parses the key and
// the signature, then checks the file.
class Minisign : public ::testing::Test {
protected:
    void SetUp() override {
        folder = testing::make_temp_folder();
        ASSERT_FALSE(folder.empty());
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    Result<void> verify(const std::string& pubkey, const std::string& signature, const std::filesystem::path& file) {
        const auto key = ORVIA_TRY(parse_minisign_public_key(pubkey));
        const auto parsed = ORVIA_TRY(parse_minisign_signature(signature));
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        auto by_file = verify_file(key, parsed, fd);
        ::close(fd);
        auto by_bytes = verify_bytes(key, parsed, slurp(file));
        // Each signature is checked twice, once through the open descriptor and once over the
        // bytes in memory, and the two must agree on success or failure. The caller gets the
        // result for the file, so the expected error texts apply to that one.
        EXPECT_EQ(by_file.ok(), by_bytes.ok());
        return by_file;
    }

    // Ed25519 by the openssl tool over `message`, 64 bytes.
    std::string openssl_sign(const std::string& message) {
        // Needs ed.pem in the folder beforehand, and overwrites "message" and "signed" on each
        // call. With -rawin the tool takes the input as the message itself, not as a digest made
        // earlier. An empty string means that the tool failed.
        spill(folder / "message", message);
        if (!run("cd '" + folder.string() + "' && openssl pkeyutl -sign -rawin -inkey ed.pem -in message -out signed"))
            return {};
        return slurp(folder / "signed");
    }

    std::filesystem::path folder;
};

TEST_F(Minisign, SignaturesOfTheMinisignToolVerifyPrehashedAndLegacy) {
    const auto key = make_minisign_key(folder, "release");
    const auto other = make_minisign_key(folder, "other");
    ASSERT_FALSE(key.pubkey.empty()) << "minisign is not installed";
    // Both files are 200003 bytes long and differ only in the last one, so a verifier that stops
    // short of the end would accept the tampered file.
    spill(folder / "package", std::string(200000, 'p') + "end");
    spill(folder / "tampered", std::string(200000, 'p') + "enD");
    // A legacy signature covers the file's bytes, a prehashed one their BLAKE2b-512 hash.
    for (const bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "prehashed");
        const std::string signature = minisign_sign(key, folder / "package", legacy);
        ASSERT_FALSE(signature.empty());
        const auto parsed = parse_minisign_signature(signature);
        ASSERT_TRUE(parsed.ok()) << parsed.error().message;
        EXPECT_EQ(parsed->algorithm, legacy ? SignatureAlgorithm::Legacy : SignatureAlgorithm::Prehashed);
        EXPECT_EQ(parsed->trusted_comment, "release 1.2.0");
        auto verified = verify(key.pubkey, signature, folder / "package");
        EXPECT_TRUE(verified.ok()) << verified.error().message;

        auto tampered = verify(key.pubkey, signature, folder / "tampered");
        ASSERT_FALSE(tampered.ok());
        EXPECT_EQ(tampered.error().message, "the signature does not match the package");

        auto foreign = verify(other.pubkey, signature, folder / "package");
        ASSERT_FALSE(foreign.ok());
        // Only the start of the message is compared, because the key id is new with each generated
        // key.
        EXPECT_TRUE(foreign.error().message.starts_with("the signature was made with another key (key id "))
            << foreign.error().message;
    }
}

// Signature files assembled from OpenSSL's Ed25519, each part set by the case.
TEST_F(Minisign, OpenSslSignedVectorsCheckAlgorithmKeyIdAndTrustedComment) {
    ASSERT_TRUE(run("cd '" + folder.string() + "' && openssl genpkey -algorithm ed25519 -out ed.pem && "
                    "openssl pkey -in ed.pem -pubout -outform DER -out ed.der"));
    const std::string der = slurp(folder / "ed.der");
    // An Ed25519 public key in DER is a fixed 12-byte header and the 32-byte key, so substr(12)
    // below yields the bare key.
    ASSERT_EQ(der.size(), 44u);
    // None of these bytes is zero, since a zero would end the literal early and shorten the id.
    const std::string id = "\x01\x02\x03\x04\x05\x06\x07\x08";
    // 2 bytes of algorithm, 8 of key id and 32 of key make 42 bytes, or 56 Base64 characters. The
    // id is written out with its last byte first, so 01 to 08 reads 0807060504030201 in the
    // comment line.
    const std::string key_line = text::base64_encode("Ed" + id + der.substr(12));
    const std::string pubkey = text::base64_encode("untrusted comment: minisign public key: 0807060504030201\n" + key_line + "\n");
    ASSERT_TRUE(parse_minisign_public_key(pubkey).ok());

    const std::string package = "the package bytes";
    spill(folder / "package", package);
    ASSERT_TRUE(run("cd '" + folder.string() + "' && openssl dgst -blake2b512 -binary -out hash package"));
    const std::string hash = slurp(folder / "hash");
    ASSERT_EQ(hash.size(), 64u);

    struct Case {
        const char* name;
        std::string algorithm;
        std::string key_id;
        bool sign_hash;              // the BLAKE2b-512 hash is signed, not the bytes
        std::string signed_comment;  // what the global signature covers after the signature
        std::string error;           // empty: verifies
    };
    const std::string comment = "timestamp:1797566697\tfile:package";
    // Each failing case departs from the valid file in one point. Where the label and the signed
    // data disagree, the signature itself is genuine but covers the wrong input. In the key id
    // case the signing key is still the right one, and the last byte 09 shows up first in the
    // message. In the last case the comment was signed with a trailing space that the file does
    // not have.
    for (const Case& c : {Case{"prehashed", "ED", id, true, comment, ""},
                          Case{"legacy", "Ed", id, false, comment, ""},
                          Case{"prehashed label over plain bytes", "ED", id, false, comment,
                               "the signature does not match the package"},
                          Case{"legacy label over the hash", "Ed", id, true, comment,
                               "the signature does not match the package"},
                          Case{"another key id", "ED", "\x01\x02\x03\x04\x05\x06\x07\x09", true, comment,
                               "the signature was made with another key (key id 0907060504030201, expected 0807060504030201)"},
                          Case{"trusted comment changed", "ED", id, true, comment + " ",
                               "the signature's trusted comment does not verify"}}) {
        SCOPED_TRACE(c.name);
        const std::string signature = openssl_sign(c.sign_hash ? hash : package);
        ASSERT_EQ(signature.size(), 64u);
        // The global signature covers the 64 raw signature bytes followed directly by the trusted
        // comment, which ties the comment to this one signature.
        const std::string global = openssl_sign(signature + c.signed_comment);
        // The file holds the same comment in every case; only the text that was signed varies.
        const std::string file = "untrusted comment: signature from openssl\n" +
                                 text::base64_encode(c.algorithm + c.key_id + signature) + "\ntrusted comment: " +
                                 comment + "\n" + text::base64_encode(global) + "\n";
        auto verified = verify(pubkey, text::base64_encode(file), folder / "package");
        if (c.error.empty()) {
            EXPECT_TRUE(verified.ok()) << verified.error().message;
        } else {
            ASSERT_FALSE(verified.ok());
            EXPECT_EQ(verified.error().message, c.error);
        }
    }
}

TEST_F(Minisign, MalformedSignatureFilesAreRefused) {
    // 2 + 72 = 74 bytes: algorithm, 8 bytes of key id and a 64-byte signature. The filler letters
    // are no real signature, which is enough here because parsing looks at the form alone.
    const std::string line = text::base64_encode("ED" + std::string(72, 'x'));
    const std::string global = text::base64_encode(std::string(64, 'g'));
    struct Case {
        std::string signature;
        std::string error;
    };
    for (const Case& c : {
             // After the two Base64 cases come a file without its global signature line, a wrong
             // first line, and a payload of 42 bytes instead of 74. The "RS" payload has the right
             // length, so only its algorithm can be at fault. The 9000 letters are valid Base64,
             // so that case depends on the length limit.
             Case{"not base64!", "the update's signature is not standard Base64"},
             Case{"", "the update's signature is not standard Base64"},
             Case{text::base64_encode("untrusted comment: x\n" + line + "\ntrusted comment: t\n"),
                  "the update's signature is not a minisign signature file"},
             Case{text::base64_encode("comment: x\n" + line + "\ntrusted comment: t\n" + global + "\n"),
                  "the update's signature is not a minisign signature file"},
             Case{text::base64_encode("untrusted comment: x\n" + text::base64_encode("ED" + std::string(40, 'x')) +
                                      "\ntrusted comment: t\n" + global + "\n"),
                  "the update's signature is not a minisign signature file"},
             Case{text::base64_encode("untrusted comment: x\n" + text::base64_encode("RS" + std::string(72, 'x')) +
                                      "\ntrusted comment: t\n" + global + "\n"),
                  "the update's signature uses an algorithm other than Ed25519"},
             Case{std::string(9000, 'A'), "the update's signature is too long to be a minisign signature"},
         }) {
        auto parsed = parse_minisign_signature(c.signature);
        ASSERT_FALSE(parsed.ok()) << c.error;
        EXPECT_EQ(parsed.error().message, c.error);
    }
    // The last line may lack its line feed, as a hand-copied file does.
    EXPECT_TRUE(parse_minisign_signature(text::base64_encode("untrusted comment: x\n" + line + "\ntrusted comment: t\n" + global)).ok());
}

}  // namespace
}  // namespace orvia::update
