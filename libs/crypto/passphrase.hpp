#pragma once
// The default passphrase, a build setting (ORVIA_DEFAULT_CRYPTO_PASSPHRASE). Never log it.

#include <string_view>

namespace orvia::crypto::detail {

std::string_view default_passphrase() noexcept;

}  // namespace orvia::crypto::detail
