#!/usr/bin/env bash
# The update package of this build, made as the update-package target makes it (with an extra
# tree holding a stand-in agent), signed by scripts/sign-update with a key made here and checked
# by minisign, then installed by the updater's install step over an older install of the same
# build: the older tree's own files are gone, and the installed program runs.
#   check-update-package.sh <build folder> <install tool> <package version>
set -euo pipefail
build=$1 tool=$2 version=$3
top=$(cd "$(dirname "$0")/../.." && pwd)
for needed in minisign tar base64; do
  command -v "$needed" >/dev/null || { echo "check-update-package: $needed is missing (scripts/setup installs it)" >&2; exit 127; }
done
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
check() { echo "check-update-package: $*" >&2; exit 1; }

extra=$scratch/extra
mkdir -p "$extra/lib/orvia/resources/agent"
printf '#!/bin/sh\n' >"$extra/lib/orvia/resources/agent/orvia-agent"
chmod 0755 "$extra/lib/orvia/resources/agent/orvia-agent"
package=$scratch/talvoro-$version-linux-x86_64.tar.gz
"$top/packaging/linux/make-update-package.sh" "$build" "$package" "$extra" >/dev/null

# Names relative to the prefix, the layout of an install.
tar -tzf "$package" >"$scratch/names"
for name in ./bin/orvia ./lib/orvia/resources/agent/orvia-host ./lib/orvia/resources/agent/orvia-agent \
            ./share/applications/app.orvia.desktop; do
  grep -qxF "$name" "$scratch/names" || check "the package lacks $name"
done
grep -v '^\./' "$scratch/names" && check "the package has names that do not start with ./"

minisign -G -W -p "$scratch/test.pub" -s "$scratch/test.key" >/dev/null
signature=$("$top/scripts/sign-update" "$package" "$scratch/test.key" "Talvoro $version" 2>/dev/null)
[ "$(printf '%s' "$signature" | base64 -d)" = "$(cat "$package.minisig")" ] || check "the printed signature is not the .minisig file"
minisign -V -p "$scratch/test.pub" -m "$package" >/dev/null || check "minisign does not verify the package"
[ "$(sed -n 2p "$package.minisig" | base64 -d | head -c 2)" = ED ] || check "the signature is not prehashed"
pubkey=$("$top/scripts/sign-update" --public-key "$scratch/test.pub")
printf '%s' "$pubkey" | base64 -d >"$scratch/pubkey"
[ "$(wc -c <"$scratch/pubkey")" -eq 114 ] || check "the public key setting is not 114 bytes decoded"
grep -qE '^untrusted comment: minisign public key: [0-9A-F]{16}$' "$scratch/pubkey" || check "the public key comment is not the configuration's form"
[ "$(sed -n 2p "$scratch/pubkey")" = "$(sed -n 2p "$scratch/test.pub")" ] || check "the public key line changed"

prefix=$scratch/opt/talvoro
cmake --install "$build" --prefix "$prefix" --strip >/dev/null
printf 'old' >"$prefix/lib/orvia/resources/agent/only-in-the-old-tree"
"$tool" "$package" "$prefix" || check "the install failed"
[ ! -e "$prefix/lib/orvia/resources/agent/only-in-the-old-tree" ] || check "the old tree was not replaced"
[ -x "$prefix/lib/orvia/resources/agent/orvia-agent" ] || check "the agent of the package is not installed"
[ "$(ls -A "$scratch/opt")" = talvoro ] || check "the install left $(ls -A "$scratch/opt" | tr '\n' ' ')"
out=$("$prefix/bin/orvia" --version) || check "the installed program does not run"
case $out in *"$version"*) ;; *) check "the installed program says '$out', not $version" ;; esac
echo "check-update-package: $out from the installed package"
