/*
 * Forwards both calls to the update library with their arguments unchanged, so callers get its
 * parsing rules, placeholder rules and errors as they are.
 */
#include "context/updater.hpp"

namespace orvia::context {

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64) {
    return update::parse_minisign_public_key(base64);
}

std::string expand_update_endpoint(std::string_view endpoint, std::string_view current_version,
                                   std::string_view target, std::string_view arch) {
    return update::expand_endpoint(endpoint, current_version, target, arch);
}

}  // namespace orvia::context
