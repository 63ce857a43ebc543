# Sourced by scripts/test and scripts/demo. WebKit runs its web processes inside bubblewrap, which can't
# start where the root folder is not a mount point (a plain chroot, some containers) or where the system
# forbids new namespaces; every real window then dies with a trap. The same check beforehand says so in one
# line instead.

# Returns 0 when bubblewrap starts here; otherwise prints one line to standard error and returns 1.
check_webkit_sandbox() {
  local why
  if ! command -v bwrap >/dev/null; then
    echo "WebKit's sandbox can't start: bubblewrap (bwrap) is not installed; scripts/setup installs it." >&2
    return 1
  fi
  if why=$(bwrap --ro-bind / / --dev /dev --proc /proc --unshare-pid true 2>&1); then
    return 0
  fi
  why=$(printf '%s' "$why" | head -n 1)
  if ! mountpoint -q /; then
    echo "WebKit's sandbox can't start here (${why:-bwrap failed}): / is not a mount point; bind-mount the root folder onto itself before you enter it (mount --bind ROOT ROOT) and run again." >&2
  else
    echo "WebKit's sandbox can't start here (${why:-bwrap failed}): this system doesn't let bubblewrap make its namespaces; run where unprivileged user namespaces are allowed." >&2
  fi
  return 1
}
