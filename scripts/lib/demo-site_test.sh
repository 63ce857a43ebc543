#!/usr/bin/env bash
# The demo's start takes its fake site's address from the site it started, whatever an earlier run left in
# the output file, and fails with a sentence when the site gives none.
#
#   demo-site_test.sh FAKE_SITE_PROGRAM
set -uo pipefail
fake_site=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/demo-site.bash"

work=$(mktemp -d /tmp/quorvel-demo-site.XXXXXX)
trap 'kill "${demo_site_pid:-}" 2>/dev/null; rm -rf "$work"' EXIT
failures=0
check() { # check WHAT CONDITION...
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
  else
    echo "FAILED: $what" >&2
    failures=$((failures + 1))
  fi
}
# A stand-in site: runs its own lines of shell, then stays until it is stopped.
stand_in() {
  printf '#!/usr/bin/env bash\necho $$ >"%s"\n%s\nexec sleep 600\n' "$work/site.pid" "$1" >"$work/site"
  chmod +x "$work/site"
}
stale() { printf 'http://127.0.0.1:1\n/api/test-report/old\n' >"$work/site.out"; }
stopped() { ! kill -0 "$1" 2>/dev/null; }

# The stale address is there, and the new site is slow to write its own, in two pieces.
stale
stand_in "sleep 0.5; printf 'http://127.0.0.1:'; sleep 0.3; printf '4242\n'"
start_demo_site "$work/site.out" "$work/site.err" "$work/site" 2>"$work/said"
check "a slow site's own address is taken, not the stale one" test "$demo_site_url" = "http://127.0.0.1:4242"
kill "$demo_site_pid"
wait "$demo_site_pid" 2>/dev/null

# Sites that give no address: the start fails with the sentence, and the site is stopped.
cases=(
  "echo 'the port is taken' >&2; exit 3|it ended before giving its address (the port is taken)."
  "echo|it gave \"\" instead of its address."
  "echo 'http://192.0.2.1:80'|it gave \"http://192.0.2.1:80\" instead of its address."
  "printf 'http://127.0.0.1:4242'|it gave no address within 1 seconds."
)
for c in "${cases[@]}"; do
  stale
  stand_in "${c%%|*}"
  QV_DEMO_SITE_SECONDS=1 start_demo_site "$work/site.out" "$work/site.err" "$work/site" 2>"$work/said"
  rc=$?
  said=$(cat "$work/said")
  check "no start for: ${c%%|*}" test "$rc" -ne 0 -a -z "$demo_site_url"
  check "the sentence for: ${c%%|*} ($said)" test "$said" = "The demo's fake site didn't start: ${c#*|}"
  pid=$(cat "$work/site.pid")
  check "the failed site is stopped" stopped "$pid"
  kill "$pid" 2>/dev/null
done

# The real fake site: its address answers.
stale
start_demo_site "$work/site.out" "$work/site.err" "$fake_site" --port 0
check "the fake site starts" test -n "$demo_site_url"
check "the fake site answers at its address" curl -fsS --max-time 10 -o /dev/null "$demo_site_url/api/app-updates/linux-x86_64/0.4.0"

if [ "$failures" -ne 0 ]; then
  echo "$failures failed" >&2
  exit 1
fi
