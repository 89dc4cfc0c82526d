#!/usr/bin/env bash
# scripts/run twice on a copy of this tree with a build folder of its own (ccache makes the first
# build cheap where the suite's build filled the cache): the second run, with nothing changed,
# builds nothing (no object compiled, no program linked).
# Usage: warm_run_test.sh ON|OFF   (whether the suite's own build treats warnings as errors: the
# copy is configured alike, so that its compiles are the ones ccache holds)
set -euo pipefail
werror=${1:-OFF}
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Where the suite's build had ccache take paths relative to a base folder above the tree, the
# copy stands at the same relative place below a base folder of its own, so that its compiles are
# the same to ccache.
tree=$scratch/tree
case ${CCACHE_BASEDIR:-} in
  "") ;;
  *) case $top/ in
       "${CCACHE_BASEDIR%/}"/*) tree=$scratch/${top#"${CCACHE_BASEDIR%/}"/}; export CCACHE_BASEDIR=$scratch ;;
       *) unset CCACHE_BASEDIR ;;
     esac ;;
esac
mkdir -p "$tree"
# The sources only: the files git knows of (and new ones it does not ignore), else all but build/.
if git -C "$top" rev-parse --show-toplevel >/dev/null 2>&1; then
  (cd "$top" && git ls-files -z --cached --others --exclude-standard | grep -zv '^build/' |
     xargs -0 cp --parents -t "$tree") || { echo "warm_run: cannot copy the tree" >&2; exit 1; }
else
  tar -C "$top" --exclude=./build -cf - . | tar -C "$tree" -xf - || { echo "warm_run: cannot copy the tree" >&2; exit 1; }
fi
printf '#!/bin/sh\nexit 0\n' >"$tree/scripts/setup"  # the suite's own setup has installed everything
cd "$tree"
ci=()
[ "$werror" = ON ] && ci=(CI=true)
run() { env -u CI "${ci[@]}" DISPLAY=:unused ORVIA_RESOURCE_DIR="$scratch/resources-root" scripts/run --version; }

run >"$scratch/first" 2>&1 || { cat "$scratch/first" >&2; echo "FAIL the first scripts/run failed" >&2; exit 1; }
grep -q '^Talvoro ' "$scratch/first" || { cat "$scratch/first" >&2; echo "FAIL the program did not answer --version" >&2; exit 1; }
run >"$scratch/second" 2>&1 || { cat "$scratch/second" >&2; echo "FAIL the second scripts/run failed" >&2; exit 1; }
built=$(grep -E '^\[[0-9]+/[0-9]+\] (Building|Linking)' "$scratch/second" || true)
if [ -n "$built" ]; then
  echo "FAIL a warm scripts/run built:" >&2
  echo "$built" >&2
  exit 1
fi
echo "warm_run: passed"
