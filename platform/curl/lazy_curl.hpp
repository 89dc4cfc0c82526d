#pragma once
// libcurl's own header, for code that calls libcurl through these forwarders: the calls stay
// libcurl's, and libcurl itself is opened at the first of them.

#include "platform/base/lazy_library.hpp"

#include <curl/curl.h>

namespace orvia::curl {

// The library the forwarders open (for the tests that check what a start maps).
LazyLibrary& library();

}  // namespace orvia::curl
