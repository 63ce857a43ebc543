#!/usr/bin/env bash
# Builds and runs the soak (soak_bench.cpp): five minutes of the Hub's streamed traffic through the real
# program, its descriptors and memory sampled every 10 s. Without a display it runs under Xvfb inside a D-Bus
# session of its own. It prints figures and never fails on them.
#
#   bench/soak_bench.sh [SECONDS]                   300 by default
#   QV_BENCH_BUILD=build/x bench/soak_bench.sh      an already configured build (else build/release)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${QV_BENCH_BUILD:-build/release}
if [ -z "${QV_BENCH_BUILD:-}" ]; then
  cmake --preset release >/dev/null
fi
cmake --build "$build" --target soak_bench

bench="$(cd "$build" && pwd)/bench/soak_bench"
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$bench" "$@"
fi

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache"
dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" "$bench" "$@"
