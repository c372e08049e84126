#!/usr/bin/env bash
# `cmake --install` lays the program, its desktop entry, AppStream metainfo and icons out where
# desktops look for them, and Debian's validators accept the entry and the metainfo.
set -euo pipefail
build=$1
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR=$stage cmake --install "$build" --prefix /usr >/dev/null
id=example.tarnwick.clipwell
status=0
for file in bin/clipwell share/applications/$id.desktop share/metainfo/$id.metainfo.xml \
  share/icons/hicolor/scalable/apps/$id.svg \
  share/icons/hicolor/{16x16,24x24,32x32,48x48,64x64,128x128,256x256}/apps/$id.png; do
  [[ -s $stage/usr/$file ]] || { echo "missing: /usr/$file"; status=1; }
done
[[ -x $stage/usr/bin/clipwell ]] || { echo "not executable: /usr/bin/clipwell"; status=1; }
for size in 16 24 32 48 64 128 256; do
  actual=$(identify -format '%wx%h' "$stage/usr/share/icons/hicolor/${size}x${size}/apps/$id.png")
  [[ $actual == "${size}x${size}" ]] || { echo "icon ${size}x${size} is $actual"; status=1; }
done
desktop=$stage/usr/share/applications/$id.desktop
# Hints are advice; warnings and errors fail.
if desktop-file-validate "$desktop" | grep -v ': hint: '; then status=1; fi
grep -qx 'Exec=clipwell %u' "$desktop" || { echo "Exec does not take a link"; status=1; }
appstreamcli validate --no-net --pedantic "$stage/usr/share/metainfo/$id.metainfo.xml" || status=1
exit $status
