# The update check, the package download and the minisign signature; the install comes from
# install.cmake (a stand-in answers until that part is built in).
set(orvia_update_sources check.cpp download.cpp minisign.cpp)
if(TARGET orvia_update_install)
  set(orvia_update_installer orvia_update_install)
else()
  list(APPEND orvia_update_sources install_pending.cpp)
  set(orvia_update_installer)
endif()
orvia_library(orvia_update
  SOURCES ${orvia_update_sources}
  LIBS orvia_base orvia_text orvia_fs orvia_json orvia_curl orvia_openssl orvia_semver ${orvia_update_installer}
       fmt::fmt nlohmann_json::nlohmann_json)

orvia_test(orvia_update_tests
  SOURCES tests/minisign_test.cpp tests/check_test.cpp tests/tls_server.cpp
  LIBS orvia_update TIMEOUT 120)
