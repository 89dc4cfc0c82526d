// Information, encryption and MD5 commands through the plugin, as the interface calls them.

#include "plugins/misc/tests/plugin_fixture.hpp"

#include "libs/utils/fingerprint.hpp"
#include "plugins/misc/info.hpp"

#include <openssl/evp.h>
#include <sys/utsname.h>

#include <cstdlib>

namespace orvia::misc::testing {
namespace {

using nlohmann::json;

// An environment variable set for one test, restored after it.
class ScopedEnv {
public:
    // The old value is copied because setenv may invalidate the pointer getenv returned. Only the
    // name's pointer is kept, so it must outlive the object, as a literal does.
    ScopedEnv(const char* name, const std::string& value) : m_name(name) {
        if (const char* old = std::getenv(name)) m_old = old;
        ::setenv(name, value.c_str(), 1);
    }
    // An empty m_old means the variable was not set at all, which is restored by unsetting it; a
    // variable that was set but empty gets its empty value back.
    ~ScopedEnv() {
        if (m_old) ::setenv(m_name, m_old->c_str(), 1);
        else ::unsetenv(m_name);
    }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

// A failed call is reported but does not stop the test: the caller goes on with an empty string.
// The error is read only when the expectation fails, which is when there is one.
std::string value_of(const shell::CommandReply& reply) {
    EXPECT_TRUE(reply) << reply.error().message;
    return reply ? reply->get<std::string>() : std::string();
}

// The mirror of value_of: an unexpected success is reported with its value, and the empty text
// returned then fails the caller's comparison as well.
std::string error_of(const shell::CommandReply& reply) {
    EXPECT_FALSE(reply) << (reply ? reply->dump() : "");
    return reply ? std::string() : reply.error().message;
}

using Info = MiscPlugin;

TEST_F(Info, AppInfoHasTheSixteenFieldsInOrderFromPackageSystemAndFingerprint) {
    auto reply = call("get_app_info");
    ASSERT_TRUE(reply) << reply.error().message;
    std::vector<std::string> keys;
    for (const auto& [key, value] : reply->items()) {
        keys.push_back(key);
        EXPECT_TRUE(value.is_string()) << key;
    }
    // The vectors are compared in order, and this order is not alphabetical, so the reply has to
    // keep its keys as inserted; a plain nlohmann::json object would sort them.
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "version", "build_timestamp", "description", "authors",
                                              "crate_name", "target_arch", "platform", "os_version", "cpu_arch",
                                              "fingerprint", "host_name", "os_locale", "os_timezone", "env",
                                              "base_url"}));
    const auto& info = *reply;
    EXPECT_EQ(info["name"], "Talvoro");
    EXPECT_EQ(info["version"], "1.2.3-rc.1+b5");
    EXPECT_EQ(info["build_timestamp"], "1787302822");
    EXPECT_EQ(info["description"], "A desktop assistant");
    EXPECT_EQ(info["authors"], "The Orvia team");
    EXPECT_EQ(info["crate_name"], "Orvia");
    EXPECT_EQ(info["target_arch"], "x64");
    EXPECT_EQ(info["platform"], "linux");
    EXPECT_EQ(info["env"], "prod");
    EXPECT_EQ(info["base_url"], std::string(website_base_url()));
    // With position 0, rfind can match only at the start, which makes this a prefix check.
    EXPECT_EQ(std::string(website_base_url()).rfind("https://", 0), 0u);

    // The processor name is compared with what the kernel reports on the machine running the test,
    // whereas target_arch above is a fixed text.
    utsname names{};
    ASSERT_EQ(::uname(&names), 0);
    EXPECT_EQ(info["cpu_arch"], names.machine);
    EXPECT_EQ(value_of(call("get_cpu_arch")), names.machine);
    EXPECT_EQ(info["os_version"], value_of(call("get_long_os_version")));
    EXPECT_EQ(info["os_version"], utils::SystemInfo::current().long_os_version);

