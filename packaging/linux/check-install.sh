#!/usr/bin/env bash
# Installs the build into a scratch DESTDIR and checks what a package would ship: exactly the
# expected files, a launcher and an AppStream file that pass their validators.
#   check-install.sh <build folder>
set -euo pipefail
build=$1
for tool in desktop-file-validate appstreamcli; do
  command -v "$tool" >/dev/null || { echo "check-install: $tool is missing (scripts/setup installs it)" >&2; exit 127; }
done
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

DESTDIR=$scratch/root cmake --install "$build" --prefix /usr >"$scratch/install.log"
(cd "$scratch/root" && find . -type f -o -type l | sed 's|^\./|/|' | LC_ALL=C sort) >"$scratch/installed"
LC_ALL=C sort >"$scratch/expected" <<'LIST'
/usr/bin/orvia
/usr/bin/orvia-host
/usr/lib/orvia/gstreamer-1.0/libgstorviaasset.so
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
for program in orvia orvia-host; do
  [ -x "$root/bin/$program" ] || { echo "check-install: $program is not executable" >&2; exit 1; }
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
echo "check-install: $(wc -l <"$scratch/installed") files installed and valid"
