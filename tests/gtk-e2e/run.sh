#!/usr/bin/env bash
# The end-to-end test: a private home and runtime folder, a private X session, the test program.
#   run.sh <orvia-gtk-e2e> <artifact folder>
set -euo pipefail
program=$1 out=$2
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
command -v import >/dev/null || { echo "gtk-e2e: ImageMagick's import is missing (scripts/setup installs it)" >&2; exit 127; }
mkdir -p "$out"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/run"
chmod 700 "$scratch/run"
export HOME=$scratch/home XDG_RUNTIME_DIR=$scratch/run
unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME
exec "$top/scripts/virtual-display" "$program" --out "$out"
