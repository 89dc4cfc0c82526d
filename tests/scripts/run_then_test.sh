#!/usr/bin/env bash
# scripts/run, then scripts/test, then scripts/run again on one tree, with the real cmake and
# ninja, in a copy of the scripts over a small project of the same shape (the three programs
# scripts/run builds, one more target and one test): the second script configures nothing anew
# and builds only what the first did not, a warm run builds nothing, CI builds with warnings as
# errors. scripts/setup is a stub (nothing is installed).
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL $*" >&2; failures=$((failures + 1)); }

make_tree() {
  local tree=$1
  mkdir -p "$tree/scripts" "$tree/src" "$tree/native-host" "$tree/tests/peers/agent"
  cp "$top/scripts/run" "$top/scripts/test" "$tree/scripts/"
  cp -r "$top/scripts/lib" "$tree/scripts/lib"
  printf '#!/bin/sh\nexit 0\n' >"$tree/scripts/setup"
  chmod +x "$tree/scripts/setup"
  cp "$top/CMakePresets.json" "$tree/"
  printf '#include <cstdio>\nint main(int argc, char** argv) { for (int i = 1; i < argc; ++i) std::printf("%%s\\n", argv[i]); }\n' \
    >"$tree/main.cpp"
  cat >"$tree/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(shape LANGUAGES CXX)
option(ORVIA_WERROR "Treat compiler warnings as errors" OFF)
if(ORVIA_WERROR)
  add_compile_options(-Werror)
endif()
enable_testing()
add_executable(orvia main.cpp)
set_target_properties(orvia PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/src)
add_executable(orvia-host main.cpp)
set_target_properties(orvia-host PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/native-host)
add_executable(orvia_agent_stand_in main.cpp)
set_target_properties(orvia_agent_stand_in PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/peers/agent)
add_executable(only_for_tests main.cpp)
add_test(NAME runs COMMAND only_for_tests)
CMAKE
}

# The build steps a script's output shows ("[n/m] ..." lines of ninja).
steps() { grep -E '^\[[0-9]+/[0-9]+\] ' "$1" || true; }

tree=$scratch/tree
make_tree "$tree"
cd "$tree"
run() { env -u CI DISPLAY=:unused ORVIA_RESOURCE_DIR="$tree/resources-root" scripts/run "$@"; }

run --version >"$scratch/run1" 2>&1 || fail "scripts/run failed: $(cat "$scratch/run1")"
grep -qx -- '--version' "$scratch/run1" || fail "scripts/run did not start the program with its arguments"
cache=$(md5sum build/default/CMakeCache.txt build/default/build.ninja)

env -u CI scripts/test >"$scratch/test1" 2>&1 || fail "scripts/test after scripts/run failed: $(cat "$scratch/test1")"
[ "$(md5sum build/default/CMakeCache.txt build/default/build.ninja)" = "$cache" ] ||
  fail "scripts/test configured the tree anew: $(grep -i 'configur' "$scratch/test1")"
rebuilt=$(steps "$scratch/test1" | grep -E 'main\.cpp\.o|Linking.* (src/orvia|native-host/orvia-host|orvia_agent_stand_in)$' | grep -v only_for_tests || true)
[ -z "$rebuilt" ] || fail "scripts/test built again what scripts/run had built: $rebuilt"
steps "$scratch/test1" | grep -q only_for_tests || fail "scripts/test did not build the rest"

run --version >"$scratch/run2" 2>&1 || fail "the second scripts/run failed: $(cat "$scratch/run2")"
[ -z "$(steps "$scratch/run2")" ] || fail "a warm scripts/run built: $(steps "$scratch/run2")"

# CI: warnings are errors, in a tree of its own as in a clean clone.
CI=true scripts/test >"$scratch/ci" 2>&1 || fail "scripts/test under CI failed: $(cat "$scratch/ci")"
grep -qx 'ORVIA_WERROR:BOOL=ON' build/default/CMakeCache.txt || fail "CI does not build with warnings as errors"

if [ "$failures" -gt 0 ]; then
  echo "run_then_test: $failures failures" >&2
  exit 1
fi
echo "run_then_test: passed"
