#!/usr/bin/env bash
# Builds and runs the soak (soak_bench.cpp): five minutes of the Hub's streamed traffic through the real
# program, its descriptors and memory sampled every 10 s. Without a display it runs under Xvfb inside a D-Bus
# session of its own. It prints figures and never fails on them.
#
#   bench/soak_bench.sh [SECONDS]                   300 by default
#   QV_BENCH_BUILD=build/x bench/soak_bench.sh      an already configured build (else build/release)
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/window_bench.bash
run_window_bench soak_bench "$@"
