# Shared target helpers: warnings, tests and benchmarks are declared the same way everywhere.

function(orvia_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow=local -Wnon-virtual-dtor
                                           -Wno-missing-field-initializers)
  if(ORVIA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# orvia_library(name SOURCES ... [LIBS ...] [INTERFACE])
function(orvia_library name)
  cmake_parse_arguments(ARG "INTERFACE" "" "SOURCES;LIBS" ${ARGN})
  if(ARG_INTERFACE)
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_LIBS})
  else()
    add_library(${name} STATIC ${ARG_SOURCES})
    target_link_libraries(${name} PUBLIC ${ARG_LIBS})
    orvia_warnings(${name})
  endif()
endfunction()

# The sanitizers' options for a test whose program loads the toolkit (GTK, WebKit, GStreamer):
# its libraries are not instrumented, so the sanitizers are told about their own caches and
# threads.
set(ORVIA_SANITIZER_SUPPRESSIONS ${CMAKE_CURRENT_LIST_DIR}/sanitizers)
set(ORVIA_TOOLKIT_SANITIZER_ENVIRONMENT
    "LSAN_OPTIONS=suppressions=${ORVIA_SANITIZER_SUPPRESSIONS}/toolkit-lsan.supp"
    "TSAN_OPTIONS=suppressions=${ORVIA_SANITIZER_SUPPRESSIONS}/toolkit-tsan.supp")

# orvia_test(name SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [TOOLKIT])
# One GoogleTest executable; each test case becomes a CTest test. TOOLKIT: the program loads
# the toolkit's libraries (see orvia_toolkit_test).
function(orvia_test name)
  if(NOT ORVIA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "TOOLKIT" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  orvia_warnings(${name})
  # An empty value drops out of the list, so LABELS is added only when it has one (an empty
  # LABELS took ENVIRONMENT for its value).
  set(properties TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${properties})
  if(ARG_TOOLKIT)
    # The discovery script splits a list given in PROPERTIES into separate words, so the
    # environment is set on the discovered cases by a script that runs after it.
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_toolkit_environment.cmake)
    # No list before the program is built: ctest then shows the discovery's own "not built" test.
    file(WRITE ${script}
         "if(${name}_TESTS)\n"
         "  set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT \"${ORVIA_TOOLKIT_SANITIZER_ENVIRONMENT}\")\n"
         "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  endif()
endfunction()

# orvia_bench(name SOURCES ... [LIBS ...]): built, not run by ctest.
function(orvia_bench name)
  if(NOT ORVIA_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
  orvia_warnings(${name})
endfunction()

# orvia_toolkit_test(test): a test whose programs load the toolkit's libraries (GTK, WebKit,
# GStreamer) runs with the sanitizers told about their own caches and threads, and with a critical
# message of GLib or GTK (a failed assertion such as a widget destroyed twice) ending the program.
function(orvia_toolkit_test test)
  set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT ${ORVIA_TOOLKIT_SANITIZER_ENVIRONMENT}
               "G_DEBUG=fatal-criticals")
endfunction()

# orvia_soname(out file): the name the dynamic linker knows a shared library by (its SONAME),
# for a library the program opens itself at first use.
function(orvia_soname out file)
  execute_process(COMMAND objdump -p ${file} OUTPUT_VARIABLE dump RESULT_VARIABLE failed ERROR_QUIET)
  if(failed OR NOT dump MATCHES "SONAME +([^ \n]+)")
    message(FATAL_ERROR "no SONAME found in ${file}")
  endif()
  set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()
