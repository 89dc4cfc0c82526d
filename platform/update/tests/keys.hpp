#pragma once
// Signing material made at test time: minisign's own key pairs and signatures (the tool the
// releases are signed with), and signatures assembled here from OpenSSL's Ed25519, so that a
// test can set each part (algorithm, key id, trusted comment) as it likes.

#include "platform/text/base64.hpp"
#include "platform/update/tests/tls_server.hpp"

#include <cstdlib>
#include <cstddef>
#include <filesystem>
#include <string>

#include <fmt/format.h>

namespace orvia::update::testing {

inline std::filesystem::path make_temp_folder() {
    std::string name = (std::filesystem::temp_directory_path() / "orvia-update-test.XXXXXX").string();
    return ::mkdtemp(name.data()) ? std::filesystem::path(name) : std::filesystem::path();
}

// A minisign key pair without a password in `folder`/<name>.{pub,sec}; the public key in the
// configuration's form (its comment line "untrusted comment: minisign public key: <ID>").
struct MinisignKey {
    std::filesystem::path secret;
    std::string pubkey;  // one Base64 line
};

inline MinisignKey make_minisign_key(const std::filesystem::path& folder, const std::string& name) {
    const auto pub = folder / (name + ".pub"), sec = folder / (name + ".sec");
    if (!run("minisign -G -W -f -p '" + pub.string() + "' -s '" + sec.string() + "' >/dev/null 2>&1")) return {};
    const std::string file = slurp(pub);
    const auto first_end = file.find('\n');
    const std::string key_line = file.substr(first_end + 1, 56);
    // minisign writes the id without leading zeros; the configuration's form has all 16 digits,
    // read from the key itself: bytes 2 to 9, the last first.
    const auto key = text::base64_decode(key_line);
    if (!key || key->size() != 42) return {};
    std::string id;
    for (int i = 9; i >= 2; --i) id += fmt::format("{:02X}", (*key)[static_cast<std::size_t>(i)]);
    return {sec, text::base64_encode("untrusted comment: minisign public key: " + id + "\n" + key_line + "\n")};
}

// minisign's signature of `file` (prehashed, or legacy with -l) as one Base64 line.
inline std::string minisign_sign(const MinisignKey& key, const std::filesystem::path& file, bool legacy = false) {
    const auto signature = file.string() + ".minisig";
    std::filesystem::remove(signature);
    if (!run("minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + key.secret.string() + "' -m '" +
             file.string() + "' -x '" + signature + "' -t 'release 1.2.0' >/dev/null 2>&1"))
        return {};
    return text::base64_encode(slurp(signature));
}

}  // namespace orvia::update::testing
