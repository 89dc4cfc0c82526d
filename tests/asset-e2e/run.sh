#!/usr/bin/env bash
# A private home and runtime folder and a private X session for the asset-load test.
#   run.sh <orvia-asset-e2e>
set -euo pipefail
program=$1
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/run"
chmod 700 "$scratch/run"
export HOME=$scratch/home XDG_RUNTIME_DIR=$scratch/run
unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME
exec "$top/scripts/virtual-display" "$program"
