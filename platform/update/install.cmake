# Installing an update package: the gzip'd tar unpacked beside the prefix and swapped in.
find_package(ZLIB REQUIRED)

orvia_library(orvia_update_install
  SOURCES install.cpp
  LIBS orvia_base orvia_text orvia_fs fmt::fmt ZLIB::ZLIB)

if(ORVIA_BUILD_TESTS)
  # The program the tests install and keep running across an update.
  add_executable(orvia_update_test_program tests/test_program.cpp)
  orvia_warnings(orvia_update_test_program)
  # The install as a command, for the packaging test of the real install tree.
  add_executable(orvia_update_install_tool tests/install_tool.cpp)
  target_link_libraries(orvia_update_install_tool PRIVATE orvia_update_install)
  orvia_warnings(orvia_update_install_tool)
endif()
orvia_test(orvia_update_install_tests
  SOURCES tests/install_test.cpp
  LIBS orvia_update_install ZLIB::ZLIB)
if(TARGET orvia_update_install_tests)
  add_dependencies(orvia_update_install_tests orvia_update_test_program)
  target_compile_definitions(orvia_update_install_tests PRIVATE
    ORVIA_UPDATE_TEST_PROGRAM="$<TARGET_FILE:orvia_update_test_program>")
endif()
