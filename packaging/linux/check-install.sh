#!/usr/bin/env bash
# Installs the build into a scratch DESTDIR as the README says (stripped) and checks what a
# package would ship: exactly the expected files, a launcher and an AppStream file that pass their
# validators, and a program that, started from its prefix, finds its resource folder: orvia-host
# deployed, and an agent put where the README says (the stand-in agent here) started.
#   check-install.sh <build folder> <stand-in agent>
set -euo pipefail
build=$1 stand_in=$2
for tool in desktop-file-validate appstreamcli python3; do
  command -v "$tool" >/dev/null || { echo "check-install: $tool is missing (scripts/setup installs it)" >&2; exit 127; }
done
scratch=$(mktemp -d)
orvia_pid=
cleanup() {
  if [ -n "$orvia_pid" ]; then
    kill -KILL "$orvia_pid" 2>/dev/null || true
    { wait "$orvia_pid"; } 2>/dev/null || true
  fi
  for agent in $(agent_pids); do kill -KILL "$agent" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT
agent_pids() {
  local exe
  for exe in /proc/[0-9]*/exe; do
    [ "$(readlink "$exe" 2>/dev/null)" = "${agent:-}" ] && { exe=${exe#/proc/}; echo "${exe%/exe}"; }
  done
  return 0
}

DESTDIR=$scratch/root cmake --install "$build" --prefix /usr --strip >"$scratch/install.log"
(cd "$scratch/root" && find . -type f -o -type l | sed 's|^\./|/|' | LC_ALL=C sort) >"$scratch/installed"
LC_ALL=C sort >"$scratch/expected" <<'LIST'
/usr/bin/orvia
/usr/lib/orvia/gstreamer-1.0/libgstorviaasset.so
/usr/lib/orvia/resources/agent/orvia-host
/usr/lib/orvia/web-extensions/liborvia-web-extension.so
/usr/share/applications/app.orvia.desktop
/usr/share/icons/hicolor/128x128/apps/app.orvia.png
/usr/share/icons/hicolor/256x256/apps/app.orvia.png
/usr/share/icons/hicolor/32x32/apps/app.orvia.png
/usr/share/metainfo/app.orvia.Talvoro.metainfo.xml
LIST
if ! diff -u "$scratch/expected" "$scratch/installed"; then
  echo "check-install: the installed files differ from the expected list" >&2
  exit 1
fi
root=$scratch/root/usr
for program in bin/orvia lib/orvia/resources/agent/orvia-host; do
  [ -x "$root/$program" ] || { echo "check-install: $program is not executable" >&2; exit 1; }
  file -L "$root/$program" | grep -q ', stripped' || { echo "check-install: $program is not stripped" >&2; exit 1; }
done
for size in 32 128 256; do
  file "$root/share/icons/hicolor/${size}x${size}/apps/app.orvia.png" | grep -q "PNG image data, $size x $size" ||
    { echo "check-install: the ${size}x${size} icon is not a $size-pixel PNG" >&2; exit 1; }
done
# WebKit and GStreamer load these by one entry point each; the program finds them from bin/../lib.
for entry in web-extensions/liborvia-web-extension.so:webkit_web_extension_initialize \
             gstreamer-1.0/libgstorviaasset.so:gst_plugin_orviaasset_get_desc; do
  nm -D --defined-only "$root/lib/orvia/${entry%%:*}" | grep -qw "${entry#*:}" ||
    { echo "check-install: ${entry%%:*} does not export ${entry#*:}" >&2; exit 1; }
done
desktop-file-validate "$root/share/applications/app.orvia.desktop"
appstreamcli validate --no-net "$root/share/metainfo/app.orvia.Talvoro.metainfo.xml"
launcher=$root/share/applications/app.orvia.desktop
for line in 'Name=Talvoro' 'Exec=orvia %U' 'Icon=app.orvia' 'MimeType=x-scheme-handler/orvia;'; do
  grep -qxF "$line" "$launcher" || { echo "check-install: the launcher lacks $line" >&2; exit 1; }
done
# The installed program answers without starting anything.
"$root/bin/orvia" --version | grep -q '^Talvoro ' || { echo "check-install: orvia --version failed" >&2; exit 1; }

# Started from its prefix, in a home of its own with no display, the program finds the resource
# folder beside it: it deploys the installed orvia-host and starts the agent put there.
agent=$root/lib/orvia/resources/agent/orvia-agent
cp "$stand_in" "$agent"
chmod 755 "$agent"
home=$scratch/home
mkdir -p "$home/run" "$home/bin"
chmod 700 "$home/run"
for helper in xdg-open xdg-mime update-desktop-database xdg-settings; do  # no desktop registration changes
  printf '#!/bin/sh\nexit 0\n' >"$home/bin/$helper"
  chmod 755 "$home/bin/$helper"
done
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
env -i HOME="$home" XDG_RUNTIME_DIR="$home/run" PATH="$home/bin:/usr/bin:/bin" LANG=C.UTF-8 \
  ORVIA_SHELL_BACKEND=headless ORVIA_AGENT_PORT="$port" "$root/bin/orvia" >"$scratch/orvia.out" 2>&1 &
orvia_pid=$!
log=$home/.local/share/app.orvia/logs/orvia.$(date -u +%Y-%m-%d).log
started='[Gateway] Agent started successfully: port='
for _ in $(seq 600); do
  grep -qF "$started" "$log" 2>/dev/null && break
  kill -0 "$orvia_pid" 2>/dev/null || break
  sleep 0.1
done
installed_fail() {
  echo "check-install: the installed program $*" >&2
  echo "--- its output:" >&2; cat "$scratch/orvia.out" >&2
  echo "--- its log:" >&2; cat "$log" >&2 2>/dev/null || true
  exit 1
}
grep -qF "$started" "$log" 2>/dev/null || installed_fail "did not start the agent from lib/orvia/resources/agent"
spawned=$(sed -n 's/.*\[Gateway\] Agent process spawned: pid=Some(\([0-9]*\)).*/\1/p' "$log" | head -n1)
[ -n "$spawned" ] && [ "$(readlink "/proc/$spawned/exe")" = "$agent" ] ||
  installed_fail "started another agent than $agent (pid ${spawned:-none})"
! grep -qF 'Missing bundled binary: resources/agent/orvia-host' "$log" || installed_fail "did not find its orvia-host"
cmp -s "$root/lib/orvia/resources/agent/orvia-host" "$home/.orvia/bin/orvia-host" ||
  installed_fail "did not deploy its orvia-host into the agent home"
kill -TERM "$orvia_pid"
status=0
wait "$orvia_pid" || status=$?
orvia_pid=
[ "$status" -eq 0 ] || installed_fail "ended with status $status on SIGTERM"
echo "check-install: $(wc -l <"$scratch/installed") files installed and valid; the installed program started its agent"
