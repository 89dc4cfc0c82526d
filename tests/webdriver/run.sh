#!/usr/bin/env bash
# Runs a WebDriver test program: a private home and runtime folder, stand-ins for the desktop's
# helper programs (nothing of the real desktop is registered or opened), a private X session
# with a private D-Bus bus (scripts/virtual-display).
#   run.sh <test program> [args...]
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
command -v WebKitWebDriver >/dev/null || { echo "webdriver: WebKitWebDriver is missing (scripts/setup installs webkit2gtk-driver)" >&2; exit 127; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/run" "$scratch/bin"
chmod 700 "$scratch/run"
for helper in xdg-open xdg-mime xdg-settings update-desktop-database; do
  printf '#!/bin/sh\nexit 0\n' >"$scratch/bin/$helper"
  chmod 755 "$scratch/bin/$helper"
done
export HOME=$scratch/home XDG_RUNTIME_DIR=$scratch/run PATH=$scratch/bin:$PATH LANG=C.UTF-8
unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME WAYLAND_DISPLAY ORVIA_SHELL_BACKEND
"$top/scripts/virtual-display" "$@"
