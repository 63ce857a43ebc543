# Sourced by scripts/demo (and its test). Starts the demo's fake site and takes its address from the site
# itself: the output file is emptied before the site starts, so what an earlier run left there is never read,
# and only a whole first line that is a loopback address counts.

# start_demo_site OUT ERR PROGRAM [ARG...]
# Starts PROGRAM with its standard output in OUT and its errors in ERR, and waits (QV_DEMO_SITE_SECONDS,
# default 30) for its address. On success sets demo_site_pid and demo_site_url and returns 0; otherwise stops
# the site, says why in one sentence on standard error and returns 1.
start_demo_site() {
  local out=$1 err=$2
  shift 2
  local seconds=${QV_DEMO_SITE_SECONDS:-30}
  demo_site_pid= demo_site_url=
  rm -f "$out"
  : >"$out"
  "$@" >>"$out" 2>"$err" &
  local pid=$!
  local line= got= i
  for ((i = 0; i < seconds * 20; i++)); do
    # Only a line that has ended is whole.
    if [ "$(wc -l <"$out")" -ge 1 ]; then
      line=$(head -n 1 "$out" | head -c 200) got=1
      break
    fi
    if ! kill -0 "$pid" 2>/dev/null; then
      break
    fi
    sleep 0.05
  done
  if [[ $line =~ ^http://(127\.[0-9]+\.[0-9]+\.[0-9]+|\[::1\]|localhost):[0-9]+$ ]]; then
    demo_site_pid=$pid demo_site_url=$line
    return 0
  fi
  local what
  if [ -n "$got" ]; then
    what="it gave \"$line\" instead of its address"
  elif kill -0 "$pid" 2>/dev/null; then
    what="it gave no address within ${seconds} seconds"
  else
    what="it ended before giving its address"
  fi
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  local cause
  cause=$(tail -n 1 "$err" 2>/dev/null || true)
  echo "The demo's fake site didn't start: $what${cause:+ ($cause)}." >&2
  return 1
}
