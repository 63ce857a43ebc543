#!/usr/bin/env bash
# The child guard's soak, with the full figures the tests run only a few times:
#   - the guard alone, a stubborn program with ten stubborn children each in a session of its own, its
#     lifeline closed: 200 stops (QV_GUARD_STOPS), with two busy loops per core beside it;
#   - ten stubborn editors, each with a stubborn child in a session of its own, Quorvel ended by SIGTERM with
#     two busy loops per core beside it, three times; none of the twenty may be left 3 s after each end.
# Each prints how many stops left processes behind. Uses an already built tree (build/debug, or
# QV_BENCH_BUILD), runs the real-window part under Xvfb in a D-Bus session of its own when there is no
# display.
#
#   bench/guard_soak.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QV_BENCH_BUILD:-build/debug}
cores=$(nproc)

burners=()
stop_burners() {
  for pid in "${burners[@]}"; do kill "$pid" 2>/dev/null || true; done
  burners=()
}
trap stop_burners EXIT
for _ in $(seq $((2 * cores))); do
  (while :; do :; done) &
  burners+=($!)
done
echo "guard alone, $((2 * cores)) busy loops:"
QV_GUARD_STOPS=${QV_GUARD_STOPS:-200} "$build/platform/process_test" --gtest_filter='GuardAlone.*' |
  grep -E 'stops left|chain|OK|FAILED' || true
stop_burners

# The real-window case makes its own load, while Quorvel ends.
echo "ten stubborn editors, Quorvel ended by SIGTERM, $((2 * cores)) busy loops:"
run=("$build/tests/e2e/orx_exit_e2e_test" --gtest_filter='OrxInRealWindows.TenStubbornEditorTreesEndWithQuorvelOnABusyMachine')
export QV_ORX_BUSY_ROUNDS=${QV_ORX_BUSY_ROUNDS:-3} QV_ORX_BUSY_LOOPS_PER_CORE=2 QV_ORX_BUSY_GONE_MS=3000
if [ -n "${DISPLAY:-}" ]; then
  "${run[@]}" | grep -E 'exits left|OK|FAILED' || true
else
  dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" "${run[@]}" | grep -E 'exits left|OK|FAILED' || true
fi