    // One fingerprint for the process: the same one analytics hashes.
    const std::string fingerprint = value_of(call("get_fingerprint"));
    EXPECT_EQ(info["fingerprint"], fingerprint);
    EXPECT_EQ(fingerprint, utils::device_fingerprint());
    EXPECT_EQ(fingerprint.size(), 32u);
    EXPECT_EQ(fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// Each block sets zone and locale, calls, and restores them on leaving. A value cached from the
// first call would show up as Asia/Shanghai or zh-CN in the second.
TEST_F(Info, AppInfoReadsTheSystemAnewOnEveryCall) {
    ::unsetenv("LANGUAGE");  // read before LC_ALL
    json first, second;
    {
        ScopedEnv zone("TZ", "Asia/Shanghai");
        ScopedEnv locale("LC_ALL", "zh_CN.UTF-8");
        auto reply = call("get_app_info");
        ASSERT_TRUE(reply);
        // Copied through text into a json that outlives the block's reply. Key order is lost here,
        // which does not matter because the fields are looked up by name.
        first = json::parse(reply->dump());
    }
    {
        ScopedEnv zone("TZ", "America/New_York");
        ScopedEnv locale("LC_ALL", "en_US.UTF-8");
        auto reply = call("get_app_info");
        ASSERT_TRUE(reply);
        second = json::parse(reply->dump());
    }
    EXPECT_EQ(first["os_timezone"], "Asia/Shanghai");
    EXPECT_EQ(second["os_timezone"], "America/New_York");
    // The POSIX name becomes a language tag: zh_CN.UTF-8 loses its encoding suffix and the
    // underscore turns into a hyphen.
    EXPECT_EQ(first["os_locale"], "zh-CN");
    EXPECT_EQ(second["os_locale"], "en-US");
    for (const char* fixed : {"name", "version", "build_timestamp", "fingerprint", "env", "base_url", "platform"})
        EXPECT_EQ(first[fixed], second[fixed]) << fixed;
}

TEST_F(Info, HomeFolderComesFromHomeElseThePasswordDatabase) {
    {
        ScopedEnv home("HOME", "/srv/some home");
        EXPECT_EQ(value_of(call("get_home_dir")), "/srv/some home");
    }
    {
        ScopedEnv home("HOME", "/srv/caf\xC3\xA9/\xFF");
        // The valid pair C3 A9 passes unchanged, while the lone FF, which can't occur in UTF-8,
        // comes back as U+FFFD (EF BF BD).
        EXPECT_EQ(value_of(call("get_home_dir")), "/srv/caf\xC3\xA9/\xEF\xBF\xBD");  // lossy UTF-8
    }
    {
        // An empty HOME counts as missing. The fallback depends on the account running the test,
        // so only an absolute path is asked for.
        ScopedEnv home("HOME", "");
        const std::string from_passwd = value_of(call("get_home_dir"));
        EXPECT_FALSE(from_passwd.empty());
        EXPECT_EQ(from_passwd.front(), '/');
    }
}

// Seals bytes the way any other holder of the key would, with OpenSSL alone.
std::string seal_elsewhere(std::string_view secret, std::string_view plaintext) {
    // The secret's SHA-256 digest is 32 bytes, exactly an AES-256 key, so a secret of any length
    // will do.
    unsigned char key[32];
    unsigned int key_length = 0;
    EVP_Digest(secret.data(), secret.size(), key, &key_length, EVP_sha256(), nullptr);
    // The 12-byte nonce, GCM's default length in OpenSSL, both feeds the cipher and opens the
    // token. After it come the ciphertext and the 16-byte tag, all in base64.
    std::string raw(12, '\x07');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, reinterpret_cast<const unsigned char*>(raw.data()));
    std::string sealed(plaintext.size() + 16, '\0');
    int length = 0;
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(sealed.data()), &length,
                      reinterpret_cast<const unsigned char*>(plaintext.data()), static_cast<int>(plaintext.size()));
    int tail = 0;
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(sealed.data()) + length, &tail);
    // The tag exists only once EncryptFinal has run. It fills the 16 bytes reserved behind the
    // ciphertext.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + plaintext.size());
    EVP_CIPHER_CTX_free(ctx);
    raw += sealed;
    // Base64 turns each started group of 3 bytes into 4 symbols, and EVP_EncodeBlock adds a NUL.
    // For "ok" the raw size is 12 + 2 + 16 = 30, so the buffer has 41 bytes and the resize leaves
    // 40.
    std::string text(4 * ((raw.size() + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                        reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
    text.resize(static_cast<std::size_t>(written));
    return text;
}

using Crypto = MiscPlugin;

TEST_F(Crypto, TextsRoundTripUnderTheSameSecretOnly) {
    struct Case {
        const char* name;
        std::string plaintext;
        json seal_secret;  // null: none
        json open_secret;
        bool opens;
    };
    // A null secret and an empty one are different keys here: a token sealed with "" opens with ""
    // but not without a secret.
    const Case cases[] = {
        {"empty, no secret", "", nullptr, nullptr, true},
        {"non-ASCII, no secret", "h\xC3\xA9llo \xE6\x97\xA5\xE6\x9C\xAC", nullptr, nullptr, true},
        {"with a secret", "top secret", "s3cret", "s3cret", true},
        {"empty secret is a secret", "x", "", "", true},
        {"secret on one side", "x", "s3cret", nullptr, false},
        {"empty secret against none", "x", "", nullptr, false},
        {"other secret", "x", "a", "b", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json seal_args{{"plaintext", c.plaintext}};
        // Sealing leaves the argument out when there is no secret, while opening passes an
        // explicit null, so both ways of giving none are covered.
        if (!c.seal_secret.is_null()) seal_args["secret"] = c.seal_secret;
        const std::string token = value_of(call("encrypt_string", seal_args));
        const auto n = c.plaintext.size();
        // The token holds 28 bytes besides the text, 12 of nonce and 16 of tag. An empty text
        // gives 4 * (30 / 3) = 40 symbols, and the 10 bytes of "top secret" give 4 * (40 / 3) =
        // 52.
        EXPECT_EQ(token.size(), 4 * ((n + 28 + 2) / 3));
        json open_args{{"encrypted", token}, {"secret", c.open_secret}};  // null secret = none
        auto opened = call("decrypt_string", open_args);
        if (c.opens) EXPECT_EQ(value_of(opened), c.plaintext);
        else EXPECT_EQ(error_of(opened), "decryption failed: invalid key or corrupted data");
    }
    // A fresh nonce each time: same length, different text.
    const std::string a = value_of(call("encrypt_string", {{"plaintext", "same"}}));
    const std::string b = value_of(call("encrypt_string", {{"plaintext", "same"}}));
    EXPECT_NE(a, b);
    EXPECT_EQ(a.size(), b.size());
}

TEST_F(Crypto, MalformedTokensGiveTheInvalidFormatTexts) {
    // Valid base64, but one byte short of the 28 that nonce and tag need even for an empty text.
    const std::string bytes27 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";  // 36 symbols: 27 bytes
    EXPECT_EQ(error_of(call("decrypt_string", {{"encrypted", bytes27}})), "invalid format: data too short");
    // The length is a multiple of four, so only the symbol is at fault: '*' is ASCII 42 and stands
    // at index 4.
    EXPECT_EQ(error_of(call("decrypt_string", {{"encrypted", "AAAA*AAA"}})),
              "invalid format: Invalid symbol 42, offset 4.");
    // The key is right and the tag matches, so decryption itself succeeds; the error comes from
    // the opened bytes, as FF can't begin a UTF-8 sequence.
    EXPECT_EQ(error_of(call("decrypt_string", {{"encrypted", seal_elsewhere("k", "\xFF\xFE")}, {"secret", "k"}})),
              "invalid format: invalid utf-8 sequence of 1 bytes from index 0");
    // Another party's token of UTF-8 text opens.
    EXPECT_EQ(value_of(call("decrypt_string", {{"encrypted", seal_elsewhere("k", "ok")}, {"secret", "k"}})), "ok");
}

TEST_F(Crypto, Md5IsLowerCaseHexOfTheUtf8Bytes) {
    EXPECT_EQ(value_of(call("md5_hash", {{"input", ""}})), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(value_of(call("md5_hash", {{"input", "abc"}})), "900150983cd24fb0d6963f7d28e17f72");
    // The letter é is hashed as its two UTF-8 bytes; a single Latin-1 byte E9 would give another
    // digest.
    EXPECT_EQ(value_of(call("md5_hash", {{"input", "\xC3\xA9"}})), "66ddcd97cfdeabb2f6fb8a999b4bc76f");
}

TEST_F(Crypto, MissingArgumentsAreTheBridgesArgumentErrors) {
    EXPECT_EQ(error_of(call("encrypt_string")),
              "invalid args `plaintext` for command `encrypt_string`: command encrypt_string missing required key plaintext");
    // Only the beginning is compared, which pins the argument and command names but leaves the
    // wording of the type error open.
    EXPECT_EQ(error_of(call("md5_hash", {{"input", 5}})).rfind("invalid args `input` for command `md5_hash`: ", 0), 0u);
}

}  // namespace
}  // namespace orvia::misc::testing
