#pragma once
// What the updater takes from the context: its endpoint with the placeholders filled in, and the
// public key that every update's signature must verify against (a minisign public-key file,
// given as one line of standard Base64).

#include <string>
#include <string_view>

#include "platform/base/result.hpp"
#include "platform/update/check.hpp"
#include "platform/update/minisign.hpp"

namespace orvia::context {

inline constexpr std::string_view UPDATER_TARGET = update::TARGET;
inline constexpr std::string_view UPDATER_ARCH = update::ARCH;

using MinisignPublicKey = update::MinisignPublicKey;

// Checks the whole form: 114 decoded bytes, a comment line of 56 characters ending in the key id
// as 16 upper-case hexadecimal digits, a key line of 56 characters with "Ed", the id and the key.
[[nodiscard]] Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64);

// Replaces "{{current_version}}", "{{target}}" and "{{arch}}", raw or percent-encoded.
std::string expand_update_endpoint(std::string_view endpoint, std::string_view current_version,
                                   std::string_view target = UPDATER_TARGET,
                                   std::string_view arch = UPDATER_ARCH);

}  // namespace orvia::context
