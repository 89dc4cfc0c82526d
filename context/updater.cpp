#include "context/updater.hpp"

#include "platform/text/base64.hpp"

#include <cstdio>
#include <vector>

namespace orvia::context {

namespace {

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    if (text.empty()) return fail("not standard Base64");
    auto bytes = text::base64_decode(text);
    if (!bytes) return fail("not standard Base64");
    return bytes;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64) {
    auto decoded = base64_decode(base64);
    if (!decoded) return fail("updater public key: " + decoded.error().message);
    const std::string file(decoded->begin(), decoded->end());
    if (file.size() != 114 || file[56] != '\n' || file[113] != '\n')
        return fail("updater public key: expected two lines of 56 characters");
    const std::string comment = file.substr(0, 56);
    const std::string key_line = file.substr(57, 56);
    auto key = base64_decode(key_line);
    if (!key || key->size() != 42 || (*key)[0] != 'E' || (*key)[1] != 'd')
        return fail("updater public key: the key line is not an Ed25519 minisign key");
    MinisignPublicKey out;
    std::copy(key->begin() + 2, key->begin() + 10, out.key_id.begin());
    std::copy(key->begin() + 10, key->end(), out.ed25519.begin());
    // minisign shows the id as a little-endian 64-bit number.
    char hex[17];
    for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02X", out.key_id[7 - i]);
    if (comment.substr(40) != std::string_view(hex, 16))
        return fail("updater public key: the comment line does not end with the key id");
    return out;
}

std::string expand_update_endpoint(std::string_view endpoint, std::string_view current_version,
                                   std::string_view target, std::string_view arch) {
    std::string out(endpoint);
    for (const auto& [name, value] : {std::pair{std::string_view("current_version"), current_version},
                                      std::pair{std::string_view("target"), target},
                                      std::pair{std::string_view("arch"), arch}}) {
        replace_all(out, "{{" + std::string(name) + "}}", value);
        replace_all(out, "%7B%7B" + std::string(name) + "%7D%7D", value);
        replace_all(out, "%7b%7b" + std::string(name) + "%7d%7d", value);
    }
    return out;
}

}  // namespace orvia::context
