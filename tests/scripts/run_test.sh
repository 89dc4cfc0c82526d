#!/usr/bin/env bash
# scripts/run in a copy of the repository's scripts, with stubs for scripts/setup and cmake: what
# it builds, and where it puts the agent and orvia-host. The stub cmake "builds" by writing the
# programs a build would make; the stub application notes that it was started.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL $case_name: $*" >&2; failures=$((failures + 1)); }

REAL_AGENT=$'#!/bin/sh\n# a real agent runtime the user put here\n'
OLD_STAND_IN='an older build of orvia-agent-stand-in'

make_tree() {
  local tree=$1
  mkdir -p "$tree/scripts" "$tree/stubs"
  cp "$top/scripts/run" "$tree/scripts/run"
  cp -r "$top/scripts/lib" "$tree/scripts/lib"
  printf '#!/bin/sh\nexit 0\n' >"$tree/scripts/setup"
  cat >"$tree/stubs/cmake" <<'STUB'
#!/bin/sh
echo "$*" >>"$CMAKE_CALLS"
[ "$1" = "--build" ] || exit 0
mkdir -p build/default/src build/default/native-host build/default/tests/peers/agent
printf '#!/bin/sh\necho "$@" >"$APP_STARTED"\n' >build/default/src/orvia
printf 'orvia-host of this build\n' >build/default/native-host/orvia-host
printf 'stand-in of this build: {"service":"orvia-agent-stand-in"}\n' >build/default/tests/peers/agent/orvia_agent_stand_in
chmod +x build/default/src/orvia build/default/native-host/orvia-host build/default/tests/peers/agent/orvia_agent_stand_in
STUB
  chmod +x "$tree/scripts/run" "$tree/scripts/setup" "$tree/stubs/cmake"
}

# name | agent already there ("" none, "real", "old") | the old marker beside it | ORVIA_RESOURCE_DIR used
cases=(
  "no agent yet||no|no"
  "a real agent beside the old marker|real|yes|no"
  "a real agent|real|no|no"
  "an older stand-in|old|yes|no"
  "a resource folder named by ORVIA_RESOURCE_DIR||no|yes"
)
for row in "${cases[@]}"; do
  IFS='|' read -r case_name agent marker named <<<"$row"
  tree=$scratch/$(echo "$case_name" | tr ' ' '-')
  make_tree "$tree"
  resource_env=()
  resources=$tree/build/default/src/resources/agent
  if [ "$named" = yes ]; then
    resource_env=("ORVIA_RESOURCE_DIR=$tree/elsewhere")
    resources=$tree/elsewhere/resources/agent
  fi
  mkdir -p "$resources"
  case $agent in
    real) printf '%s' "$REAL_AGENT" >"$resources/orvia-agent" ;;
    old) printf '%s\n' "$OLD_STAND_IN" >"$resources/orvia-agent" ;;
  esac
  [ "$marker" = yes ] && touch "$resources/.development-stand-in"

  if ! (cd "$tree" && env -u ORVIA_RESOURCE_DIR "${resource_env[@]}" PATH="$tree/stubs:$PATH" \
          CMAKE_CALLS="$tree/cmake-calls" APP_STARTED="$tree/app-started" DISPLAY=:stub \
          scripts/run orvia://open/x >"$tree/run-output" 2>&1); then
    fail "scripts/run failed: $(cat "$tree/run-output")"
    continue
  fi

  built=$(grep -- '^--build ' "$tree/cmake-calls" || true)
  [[ "$built" =~ ^--build\ --preset\ default\ .*--target\ orvia\ orvia-host\ orvia_agent_stand_in$ ]] ||
    fail "built other targets than the three it runs: ${built:-nothing}"
  [ "$(cat "$tree/app-started" 2>/dev/null)" = "orvia://open/x" ] || fail "the application was not started with its arguments"
  cmp -s "$tree/build/default/native-host/orvia-host" "$resources/orvia-host" || fail "orvia-host is not beside the agent"
  [ ! -e "$resources/.development-stand-in" ] || fail "the old marker is still there"
  if [ "$agent" = real ]; then
    [ "$(cat "$resources/orvia-agent")" = "$(printf '%s' "$REAL_AGENT")" ] || fail "the real agent was replaced"
    ! grep -q 'stand-in agent' "$tree/run-output" || fail "it says the stand-in serves beside a real agent"
  else
    cmp -s "$tree/build/default/tests/peers/agent/orvia_agent_stand_in" "$resources/orvia-agent" ||
      fail "the stand-in of this build is not the agent"
    grep -q 'using the development stand-in agent' "$tree/run-output" || fail "it does not say the stand-in serves"
  fi
  if [ "$named" = yes ] && [ -e "$tree/build/default/src/resources/agent/orvia-agent" ]; then
    fail "an agent was put in the build's own folder although ORVIA_RESOURCE_DIR names another"
  fi
  # A second run changes nothing that the first one placed.
  (cd "$tree" && env -u ORVIA_RESOURCE_DIR "${resource_env[@]}" PATH="$tree/stubs:$PATH" \
     CMAKE_CALLS="$tree/cmake-calls" APP_STARTED="$tree/app-started" DISPLAY=:stub scripts/run >/dev/null 2>&1) ||
    fail "the second run failed"
  if [ "$agent" = real ]; then
    [ "$(cat "$resources/orvia-agent")" = "$(printf '%s' "$REAL_AGENT")" ] || fail "the second run replaced the real agent"
  fi
done
if [ "$failures" -gt 0 ]; then
  echo "run_test: $failures failures" >&2
  exit 1
fi
echo "run_test: ${#cases[@]} cases passed"
