# The update check, the package download and the minisign signature; the install comes from
# install.cmake.
orvia_library(orvia_update
  SOURCES check.cpp download.cpp minisign.cpp
  LIBS orvia_base orvia_text orvia_fs orvia_json orvia_curl orvia_openssl orvia_semver orvia_update_install
       fmt::fmt nlohmann_json::nlohmann_json)

orvia_test(orvia_update_tests
  SOURCES tests/minisign_test.cpp tests/check_test.cpp tests/tls_server.cpp
  LIBS orvia_update TIMEOUT 120)
