#!/usr/bin/env bash
# Builds and runs the start-up benchmark (startup_bench.cpp): Quorvel against a bare WebKitGTK window, from
# process start to the Hub painted, and their memory once idle. Without a display it runs under Xvfb inside a
# D-Bus session of its own. It prints figures and ratios and never fails on them.
#
#   bench/startup_bench.sh [--runs N] [--idle SECONDS] [--verbose]
#   QV_BENCH_BUILD=build/x bench/startup_bench.sh    an already configured release build (else build/release)
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/window_bench.bash
run_window_bench startup_bench "$@"
