#!/usr/bin/env bash
# Builds and runs the start-up benchmark (startup_bench.cpp): Quorvel against a bare WebKitGTK window, from
# process start to the Hub painted, and their memory once idle. Without a display it runs under Xvfb inside a
# D-Bus session of its own. It prints figures and ratios and never fails on them.
#
#   bench/startup_bench.sh [--runs N] [--idle SECONDS] [--verbose]
#   QV_BENCH_BUILD=build/x bench/startup_bench.sh    an already configured release build (else build/release)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${QV_BENCH_BUILD:-build/release}
if [ -z "${QV_BENCH_BUILD:-}" ]; then
  cmake --preset release >/dev/null
fi
cmake --build "$build" --target startup_bench

bench="$(cd "$build" && pwd)/bench/startup_bench"
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$bench" "$@"
fi

# The session's services (the keyring the program asks for its session, the accessibility bus) start with
# a home of their own, so that the run leaves nothing in the real one.
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache"
dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" "$bench" "$@"
