#!/usr/bin/env bash
# Makes the Linux update package: the build installed (stripped) into a staging folder exactly as
# `cmake --install --prefix P` lays out P (bin/, lib/orvia/, share/), packed as a gzip'd tar with
# names relative to P ("./bin/orvia"), sorted, owned by root. The updater unpacks it beside the
# running program's prefix and swaps it in. Sign the result with scripts/sign-update.
#   make-update-package.sh <build folder> <output .tar.gz> [extra tree]
# An extra tree (laid out like P) is copied over the staging folder before packing: the agent
# runtime and its tools, which this repository does not build (see the README's Installing).
set -euo pipefail
build=$1 output=$2 extra=${3:-}
staging=$(mktemp -d "${TMPDIR:-/tmp}/orvia-update-package.XXXXXX")
trap 'rm -rf "$staging"' EXIT
cmake --install "$build" --prefix "$staging/tree" --strip >"$staging/install.log" ||
  { cat "$staging/install.log" >&2; exit 1; }
if [ -n "$extra" ]; then cp -a "$extra/." "$staging/tree/"; fi
tar --sort=name --owner=0 --group=0 --numeric-owner -C "$staging/tree" -czf "$output.tmp" .
mv -f "$output.tmp" "$output"
echo "update package: $output"
