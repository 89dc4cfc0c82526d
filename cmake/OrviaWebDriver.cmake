# orvia_webdriver_test(name SOURCES ... [LIBS ...] [TIMEOUT s])
# A GoogleTest program that drives the real `orvia` through WebKitWebDriver (tests/webdriver):
# one ctest entry, run inside tests/webdriver/run.sh (private home, Xvfb, private D-Bus), alone.
function(orvia_webdriver_test name)
  if(NOT ORVIA_BUILD_TESTS OR NOT TARGET orvia_webdriver)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE orvia_webdriver ${ARG_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  orvia_warnings(${name})
  add_dependencies(${name} orvia orvia-webdriver-launcher)
  add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/tests/webdriver/run.sh $<TARGET_FILE:${name}>)
  # Real windows and a real window manager: run alone, not beside parallel builds and tests.
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "gtk;e2e;webdriver" RUN_SERIAL TRUE)
endfunction()
