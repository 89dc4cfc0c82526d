#pragma once
// OpenSSL's libcrypto for code that calls it through these forwarders: the calls stay
// OpenSSL's, and libcrypto itself is opened by the first of them.

#include "platform/base/lazy_library.hpp"

namespace orvia::openssl {

// The library the forwarders open (for the tests that check what a start maps).
LazyLibrary& crypto_library();

}  // namespace orvia::openssl
