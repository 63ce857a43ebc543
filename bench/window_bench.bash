# Sourced by the benchmarks that drive real windows (startup_bench.sh, soak_bench.sh).
#
# run_window_bench TARGET [ARG...]
# Builds TARGET in QV_BENCH_BUILD (else a configured build/release) and runs it with ARGs. Without a display it
# runs under Xvfb inside a D-Bus session of its own; the session's services (the keyring the program asks for
# its session, the accessibility bus) start with a home of their own, so that the run leaves nothing in the
# real one.
run_window_bench() {
  local target=$1
  shift
  local build=${QV_BENCH_BUILD:-build/release}
  if [ -z "${QV_BENCH_BUILD:-}" ]; then
    cmake --preset release >/dev/null
  fi
  cmake --build "$build" --target "$target"

  local bench
  bench="$(cd "$build" && pwd)/bench/$target"
  if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
    exec "$bench" "$@"
  fi
  home=$(mktemp -d)
  trap 'rm -rf "$home"' EXIT
  export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache"
  dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" "$bench" "$@"
}
