#!/bin/sh
# Runs a test program as the unprivileged user "nobody", with a fresh home folder under the
# given base folder (outside /tmp, so that the sandbox shows it read-only rather than hiding it).
#   as-nobody.sh BASE PROGRAM [ARGUMENT...]
set -eu
base=$1
shift
if [ "$(id -u)" -ne 0 ]; then
  exec "$@"
fi
as_nobody() { setpriv --reuid=nobody --regid=nogroup --clear-groups --inh-caps=-all "$@"; }
# Where the kernel gives unprivileged users no user namespace (a sysctl, or any chroot), there
# is no sandbox for them to test: skipped (77), not failed.
if ! as_nobody unshare --user true 2>/dev/null; then
  echo "as-nobody: this kernel gives unprivileged users no user namespace here; skipped" >&2
  exit 77
fi
home="" copy=""
trap 'rm -rf ${home:+"$home"} ${copy:+"$copy"}' EXIT
# A build folder that "nobody" cannot reach (a clone under /root), or one that the sandbox
# hides (under /tmp, /var/tmp or /dev/shm), gets a readable copy of the program and of the
# sandbox helper, outside those folders.
hidden=false
case "$base/" in /tmp/* | /var/tmp/* | /dev/shm/*) hidden=true ;; esac
if $hidden || ! as_nobody test -x "$1" 2>/dev/null ||
   { [ -n "${QM_SANDBOX_HELPER:-}" ] && ! as_nobody test -x "$QM_SANDBOX_HELPER" 2>/dev/null; } ||
   { [ -n "${QM_SANDBOX_PROBE:-}" ] && ! as_nobody test -x "$QM_SANDBOX_PROBE" 2>/dev/null; }; then
  copy=$(mktemp -d /var/cache/qm-nobody-XXXXXX)
  base=$copy
  chmod 755 "$base"
  cp "$1" "$base/"
  program="$base/$(basename "$1")"
  shift
  set -- "$program" "$@"
  if [ -n "${QM_SANDBOX_HELPER:-}" ]; then
    cp "$QM_SANDBOX_HELPER" "$base/"
    QM_SANDBOX_HELPER="$base/$(basename "$QM_SANDBOX_HELPER")"
    export QM_SANDBOX_HELPER
  fi
  if [ -n "${QM_SANDBOX_PROBE:-}" ]; then
    cp "$QM_SANDBOX_PROBE" "$base/"
    QM_SANDBOX_PROBE="$base/$(basename "$QM_SANDBOX_PROBE")"
    export QM_SANDBOX_PROBE
  fi
fi
home=$(mktemp -d "$base/qm-nobody-home-XXXXXX")
chown nobody:nogroup "$home"
as_nobody env HOME="$home" QM_TEST_OUTSIDE_DIR="$home" XDG_RUNTIME_DIR= "$@"
