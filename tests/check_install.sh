#!/usr/bin/env bash
# `cmake --install` lays the program, its desktop entry, AppStream metainfo, icons, manual page,
# copyright file and changelog out where desktops and Debian look for them; Debian's validators
# accept the entry and the metainfo, man formats the page without a warning, and the program
# answers --version and --help without a display.
set -euo pipefail
build=$1
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR=$stage cmake --install "$build" --prefix /usr >/dev/null
id=example.tarnwick.clipwell
status=0
for file in bin/clipwell share/applications/$id.desktop share/metainfo/$id.metainfo.xml \
  share/icons/hicolor/scalable/apps/$id.svg \
  share/icons/hicolor/{16x16,24x24,32x32,48x48,64x64,128x128,256x256}/apps/$id.png \
  share/man/man1/clipwell.1.gz share/doc/clipwell/copyright share/doc/clipwell/changelog.gz \
  share/lintian/overrides/clipwell share/clipwell/yt-dlp-release-key.asc; do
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

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
[[ -n $version ]] || { echo "no project version in $build/CMakeCache.txt"; status=1; }

# --version and --help need no display: none is there, and Qt's platform is left to its default.
bare=(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM)
answer=$("${bare[@]}" "$stage/usr/bin/clipwell" --version 2>&1) ||
  { echo "clipwell --version failed: $answer"; status=1; }
# The first line is the program's own; the second names the yt-dlp it would ask.
[[ $(head -n 1 <<<"$answer") == "clipwell $version" && $(sed -n 2p <<<"$answer") == "yt-dlp: "?* &&
  $(wc -l <<<"$answer") -eq 2 ]] || { echo "clipwell --version says: $answer"; status=1; }
answer=$("${bare[@]}" "$stage/usr/bin/clipwell" --help 2>&1) ||
  { echo "clipwell --help failed: $answer"; status=1; }
for expected in "Usage: clipwell [options] [link]" "--help" "--version" "--update-ytdlp" "link"; do
  grep -qF -- "$expected" <<<"$answer" || { echo "clipwell --help lacks \"$expected\""; status=1; }
done

# The yt-dlp release key is the one of that fingerprint, and the installed program finds it beside
# its own prefix without being told: with nothing at the releases address, the update fails on the
# fetch, in one line and without a display, where the program of the build folder, which has no
# key beside it, fails on the key.
key=$stage/usr/share/clipwell/yt-dlp-release-key.asc
if command -v gpg >/dev/null; then
  mkdir -m 700 "$stage/gnupg"
  gpg --homedir "$stage/gnupg" --batch --with-colons --show-keys "$key" 2>/dev/null |
    grep -qx 'fpr:::::::::AC0CBBE6848D6A873464AF4E57CF65933B5A7581:' ||
    { echo "the yt-dlp release key is not the one of its fingerprint"; status=1; }
fi
nowhere=(env -u CLIPWELL_YTDLP_KEY CLIPWELL_YTDLP_RELEASES=http://127.0.0.1:1/ XDG_DATA_HOME=$stage/data)
for program in "$stage/usr/bin/clipwell" "$build/clipwell"; do
  code=0
  answer=$("${bare[@]}" "${nowhere[@]}" "$program" --update-ytdlp 2>"$stage/errors") || code=$?
  said=$(<"$stage/errors")
  if [[ $program == "$build/clipwell" ]]; then
    expected="yt-dlp was not updated: the yt-dlp release key * cannot be read *"
  else
    expected="yt-dlp was not updated: * could not be fetched from http://127.0.0.1:1/*"
  fi
  # shellcheck disable=SC2053
  [[ $code -eq 1 && -z $answer && $(wc -l <<<"$said") -eq 1 && $said == $expected ]] ||
    { echo "$program --update-ytdlp gave $code, printed \"$answer\" and said: $said"; status=1; }
done

# A line it refuses is a usage error, said without a display too.
code=0
answer=$("${bare[@]}" "$stage/usr/bin/clipwell" --bogus 2>&1) || code=$?
[[ $code -eq 2 && $answer == *"Unknown option 'bogus'"* ]] ||
  { echo "clipwell --bogus gave $code: $answer"; status=1; }

# With no display to open it says so in one line, naming what it looked at, and ends with 1:
# with Qt's platform left to its default, with xcb asked for, and with a display that is not there.
absent=4711
while [[ -e /tmp/.X11-unix/X$absent || -e /tmp/.X$absent-lock ]]; do absent=$((absent + 1)); done
no_display="clipwell: cannot open the display"
cases=(
  "${bare[*]}|$no_display (DISPLAY is not set, WAYLAND_DISPLAY is not set)"
  "${bare[*]} QT_QPA_PLATFORM=xcb|$no_display (DISPLAY is not set, WAYLAND_DISPLAY is not set, QT_QPA_PLATFORM is \"xcb\")"
  "${bare[*]} DISPLAY=:$absent|$no_display (DISPLAY is \":$absent\", WAYLAND_DISPLAY is not set)"
)
errors=$stage/errors
for case in "${cases[@]}"; do
  read -ra environment <<<"${case%%|*}"
  expected=${case#*|}
  code=0
  answer=$("${environment[@]}" "$stage/usr/bin/clipwell" 2>"$errors") || code=$?
  said=$(<"$errors")
  [[ $code -eq 1 && -z $answer && $said == "$expected" ]] ||
    { echo "with ${environment[*]:1} clipwell gave $code, printed \"$answer\" and said: $said"; status=1; }
done

# The manual page: compressed as Debian wants, formatted without a warning, with its sections.
page=$stage/usr/share/man/man1/clipwell.1.gz
gzip -t "$page" || status=1
warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
[[ -z $warnings ]] || { echo "man warns about clipwell.1:"; echo "$warnings"; status=1; }
text=$(MANWIDTH=80 man -l "$page" 2>/dev/null | col -b)
for expected in NAME SYNOPSIS DESCRIPTION OPTIONS FILES "EXIT STATUS" "--version" "--help" \
  "clipwell.conf" "password.key" "_qrtx.exe" "_qrtx.part" "clipwell $version"; do
  grep -qF -- "$expected" <<<"$text" || { echo "the manual page lacks \"$expected\""; status=1; }
done

# The changelog speaks of this version first.
doc=$stage/usr/share/doc/clipwell
first=$(gzip -dc "$doc/changelog.gz" | head -n 1)
[[ $first == "clipwell ($version) "* ]] || { echo "the changelog begins: $first"; status=1; }

# The copyright file is machine-readable, gives every licence it names a paragraph of its own,
# and every file it points to is installed.
copyright=$doc/copyright
[[ $(head -n 1 "$copyright") == "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ]] ||
  { echo "the copyright file is not machine-readable"; status=1; }
for licence in $(sed -n 's/^License: *//p' "$copyright" | sort -u); do
  [[ $(grep -c "^License: $licence\$" "$copyright") -ge 2 ]] ||
    { echo "the copyright file names $licence without its text"; status=1; }
done
for file in $(grep -o '/usr/share/doc/clipwell/[^ ,;"]*[^ ,;".]' "$copyright" | sort -u); do
  [[ -s $stage$file ]] || { echo "the copyright file points to $file, which is not installed"; status=1; }
done
exit $status
