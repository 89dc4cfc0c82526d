# Installing an update package: the gzip'd tar unpacked beside the prefix and swapped in.
find_package(ZLIB REQUIRED)

orvia_library(orvia_update_install
  SOURCES install.cpp
  LIBS orvia_base orvia_text orvia_fs fmt::fmt ZLIB::ZLIB)

orvia_test(orvia_update_install_tests
  SOURCES tests/install_test.cpp
  LIBS orvia_update_install)
