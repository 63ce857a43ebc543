#!/usr/bin/env bash
# Installs the built program into a temporary prefix, makes the Debian package, checks the installed files
# with the desktop's own validators and the package with lintian, and runs the installed program in a real
# window against the fake site: the Hub must load from the installation (given the sample Hub's demo steps,
# which an installation leaves out) and answer "app_info", its settings page must write a login item that
# names the installed program and its icon, and the window must carry an icon.
# Run by ctest inside scripts/test's X server and D-Bus session.
#
#   install_test.sh BUILD_FOLDER FAKE_SITE_PROGRAM
set -euo pipefail
build=$1 fake_site=$2
id=es.brivok.quorvel

work=$(mktemp -d /tmp/quorvel-install.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  # The program's web processes end a moment after it and may still be writing their caches meanwhile.
  for _ in $(seq 1 50); do
    rm -rf "$work" 2>/dev/null && break
    sleep 0.1
  done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "install test: $*" >&2
  for log in "$work"/*.log; do
    [ -s "$log" ] && { echo "--- $(basename "$log")" >&2; tail -n 40 "$log" >&2; }
  done
  exit 1
}
# Waits up to $1 seconds for the command after it to succeed.
eventually() {
  local seconds=$1
  shift
  for _ in $(seq 1 $((seconds * 10))); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# The installation and the package, from the build that is already there.
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || fail "cmake --install failed"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" 2>&1 ||
  fail "cpack -G DEB failed"
debs=("$work"/package/*.deb)
[ -f "${debs[0]}" ] || fail "cpack made no package"
deb=${debs[0]}

for file in bin/quorvel bin/quorvel-child-guard share/quorvel/hub/index.html share/applications/$id.desktop \
  share/metainfo/$id.metainfo.xml share/quorvel/icons/32x32.png share/quorvel/icons/128x128.png \
  share/quorvel/icons/128x128@2x.png; do
  [ -f "$prefix/$file" ] || fail "the installation has no $file"
done
for size in 16 24 32 48 64 128 256; do
  icon=$prefix/share/icons/hicolor/${size}x${size}/apps/$id.png
  [ "$(identify -format '%wx%h' "$icon" 2>/dev/null)" = "${size}x${size}" ] || fail "$icon is not ${size}x${size}"
done

desktop-file-validate "$prefix/share/applications/$id.desktop" || fail "desktop-file-validate refused the entry"
appstreamcli validate --no-net "$prefix/share/metainfo/$id.metainfo.xml" >"$work/appstream.log" 2>&1 ||
  fail "appstreamcli refused the metadata"
# The login item and the launcher entry name the icon and the desktop file by the application identifier.
grep -qx "Icon=$id" "$prefix/share/applications/$id.desktop" || fail "the desktop entry names another icon"

info=$(dpkg-deb --info "$deb")
depends=$(sed -n 's/^ Depends: //p' <<<"$info")
for lib in libc6 libwebkit2gtk-4.1-0 libgtk-3-0 libcurl4 libsecret-1-0 libzip4; do
  grep -q "\b$lib\b" <<<"$depends" || fail "the package does not depend on $lib: $depends"
done
contents=$(dpkg-deb --contents "$deb")
for file in ./usr/bin/quorvel ./usr/share/quorvel/hub/index.html ./usr/share/applications/$id.desktop \
  ./usr/share/doc/quorvel-desktop/copyright ./usr/share/doc/quorvel-desktop/changelog.gz \
  ./usr/share/man/man1/quorvel.1.gz ./usr/share/man/man1/quorvel-child-guard.1.gz; do
  grep -q " $file\$" <<<"$contents" || fail "the package lacks $file"
done
apt-get install --simulate "$deb" >"$work/apt.log" 2>&1 || fail "apt can't install the package"
# Debian's own checker: an error fails the test; warnings are printed for whoever looks.
if ! lintian --fail-on error --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1; then
  fail "lintian found errors in the package: $(grep '^E: ' "$work/lintian.log" | tr '\n' ' ')"
fi
grep '^[WE]: ' "$work/lintian.log" || true

# A desktop of the test's own: fresh folders, and a stand-in browser that writes what it is asked to open.
export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME/applications" "$XDG_CACHE_HOME"
opened=$work/opened.txt
# shellcheck disable=SC2016 # the stand-in writes its own "$1"
printf '#!/bin/sh\nprintf "%%s\\n" "$1" >>"%s"\n' "$opened" >"$work/browser"
chmod +x "$work/browser"
printf '[Desktop Entry]\nType=Application\nName=Report browser\nExec=%s %%u\nMimeType=x-scheme-handler/https;\n' \
  "$work/browser" >"$XDG_DATA_HOME/applications/qv-report-browser.desktop"
printf '[Default Applications]\nx-scheme-handler/https=qv-report-browser.desktop\n' >"$XDG_CONFIG_HOME/mimeapps.list"

"$fake_site" --port 0 >"$work/site.out" 2>"$work/site.log" &
pids+=($!)
eventually 10 test -s "$work/site.out" || fail "the fake site didn't start"
base_url=$(head -n 1 "$work/site.out")

# The installed Hub takes no steps by itself; this run gives it the sample Hub's demo steps, so that it
# reports without a click.
[ ! -e "$prefix/share/quorvel/hub/demo-steps.js" ] || fail "the installation holds the Hub's demo steps"
cp "$(dirname "$0")/../tests/e2e/hub/demo-steps.js" "$prefix/share/quorvel/hub/"
unset QUORVEL_HUB_DIR ORX_RUNTIME_DIR
QUORVEL_REMOTE=$base_url QUORVEL_DOWNLOADS_URL=$base_url QUORVEL_START_PATH="/?tell=1" \
  "$prefix/bin/quorvel" >"$work/quorvel.log" 2>&1 &
app=$!
pids+=("$app")

# The Hub's pages report to the site, which prints each report on its standard output.
eventually 90 grep -q '^/api/test-report/app_info' "$work/site.out" 2>/dev/null || fail "the installed Hub never reported"
report=$(grep -m 1 '^/api/test-report/app_info' "$work/site.out")
python3 - "$report" "$base_url" <<'EOF' || fail "the Hub's report is wrong: $report"
import json, sys, urllib.parse
url, base = sys.argv[1], sys.argv[2]
query = urllib.parse.parse_qs(urllib.parse.urlsplit(url).query)
if "info" not in query:
    sys.exit(f"no app_info answer: {query}")
info = json.loads(query["info"][0])
want = {"version": "0.4.0", "platform": "linux", "remote": base}
wrong = {k: info.get(k) for k in want if info.get(k) != want[k]}
if wrong:
    sys.exit(f"app_info answered {info}")
EOF

# The settings page turned starting with the computer on: the login item names the installed program and
# the icon the installation ships.
eventually 60 grep -q '^/api/test-report/startup_set' "$work/site.out" ||
  fail "the settings page never reported: $(cat "$work/site.out")"
grep -q '^/api/test-report/startup_set?startup=%7B%22enabled%22%3Atrue%2C' "$work/site.out" ||
  fail "turning on starting with the computer failed: $(cat "$work/site.out")"
entry=$XDG_CONFIG_HOME/autostart/$id.desktop
[ -f "$entry" ] || fail "no login item at $entry"
grep -qxF "Exec=\"$prefix/bin/quorvel\" \"--at-login\"" "$entry" || fail "the login item starts another program: $(cat "$entry")"
grep -qx "Icon=$id" "$entry" || fail "the login item names another icon: $(cat "$entry")"
kill -0 "$app" 2>/dev/null || fail "the installed program ended"

# The main window's icon, as the window manager reads it; other tests may show windows on the same display.
window=
for candidate in $(xwininfo -root -tree | sed -n 's/^ *\(0x[0-9a-f]*\) "Quorvel".*/\1/p'); do
  if [ "$(xprop -id "$candidate" _NET_WM_PID 2>/dev/null)" = "_NET_WM_PID(CARDINAL) = $app" ]; then
    window=$candidate
    break
  fi
done
[ -n "$window" ] || fail "the installed program shows no window called Quorvel"
icon=$(xprop -id "$window" _NET_WM_ICON 2>&1 | head -c 200 || true)
grep -q '_NET_WM_ICON(CARDINAL) = ' <<<"$icon" || fail "the window has no icon: $icon"

echo "install test: installed, packaged and ran from $prefix"
